/*
 * Drives the equaliser engine through its numbered parameters and its process call, and checks the
 * result against the stand-alone design functions. The usual path is to write a band's parameters,
 * run silence until its fades are over, then send a test signal and compare the output, the
 * applied band or the filter states with a computed expectation. Two grid tests leave the engine
 * out and check the designed sections and their state form directly. Order matters: the sample
 * rate is set before a band is written, and a response is measured after settling, because a
 * running fade would become part of it.
 */
#include "dsp/MirelEQ.h"
#include "DspTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

using namespace dsptest;

namespace
{
void set (MirelEQ& eq, int index, float v)
{
    eq.setParameter (index, &v);
}

/** Sets band k of the engine from a band record. */
void setBand (MirelEQ& eq, int k, const MirelEQBand& b)
{
    // Index 0 is the switch for the whole engine, so band k owns 8k+1 to 8k+8: for band 2 the type
    // is 17 and the frequency 18. The type is written last, after the values that belong to it.
    // The record's sample rate is not passed on, so the engine must already have it from
    // setSampleRate.
    set (eq, 8 * k + 2, b.frequency);
    set (eq, 8 * k + 3, b.gain);
    set (eq, 8 * k + 4, b.q);
    set (eq, 8 * k + 5, (float) b.order);
    set (eq, 8 * k + 6, b.ripple);
    set (eq, 8 * k + 7, b.stopband);
    set (eq, 8 * k + 1, (float) b.type);
}

/** Runs zeros until every band of channel 0 is steady (fades done); states stay zero. */
void settle (MirelEQ& eq, int maxBlocks = 4000)
{
    std::vector<double> z ((size_t) DSPplugin::kBlockFrames * (size_t) eq.getNumChannels(), 0.0);
    for (int i = 0; i < maxBlocks; ++i)
    {
        // Input and output are the same buffer. With zero states, silence in gives silence out, so
        // the buffer can be used again for the next block.
        eq.process (z.data(), z.data(), DSPplugin::kBlockFrames);
        bool steady = true;
        // The mode alone is not enough: a band whose new type has not been picked up yet can still
        // report steady. Comparing the applied type with the live type catches that. Frequency and
        // gain are not compared here.
        for (int k = 0; k < kEQNumBands; ++k)
            steady = steady && eq.getBandMode (0, k) == MirelEQ::kSteady &&
                     eq.getAppliedBand (0, k).type == eq.getLiveBand (k).type;
        // At least ten blocks run before an early return, so that bands which are visited only
        // every few blocks have had their turn. If maxBlocks runs out the function returns without
        // a sign, so a test that depends on the steady mode should check it afterwards.
        if (steady && i > 8)
            return;
    }
}

// Works for a one-channel engine only, as length is both the buffer size and the frame count. The
// engine must be settled with zero states, otherwise old signal or a fade is mixed into the
// result.
std::vector<double> impulseResponse (MirelEQ& eq, int length)
{
    std::vector<double> h ((size_t) length, 0.0);
    h[0] = 1.0;
    eq.process (h.data(), h.data(), length);
    return h;
}

// Evaluates the transform sum at one frequency, which need not be a multiple of rate / length. The
// response must have died away within h, because whatever was cut off at the end is missing from
// the sum.
std::complex<double> dft (const std::vector<double>& h, double hz, double rate)
{
    std::complex<double> acc = 0.0;
    const double om = 2.0 * M_PI * hz / rate;
    for (size_t n = 0; n < h.size(); ++n)
        acc += h[n] * std::polar (1.0, -om * (double) n);
    return acc;
}
} // namespace

