// Every source rate a file can have, 8 kHz to 768 kHz, converted to the rates devices run at:
// the output has the length and the pitch the exact ratio gives, also for rates that lie between
// the standard ones (64 kHz sits in the 48 kHz class but is not 48 kHz).

#include "MediaTestSupport.h"

#include "media/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

std::vector<float> sine (double rate, double frequency, double seconds)
{
    std::vector<float> x ((size_t) std::llround (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin (2.0 * kPi * frequency * (double) i / rate));
    return x;
}

/** Rising zero crossings per second over the middle half of a signal. */
double frequencyOf (const std::vector<float>& x, double rate)
{
    const size_t from = x.size() / 4, to = x.size() * 3 / 4;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            ++crossings;
    return crossings * rate / (double) (to - from);
}
} // namespace

TEST (OddRateConversion, EverySourceRateKeepsItsPitchAndLengthAtTheDeviceRate)
{
    const int sources[] = { 8000,  11025, 16000, 22050, 24000,  32000,  37800,  44056,  44100,  47250,  48000,
                            50000, 64000, 88200, 96000, 128000, 176400, 192000, 352800, 384000, 705600, 768000 };
    for (int device : { 44100, 48000, 96000 })
        for (int source : sources)
        {
            SCOPED_TRACE (std::to_string (source) + " Hz to " + std::to_string (device) + " Hz");
            SampleRateConverter src;
            ASSERT_TRUE (src.prepare (source, device, 1, 4096, 1));
            EXPECT_DOUBLE_EQ (src.getRatio(), (double) device / (double) source);
            const auto in = sine (source, 1000.0, 0.5);
            const auto out = mediatest::convert (src, in, 4096);
            const double expectedLength = (double) in.size() * device / source;
            EXPECT_NEAR ((double) out.size(), expectedLength, 2.0);
            const double heard = frequencyOf (out, device);
            EXPECT_NEAR (heard, 1000.0, 8.0);
            if (device == 48000 && (source == 64000 || source == 22050))
                std::printf ("%d Hz to 48000 Hz: %.1f Hz heard for 1000 Hz, %zu frames for %.0f\n", source, heard,
                             out.size(), expectedLength);
        }
}
