#include "tavo/TavoRecords.h"

#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "tavo/TavoService.h"

#include <iostream>

using namespace juce;

namespace
{
int intOf (const var& v)
{
    return tavoValueText (v).getIntValue();
}

String label (const String& prefix, const char* member, int width)
{
    return (prefix + "::" + member + " =").paddedRight (' ', width);
}

struct DumpWriter
{
    String prefix;
    int width;
    String text;
    void line (const char* member, const String& value) { text << label (prefix, member, width) << value << "\n"; }
    void line (const char* member, int value) { line (member, String (value)); }
};
} // namespace

bool forEachTavoProperty (const var& value, const std::function<void (const String&, const var&)>& set)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return false;
    for (const auto& p : object->getProperties())
        if (! p.value.isVoid())
            set (p.name.toString(), p.value);
    return true;
}

bool walkTavoTopLevel (const var& value, const std::function<void (const String&, const var&)>& visit)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return false;
    bool ok = true;
    for (const auto& p : object->getProperties())
    {
        if (p.value.isVoid())
            ok = false;
        else
            visit (p.name.toString(), p.value);
    }
    return ok;
}

const Array<var>* getTavoResponseArray (const String& name, const var& value, const String& key)
{
    auto* response = value.getDynamicObject();
    if (name != "Response" || response == nullptr)
        return nullptr;
    return response->getProperty (key).getArray();
}

bool CDLQueueItem::fromJson (const var& value)
{
    return forEachTavoProperty (value,
                                [this] (const String& k, const var& v)
                                {
                                    if (k == "showOrAlbumTitleNoArtist")
                                        m_showOrAlbumTitleNoArtist = tavoValueText (v);
                                    else if (k == "artistName")
                                        m_artistName = tavoValueText (v);
                                    else if (k == "doItunes")
                                        m_doItunes = intOf (v) != 0;
                                    else if (k == "title")
                                        m_title = tavoValueText (v);
                                    else if (k == "filename")
                                        m_filename = tavoValueText (v);
                                    else if (k == "md5")
                                        m_md5 = tavoValueText (v);
                                    else if (k == "url")
                                        m_url = tavoValueText (v);
                                });
}

bool CTavoPass::fromJson (const var& value)
{
    return forEachTavoProperty (value,
                                [this] (const String& k, const var& v)
                                {
                                    const auto t = tavoValueText (v);
                                    if (k == "artistName")
                                        m_artistName = t;
                                    else if (k == "containerType")
                                        m_containerType = t.getIntValue();
                                    else if (k == "containerTypeStr")
                                        m_containerTypeStr = t;
                                    else if (k == "containerID")
                                        m_containerID = t.getIntValue();
                                    else if (k == "skuType")
                                        m_skuType = t.getIntValue();
                                    else if (k == "skuTypeStr")
                                        m_skuTypeStr = t;
                                    else if (k == "performanceDate")
                                        m_performanceDate = t;
                                    else if (k == "venue")
                                        m_venue = t;
                                    else if (k == "showTitle")
                                        m_showTitle = t;
                                    else if (k == "trackTitle")
                                        m_trackTitle = t;
                                    else if (k == "format")
                                        m_format = t;
                                    else if (k == "availabilityType")
                                        m_availabilityType = t.getIntValue();
                                    else if (k == "availabilityTypeStr")
                                        m_availabilityTypeStr = t;
                                    else if (k == "skuId")
                                        m_skuId = t.getIntValue();
                                    else if (k == "albumTitle")
                                        m_albumTitle = t;
                                    else if (k == "status")
                                        m_status = t.getIntValue();
                                    else if (k == "minutesLeft")
                                        m_minutesLeft = t.getIntValue();
                                    else if (k == "buyDate")
                                        m_buyDate = t;
                                    else if (k == "canPlay")
                                        m_canPlay = t.getIntValue() != 0;
                                });
}

String CTavoPass::dumpText() const
{
    DumpWriter w{ "CTavoPass", 34, "---------- CTavoPass ----------\n" };
    w.line ("m_artistName", m_artistName);
    w.line ("m_containerType", m_containerType);
    w.line ("m_containerTypeStr", m_containerTypeStr);
    w.line ("m_containerID", m_containerID);
    w.line ("m_skuType", m_skuType);
    w.line ("m_skuTypeStr", m_skuTypeStr);
    w.line ("m_venue", m_venue);
    w.line ("m_showTitle", m_showTitle);
    w.line ("m_trackTitle", m_trackTitle);
    w.line ("m_format", m_format);
    w.line ("m_availabilityType", m_availabilityType);
    w.line ("m_availabilityTypeStr", m_availabilityTypeStr);
    w.line ("m_skuId", m_skuId);
    w.line ("m_albumTitle", m_albumTitle);
    w.line ("m_status", m_status);
    w.line ("m_minutesLeft", m_minutesLeft);
    w.line ("m_buyDate", m_buyDate);
    w.line ("m_canPlay", m_canPlay ? 1 : 0);
    return w.text + "---------- END CTavoPass ----------\n";
}

void CTavoPass::dump()
{
    std::cout << dumpText() << std::flush;
}

bool CTavoProductFormat::fromJson (const var& value)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return false;
    bool ok = true;
    for (const auto& p : object->getProperties())
    {
        if (p.value.isVoid())
        {
            ok = false;
            continue;
        }
        const auto k = p.name.toString();
        const auto t = tavoValueText (p.value);
        if (k == "pfType")
            m_pfType = t.getIntValue();
        else if (k == "pfTypeStr")
            m_pfTypeStr = t;
        else if (k == "formatStr")
            m_formatStr = t;
        else if (k == "skuID")
            m_skuID = t.getIntValue();
        else if (k == "cost")
            m_cost = t.getIntValue();
    }
    return ok;
}

