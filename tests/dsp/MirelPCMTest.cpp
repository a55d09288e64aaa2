/*
 * Drives the word-length reduction with known signals and checks the output against figures worked
 * out from theory: rounding and clipping, the random generators, the dither's distribution, the
 * gate on silence and the noise shaper's spectrum. Settings go in by index through setParameter,
 * and the resulting state is read back from getSettings and getRun. Several tests measure y - x in
 * steps of 1/32768, which works because configure puts the stage at 0 dB and 16 bits.
 */
#include "dsp/MirelPCM.h"
#include "DspTestUtil.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dsptest;

namespace
{
void set (MirelPCM& p, int index, float v)
{
    p.setParameter (index, &v);
}

/** A 16-bit stage at 0 dB with the given dither type and rounding. */
void configure (MirelPCM& p, int ditherType, int rounding, float releaseMs = 0.0f)
{
    // By index: 1 is the level in dB, 3 the word length, 4 the dither type, 5 rounding on or off,
    // 6 the release in ms. Index 0, the off switch, and 7, which reseeds, are left alone here.
    p.setSampleRate (44100);
    set (p, 1, 0.0f);
    set (p, 3, 16.0f);
    set (p, 4, (float) ditherType);
    set (p, 5, (float) rounding);
    set (p, 6, releaseMs);
}
} // namespace

TEST (MirelPCM, SixteenBitRoundingAndClipping)
{
    MirelPCM p (1);
    configure (p, 0, 1);
    // 1.0 would be step 32768, one more than 16 bits can hold, so it ends at 32767, while -1.0
    // still fits. 3/65536 is 1.5 steps and goes up to 2.
    double x[4] = { 0.5, 1.0, -1.0, 3.0 / 65536.0 };
    double y[4];
    p.process (x, y, 4);
    EXPECT_EQ (y[0], 16384.0 / 32768.0);
    EXPECT_EQ (y[1], 32767.0 / 32768.0);
    EXPECT_EQ (y[2], -1.0);
    EXPECT_EQ (y[3], 2.0 / 32768.0); // 1.5 steps rounds half up
}

TEST (MirelPCM, GeneratorsFollowTheMinimalStandard)
{
    uint32_t s = 1;
    MirelPCM::nextGenerator1 (s);
    EXPECT_EQ (s, 16807u);
    MirelPCM::nextGenerator1 (s);
    EXPECT_EQ (s, 282475249u); // 16807^2 mod (2^31 - 1)
    // 10000 steps from 1 land on the published check value 1043618065.
    s = 1;
    // The two single steps above stay below 2^31 - 1 and so need no reduction by the modulus; this
    // run does.
    for (int i = 0; i < 10000; ++i)
        MirelPCM::nextGenerator1 (s);
    EXPECT_EQ (s, 1043618065u);
    uint32_t s2 = 4096;
    for (int i = 0; i < 1000; ++i)
    {
        const uint32_t v = MirelPCM::nextGenerator2 (s2);
        // The state may use bits 12 to 30 alone: the low twelve and the top one stay 0. The start
        // value 4096 is bit 12, the lowest allowed.
        ASSERT_EQ (s2 & ~0x7ffff000u, 0u);
        ASSERT_LE (v, 0x80000000u);
    }
}

TEST (MirelPCM, TriangularDitherHasExpectedShapeAndVariance)
{
    // Without rounding the output is x + lsb * d, so the dither itself can be read back.
    MirelPCM p (1);
    configure (p, 2, 0);
    const int n = 200000;
    std::vector<double> x ((size_t) n), y ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = 0.5 * std::sin (0.001 * i);
    p.process (x.data(), y.data(), n);
    const double lsb = 1.0 / 32768.0;
    double sum = 0.0, sum2 = 0.0, lo = 0.0, hi = 0.0;
    int inner = 0;
    int histogram[4] = {}; // |d| in quarters of a step
    for (int i = 0; i < n; ++i)
    {
        const double d = (y[(size_t) i] - x[(size_t) i]) / lsb;
        sum += d;
        sum2 += d * d;
        lo = std::min (lo, d);
        hi = std::max (hi, d);
        inner += std::abs (d) < 0.5 ? 1 : 0;
        // |d| = 0.6 gives 2.4 and so quarter 2. The min keeps a value of 1 or more in the last
        // quarter, where it would otherwise index past the end.
        histogram[std::min (3, (int) (std::abs (d) * 4.0))]++;
    }
    const double mean = sum / n, variance = sum2 / n - mean * mean;
    EXPECT_NEAR (mean, 0.0, 0.01);
    EXPECT_NEAR (variance, 1.0 / 6.0, 0.005); // two uniform steps: 2 x 1/12
    EXPECT_GT (lo, -1.0);
    EXPECT_LT (hi, 1.0);
    EXPECT_NEAR ((double) inner / n, 0.75, 0.01); // triangular; a uniform (-1, 1) would give 0.5
    // Triangular density 1 - |d|: quarters hold 7/16, 5/16, 3/16, 1/16 of the samples.
    const double expected[4] = { 7.0 / 16, 5.0 / 16, 3.0 / 16, 1.0 / 16 };
    for (int q = 0; q < 4; ++q)
        EXPECT_NEAR ((double) histogram[q] / n, expected[q], 0.01) << q;
}

