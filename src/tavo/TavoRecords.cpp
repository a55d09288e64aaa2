/*
 * Turns parsed JSON replies into record objects and writes those records out as aligned text. A
 * fromJson method ties reply keys to the record's own fields in a table and runs it through one of
 * two walks: forEachTavoProperty passes over nulls, while walkTavoTopLevel also reports them as a
 * failure. The catalogue path starts in getContainersAll, which empties the list, sends the
 * request and hands the parsed reply to parseContainers; that fills containers, which in turn fill
 * their product formats. The list stays owned by the CTavoContainers object, and callers work on a
 * reference to it.
 */
#include "tavo/TavoRecords.h"

#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "tavo/TavoService.h"

#include <iostream>

using namespace juce;

namespace
{
// Pads with spaces up to width so that the values line up in a column: "CTavoPass::m_venue =" has
// 20 characters and gets 14 spaces at width 34. A longer label is not cut, it only pushes its
// value to the right.
String label (const String& prefix, const char* member, int width)
{
    return (prefix + "::" + member + " =").paddedRight (' ', width);
}

// Collects one record's dump. It is filled as an aggregate in the order prefix, width, text, and
// text starts out holding the heading line, so the member order matters to the dumpText methods.
struct DumpWriter
{
    String prefix;
    int width;
    String text;
    void line (const char* member, const String& value) { text << label (prefix, member, width) << value << "\n"; }
    void line (const char* member, int value) { line (member, String (value)); }
};
/** A record field that a reply key fills: a text, a number or a flag (a number other than 0). */
struct TavoField
{
    const char* key;
    String* text = nullptr;
    int* number = nullptr;
    bool* flag = nullptr;
};

// Keeps only the address of the target, so a table made of these must not outlive the record it
// points into. The fromJson methods build theirs as a local for that reason.
TavoField textField (const char* key, String& target)
{
    return { key, &target, nullptr, nullptr };
}

TavoField numberField (const char* key, int& target)
{
    return { key, nullptr, &target, nullptr };
}

TavoField flagField (const char* key, bool& target)
{
    return { key, nullptr, nullptr, &target };
}

/** Stores the value in the field of the key; false when no field has that key. */
bool assignTavoField (const std::vector<TavoField>& fields, const String& key, const var& value)
{
    // Keys are compared exactly, including case, and the first match ends the search.
    for (const auto& field : fields)
    {
        if (key != field.key)
            continue;
        // Numbers and flags go through the text form too, so a reply may send them quoted or bare:
        // "12", 12 and 12.5 all store 12 in a number field, and true is stored as 1. Text without
        // leading digits stores 0, or false in a flag.
        const auto t = tavoValueText (value);
        if (field.text != nullptr)
            *field.text = t;
        else if (field.number != nullptr)
            *field.number = t.getIntValue();
        else
            *field.flag = t.getIntValue() != 0;
        return true;
    }
    return false;
}
} // namespace

// A null property is passed over, so its field keeps the value it had before, which is the default
// in a fresh record. The result only tells whether the value was an object: an empty object gives
// true.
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
    // A null is remembered but does not stop the walk, so the visitor has already acted on the
    // other properties when false comes back. Callers decide whether to throw that work away.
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

// Meant to be called from a top-level walk with each name and value in turn; it gives null for
// names other than "Response" and when the entry under key is missing or not an array. The pointer
// leads into the reply itself, so it is valid only while that reply is alive and unchanged.
const Array<var>* getTavoResponseArray (const String& name, const var& value, const String& key)
{
    auto* response = value.getDynamicObject();
    if (name != "Response" || response == nullptr)
        return nullptr;
    return response->getProperty (key).getArray();
}

bool CDLQueueItem::fromJson (const var& value)
{
    const std::vector<TavoField> fields{
        textField ("showOrAlbumTitleNoArtist", m_showOrAlbumTitleNoArtist),
        textField ("artistName", m_artistName),
        flagField ("doItunes", m_doItunes),
        textField ("title", m_title),
        textField ("filename", m_filename),
        textField ("md5", m_md5),
        textField ("url", m_url),
    };
    // The result of assignTavoField is dropped on purpose: a key without a field is no error.
    return forEachTavoProperty (value, [&] (const String& k, const var& v) { assignTavoField (fields, k, v); });
}

// Only keys found in the reply are written. Reading a second reply into the same object therefore
// keeps old values where the new one lacks a key, so use a fresh record for each item.
bool CTavoPass::fromJson (const var& value)
{
    const std::vector<TavoField> fields{
        textField ("artistName", m_artistName),
        numberField ("containerType", m_containerType),
        textField ("containerTypeStr", m_containerTypeStr),
        numberField ("containerID", m_containerID),
        numberField ("skuType", m_skuType),
        textField ("skuTypeStr", m_skuTypeStr),
        textField ("performanceDate", m_performanceDate),
        textField ("venue", m_venue),
        textField ("showTitle", m_showTitle),
        textField ("trackTitle", m_trackTitle),
        textField ("format", m_format),
        numberField ("availabilityType", m_availabilityType),
        textField ("availabilityTypeStr", m_availabilityTypeStr),
        numberField ("skuId", m_skuId),
        textField ("albumTitle", m_albumTitle),
        numberField ("status", m_status),
        numberField ("minutesLeft", m_minutesLeft),
        textField ("buyDate", m_buyDate),
        flagField ("canPlay", m_canPlay),
    };
    return forEachTavoProperty (value, [&] (const String& k, const var& v) { assignTavoField (fields, k, v); });
}

