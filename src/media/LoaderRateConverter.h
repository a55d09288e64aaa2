#pragma once

#include "core/CMirelError.h"

#include <juce_core/juce_core.h>

#include <memory>

/** What the loader needs of a sample-rate converter: one block of one channel at a time, then a
    drain per channel at the end of the track. */
class CLoaderRateConverter
{
public:
    virtual ~CLoaderRateConverter() = default;

    /** Converts frames of one channel; writes at most outRoom frames; returns the frames written. */
    virtual int process (const float* input, int frames, int channel, float* output, int outRoom) = 0;

    /** Frames a whole track of inputFrames gives per channel, drain included. */
    virtual juce::int64 outputLength (juce::int64 inputFrames) const = 0;

    /** Delivers what the filters still hold; 0 or less when nothing is left. */
    virtual int drain (int channel, float* output, int outRoom) = 0;

    /** Makes a converter for the rates in converter, or fails with the reason (converter empty). */
    static CMirelError create (int inputRate, int outputRate, int channels, int maxInputFrames,
                               std::unique_ptr<CLoaderRateConverter>& converter);
};