String CTavoProductFormat::dumpText() const
{
    DumpWriter w{ "CTavoProductFormat", 42, "---------- CTavoProductFormat ----------\n" };
    w.line ("m_pfType", m_pfType);
    w.line ("m_pfTypeStr", m_pfTypeStr);
    w.line ("m_formatStr", m_formatStr);
    w.line ("m_skuID", m_skuID);
    w.line ("m_cost", m_cost);
    return w.text + "---------- END CTavoProductFormat ----------\n";
}

void CTavoProductFormat::dump() const
{
    std::cout << dumpText() << std::flush;
}

bool CTavoContainerShort::fromJson (const var& value)
{
    if (value.getDynamicObject() == nullptr)
        return false;
    m_productFormats.clear();
    return forEachTavoProperty (value,
                                [this] (const String& k, const var& v)
                                {
                                    const auto t = tavoValueText (v);
                                    if (k == "containerID")
                                        m_containerID = t.getIntValue();
                                    else if (k == "licensorName")
                                        m_licensorName = t;
                                    else if (k == "containerInfo")
                                        m_containerInfo = t;
                                    else if (k == "performanceDate")
                                        m_performanceDate = t;
                                    else if (k == "performanceDateFormatted")
                                        m_performanceDateFormatted = t;
                                    else if (k == "releaseDate")
                                        m_releaseDate = t;
                                    else if (k == "releaseDateFormatted")
                                        m_releaseDateFormatted = t;
                                    else if (k == "containerType")
                                        m_containerType = t.getIntValue();
                                    else if (k == "containerTypeStr")
                                        m_containerTypeStr = t;
                                    else if (k == "activeState")
                                        m_activeState = t;
                                    else if (k == "venueCity")
                                        m_venueCity = t;
                                    else if (k == "venueState")
                                        m_venueState = t;
                                    else if (k == "venueName")
                                        m_venueName = t;
                                    else if (k == "artistName")
                                        m_artistName = t;
                                    else if (k == "productFormatList" && v.isArray())
                                        for (const auto& element : *v.getArray())
                                        {
                                            auto format = std::make_unique<CTavoProductFormat>();
                                            if (format->fromJson (element))
                                                m_productFormats.push_back (std::move (format));
                                        }
                                });
}

String CTavoContainerShort::dumpText() const
{
    DumpWriter w{ "CTavoContainerShort", 50, "---------- CTavoContainerShort ----------\n" };
    w.line ("m_licensorName", m_licensorName);
    w.line ("m_containerInfo", m_containerInfo);
    w.line ("m_performanceDate", m_performanceDate);
    w.line ("m_performanceDateFormatted", m_performanceDateFormatted);
    w.line ("m_releaseDate", m_releaseDate);
    w.line ("m_releaseDateFormatted", m_releaseDateFormatted);
    w.line ("m_containerType", m_containerType);
    w.line ("m_containerTypeStr", m_containerTypeStr);
    w.line ("m_activeState", m_activeState);
    w.line ("m_venueCity", m_venueCity);
    w.line ("m_venueState", m_venueState);
    w.line ("m_venueName", m_venueName);
    w.line ("m_artistName", m_artistName);
    w.line ("m_salesLast30", m_salesLast30);
    w.line ("m_salesAllTime", m_salesAllTime);
    w.line ("m_dateCreated", m_dateCreated);
    w.line ("m_epochDateCreated", m_epochDateCreated);
    for (const auto& f : m_productFormats)
        w.text << f->dumpText();
    return w.text + "---------- END CTavoContainerShort ----------\n";
}

void CTavoContainerShort::dump()
{
    std::cout << dumpText() << std::flush;
}

void CTavoContainerLong::dump()
{
    jassertfalse; // the long form has no dump of its own
}

bool CTavoContainerLong::fromJson (const var& value)
{
    // Nothing of the long form beyond the short fields is stored.
    return CTavoContainerShort::fromJson (value);
}

std::vector<std::unique_ptr<CTavoContainer>>&
CTavoContainers::getContainersAll (int startOffset, int limit, const String& sortBy, const StringPairArray& extra)
{
    m_containers.clear();
    const auto base = getServiceDownloadBase();
    if (base.isEmpty())
    {
        debugTrace ("CTavoContainers::getContainersAll: the download base is not configured");
        return m_containers;
    }
    TavoQuery query{ { "method", "catalog.containersAll" },
                     { "startOffset", String (startOffset) },
                     { "limit", String (limit) },
                     { "sortBy", sortBy } };
    for (int i = 0; i < extra.size(); ++i)
        query.push_back ({ extra.getAllKeys()[i], extra.getAllValues()[i] });
    debugTrace ("Calling Tavo = %s", describeTavoRequest ("/api.aspx", query).toRawUTF8());
    int status = 0;
    if (auto stream = openTavoRequest (makeTavoUrl (base, "/api.aspx", query), kTavoRequestTimeoutMs, status))
        if (! parseContainers (JSON::parse (*stream)))
            debugTrace ("CTavoContainers::parseContainers FAILED");
    return m_containers;
}

bool CTavoContainers::parseContainers (const var& value)
{
    const bool ok = walkTavoTopLevel (value,
                                      [this] (const String& name, const var& v)
                                      {
                                          if (auto* elements = getTavoResponseArray (name, v, "containers"))
                                              for (const auto& element : *elements)
                                              {
                                                  auto container = std::make_unique<CTavoContainerShort>();
                                                  if (container->fromJson (element))
                                                      m_containers.push_back (std::move (container));
                                              }
                                      });
    for (auto& c : m_containers)
        c->dump();
    return ok;
}
