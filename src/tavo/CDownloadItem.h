#pragma once

#include <juce_core/juce_core.h>

/** States of download items and instances. */
enum DownloadState
{
    kDownloadIdle = 0,
    kDownloadQueued = 1,
    kDownloadRunning = 2,
    kDownloadPaused = 3,
    kDownloadDone = 4,
    kDownloadCancelled = 5,
    kDownloadFailed = 6
};

/** A state read from the queue file as a download may start from it: a run that did not finish
    (queued, running, paused) and any value that names no state become idle. */
int restingDownloadState (int stored);

/** One file of a purchase to fetch.

    Its texts are written by request threads (a re-added purchase, a fresh link) and by the
    download thread (the stored name and folder) while other threads read them: once an item is in
    an instance, its texts are read and written only through the accessors, which hold the item's
    own lock (the innermost lock of the downloads). State and percentage are atomics. */
class CDownloadItem
{
public:
    virtual ~CDownloadItem() = default;

    juce::String getMediaId() const;
    juce::String getName() const;
    juce::String getMd5() const;
    juce::String getLink() const;
    juce::String getFilename() const;
    juce::String getLocalLocation() const;
    void setLink (const juce::String& link);
    /** Takes the media id, link, name, file name and checksum of a fresh record of the same file. */
    void refreshFrom (const CDownloadItem& fresh);
    /** The name the finished file was stored under and the folder where it now lies. */
    void setStored (const juce::String& filename, const juce::String& location);

    /** Appends the DownloadItem element; every text escaped. */
    bool toXml (juce::String& out) const;
    /** Reads one DownloadItem element; false when a required child is missing. */
    bool fromXml (const juce::String& text);
    bool fromXml (const juce::XmlElement& element);
    /** Done and its file is where it was filed. */
    bool isDownloaded() const;
    /** The finished file: local folder joined with the file name. */
    juce::File getLocalFile() const;

    juce::String m_mediaId, m_link, m_name, m_filename, m_localLocation;
    juce::String m_md5; ///< expected MD5 of the file (lower-case hex), empty when not given
    std::atomic<int> m_state{ kDownloadIdle };
    std::atomic<int> m_percentComplete{ 0 };

private:
    mutable juce::SpinLock m_textLock;
};

/** The file name from the server reduced to its last component, or empty when what is left is
    not a plain name (empty, "." or "..", control characters). */
juce::String sanitiseDownloadFilename (const juce::String& name);

/** Where a download of the server's file name goes: the sanitised name directly inside the
    folder; File() when the name is refused. */
juce::File downloadTargetFile (const juce::File& folder, const juce::String& serverName);
