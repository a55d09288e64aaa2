#include "dsp/MirelMeter.h"
#include "DspTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

using namespace dsptest;

namespace
{
std::vector<double> sine (double amplitude, double hz, double rate, int frames, double phase = 0.0)
{
    std::vector<double> x ((size_t) frames);
    for (int n = 0; n < frames; ++n)
        x[(size_t) n] = amplitude * std::sin (2.0 * M_PI * hz * n / rate + phase);
    return x;
}

MirelMeterLevels measure (MirelMeter& m, const std::vector<double>& x, int settleFrames)
{
    MirelMeterLevels l;
    m.process (x.data(), static_cast<double*> (nullptr), settleFrames);
    m.getValue (0, &l); // discard the settling part
    m.process (x.data() + settleFrames, static_cast<double*> (nullptr), (int) x.size() - settleFrames);
    m.getValue (0, &l);
    return l;
}

/** Magnitude at w of the 32-tap mid-point interpolator. */
double halfBandGain (double w)
{
    double h = 0.0;
    for (int j = 0; j < 16; ++j)
        h += 2.0 * MirelMeter::kHalfBand[j] * std::cos (w * (15.5 - j));
    return std::abs (h);
}
} // namespace

TEST (MirelMeter, FullScaleSineReadsMinus3Point01DbRms)
{
    for (float rate : { 44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f })
        for (double hz : { 100.0, 1000.0, 10000.0 })
        {
            MirelMeter m (1);
            m.setSampleRate (rate);
            const auto l = measure (m, sine (1.0, hz, rate, (int) rate / 2), (int) rate / 4);
            EXPECT_NEAR (l.rmsDb, -3.0103, 0.05) << rate << " " << hz;
        }
}

TEST (MirelMeter, InterSamplePeakOfASineAtAQuarterOfTheSampleRate)
{
    // Samples of sin(pi/2 n + pi/4) are +-0.7071 (-3.01 dB); the waveform peaks at 1 between them.
    const double rate = 48000;
    MirelMeter m (1);
    m.setSampleRate ((float) rate);
    const auto x = sine (1.0, rate / 4, rate, 4800, M_PI / 4);
    double samplePeak = 0.0;
    for (double v : x)
        samplePeak = std::max (samplePeak, std::abs (v));
    EXPECT_NEAR (db (samplePeak), -3.0103, 1e-3);
    const auto l = measure (m, x, 480);
    EXPECT_NEAR (l.peakDb, db (halfBandGain (M_PI / 2)), 0.01);
    EXPECT_NEAR (l.peakDb, 0.0, 0.1);
}

TEST (MirelMeter, ConstantFullScaleReadsTwiceTheCoefficientSumAndNoOver)
{
    MirelMeter m (1);
    m.setSampleRate (44100);
    const std::vector<double> x (4410, 1.0);
    const auto l = measure (m, x, 441);
    double sum = 0.0;
    for (float h : MirelMeter::kHalfBand)
        sum += h;
    EXPECT_NEAR (std::pow (10.0, l.peakDb / 20.0), 2.0 * sum, 1e-5);
    EXPECT_NEAR (2.0 * sum, 0.99929, 1e-5);
    EXPECT_EQ (l.overs, 0);
}

TEST (MirelMeter, OversCountOncePerExcursion)
{
    const double rate = 48000, hz = 1000;
    MirelMeter m (1);
    m.setSampleRate ((float) rate);
    const auto x = sine (1.2, hz, rate, 48000); // 1000 cycles, two excursions each
    m.process (x.data(), static_cast<double*> (nullptr), (int) x.size());
    MirelMeterLevels l;
    m.getValue (0, &l);
    EXPECT_NEAR (l.overs, 2000, 2);
    m.getValue (0, &l); // the count restarts with each read-out
    EXPECT_EQ (l.overs, 0);
}

TEST (MirelMeter, SilenceReadsMinusInfinity)
{
    MirelMeter m (2);
    m.setSampleRate (44100);
    const std::vector<double> x (2 * 1000, 0.0);
    m.process (x.data(), static_cast<double*> (nullptr), 1000);
    MirelMeterLevels l[2];
    m.getValue (0, l);
    for (const auto& v : l)
    {
        EXPECT_EQ (v.rmsDb, -std::numeric_limits<float>::infinity());
        EXPECT_EQ (v.peakDb, -std::numeric_limits<float>::infinity());
    }
    // Read-outs of other indices leave the output untouched.
    l[0].rmsDb = 5.0f;
    m.getValue (1, l);
    EXPECT_EQ (l[0].rmsDb, 5.0f);
}

