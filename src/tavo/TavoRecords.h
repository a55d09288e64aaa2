#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

/* Records filled from the purchases service's JSON replies. A value's text: arrays give empty,
   booleans 1 or 0, numbers decimal; integer fields take the leading decimal integer of that text,
   flags are true when it is not 0. Unknown keys are ignored. */

/** One file of a purchase, from the download-queue reply. */
class CDLQueueItem
{
public:
    virtual ~CDLQueueItem() = default;
    /** Does nothing: queue items are not dumped. */
    virtual void dump() {}
    bool fromJson (const juce::var& value);

    juce::String getTitle() const { return m_title; }
    juce::String getFilename() const { return m_filename; }
    juce::String getUrl() const { return m_url; }

    juce::String m_showOrAlbumTitleNoArtist, m_artistName;
    bool m_doItunes = false;
    juce::String m_title, m_filename, m_md5, m_url;
};

/** One purchased item of the stash reply. */
class CTavoPass
{
public:
    virtual ~CTavoPass() = default;
    /** Writes the record to standard output (not the performance date). */
    virtual void dump();
    bool fromJson (const juce::var& value);
    /** The text dump writes. */
    juce::String dumpText() const;

    juce::String m_artistName;
    int m_containerType = 0;
    juce::String m_containerTypeStr;
    int m_containerID = 0;
    int m_skuType = 0;
    juce::String m_skuTypeStr, m_performanceDate, m_venue, m_showTitle, m_trackTitle, m_format;
    int m_availabilityType = 0;
    juce::String m_availabilityTypeStr;
    int m_skuId = 0;
    juce::String m_albumTitle;
    int m_status = 0;
    int m_minutesLeft = 0;
    juce::String m_buyDate;
    bool m_canPlay = false;
};

/** One format a catalogue container is sold in. */
class CTavoProductFormat
{
public:
    virtual ~CTavoProductFormat() = default;
    /** False when any property is null; the other fields are read anyway. */
    bool fromJson (const juce::var& value);
    void dump() const;
    juce::String dumpText() const;

    int m_pfType = 0;
    juce::String m_pfTypeStr, m_formatStr;
    int m_skuID = 0;
    int m_cost = 0;
};

/** Base of catalogue containers. */
class CTavoContainer
{
public:
    virtual ~CTavoContainer() = default;
    virtual void dump() = 0;
};

class CTavoContainerShort : public CTavoContainer
{
public:
    void dump() override;
    bool fromJson (const juce::var& value);
    juce::String dumpText() const;

    int m_containerID = 0;
    juce::String m_licensorName, m_containerInfo, m_performanceDate, m_performanceDateFormatted, m_releaseDate,
        m_releaseDateFormatted;
    int m_containerType = 0;
    juce::String m_containerTypeStr, m_activeState, m_venueCity, m_venueState, m_venueName, m_artistName;
    int m_salesLast30 = 0;
    int m_salesAllTime = 0;
    juce::String m_dateCreated;
    int m_epochDateCreated = 0;
    std::vector<std::unique_ptr<CTavoProductFormat>> m_productFormats;
};

/** The long form: nothing beyond the short one is read. */
class CTavoContainerLong : public CTavoContainerShort
{
public:
    void dump() override;
    bool fromJson (const juce::var& value);
};

/** The catalogue reader: catalog.containersAll on the download base. */
class CTavoContainers
{
public:
    virtual ~CTavoContainers() = default;

    /** Requests a page of the catalogue; extra name-value pairs are appended in order. */
    std::vector<std::unique_ptr<CTavoContainer>>&
    getContainersAll (int startOffset, int limit, const juce::String& sortBy, const juce::StringPairArray& extra);
    bool parseContainers (const juce::var& value);

    std::vector<std::unique_ptr<CTavoContainer>> m_containers;
};

/** The shared walk: calls the setter for each non-null property of an object; false when the
    value is not an object. */
bool forEachTavoProperty (const juce::var& value,
                          const std::function<void (const juce::String&, const juce::var&)>& set);

/** The walk of a reply's top level: visits each non-null property in order; false when the
    value is not an object or a property is null (the walk still goes on). */
bool walkTavoTopLevel (const juce::var& value,
                       const std::function<void (const juce::String&, const juce::var&)>& visit);

/** The elements of the array under key in the reply's "Response" object (nothing when absent). */
const juce::Array<juce::var>* getTavoResponseArray (const juce::String& name, const juce::var& value,
                                                    const juce::String& key);