TEST (MirelEQ, StabilityGridOverTypeOrderFrequencyQGainAndRate)
{
    // Every design that succeeds is stable, in its designed and in its running form. Designs
    // may fail (the band then keeps its previous filter) only in degenerate corners where float
    // coefficients cannot hold a stable filter: centres below 0.0002 of the sample rate, bands
    // narrower than 5e-6 of it, bands reaching half the sample rate, or wide bands reaching DC.
    auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    int designs = 0, failures = 0;
    for (float rate : { 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f, 384000.0f })
        for (int type = 1; type < kEQNumFilterTypes; ++type)
            for (int order = 1; order <= 4; ++order)
                for (float f : { 15.0f, 30.0f, 100.0f, 1000.0f, 5000.0f, 10000.0f, 15000.0f, 20000.0f, 22000.0f })
                    for (float q : { 0.5f, 0.7f, 1.0f, 4.0f, 30.0f, 100.0f })
                        for (float gain : { -6.0f, -0.5f, 0.0f, 0.2f, 6.0f })
                        {
                            const auto band = makeBand (type, f, gain, q, order, rate);
                            MirelEQSection s[4];
                            MirelEQStateSection r[4];
                            ++designs;
                            if (! MirelEQDesign::designBand (band, s, r, *scratch))
                            {
                                ++failures;
                                const double w = f / rate;
                                // The third clause uses the band's upper edge: 15000 Hz at Q 0.5
                                // reaches 30000 Hz, above 0.45 * 48000 = 21600, so a failure is
                                // accepted there. The second clause catches narrow bands that pass
                                // the first: 100 Hz at 384 kHz is 2.6e-4 of the rate, but at Q 100
                                // the width is only 2.6e-6.
                                const bool corner = w < 0.0002 || w / q < 5e-6 ||
                                                    f * (1 + 1 / (2 * q)) >= 0.45 * rate || (q < 0.75f && w < 0.003);
                                EXPECT_TRUE (corner) << "type " << type << " order " << order << " f " << f << " q "
                                                     << q << " gain " << gain << " rate " << rate;
                                continue;
                            }
                            for (int i = 0; i < 4; ++i)
                            {
                                // Both forms are checked, as the state form holds its own float
                                // coefficients and rounds separately from the designed section.
                                // ASSERT ends the test at the first bad section, which keeps one
                                // fault from printing thousands of lines.
                                ASSERT_TRUE (sectionStable (s[i]))
                                    << "type " << type << " order " << order << " f " << f << " q " << q << " gain "
                                    << gain << " rate " << rate << " section " << i << " a1 " << s[i].a1 << " a2 "
                                    << s[i].a2;
                                ASSERT_LT (stateRadius (r[i]), 1.0)
                                    << "type " << type << " order " << order << " f " << f << " q " << q << " gain "
                                    << gain << " rate " << rate << " section " << i;
                            }
                        }
    // Caps the failures at under five percent of the grid, so the corner condition cannot hide a
    // design routine that gives up too often.
    EXPECT_LT (failures, designs / 20) << failures << " of " << designs;
}

TEST (MirelEQ, RealisationMatchesDesignedResponseWithinAHundredthOfADecibel)
{
    auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    for (float rate : { 44100.0f, 96000.0f, 384000.0f })
        for (int type = 1; type < kEQNumFilterTypes; ++type)
            for (int order = 1; order <= 4; ++order)
                for (float f : { 200.0f, 2000.0f, 12000.0f })
                    for (float gain : { -6.0f, 4.0f })
                    {
                        const auto band = makeBand (type, f, gain, 2.0f, order, rate);
                        MirelEQSection s[4];
                        MirelEQStateSection r[4];
                        // A failed design leaves nothing to compare; whether the failure is
                        // acceptable is decided by the stability grid.
                        if (! MirelEQDesign::designBand (band, s, r, *scratch))
                            continue;
                        // Steps of five percent space the points evenly on a logarithmic axis,
                        // about 144 of them at 44100 Hz.
                        for (double hz = 20.0; hz < rate / 2; hz *= 1.05)
                        {
                            const double designed = responseDb (s, hz, rate);
                            if (designed < -40.0)
                                continue; // float coefficients: stop bands agree in absolute, not relative, terms
                            std::complex<double> h = 1.0;
                            // The sections run in series, so their complex responses multiply. All
                            // four are included, which means that an inactive section must have
                            // unity response for the match to hold.
                            for (int i = 0; i < 4; ++i)
                                h *= MirelEQDesign::response (r[i], hz, rate);
                            ASSERT_NEAR (db (h), designed, 0.01)
                                << "type " << type << " order " << order << " f " << f << " gain " << gain << " rate "
                                << rate << " at " << hz;
                        }
                    }
}

