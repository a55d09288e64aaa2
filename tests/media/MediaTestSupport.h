#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

class SampleRateConverter;

namespace mediatest
{
/** Registers the shared formats once (with DSD). */
void ensureFormats();

juce::File tempFolder (const juce::String& prefix);

/** Runs a command line tool; true when it exited with 0. */
bool runTool (const juce::StringArray& args, juce::String* output = nullptr, int timeoutMs = 120000);
bool hasTool (const juce::String& name);

/** Deterministic test signal: a sine per channel plus a pseudo-random part, as integers of the
    given bit depth (not left-justified). */
std::vector<std::vector<int>> makeIntSignal (int channels, int frames, int bits, juce::uint32 seed);

/** Writes the integers with JUCE's WAV writer. */
bool writeWavInts (const juce::File& file, const std::vector<std::vector<int>>& data, double rate, int bits);

/** Writes float samples with JUCE's WAV or AIFF writer. */
bool writeFloats (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& data, double rate,
                  int bits);

juce::AudioBuffer<float> makeSines (int channels, int frames, double rate, double amplitude, double baseFrequency);

struct SineFit
{
    double amplitude = 0.0;
    double thdPlusNoiseDb = 0.0; // residual after removing the fitted sine and DC, relative to it
};

/** Least-squares fit of a sine of known frequency. With a bandwidth, the residual is measured
    through a linear-phase lowpass at that frequency (THD+N in the audio band). */
SineFit fitSine (const float* x, int n, double frequency, double rate, double bandwidth = 0.0);

double correlation (const float* a, const float* b, int n);

/** Converts a whole single-channel signal in blocks, drain included. */
std::vector<float> convert (SampleRateConverter& src, const std::vector<float>& in, int block);
} // namespace mediatest
