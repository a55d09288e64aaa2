/*
 * Moves multi-channel float frames between one writing and one reading thread without a lock. Each
 * side advances its own index and merely looks at the other's. The release store that ends a
 * transfer pairs with the acquire load in getStored, so an index becomes visible after the copying
 * it stands for.
 */
#include "CAudioRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace
{
juce::uint32 ringSizeFor (juce::uint32 requested)
{
    // Rounds up to a power of two, so that masks can replace division: 1000 gives 1024, 0 gives 2.
    // The ceiling of 2^30 keeps twice the size within 32 bits.
    juce::uint32 size = 2;
    while (size < requested && size < (1u << 30))
        size <<= 1;
    return size;
}
} // namespace

CAudioRingBuffer::CAudioRingBuffer (juce::uint16 numChannels, juce::uint32 requestedSize)
    : m_numChannels (numChannels), m_size (ringSizeFor (requestedSize)), m_mask (m_size - 1),
      m_wrapMask (2 * m_size - 1), m_channels (numChannels, std::vector<float> (m_size, 0.0f))
{
}

juce::uint32 CAudioRingBuffer::getStored() const
{
    // The unsigned difference under the mask survives the wrap: with size 4, write index 1 and
    // read index 6 give (1 - 6) & 7 = 3.
    return (m_writeIndex.load (std::memory_order_acquire) - m_readIndex.load (std::memory_order_acquire)) & m_wrapMask;
}

juce::uint32 CAudioRingBuffer::write (const float* const* source, juce::uint32 frames)
{
    const juce::uint32 w = m_writeIndex.load (std::memory_order_relaxed);
    const juce::uint32 n = std::min (frames, getFree());
    const juce::uint32 at = w & m_mask;
    const juce::uint32 first = std::min (n, m_size - at);
    for (juce::uint16 c = 0; c < m_numChannels; ++c)
    {
        // A skipped channel keeps its older samples, yet the write index moves on for all channels
        // together.
        if (source == nullptr || source[c] == nullptr)
            continue;
        std::memcpy (m_channels[c].data() + at, source[c], first * sizeof (float));
        // The part past the end goes to the front: with size 4, at 3 and n 3, one frame is copied
        // above and two here.
        std::memcpy (m_channels[c].data(), source[c] + first, (n - first) * sizeof (float));
    }
    m_writeIndex.store ((w + n) & m_wrapMask, std::memory_order_release);
    return n;
}

juce::uint32 CAudioRingBuffer::read (float* const* destination, juce::uint32 frames)
{
    const juce::uint32 r = m_readIndex.load (std::memory_order_relaxed);
    const juce::uint32 n = std::min (frames, getStored());
    const juce::uint32 at = r & m_mask;
    const juce::uint32 first = std::min (n, m_size - at);
    for (juce::uint16 c = 0; c < m_numChannels; ++c)
    {
        if (destination == nullptr || destination[c] == nullptr)
            continue;
        std::memcpy (destination[c], m_channels[c].data() + at, first * sizeof (float));
        std::memcpy (destination[c] + first, m_channels[c].data(), (n - first) * sizeof (float));
    }
    m_readIndex.store ((r + n) & m_wrapMask, std::memory_order_release);
    return n;
}

void CAudioRingBuffer::reset()
{
    // The samples stay in memory; getWriteIndex counts from zero again, which fillRings uses to
    // measure a ring's turn.
    m_readIndex.store (0);
    m_writeIndex.store (0);
}