TEST (MirelEQ, RunningFilterResponseEqualsDesignedWithinAHundredthOfADecibel)
{
    struct Case
    {
        int type;
        float f, gain, q;
        int order;
        float rate;
    };
    const Case cases[] = {
        { kEQTypePresence, 1000, 5, 2, 1, 48000 }, { kEQTypePresence, 3000, -6, 1, 3, 48000 },
        { kEQTypePresence, 2000, 4, 1, 4, 96000 }, { kEQTypeBandPass, 2000, 0, 2, 2, 48000 },
        { kEQTypeBandStop, 2000, 0, 2, 3, 44100 }, { kEQTypeNotch, 3000, 0, 4, 1, 48000 },
        { kEQTypeHiShelf, 4000, 6, 1, 1, 44100 },  { kEQTypeHiShelf, 4000, -3, 1, 2, 48000 },
        { kEQTypeLoShelf, 500, 3, 1, 1, 48000 },   { kEQTypeLoShelf, 800, -6, 1, 2, 96000 },
        { kEQTypeHiPass, 1000, 0, 1, 2, 48000 },   { kEQTypeLoPass, 5000, 0, 1, 4, 48000 },
        { kEQTypeNoDC, 1000, 0, 1, 1, 48000 },     { kEQTypeEmph, 1000, 0, 1, 1, 44100 },
        { kEQTypeDeemph, 1000, 0, 1, 1, 44100 },   { kEQTypeNoDCDeemph, 1000, 0, 1, 1, 48000 },
        { kEQTypeRIAA, 1000, 0, 1, 1, 96000 },     { kEQTypeDeRIAA, 1000, 0, 1, 1, 96000 },
    };
    for (const auto& c : cases)
    {
        MirelEQ eq (1);
        eq.setSampleRate (c.rate);
        // Only band 2 gets a type. The other bands keep type 0 and pass the signal through, so the
        // measured response is that of band 2 alone.
        setBand (eq, 2, makeBand (c.type, c.f, c.gain, c.q, c.order, c.rate));
        settle (eq);
        ASSERT_EQ (eq.getBandMode (0, 2), MirelEQ::kSteady);
        MirelEQSection designed[4];
        eq.getValue (2, designed);
        // 65536 samples are about 1.4 s at 48 kHz, long enough for the slow low-frequency poles of
        // the DC-blocking types to decay before the sum is cut off.
        const auto h = impulseResponse (eq, 1 << 16);
        for (double hz : { 30.0, 100.0, 300.0, 1000.0, 2000.0, 3000.0, 5000.0, 10000.0, 18000.0 })
        {
            const double want = responseDb (designed, hz, c.rate);
            const double got = db (dft (h, hz, c.rate));
            // Deep in a stop band a tiny absolute error is a large error in dB, so the close match
            // is asked for only above -40 dB. Below that the output just has to stay under -35 dB:
            // a designed -60 dB may measure -50 dB and still pass.
            if (want > -40.0)
            {
                EXPECT_NEAR (got, want, 0.01) << "type " << c.type << " order " << c.order << " at " << hz;
            }
            else
            {
                EXPECT_LT (got, -35.0) << "type " << c.type << " order " << c.order << " at " << hz;
            }
        }
    }
}

TEST (MirelEQ, NewEngineIsAWireAndAFirstTypeFadesOutDesignsAndFadesIn)
{
    MirelEQ eq (1);
    for (int k = 0; k < kEQNumBands; ++k)
        EXPECT_EQ (eq.getLiveBand (k).type, 0);
    set (eq, 1, 1.0f); // band 0 type 1 (presence, 0 dB, Q 1.07, 1000 Hz)
    // The gain is set before the first process call, so the first design can already use 6 dB.
    set (eq, 3, 6.0f);
    double block[32] = {};
    eq.process (block, block, 32); // first visit of band 0: fades out an existing wire at once
    EXPECT_EQ (eq.getBandMode (0, 0), MirelEQ::kFadingIn);
    EXPECT_EQ (eq.getAppliedBand (0, 0).type, 1);
    int blocks = 1;
    // The limit of 1000 blocks turns a fade that never ends into a failed check instead of a
    // hanging test. The check below is tighter: 200 blocks of 32 frames are about 145 ms at 44100
    // Hz.
    while (eq.getBandMode (0, 0) != MirelEQ::kSteady && blocks < 1000)
    {
        eq.process (block, block, 32);
        ++blocks;
    }
    EXPECT_EQ (eq.getBandMode (0, 0), MirelEQ::kSteady);
    EXPECT_LT (blocks, 200);
    MirelEQSection designed[4];
    eq.getValue (0, designed);
    EXPECT_NEAR (responseDb (designed, 1000.0, 44100.0), 6.0, 0.01);
}

