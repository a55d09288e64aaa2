#pragma once

#include <cstdint>
#include <memory>

/** Common base of the sample engines (equaliser, level meter, word length and dither).
    An engine knows nothing of the audio-processor framework: it takes interleaved blocks of
    samples, a sample rate and numbered float parameters. Work is done in blocks of at most
    kBlockFrames frames, so once-per-block state changes happen every 32 frames. */
class DSPplugin
{
public:
    static constexpr int kBlockFrames = 32;

    explicit DSPplugin (int numChannels);
    virtual ~DSPplugin();

    DSPplugin (const DSPplugin&) = delete;
    DSPplugin& operator= (const DSPplugin&) = delete;

    virtual void setSampleRate (float rate) = 0;
    /** Interleaved double-precision processing of `frames` frames of m_numChannels samples. */
    virtual void process (const double* in, double* out, int frames) = 0;
    /** The same for 32-bit float buffers; in and out may be the same buffer. */
    virtual void process (const float* in, float* out, int frames) = 0;
    virtual void reset() = 0;
    virtual int32_t getLatency() = 0;
    /** Sets one numbered parameter; the value is always passed by pointer to a float. */
    virtual void setParameter (int index, const float* value) = 0;
    /** Engine-specific read-out. */
    virtual void getValue (int index, void* out) = 0;

    int getNumChannels() const noexcept { return m_numChannels; }

protected:
    /** Float entry shared by the engines that transform their input: per block, widens the
        input into the engine's scratch, runs the double entry in place and narrows back. */
    void processFloatThroughDouble (const float* in, float* out, int frames);

    /** Float entry of engines that only measure: copies input to output when they differ,
        then hands widened blocks to the double entry with no output buffer. */
    void measureFloatThroughDouble (const float* in, float* out, int frames);

    int32_t m_numChannels;

private:
    // kBlockFrames frames of every channel, allocated once so the float entry allocates
    // nothing and works for any channel count (not only up to 8).
    std::unique_ptr<double[]> m_scratch;
};
