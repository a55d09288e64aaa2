#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

/** A multi-channel ring of float samples whose capacity is a power of two; one writer and one
    reader on different threads. The indices count modulo twice the capacity, which tells a full
    ring from an empty one. */
class CAudioRingBuffer
{
public:
    CAudioRingBuffer (juce::uint16 numChannels, juce::uint32 requestedSize);

    /** Writes up to the free frames; null source channels are skipped. Returns the frames written. */
    juce::uint32 write (const float* const* source, juce::uint32 frames);

    /** Takes up to the stored frames; null destination channels are skipped. Returns the frames read. */
    juce::uint32 read (float* const* destination, juce::uint32 frames);

    void reset();

    juce::uint32 getStored() const;
    juce::uint32 getFree() const { return m_size - getStored(); }
    juce::uint32 getSize() const { return m_size; }
    juce::uint16 getNumChannels() const { return m_numChannels; }
    /** The write position, counted modulo twice the capacity: the frames written since the last
        reset while fewer than that. */
    juce::uint32 getWriteIndex() const { return m_writeIndex.load(); }

private:
    juce::uint16 m_numChannels;
    juce::uint32 m_size;
    juce::uint32 m_mask;
    juce::uint32 m_wrapMask;
    std::atomic<juce::uint32> m_readIndex{ 0 };
    std::atomic<juce::uint32> m_writeIndex{ 0 };
    std::vector<std::vector<float>> m_channels;
};
