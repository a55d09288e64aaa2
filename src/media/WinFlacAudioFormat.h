/*
 * Lets code that works with any juce::AudioFormat open FLAC streams for decoding through
 * createReaderFor.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** FLAC files read through the system libFLAC stream decoder. Reading only: no writer. */
class WinFlacAudioFormat : public juce::AudioFormat
{
public:
    WinFlacAudioFormat();
    ~WinFlacAudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }
    juce::StringArray getQualityOptions() override;

    /* The caller owns the returned reader and must delete it. */
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        /* The stream is left untouched, so a caller that gets null still owns it and must delete
           it. */
        return nullptr;
    }
};
