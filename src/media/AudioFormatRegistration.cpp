/*
 * Fills one shared format manager, lists on standard output what it holds, and empties it again.
 * The loader takes its readers from that manager and tries the formats in the order they were
 * registered, so registration has to come before the first file is opened. One registered format
 * has no decoder: it accepts its extensions and gives back a null reader.
 */
#include "AudioFormatRegistration.h"

#include "DsdAudioFormat.h"
#include "Mp3GaplessFormat.h"
#include "WinFlacAudioFormat.h"

#include <cstdio>

juce::AudioFormatManager& getSharedAudioFormatManager()
{
    // Built on the first call; a function-local static is initialised once even when several
    // threads arrive together.
    static juce::AudioFormatManager manager;
    return manager;
}

bool registerAudioFormats (bool withDsd)
{
    auto& manager = getSharedAudioFormatManager();
    manager.registerFormat (new juce::WavAudioFormat(), true);
    manager.registerFormat (new juce::AiffAudioFormat(), false);
    manager.registerFormat (new WinFlacAudioFormat(), false);
    manager.registerFormat (new juce::OggVorbisAudioFormat(), false);
    manager.registerFormat (new GaplessMp3AudioFormat(), false);
    manager.registerFormat (new WindowsMediaStandInFormat(), false);
    if (withDsd)
        manager.registerFormat (new DsdAudioFormat(), false);

    // The log lists what plays; the stand-in only claims its extensions so that such a file is
    // refused with a reason, and is named as refused.
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        const auto* format = manager.getKnownFormat (i);
        if (dynamic_cast<const WindowsMediaStandInFormat*> (format) != nullptr)
            std::printf ("Refused File Format = %s (%s)\n", format->getFormatName().toRawUTF8(),
                         WindowsMediaStandInFormat::kRefusal);
        else
            std::printf ("Known File Format = %s\n", format->getFormatName().toRawUTF8());
    }
    std::fflush (stdout);
    return true;
}

void releaseAudioFormats()
{
    getSharedAudioFormatManager().clearFormats();
}

WindowsMediaStandInFormat::WindowsMediaStandInFormat()
    : juce::AudioFormat ("Windows Media", juce::StringArray (".wma", ".wmv", ".asf", ".wm"))
{
}

juce::AudioFormatReader* WindowsMediaStandInFormat::createReaderFor (juce::InputStream* stream,
                                                                     bool deleteStreamIfOpeningFails)
{
    // Opening fails every time here, so the flag alone decides who frees the stream: this method
    // when true, the caller when false.
    if (deleteStreamIfOpeningFails)
        delete stream;
    return nullptr;
}
