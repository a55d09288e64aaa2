#pragma once

#include <juce_core/juce_core.h>

/** Files a finished download into the music library. The library implements it; the downloads
    only see this interface. */
class ITavoLibraryFiler
{
public:
    virtual ~ITavoLibraryFiler() = default;
    /** Scans the file into the library; with organise set it may move the file and then writes
        the folder where the file now lies into location. False when nothing was filed. */
    virtual bool addFilesToLibrary (const juce::String& path, juce::String& location, bool organise,
                                    bool addToITunes) = 0;
};