TEST (MirelEQ, AllOffAndBandOffSwitches)
{
    MirelEQ eq (1);
    set (eq, 1, 1.0f);
    set (eq, 9, 7.0f);
    set (eq, 17, 8.0f);
    set (eq, 25, 9.0f);
    // Index 16 is 8 * 1 + 8, the last parameter of band 1 and its own on/off switch. It works
    // independently of the global switch at index 0, and a band is live only if neither turns it
    // off.
    set (eq, 16, 0.0f); // band 1 switched off
    EXPECT_EQ (eq.getLiveBand (1).type, 0);
    set (eq, 0, 1.0f);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (eq.getLiveBand (k).type, 0);
    set (eq, 9, 2.0f); // a requested type is remembered while off
    set (eq, 0, 0.0f);
    EXPECT_EQ (eq.getLiveBand (0).type, 1);
    // Clearing the global switch must not revive band 1, whose own switch is still off. The type 2
    // requested meanwhile shows up only once index 16 is set again.
    EXPECT_EQ (eq.getLiveBand (1).type, 0);
    EXPECT_EQ (eq.getLiveBand (2).type, 8);
    EXPECT_EQ (eq.getLiveBand (3).type, 9);
    set (eq, 16, 1.0f);
    EXPECT_EQ (eq.getLiveBand (1).type, 2);
    // Out-of-range indices are ignored.
    set (eq, 33, 5.0f);
    // With four bands the valid indices are 0 to 32, so 33 is the first one past the end; by the
    // band numbering it would be the type of a fifth band.
    set (eq, -1, 5.0f);
    EXPECT_EQ (eq.getLiveBand (3).type, 9);
}

TEST (MirelEQ, FrequencyGlideFrom1000To2000HzTakes29VisitsAt44100)
{
    MirelEQ eq (1);
    set (eq, 1, 1.0f);
    set (eq, 3, 3.0f);
    // The fade of the new type has to be over first, so that the blocks counted below belong to
    // the frequency glide alone.
    settle (eq);
    set (eq, 2, 2000.0f);
    double block[32] = {};
    int visits = 0, blocks = 0;
    float last = eq.getAppliedBand (0, 0).frequency;
    // The exact float comparison is intended: the glide must land on its target, not merely come
    // close to it.
    while (last != 2000.0f && blocks < 1000)
    {
        eq.process (block, block, 32);
        ++blocks;
        const float now = eq.getAppliedBand (0, 0).frequency;
        // A visit is counted when the applied frequency differs from that of the previous block,
        // so the blocks between visits add nothing.
        visits += now != last ? 1 : 0;
        last = now;
    }
    EXPECT_EQ (visits, 29);
    // The first visit falls in block 1 to 4, depending on where the visiting cycle stands, and the
    // other 28 follow at intervals of four blocks. That gives 113 to 116 blocks in total.
    EXPECT_GE (blocks, 4 * 28 + 1); // one visit every fourth block: about 116 blocks, 84 ms
    EXPECT_LE (blocks, 4 * 29);
    EXPECT_EQ (eq.getAppliedBand (0, 0).frequency, 2000.0f);
}

TEST (MirelEQ, GlidesAreSmoothWhileTypeChangesFade)
{
    // A full-scale 200 Hz sine through a presence band whose gain jumps from -6 to +6 dB:
    // the output changes by no more than the sine itself can between two samples, plus a margin.
    MirelEQ eq (1);
    const double rate = 48000;
    eq.setSampleRate ((float) rate);
    setBand (eq, 0, makeBand (kEQTypePresence, 200, -6, 1, 1, (float) rate));
    settle (eq);
    std::vector<double> x (96000);
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = std::sin (2.0 * M_PI * 200.0 * (double) n / rate);
    std::vector<double> y = x;
    eq.process (y.data(), y.data(), 4800);
    set (eq, 3, 6.0f);
    // The glide needs one second, 48000 frames, and 91200 are processed, so the signal covers the
    // whole glide and a stretch at the final gain.
    eq.process (y.data() + 4800, y.data() + 4800, 96000 - 4800); // 12 dB at 12 dB per second
    double maxStep = 0.0;
    for (size_t n = 4801; n < y.size(); ++n)
        maxStep = std::max (maxStep, std::abs (y[n] - y[n - 1]));
    // Two neighbouring samples of a sine differ by at most 2 sin(pi f / rate) times its amplitude.
    // Here that is 0.0262 * 1.995, about 0.052, and the margin of 1.2 allows about 0.063. A click
    // from a sudden coefficient change would exceed it.
    const double sineStep = 2.0 * std::sin (M_PI * 200.0 / rate) * MirelEQDesign::lin (6.0);
    EXPECT_LT (maxStep, sineStep * 1.2);
    EXPECT_EQ (eq.getBandMode (0, 0), MirelEQ::kSteady);
}

