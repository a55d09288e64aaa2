/*
 * Adapts SampleRateConverter to the loader's interface. A caller gets a converter from create only
 * once prepare has succeeded and sized the scratch block; process and drain then both go through
 * deliver. All channels share that one block, so calls on the same object must not overlap.
 */
#include "LoaderRateConverter.h"

#include "SampleRateConverter.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
/** The loader's view of the sample-rate converter: each call writes into a scratch block of the
    converter's own maximum, then copies what fits the caller's room. */
class LoaderConverter : public CLoaderRateConverter
{
public:
    bool prepare (int inputRate, int outputRate, int channels, int maxInputFrames)
    {
        if (! m_src.prepare (inputRate, outputRate, channels, maxInputFrames, 1))
            return false;
        // Sized after the converter is prepared, because process and drain pass it the bare
        // pointer with no length.
        m_scratch.assign ((size_t) m_src.getMaxOutputFrames(), 0.0f);
        return true;
    }

    juce::int64 outputLength (juce::int64 inputFrames) const override { return m_src.getOutputLength (inputFrames); }

    int process (const float* input, int frames, int channel, float* output, int outRoom) override
    {
        return deliver (m_src.process (channel, input, frames, m_scratch.data()), output, outRoom);
    }

    int drain (int channel, float* output, int outRoom) override
    {
        return deliver (m_src.drain (channel, m_scratch.data()), output, outRoom);
    }

private:
    int deliver (int produced, float* output, int outRoom)
    {
        // Frames beyond the room are not kept for the next call: with 500 produced and room for
        // 300, 300 are copied and 200 dropped. Negative room counts as 0.
        const int n = std::min (produced, std::max (0, outRoom));
        if (n > 0)
            std::memcpy (output, m_scratch.data(), sizeof (float) * (size_t) n);
        return produced <= 0 ? produced : n;
    }

    SampleRateConverter m_src;
    std::vector<float> m_scratch;
};
} // namespace

CMirelError CLoaderRateConverter::create (int inputRate, int outputRate, int channels, int maxInputFrames,
                                          std::unique_ptr<CLoaderRateConverter>& converter)
{
    auto made = std::make_unique<LoaderConverter>();
    // Emptied before prepare can fail, so an error never leaves the caller holding an earlier
    // converter.
    converter.reset();
    if (! made->prepare (inputRate, outputRate, channels, maxInputFrames))
        return CMirelError::fail ("cannot convert " + juce::String (channels) + " channels from " +
                                  juce::String (inputRate) + " Hz to " + juce::String (outputRate) + " Hz");
    converter = std::move (made);
    return CMirelError::success();
}