TEST (MirelMeter, CoefficientsByRateAndWithoutASampleRate)
{
    MirelMeter m (1);
    EXPECT_EQ (m.getAttack(), 1.0f);
    m.setSampleRate (96000);
    EXPECT_EQ (m.getRateBand(), 1);
    m.setSampleRate (60000);
    EXPECT_EQ (m.getRateBand(), 0);
    m.setSampleRate (192000);
    EXPECT_EQ (m.getRateBand(), 2);
    m.setSampleRate (384000);
    EXPECT_EQ (m.getRateBand(), 3);
    m.setSampleRate (44100);
    EXPECT_NEAR (m.getAttack(), 1.0 - std::pow (0.001, 1000.0 / 44100.0), 1e-7);
    EXPECT_EQ (m.getRelease(), 1.0f); // release time 0: instant fall
    float v = 300.0f;                 // ms
    m.setParameter (0, &v);
    EXPECT_NEAR (m.getRelease(), 1.0 - std::pow (0.001, 1.0 / (0.3 * 44100.0)), 1e-7);
    v = 0.5f;
    m.setParameter (1, &v);
    EXPECT_EQ (m.getHoldSamples(), 22050u);

    // No sample rate, or a nonsensical one: every coefficient stays finite and instant.
    for (float rate : { 0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN() })
    {
        m.setSampleRate (rate);
        EXPECT_EQ (m.getAttack(), 1.0f) << rate;
        EXPECT_EQ (m.getRelease(), 1.0f) << rate;
        EXPECT_EQ (m.getPeakRelease(), 1.0f) << rate;
        EXPECT_EQ (m.getHoldSamples(), 0u) << rate;
        const auto x = sine (0.5, 1000, 48000, 2000);
        m.process (x.data(), static_cast<double*> (nullptr), 2000);
        MirelMeterLevels l;
        m.getValue (0, &l);
        EXPECT_TRUE (std::isfinite (l.rmsDb) && std::isfinite (l.peakDb)) << rate;
    }
}

TEST (MirelMeter, FloatEntryPassesTheSignalUnchanged)
{
    MirelMeter m (2);
    m.setSampleRate (44100);
    std::vector<float> in (2 * 100), out (in.size(), 9.0f);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (float) std::sin (0.1 * (double) i);
    m.process (in.data(), out.data(), 100);
    EXPECT_EQ (in, out);
    MirelMeterLevels l[2];
    m.getValue (0, l);
    EXPECT_GT (l[0].peakDb, -10.0f);
}

namespace
{
struct RestCase
{
    const char* name;
    float rate;
    float releaseMs; // negative: not set, as the output stage leaves it
    float holdSeconds;
    bool doubleEntry;
};

/** A tone, silence, an excursion over full scale, silence, one impulse, silence, a tone at
    -120 dB, silence, a tone at -400 dB: each silence is long enough for the meter to come to rest. */
std::vector<double> restProgramme (double rate)
{
    std::vector<double> x;
    auto tone = [&] (double amplitude, double hz, double seconds)
    {
        const auto part = sine (amplitude, hz, rate, (int) (rate * seconds));
        x.insert (x.end(), part.begin(), part.end());
    };
    auto silence = [&] (double seconds) { x.insert (x.end(), (size_t) (rate * seconds), 0.0); };
    tone (0.5, 1000.0, 0.3);
    silence (12.0);
    tone (1.3, 440.0, 0.05);
    silence (12.0);
    x.push_back (0.25);
    silence (12.0);
    tone (1.0e-6, 3000.0, 0.2);
    silence (12.0);
    tone (1.0e-20, 3000.0, 0.2); // a power in the float's denormal range: residues would show here
    return x;
}
} // namespace