TEST (MirelEQ, SteadyStateSurvivesACoefficientChange)
{
    // For a constant input the state transformation lands exactly on the new steady state
    // (for sections whose steady-state divisors are not limited to 0.1, i.e. poles away from DC).
    auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    MirelEQSection s[4];
    MirelEQStateSection a[4], b[4];
    ASSERT_TRUE (MirelEQDesign::designBand (makeBand (kEQTypeHiShelf, 9000, 4, 1, 1, 48000), s, a, *scratch));
    ASSERT_TRUE (MirelEQDesign::designBand (makeBand (kEQTypeHiShelf, 9500, 4.5f, 1, 1, 48000), s, b, *scratch));
    // Guards the premise of the test. With c[0] in both diagonal places and c[1], c[2] beside
    // them, the two expressions are det(I - A) and det A of the state matrix; if one were under
    // 0.1, the limited divisor would make an exact landing impossible. Choose other corner
    // frequencies if this fails.
    for (const auto* m : { &a[0], &b[0] })
    {
        ASSERT_GE ((1 - m->c[0]) * (1 - m->c[0]) - m->c[1] * m->c[2], 0.1);
        ASSERT_GE (std::abs (m->c[0] * m->c[0] - m->c[1] * m->c[2]), 0.1);
    }
    // Solves s = A s + B x for the state that a constant input x holds still, with B in c[3] and
    // c[4]. The division by d is the inverse of the 2 by 2 matrix I - A.
    auto steady = [] (const MirelEQStateSection& m, double x, double& s1, double& s2)
    {
        const double a0 = m.c[0], a1 = m.c[1], a2 = m.c[2];
        const double d = (1 - a0) * (1 - a0) - a1 * a2;
        s1 = x * ((1 - a0) * m.c[3] + a1 * m.c[4]) / d;
        s2 = x * (a2 * m.c[3] + (1 - a0) * m.c[4]) / d;
    };
    const double x = 0.5;
    double s1, s2, t1, t2;
    steady (a[0], x, s1, s2);
    steady (b[0], x, t1, t2);
    // Changes s1 and s2 in place, from the resting state of the old filter to that of the new one
    // for the same input x.
    MirelEQ::transformState (a[0], b[0], s1, s2, x);
    EXPECT_NEAR (s1, t1, 1e-9);
    EXPECT_NEAR (s2, t2, 1e-9);
}

TEST (MirelEQ, ZeroDecibelPresenceIsBitExact)
{
    MirelEQ eq (2);
    for (int k = 0; k < 4; ++k)
    {
        set (eq, 8 * k + 1, 1.0f);
        set (eq, 8 * k + 2, 100.0f * (float) (k + 1) * (float) (k + 1));
    }
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> u (-1.0f, 1.0f);
    std::vector<float> in (2 * 20000), out (in.size());
    for (auto& v : in)
        v = u (rng);
    // There is no settling beforehand, so the start-up of the four bands has to be bit-exact as
    // well, not only their steady state.
    eq.process (in.data(), out.data(), 20000);
    // Comparing bytes is stricter than comparing values: a zero that changed its sign would be
    // equal by value but fails here.
    EXPECT_EQ (std::memcmp (in.data(), out.data(), in.size() * sizeof (float)), 0);
}

TEST (MirelEQ, StatesBelowTheFloorBecomeExactlyZero)
{
    MirelEQ eq (1);
    setBand (eq, 0, makeBand (kEQTypePresence, 3000, 6, 2, 1, 44100));
    settle (eq);
    std::vector<double> x (200000, 0.0);
    x[0] = 1.0;
    eq.process (x.data(), x.data(), (int) x.size());
    // Exact zero is required, not a small number. Without a floor a decaying recursive filter
    // lingers at tiny values, which can slow the arithmetic down on many processors.
    EXPECT_EQ (eq.getState (0, 0, 0, 0), 0.0);
    EXPECT_EQ (eq.getState (0, 0, 0, 1), 0.0);
    EXPECT_EQ (x.back(), 0.0);
}

