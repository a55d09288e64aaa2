/*
 * Lets engines that compute in double take float buffers of any length through one scratch block
 * per object, so calls on the same object must not overlap.
 */
#include "DSPplugin.h"

#include <algorithm>

// Both uses of the count are raised to at least 1, so the scratch holds a full block: 2 channels
// give 64 doubles.
DSPplugin::DSPplugin (int numChannels)
    : m_numChannels (std::max (1, numChannels)),
      m_scratch (new double[(size_t) kBlockFrames * (size_t) std::max (1, numChannels)]())
{
}

DSPplugin::~DSPplugin() = default;

void DSPplugin::processFloatThroughDouble (const float* in, float* out, int frames)
{
    if (in == nullptr || out == nullptr)
        return;

    double* scratch = m_scratch.get();
    while (frames > 0)
    {
        // The last block may be short: 70 frames run as 32, 32 and 6.
        const int n = std::min (frames, kBlockFrames);
        const int count = n * m_numChannels;
        for (int i = 0; i < count; ++i)
            scratch[i] = (double) in[i];
        process (scratch, scratch, n);
        for (int i = 0; i < count; ++i)
            out[i] = (float) scratch[i];
        in += count;
        out += count;
        frames -= n;
    }
}

void DSPplugin::measureFloatThroughDouble (const float* in, float* out, int frames)
{
    if (in == nullptr || frames <= 0)
        return;

    // Must precede the loop, which advances in and uses up frames.
    if (out != nullptr && out != in)
        std::copy (in, in + (size_t) frames * (size_t) m_numChannels, out);

    double* scratch = m_scratch.get();
    while (frames > 0)
    {
        const int n = std::min (frames, kBlockFrames);
        const int count = n * m_numChannels;
        for (int i = 0; i < count; ++i)
            scratch[i] = (double) in[i];
        // The engine's double entry has to accept a null output.
        process (scratch, static_cast<double*> (nullptr), n);
        in += count;
        frames -= n;
    }
}