// A meter at rest passes silence over without filtering it; what it reports must not change for
// that, neither during the silence nor when the next signal comes. The reference measures the
// same signal on its first channel while its second channel never falls silent, so none of its
// blocks is passed over.
TEST (MirelMeter, ReadingsAcrossSilenceAndTheNextSignalAreThoseOfTheFullMeasurement)
{
    const RestCase cases[] = {
        { "as the output stage sets it", 44100.0f, -1.0f, -1.0f, false },
        { "release and peak hold", 48000.0f, 300.0f, 1.0f, false },
        { "double entry, half a second of release", 44100.0f, 500.0f, 0.0f, true },
        { "rate band above 120 kHz", 192000.0f, 100.0f, 0.5f, false },
    };
    constexpr int kBlock = 512;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MirelMeter resting (1), full (2);
        for (MirelMeter* m : { &resting, &full })
        {
            m->setSampleRate (c.rate);
            if (c.releaseMs >= 0.0f)
                m->setParameter (0, &c.releaseMs);
            if (c.holdSeconds >= 0.0f)
                m->setParameter (1, &c.holdSeconds);
        }
        const auto x = restProgramme (c.rate);
        std::vector<float> mono (kBlock), out (kBlock), pair (2 * kBlock);
        std::vector<double> monoD (kBlock), pairD (2 * kBlock);
        int mismatches = 0;
        for (size_t start = 0; start < x.size(); start += kBlock)
        {
            const int n = (int) std::min<size_t> (kBlock, x.size() - start);
            for (int i = 0; i < n; ++i)
            {
                mono[(size_t) i] = (float) x[start + (size_t) i];
                monoD[(size_t) i] = mono[(size_t) i];
                pair[2 * (size_t) i] = pairD[2 * (size_t) i] = mono[(size_t) i];
                pair[2 * (size_t) i + 1] = pairD[2 * (size_t) i + 1] = 0.125f;
            }
            if (c.doubleEntry)
            {
                resting.process (monoD.data(), static_cast<double*> (nullptr), n);
                full.process (pairD.data(), static_cast<double*> (nullptr), n);
            }
            else
            {
                std::fill (out.begin(), out.end(), 9.0f);
                resting.process (mono.data(), out.data(), n);
                full.process (pair.data(), pair.data(), n);
                ASSERT_TRUE (std::equal (mono.begin(), mono.begin() + n, out.begin())) << "at frame " << start;
            }
            MirelMeterLevels r, f[2];
            resting.getValue (0, &r);
            full.getValue (0, f);
            // Bit for bit, minus infinity included.
            if (std::memcmp (&r.rmsDb, &f[0].rmsDb, sizeof (float)) != 0 ||
                std::memcmp (&r.peakDb, &f[0].peakDb, sizeof (float)) != 0 || r.overs != f[0].overs)
            {
                if (mismatches++ == 0)
                    ADD_FAILURE() << "first difference at frame " << start << ": rms " << r.rmsDb << " / " << f[0].rmsDb
                                  << ", peak " << r.peakDb << " / " << f[0].peakDb << ", overs " << r.overs << " / "
                                  << f[0].overs;
            }
        }
        EXPECT_EQ (mismatches, 0);
        // The silences were passed over for the most part (each lasts 12 s; the filters, envelope
        // and peak follower settle in under 9 s at these release times), the reference never.
        EXPECT_GT (resting.getRestingFrames(), (uint64_t) (c.rate * 6.0f)) << resting.getRestingFrames();
        EXPECT_EQ (full.getRestingFrames(), 0u);
    }
}

TEST (MirelMeter, AFreshMeterRestsOnSilenceAndAnyNonZeroSampleIsMeasured)
{
    MirelMeter m (2);
    m.setSampleRate (44100);
    std::vector<float> block (2 * 512, 0.0f);
    m.process (block.data(), block.data(), 512);
    EXPECT_EQ (m.getRestingFrames(), 512u);
    // One tiny sample on one channel, anywhere in the block: it reaches the peak reading (the
    // interpolator shows it 16 samples later, so the next block of silence is measured too).
    for (size_t at : { (size_t) 0, (size_t) 513, block.size() - 1 })
    {
        block.assign (block.size(), 0.0f);
        block[at] = 1.0e-10f;
        MirelMeter fresh (2);
        fresh.setSampleRate (44100);
        fresh.process (block.data(), block.data(), 512);
        block.assign (block.size(), 0.0f);
        fresh.process (block.data(), block.data(), 512);
        MirelMeterLevels l[2];
        fresh.getValue (0, l);
        EXPECT_TRUE (std::isfinite (l[at % 2].peakDb)) << at;
        EXPECT_EQ (l[1 - at % 2].peakDb, -std::numeric_limits<float>::infinity()) << at;
        EXPECT_LT (fresh.getRestingFrames(), 1024u) << at;
    }
}