TEST (MirelEQ, BlocksOfThirtyTwoFramesAndZeroFrameCalls)
{
    auto run = [] (const std::vector<int>& calls)
    {
        MirelEQ eq (2);
        setBand (eq, 0, makeBand (kEQTypeLoPass, 3000, 0, 1, 2, 44100));
        set (eq, 2, 8000.0f); // glide in progress while processing
        std::vector<double> x (2 * 200);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = std::sin (0.01 * (double) i);
        double* p = x.data();
        for (int n : calls)
        {
            eq.process (p, p, n);
            // Frames are interleaved stereo, so n frames take 2 * n values.
            p += 2 * n;
        }
        return x;
    };
    // 33 frames are a block of 32 and a block of 1; calls of 0 frames change nothing.
    const auto a = run ({ 33, 0, 32, 32, 32, 32, 32, 5 });
    // Both lists add up to 198 frames and give the same block boundaries, which is why the results
    // can be compared exactly. The last two of the 200 frames stay unprocessed in both runs.
    const auto b = run ({ 32, 1, 32, 32, 32, 32, 32, 0, 5 });
    EXPECT_EQ (a, b);
    MirelEQ eq (1);
    EXPECT_EQ (eq.getLatency(), 0);
}

TEST (MirelEQ, GetValueOfBandFourLeavesTheOutputUntouched)
{
    MirelEQ eq (1);
    MirelEQSection s[4];
    // A marker value: if an index outside the bands wrote a design, it would be overwritten.
    s[0].b0 = 0.25f;
    eq.getValue (4, s);
    eq.getValue (-1, s);
    EXPECT_EQ (s[0].b0, 0.25f);
}

TEST (MirelEQ, FloatEntryServesMoreThanEightChannels)
{
    const int channels = 10, frames = 300;
    MirelEQ a (channels), b (channels);
    for (MirelEQ* eq : { &a, &b })
        setBand (*eq, 0, makeBand (kEQTypeHiShelf, 2000, 5, 1, 1, 44100));
    std::vector<float> xf ((size_t) channels * frames);
    std::vector<double> xd (xf.size());
    // The value is rounded to float first and then widened, so both engines start from identical
    // numbers and any difference comes from the processing.
    for (size_t i = 0; i < xf.size(); ++i)
        xd[i] = xf[i] = (float) std::sin (0.37 * (double) i);
    a.process (xf.data(), xf.data(), frames);
    b.process (xd.data(), xd.data(), frames);
    for (size_t i = 0; i < xf.size(); ++i)
        ASSERT_EQ (xf[i], (float) xd[i]) << i;
}

TEST (MirelEQ, CurveReadOutWhileTheAudioThreadRedesigns)
{
    // getValue designs on the caller's thread while process redesigns (gliding) on another;
    // each has its own scratch, so every read-out equals the design computed alone.
    MirelEQ eq (2);
    eq.setSampleRate (96000);
    setBand (eq, 1, makeBand (kEQTypeLoPass, 1000, 0, 1, 4, 96000));
    setBand (eq, 3, makeBand (kEQTypePresence, 3000, 5, 1, 4, 96000));
    MirelEQSection reference[4];
    // Computed before the audio thread starts, so the reference comes from an engine that nothing
    // else is using.
    eq.getValue (3, reference);

    std::atomic<bool> stop{ false };
    std::thread audio (
        [&]
        {
            std::vector<double> x (2 * 64, 0.1);
            float f = 1000.0f;
            while (! stop.load())
            {
                // The targets climb by half each time, from 1000 through 1500 up to about 17086
                // Hz, and then start again at 1000. Only band 1 moves; band 3, the one read out,
                // keeps its parameters, so its curve must stay the same.
                f = f > 15000.0f ? 1000.0f : f * 1.5f;
                eq.setParameter (10, &f); // band 1 glides continuously
                for (int i = 0; i < 16; ++i)
                    eq.process (x.data(), x.data(), 64);
            }
        });
    // A failed check leaves the test early: the audio thread is still stopped and joined.
    struct StopAndJoin
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        // Locals are destroyed in reverse order, so this runs before the destructor of the thread
        // object, which would terminate the program if the thread were still joinable. The flag
        // must be set before the join, or the loop would never end and the join would wait
        // forever.
        ~StopAndJoin()
        {
            stop = true;
            thread.join();
        }
    } stopAndJoin{ stop, audio };
    // Field by field: the bytes between `active` and the coefficients are padding, which
    // neither copy sets.
    const auto fields = [] (const MirelEQSection& x)
    { return std::make_tuple (x.active, x.b0, x.b1, x.b2, x.a1, x.a2); };
    for (int i = 0; i < 2000; ++i)
    {
        MirelEQSection s[4];
        eq.getValue (3, s);
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ (fields (s[k]), fields (reference[k])) << i << " section " << k;
    }
}