// The width of 34 is exactly the length of the longest label here, the one of
// m_availabilityTypeStr. A longer member name needs a larger width to keep the column straight.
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

// The table mixes texts and numbers freely, since each entry knows which kind of target it has.
bool CTavoProductFormat::fromJson (const var& value)
{
    const std::vector<TavoField> fields{
        numberField ("pfType", m_pfType), textField ("pfTypeStr", m_pfTypeStr), textField ("formatStr", m_formatStr),
        numberField ("skuID", m_skuID),   numberField ("cost", m_cost),
    };
    // A null value makes the record incomplete; the caller drops it.
    return walkTavoTopLevel (value, [&] (const String& k, const var& v) { assignTavoField (fields, k, v); });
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
    // Checked before anything is changed, so a value that is not an object leaves the record and
    // its formats as they were.
    if (value.getDynamicObject() == nullptr)
        return false;
    // Formats are appended below, so without this a second read into the same record would keep
    // the old ones beside the new. The plain fields are not reset.
    m_productFormats.clear();
    const std::vector<TavoField> fields{
        numberField ("containerID", m_containerID),
        textField ("licensorName", m_licensorName),
        textField ("containerInfo", m_containerInfo),
        textField ("performanceDate", m_performanceDate),
        textField ("performanceDateFormatted", m_performanceDateFormatted),
        textField ("releaseDate", m_releaseDate),
        textField ("releaseDateFormatted", m_releaseDateFormatted),
        numberField ("containerType", m_containerType),
        textField ("containerTypeStr", m_containerTypeStr),
        textField ("activeState", m_activeState),
        textField ("venueCity", m_venueCity),
        textField ("venueState", m_venueState),
        textField ("venueName", m_venueName),
        textField ("artistName", m_artistName),
    };
    return forEachTavoProperty (value,
                                [&] (const String& k, const var& v)
                                {
                                    // The field table is tried first; what it does not know is
                                    // ignored unless it is the format list and really is an array.
                                    if (assignTavoField (fields, k, v) || k != "productFormatList" || ! v.isArray())
                                        return;
                                    for (const auto& element : *v.getArray())
                                    {
                                        auto format = std::make_unique<CTavoProductFormat>();
                                        // A format with a null in it is dropped whole. For
                                        // {"skuID": 5, "cost": null} the 5 is read, but fromJson
                                        // gives false and the object is destroyed here.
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
    // The formats bring their own heading and end lines, so they appear as nested blocks before
    // this container's end line.
    for (const auto& f : m_productFormats)
        w.text << f->dumpText();
    return w.text + "---------- END CTavoContainerShort ----------\n";
}

void CTavoContainerShort::dump()
{
    std::cout << dumpText() << std::flush;
}

// Overrides the inherited dump, so a long container reached through a CTavoContainer pointer
// writes no text and stops a debug build instead. parseContainers creates short containers, so its
// own dump loop does not get here.
void CTavoContainerLong::dump()
{
    jassertfalse; // the long form has no dump of its own
}

bool CTavoContainerLong::fromJson (const var& value)
{
    // Nothing of the long form beyond the short fields is stored, so its "Response" object is not
    // walked (a walk that keeps nothing changes nothing), and a good reply raises no assertion: one
    // would stop every debug run that reads a valid long record.
    return CTavoContainerShort::fromJson (value);
}

// Fetches one page and gives back m_containers itself, not a copy. The next call empties the same
// list and destroys its containers, so pointers into it must not be kept across calls. An empty
// list can mean a failure as well as a page without entries.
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
    // The keys and values are parallel arrays, so one index picks a matching pair.
    for (int i = 0; i < extra.size(); ++i)
        query.push_back ({ extra.getAllKeys()[i], extra.getAllValues()[i] });
    debugTrace ("Calling Tavo = %s", describeTavoRequest ("/api.aspx", query).toRawUTF8());
    int status = 0;
    // No stream means the request was not sent or failed, and the list stays empty. The HTTP
    // status is not looked at: an error page is read like any reply and fails in parseContainers
    // when it is not a JSON object.
    if (auto stream = openTavoRequest (makeTavoUrl (base, "/api.aspx", query), kTavoRequestTimeoutMs, status))
        if (! parseContainers (parseTavoJson (*stream)))
            debugTrace ("CTavoContainers::parseContainers FAILED");
    return m_containers;
}

// Appends to m_containers and leaves the clearing to getContainersAll. A null property at the top
// level makes the result false, yet containers found beside it stay in the list, so false does not
// mean that nothing was read.
bool CTavoContainers::parseContainers (const var& value)
{
    const bool ok = walkTavoTopLevel (value,
                                      [this] (const String& name, const var& v)
                                      {
                                          if (auto* elements = getTavoResponseArray (name, v, "containers"))
                                              for (const auto& element : *elements)
                                              {
                                                  auto container = std::make_unique<CTavoContainerShort>();
                                                  // Only an element that is not an object is dropped;
                                                  // nulls inside a container merely leave those fields
                                                  // at their defaults.
                                                  if (container->fromJson (element))
                                                      m_containers.push_back (std::move (container));
                                              }
                                      });
    // Runs over the whole list, so containers left from an earlier parse are written again.
    for (auto& c : m_containers)
        c->dump();
    return ok;
}