TEST (MirelPCM, RoundedTriangularDitherErrorHasAQuarterStepVariance)
{
    MirelPCM p (1);
    configure (p, 2, 1);
    const int n = 200000;
    std::vector<double> x ((size_t) n), y ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = 0.3 * std::sin (0.0123 * i);
    p.process (x.data(), y.data(), n);
    double sum2 = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double e = y[(size_t) i] * 32768.0 - x[(size_t) i] * 32768.0;
        ASSERT_EQ (y[(size_t) i] * 32768.0, std::floor (y[(size_t) i] * 32768.0)); // on the 16-bit grid
        sum2 += e * e;
    }
    EXPECT_NEAR (sum2 / n, 0.25, 0.01); // rounding 1/12 + dither 1/6
}

TEST (MirelPCM, SilenceStaysExactlySilentAfterTheGate)
{
    MirelPCM p (1);
    configure (p, 2, 1, 2.0f); // 2 ms release: 88 samples at 44.1 kHz
    EXPECT_EQ (p.getRun().holdSamples, 88);

    // Never any signal: no dither at all.
    std::vector<double> z (10000, 0.0), y (10000, 1.0);
    p.process (z.data(), y.data(), (int) z.size());
    for (double v : y)
        ASSERT_EQ (v, 0.0);

    // Signal, then silence: dither goes on for the hold and fades; the output then stays 0.
    std::vector<double> x (1000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.25 * std::sin (0.05 * (double) i);
    p.process (x.data(), x.data(), (int) x.size());
    std::vector<double> tail (200000, 0.0);
    p.process (tail.data(), tail.data(), (int) tail.size());
    size_t lastNonZero = 0;
    for (size_t i = 0; i < tail.size(); ++i)
        if (tail[i] != 0.0)
            lastNonZero = i;
    EXPECT_LT (lastNonZero, 88u + 2 * 88u); // the hold, then at most two halvings of the dither
    EXPECT_EQ (p.getDitherGain (0), 0.0f);  // faded to nothing, not stuck on a denormal
}

TEST (MirelPCM, OffSwitchKeepsTheRequestedTypeAndRounding)
{
    MirelPCM p (1);
    configure (p, 2, 1);
    // The switch overrides the effective type and rounding but keeps the requested ones, so going
    // back to 0 restores 2 and 1 without setting them again.
    set (p, 0, 1.0f);
    EXPECT_EQ (p.getSettings().ditherType, 0);
    EXPECT_EQ (p.getSettings().rounding, 0);
    EXPECT_EQ (p.getRun().flags, 0u);
    set (p, 0, 0.0f);
    EXPECT_EQ (p.getSettings().ditherType, 2);
    EXPECT_EQ (p.getSettings().rounding, 1);
    EXPECT_EQ (p.getRun().flags, MirelPCMRun::kGenerator1 | MirelPCMRun::kGenerator2 | MirelPCMRun::kRounding);
}

TEST (MirelPCM, ReseedAndSeedsPerChannel)
{
    MirelPCM p (3);
    EXPECT_EQ (p.getSeed1 (0), MirelPCM::kSeeds[0]);
    EXPECT_EQ (p.getSeed1 (2), MirelPCM::kSeeds[0]);
    configure (p, 1, 0);
    std::vector<double> x (3 * 10, 0.5);
    p.process (x.data(), x.data(), 10);
    EXPECT_NE (p.getSeed1 (0), MirelPCM::kSeeds[0]);
    set (p, 7, 0.0f);
    EXPECT_EQ (p.getSeed1 (0), MirelPCM::kSeeds[0]);
    float v = 0.0f;
    p.getValue (0, &v);
    EXPECT_EQ (v, 0.0f);
}

TEST (MirelPCM, NoiseShaperDesignAndShapedErrorSpectrum)
{
    double P0, P1, P2, P3;
    MirelPCM::designShaper (9000, 44100, P0, P1, P2, P3);
    EXPECT_EQ (P1, 1.0); // zero pair on the unit circle
    // Evaluates the shaper at z = -1, half the sample rate: its gain there is 16, about 24 dB. P0
    // and P1 belong to the numerator, P2 and P3 to the denominator.
    EXPECT_NEAR ((1 - P0 + P1) / (1 - P2 + P3), 16.0, 16.0 * 6e-8 * 4);
    EXPECT_LT (std::abs (P3), 1.0); // stable poles
    EXPECT_LT (std::abs (P2), 1.0 + P3);

    // Shaping without dither, 16 bits: the error leaves through the noise transfer function.
    MirelPCM p (1);
    configure (p, 3, 1);
    const int n = 1 << 15;
    std::vector<double> x ((size_t) n), y ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = 0.4 * std::sin (0.0371 * i) + 0.2 * std::sin (0.91 * i);
    p.process (x.data(), y.data(), n);
    std::vector<double> e ((size_t) n);
    for (int i = 0; i < n; ++i)
        e[(size_t) i] = (y[(size_t) i] - x[(size_t) i]) * 32768.0;
    auto bandPower = [&] (double f0, double f1)
    {
        double acc = 0.0;
        int bins = 0;
        // Seven bins of a 32768-point transform make a step of about 9.4 Hz, so a 2000 Hz band is
        // averaged over some 213 frequencies. ntf steps through the same ones, which makes the two
        // averages comparable.
        for (double f = f0; f < f1; f += 44100.0 / n * 7)
        {
            std::complex<double> s = 0.0;
            const double om = 2 * M_PI * f / 44100.0;
            for (int i = 0; i < n; ++i)
                s += e[(size_t) i] * std::polar (1.0, -om * i);
            acc += std::norm (s) / n;
            ++bins;
        }
        return acc / bins;
    };
    auto ntf = [&] (double f0, double f1)
    {
        double acc = 0.0;
        int bins = 0;
        for (double f = f0; f < f1; f += 44100.0 / n * 7)
        {
            const auto z1 = std::polar (1.0, -2 * M_PI * f / 44100.0);
            acc += std::norm ((1.0 + P0 * z1 + P1 * z1 * z1) / (1.0 + P2 * z1 + P3 * z1 * z1));
            ++bins;
        }
        return acc / bins;
    };
    // The ratio of two bands cancels the level of the raw rounding error and leaves the shape
    // alone. The lower bound of 20 dB makes sure there is a slope to find, since a flat spectrum
    // would give 0 dB.
    const double measured = 10 * std::log10 (bandPower (19000, 21000) / bandPower (1000, 3000));
    const double expected = 10 * std::log10 (ntf (19000, 21000) / ntf (1000, 3000));
    EXPECT_GT (expected, 20.0);
    EXPECT_NEAR (measured, expected, 2.0);
}

TEST (MirelPCM, FormulasWithoutASampleRateOrWithExtremeGain)
{
    MirelPCM p (1);
    set (p, 6, 2.0f);
    p.setSampleRate (0.0f);
    // 2 ms at a rate of 0 is a hold of 0 samples, and the decay must come out as 0 and not as the
    // result of a division by zero.
    EXPECT_EQ (p.getRun().holdSamples, 0);
    EXPECT_EQ (p.getRun().decay, 0.0f);
    EXPECT_TRUE (std::isfinite (p.getRun().shapeA0));
    set (p, 1, -400.0f); // far below any meaningful level: silence, never garbage
    set (p, 3, 24.0f);
    // -400 dB is a factor of 1e-20 and a 24-bit step is about 1.2e-7, so even 0.9 ends up far
    // below half a step.
    double x[3] = { 0.5, -0.9, 0.1 }, y[3];
    p.process (x, y, 3);
    for (double v : y)
        EXPECT_EQ (v, 0.0);
}
