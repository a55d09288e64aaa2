#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** The process-wide format manager through which every track is opened. */
juce::AudioFormatManager& getSharedAudioFormatManager();

/** Registers, in this order: WAV (default), AIFF, FLAC (our libFLAC reader), Ogg Vorbis, MP3 (gapless where a
    LAME tag records the encoder's delay and padding),
    Windows Media (refused on this system), and the DSD format when withDsd is set. Prints
    "Known File Format = <name>" per format that plays, and "Refused File Format = <name> (<why>)"
    for Windows Media. Returns true. */
bool registerAudioFormats (bool withDsd);

/** Removes and deletes every format of the shared manager. */
void releaseAudioFormats();

/** Windows Media files have no reader on Linux. The format claims their extensions so that the
    loader can tell the user why such a file does not open; it never returns a reader. */
class WindowsMediaStandInFormat : public juce::AudioFormat
{
public:
    WindowsMediaStandInFormat();
    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

    static constexpr const char* kRefusal = "Windows Media files cannot be played on this system";
};
