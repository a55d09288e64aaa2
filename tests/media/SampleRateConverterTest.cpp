/*
 * Tests a sample-rate converter at three depths: the filter chains it picks, the signal it
 * produces, and the refusals and limits of its calls. The signal tests mostly send a faded sine
 * through a conversion, cut off the ends, fit a sine of the known frequency and judge its
 * amplitude, phase and what is left over. Noise is compared with a slow, direct evaluation of the
 * same chain. The forced vector level is shared by all these tests, so whoever changes it has to
 * put it back. Streams at the lower level follow a fixed order: initialise, process blocks, drain
 * until nothing more comes, free.
 */
#include "MediaTestSupport.h"

#include "media/SampleRateConverter.h"
#include "media/resample/VectorLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

using mediatest::convert;

// Overloads the convert brought in by the using-declaration, which takes an already prepared
// converter; the call at the end reaches that one. A failed prepare is recorded with EXPECT_TRUE,
// as gtest's ASSERT macros cannot be used in a function that returns a value, so the conversion is
// still attempted afterwards.
std::vector<float> convert (double inRate, double outRate, const std::vector<float>& in, int block = 4096,
                            int quality = 1)
{
    SampleRateConverter src;
    EXPECT_TRUE (src.prepare (inRate, outRate, 1, block, quality));
    return convert (src, in, block);
}

/** A sine with raised-cosine fades at both ends, so the start and end clicks stay out of
    the measured middle part. */
std::vector<float> tone (double rate, double frequency, double seconds, double amplitude = 0.5)
{
    // The signal has to last at least two fades, 0.1 s: below one fade, n - fade would wrap around
    // as an unsigned number. At 44100 Hz one fade is 2205 samples.
    const size_t n = (size_t) std::llround (rate * seconds);
    const size_t fade = (size_t) (rate * 0.05);
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
    {
        double g = 1.0;
        if (i < fade)
            g = 0.5 - 0.5 * std::cos (kPi * (double) i / (double) fade);
        else if (i >= n - fade)
            g = 0.5 - 0.5 * std::cos (kPi * (double) (n - 1 - i) / (double) fade);
        // The phase is zero at sample 0, which lets the delay test read the delay straight from
        // the phase of the fitted output.
        x[i] = (float) (amplitude * g * std::sin (2.0 * kPi * frequency * (double) i / rate));
    }
    return x;
}

// What fitSine returns. The residual holds everything that is not the fitted sine: noise,
// harmonics, images, aliases and any constant offset.
struct SineFit
{
    double amplitude = 0.0;
    double phase = 0.0; // of sin (w i + phase)
    double residualRms = 0.0;
};

/** Least-squares fit of a sinusoid of known frequency over x[from, to). */
SineFit fitSine (const std::vector<float>& x, double frequency, double rate, size_t from, size_t to)
{
    // Sums for the 2 x 2 normal equations of a sin (w i) + b cos (w i). Keeping the cross term sc
    // makes the fit right for ranges that hold no whole number of periods, as most of the measured
    // ones do not.
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    const double w = 2.0 * kPi * frequency / rate;
    // The angle uses the index in the whole signal, not the distance from the start of the range,
    // so the phase refers to sample 0 wherever the range begins.
    for (size_t i = from; i < to; ++i)
    {
        const double s = std::sin (w * (double) i), c = std::cos (w * (double) i);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    // Zero when the sine column vanishes, at 0 Hz and at exactly half the rate, so the frequency
    // has to lie strictly between the two.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det; // sin coefficient
    const double b = (xc * ss - xs * sc) / det; // cos coefficient
    double r = 0;
    for (size_t i = from; i < to; ++i)
    {
        const double e = x[i] - (a * std::sin (w * (double) i) + b * std::cos (w * (double) i));
        r += e * e;
    }
    SineFit fit;
    fit.amplitude = std::hypot (a, b);
    // With a = A cos (phase) and b = A sin (phase), the sum a sin + b cos equals A sin (w i +
    // phase). The result is known only within one turn, which the delay test has to undo.
    fit.phase = std::atan2 (b, a);
    fit.residualRms = std::sqrt (r / (double) (to - from));
    return fit;
}

double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0;
    for (size_t i = from; i < to; ++i)
        s += (double) x[i] * x[i];
    return std::sqrt (s / (double) (to - from));
}

// Takes a ratio of amplitudes, not of powers. The floor turns a ratio of zero, as from a silent
// output, into -600 dB instead of minus infinity.
double dB (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1e-30));
}

/** The middle of a signal of length n, away from the fades (60 ms in from each end). */
std::pair<size_t, size_t> middle (size_t n, double rate)
{
    // The fades of tone() last 50 ms, so 60 ms leaves 10 ms more for the filters' ringing at the
    // fade edges. The signal has to be longer than 120 ms, or the range would be empty or wrap
    // around.
    const size_t skip = (size_t) (rate * 0.06);
    return { skip, n - skip };
}

/** Delay in output frames that the chain's symmetric filters leave after trimming: each
    stage delays by history * L / M of its output frames, scaled by the later stages. */
double analyticResidualDelay (const SampleRateConverter& src)
{
    const SrcChain* chain = src.getChain();
    double delay = 0.0;
    for (int s = 0; s < chain->stageCount; ++s)
    {
        const SrcStage& st = chain->stages[s];
        // The cast keeps the division from being done in integers. For 44100 to 48000 at quality 1
        // the histories are 106 and 11: the first stage gives 106 * 2 = 212 frames, the second
        // (212 + 11) * 80 / 147 = 121.36, so a trimmed latency of 121 leaves 0.36 of a frame.
        delay = delay * st.up / st.down + (double) st.history * st.up / st.down;
    }
    return delay - src.getLatency();
}

struct RatePair
{
    double in, out;
};

/** The chain computed the plain way, one output at a time over the whole signal: each stage
    walks its symmetric filter by phase over its input primed with 2 * history zeros, and the
    end is flushed with zeros; the chain's latency is then cut from the front and the result
    cut to the exact length. What the converter does in blocks, with vector kernels or
    transforms, must give the same samples. */
std::vector<double> referenceConvert (const SrcChain& chain, const std::vector<float>& in, int latency)
{
    // Samples stay in double from stage to stage, so rounding here is far below the 1e-6 that the
    // comparison allows.
    std::vector<double> x (in.begin(), in.end());
    int64_t up = 1, down = 1;
    for (int s = 0; s < chain.stageCount; ++s)
    {
        const SrcStage& st = chain.stages[s];
        up *= st.up;
        down *= st.down;
        // Only the first half of the symmetric filter is stored, with centre pointing at its last
        // entry; k counts that half with the centre and full is the whole length. For k = 213,
        // full is 425 and f (213) reads entry 211, the mirror image across the centre at 212.
        const int64_t k = st.centre - st.coefficients + 1;
        const int64_t full = 2 * k - 1;
        auto f = [&] (int64_t i) { return i < k ? st.coefficients[i] : st.coefficients[full - 1 - i]; };
        std::vector<double> q ((size_t) (2 * st.history), 0.0);
        q.insert (q.end(), x.begin(), x.end());
        q.resize (q.size() + (size_t) (full + 8), 0.0); // the flush
        std::vector<double> y;
        // p is the filter index that falls on the first input of the window, start that input's
        // position in q. With history = (k - 1) / up rounded down, p begins as the remainder: 881
        // - 11 * 80 = 1 for the 80 / 147 step. The centre then falls on q[history], and as the
        // signal begins at q[2 * history], the stage delays by history input frames.
        int64_t p = (k - 1) - (int64_t) st.history * st.up, start = 0;
        for (;;)
        {
            // Counts the n for which p + n * up is still inside the filter, rounding up. With full
            // = 425 and up = 2, phase 0 has 213 taps and phase 1 has 212.
            const int64_t taps = (full - p + st.up - 1) / st.up;
            if (start + taps > (int64_t) q.size())
                break;
            double sum = 0.0;
            for (int64_t n = 0; n < taps; ++n)
                sum += q[(size_t) (start + n)] * f (p + n * st.up);
            y.push_back (st.gain * sum);
            // One output further on, each input sits down places earlier in the filter. A negative
            // p means the window has passed whole inputs, each worth up places: at 80 / 147, p = 1
            // becomes -146, then -66, then 14, so the window moves on by two inputs.
            p -= st.down;
            while (p < 0)
            {
                p += st.up;
                ++start;
            }
        }
        x.swap (y);
    }
    // The stages' factors are reduced before the length is rounded up. For 48000 to 44100 they
    // multiply to 294 / 320, which is 147 / 160, and 30011 frames give 27572.6, so 27573.
    const auto g = std::gcd (up, down);
    const size_t length = (size_t) ((int64_t) in.size() * (up / g) + (down / g) - 1) / (size_t) (down / g);
    // Trimming comes before the cut to length: the other way round, the latency would be taken out
    // of the wanted frames and the end replaced by zeros. The flush zeros supply the frames that
    // the trimming uses up.
    x.erase (x.begin(), x.begin() + latency);
    x.resize (length, 0.0);
    return x;
}

// Family changes, octave steps and mixtures of both, in both directions. No rate is below 44100,
// so the 20 kHz tone of the pass-band test stays under half of either rate.
const RatePair kStandardPairs[] = { { 44100, 48000 },  { 48000, 44100 },  { 44100, 96000 }, { 96000, 44100 },
                                    { 192000, 44100 }, { 44100, 88200 },  { 88200, 44100 }, { 352800, 88200 },
                                    { 48000, 192000 }, { 384000, 44100 }, { 88200, 96000 } };
} // namespace

//==============================================================================
TEST (SampleRateConverterChains, RateClassesFollowTheirBounds)
{
    // The pairs 46049 / 46050 and 368399 / 368400 sit on either side of a bound and pin which
    // class the bound itself belongs to. Rates far below 44100, such as 8000, still fall into
    // class 0.
    const struct
    {
        double rate;
        int cls;
    } cases[] = {
        { 8000, 0 },  { 44100, 0 },  { 46049, 0 },  { 46050, 1 },  { 48000, 1 },  { 68100, 2 },  { 88200, 2 },
        { 96000, 3 }, { 176400, 4 }, { 192000, 5 }, { 352800, 6 }, { 368399, 6 }, { 368400, 7 }, { 768000, 7 }
    };
    for (const auto& c : cases)
        EXPECT_EQ (src_rate_class (c.rate), c.cls) << c.rate;
}

TEST (SampleRateConverterChains, PrebuiltChainsHaveTheirStagesLengthsAndSums)
{
    // length counts the stored half of the filter with its centre, while sum is taken over the
    // whole symmetric filter: a length of 213 stands for 425 taps.
    struct StageExpect
    {
        int up, down, length;
        double sum;
    };
    const struct
    {
        double in, out;
        std::vector<StageExpect> stages;
    } cases[] = {
        // Between families the one sharp filter (U1) works next to the lower rate and the one
        // rational step runs at twice that rate, with a short filter per output; going up within
        // an octave the step goes from there straight to the output.
        { 44100, 48000, { { 2, 1, 213, 2 }, { 80, 147, 882, 80 } } },
        { 88200, 96000, { { 2, 1, 213, 2 }, { 80, 147, 882, 80 } } },
        { 48000, 44100, { { 2, 1, 213, 2 }, { 147, 160, 1764, 160 }, { 1, 2, 213, 2 } } },
        { 44100, 96000, { { 2, 1, 213, 2 }, { 160, 147, 1764, 160 } } },
        { 192000, 44100, { { 1, 2, 22, 2 }, { 147, 160, 1764, 160 }, { 1, 2, 213, 2 } } },
        { 352800, 88200, { { 1, 2, 22, 2 }, { 1, 2, 213, 2 } } },
        { 44100, 176400, { { 2, 1, 213, 2 }, { 2, 1, 22, 2 } } },
        { 384000, 44100, { { 1, 2, 21, 2 }, { 1, 2, 22, 2 }, { 147, 160, 1764, 160 }, { 1, 2, 213, 2 } } },
        { 44100, 44100, { { 1, 1, 1, 1 } } },
    };
    for (const auto& c : cases)
    {
        const SrcChain* chain = src_get_chain (c.in, c.out, 1);
        ASSERT_NE (chain, nullptr);
        ASSERT_EQ (chain->stageCount, (int) c.stages.size()) << c.in << " -> " << c.out;
        for (int s = 0; s < chain->stageCount; ++s)
        {
            const SrcStage& st = chain->stages[s];
            const StageExpect& e = c.stages[(size_t) s];
            const int k = (int) (st.centre - st.coefficients) + 1;
            EXPECT_EQ (st.up, e.up);
            EXPECT_EQ (st.down, e.down);
            EXPECT_EQ (k, e.length);
            // The same relation referenceConvert builds on, rounded down: 212 / 2 = 106 for the
            // doubling stage, 881 / 80 = 11 for the 80 / 147 step.
            EXPECT_EQ (st.history, (k - 1) / st.up);
            // Whatever the prototype's taps sum to, the gain brings the stage's to L.
            EXPECT_DOUBLE_EQ (st.gain * e.sum, (double) st.up);
            double sum = 0;
            // Runs over all 2k - 1 taps by mirroring the stored half, so the centre tap is counted
            // once. Doubling the stored half would count it twice.
            for (int i = 0; i < 2 * k - 1; ++i)
                sum += i < k ? st.coefficients[i] : st.coefficients[2 * k - 2 - i];
            EXPECT_NEAR (sum, e.sum, 1e-9);
        }
    }
    // Quality picks the lengths: U1 is 115, 213, 230 long.
    const int lengths[3] = { 115, 213, 230 };
    for (int q = 0; q < 3; ++q)
    {
        const SrcStage& st = src_get_chain (44100, 88200, q)->stages[0];
        EXPECT_EQ ((int) (st.centre - st.coefficients) + 1, lengths[q]);
    }
    // The step between the families sums its rows side by side over a stride of whole groups of
    // eight taps: at quality 1 its longest rows need three groups going either way, and no group
    // is padding alone.
    for (const auto& rates : { std::make_pair (44100.0, 48000.0), std::make_pair (48000.0, 44100.0) })
    {
        const SrcChain* chain = src_get_chain (rates.first, rates.second, 1);
        ASSERT_NE (chain, nullptr);
        ASSERT_GE (chain->stageCount, 2);
        const SrcStage& st = chain->stages[1];
        ASSERT_TRUE (st.up == 147 || st.down == 147) << st.up << " / " << st.down;
        EXPECT_EQ (st.bankStride, 24) << st.up << " / " << st.down;
        int longest = 0;
        for (int p = 0; p < st.up; ++p)
            longest = std::max (longest, st.bankTaps[p]);
        // More than 16 taps in the longest row means that the third group of eight holds at least
        // one real tap. Counted as in referenceConvert, the 147 / 160 step has 3527 taps over 147
        // phases, at most 24 a row, and the 80 / 147 step 1763 over 80, at most 23.
        EXPECT_GT (longest, st.bankStride - 8) << st.up << " / " << st.down;
    }
}

TEST (SampleRateConverterChains, OnlyTheStepBetweenFamiliesAtQualityOneSumsInFloat)
{
    for (int q = 0; q < 3; ++q)
        for (const auto& rates : { std::make_pair (44100.0, 48000.0), std::make_pair (48000.0, 44100.0),
                                   std::make_pair (44100.0, 96000.0), std::make_pair (44100.0, 88200.0) })
        {
            const SrcChain* chain = src_get_chain (rates.first, rates.second, q);
            ASSERT_NE (chain, nullptr);
            for (int s = 0; s < chain->stageCount; ++s)
            {
                const SrcStage& st = chain->stages[s];
                const bool between = st.up == 147 || st.down == 147;
                // Checks both directions: the float rows must exist for the family step at quality
                // 1 and must be absent everywhere else. The pair 44100 to 88200 has no such step,
                // so it must have none at any quality.
                ASSERT_EQ (st.bankSingle != nullptr, q == 1 && between)
                    << "quality " << q << " " << rates.first << " -> " << rates.second << " stage " << s;
                if (st.bankSingle == nullptr)
                    continue;
                // Each row the double row rounded, its padding zero as well.
                int mismatched = 0;
                for (int p = 0; p < st.up; ++p)
                    for (int n = 0; n < st.bankStride; ++n)
                    {
                        // The comparison is exact because a float row has to be the rounded double
                        // row, not one computed separately. Padding has to be zero since the sums
                        // run over the whole stride and would add whatever stands there.
                        const float expected = n < st.bankTaps[p] ? (float) st.bank[p * st.bankStride + n] : 0.0f;
                        // Counted rather than asserted one by one, so a wrong bank gives one
                        // message per stage instead of thousands: the 147 / 160 step alone has 147
                        // * 24 = 3528 entries.
                        mismatched += st.bankSingle[p * st.bankStride + n] != expected;
                    }
                EXPECT_EQ (mismatched, 0) << st.up << " / " << st.down;
            }
        }
}

//==============================================================================
/** The signal tests run once per vector level (plain, AVX2, AVX-512), forced for the converter,
    and per quality: quality 1 runs its long octave filters through single-precision transforms,
    quality 2 through double ones. A level the processor lacks runs the widest it has, and says
    so. */
struct SignalCase
{
    int level;
    int quality;
};

class SampleRateConverterSignal : public ::testing::TestWithParam<SignalCase>
{
protected:
    // Runs before the test body, so a converter prepared there already finds the level in force.
    // On a processor without the level the case still runs, repeating a narrower one rather than
    // being skipped.
    void SetUp() override
    {
        src_use_vector_level (GetParam().level);
        if (src_vector_level() != GetParam().level)
            std::printf ("this processor runs vector level %d instead of %d\n", (int) src_vector_level(),
                         GetParam().level);
    }
    // The level belongs to no converter object, so it would outlast this test; 2 asks for the
    // widest the processor has, which is what other tests expect to find.
    void TearDown() override { src_use_vector_level (2); }

    int quality() const { return GetParam().quality; }

    std::vector<float> convertAt (double inRate, double outRate, const std::vector<float>& in, int block = 4096) const
    {
        return convert (inRate, outRate, in, block, quality());
    }

    /** The least rejection each quality promises by this measure (whatever is not the tone,
        noise included): 120 dB at quality 1, and at quality 2 a level that single-precision
        transforms (about 135 dB) do not reach. */
    double rejectionFloorDb() const { return quality() >= 2 ? 140.0 : 120.0; }
};

// gtest needs these names unique and made of letters, digits and underscores, so level and quality
// both go in: level 2 at quality 1 becomes Avx512Quality1. The level indexes the table directly
// and has to stay within 0 to 2.
std::string signalCaseName (const ::testing::TestParamInfo<SignalCase>& c)
{
    static const char* const names[] = { "Plain", "Avx2", "Avx512" };
    return std::string (names[c.param.level]) + "Quality" + std::to_string (c.param.quality);
}

INSTANTIATE_TEST_SUITE_P (Levels, SampleRateConverterSignal,
                          ::testing::Values (SignalCase{ 0, 1 }, SignalCase{ 1, 1 }, SignalCase{ 2, 1 },
                                             SignalCase{ 0, 2 }, SignalCase{ 1, 2 }, SignalCase{ 2, 2 }),
                          signalCaseName);

TEST (SampleRateConverterLevels, ForcingALevelGivesItOrTheWidestThereIs)
{
    const int detected = (int) detectedVectorLevel();
    for (int level : { 0, 1, 2, 7, -3 })
    {
        src_use_vector_level (level);
        // A request is first clamped to 0..2 and then limited to what the processor has: 7 becomes
        // 2 and -3 becomes 0, while on a processor that stops at AVX2 both 2 and 7 give 1.
        EXPECT_EQ (src_vector_level(), std::min (std::clamp (level, 0, 2), detected)) << level;
    }
    src_use_vector_level (2);
    EXPECT_EQ (src_vector_level(), detected);
}

TEST (SampleRateConverterLevels, EveryLevelGivesTheSameSamplesWithinRounding)
{
    // The levels differ only in rounding (fused multiply-adds, sums in other orders).
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> in (20000);
    for (auto& v : in)
        v = dist (rng);
    for (const int quality : { 1, 2 })
        for (const RatePair p : { RatePair{ 44100, 96000 }, RatePair{ 96000, 44100 }, RatePair{ 44100, 48000 } })
        {
            std::vector<float> out[3];
            for (int level = 0; level < 3; ++level)
            {
                src_use_vector_level (level);
                out[level] = convert (p.in, p.out, in, 1000, quality);
            }
            // Put back before the assertions: this test has no fixture to clean up, and a failing
            // ASSERT leaves the function at once.
            src_use_vector_level (2);
            for (int level = 1; level < 3; ++level)
            {
                ASSERT_EQ (out[level].size(), out[0].size());
                double worst = 0.0;
                for (size_t i = 0; i < out[0].size(); ++i)
                    worst = std::max (worst, std::fabs ((double) out[level][i] - out[0][i]));
                // Against a full scale of 1, 1e-6 is -120 dB. On a processor that lacks a level,
                // that pass repeats a narrower one and shows nothing new.
                EXPECT_LT (worst, 1e-6) << p.in << " -> " << p.out << " level " << level << " quality " << quality;
            }
        }
}

TEST_P (SampleRateConverterSignal, EqualClassesPassBitExact)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> in (10000);
    for (auto& v : in)
        v = dist (rng);
    // Arithmetic in a mode that flushes denormals would turn this value into zero, so it shows
    // that samples are copied and not computed.
    in[5] = 1e-40f; // a denormal survives unchanged too
    in[6] = -0.0f;

    // Equal rates only: two different rates of one class (44100 and 46000) are converted by their
    // own ratio (OddRateConversionTest).
    for (const RatePair p : { RatePair{ 44100, 44100 }, RatePair{ 48000, 48000 }, RatePair{ 192000, 192000 },
                              RatePair{ 64000, 64000 }, RatePair{ 22050, 22050 } })
    {
        SampleRateConverter src;
        // A block of 999 does not divide the 10000 samples, so the last call carries only 10 of
        // them and short blocks are covered too.
        ASSERT_TRUE (src.prepare (p.in, p.out, 1, 999, quality()));
        EXPECT_TRUE (src.isPassThrough());
        const auto out = convert (src, in, 999);
        ASSERT_EQ (out.size(), in.size());
        // Compares bytes because == takes -0.0 and 0.0 for equal and would miss a lost sign.
        EXPECT_EQ (std::memcmp (out.data(), in.data(), in.size() * sizeof (float)), 0) << p.in << " -> " << p.out;
    }
}

TEST_P (SampleRateConverterSignal, OutputLengthIsExactAfterTheDrain)
{
    const RatePair pairs[] = { { 44100, 48000 },  { 48000, 44100 }, { 44100, 96000 }, { 192000, 44100 },
                               { 352800, 88200 }, { 22050, 44100 }, { 32000, 48000 }, { 11025, 44100 } };
    // The shortest inputs are far shorter than the filters, so nearly all of their output comes
    // from the drain. A single frame from 192000 to 44100 is worth 0.23 of a frame and must still
    // give one.
    const size_t lengths[] = { 1, 7, 100, 1000, 44101, 100003 };
    const int blocks[] = { 1000, 4096 };
    for (const auto& p : pairs)
        for (const size_t n : lengths)
            for (const int block : blocks)
            {
                std::vector<float> in (n, 0.25f);
                SampleRateConverter src;
                ASSERT_TRUE (src.prepare (p.in, p.out, 1, block, quality()));
                const auto out = convert (src, in, block);
                // The small subtraction keeps a quotient that rounding has pushed just above a
                // whole number from counting as one more frame. Seven frames from 44100 to 48000
                // are 7.62, so 8 are expected.
                const auto expected = (size_t) std::ceil ((double) n * p.out / p.in - 1e-9);
                EXPECT_EQ (out.size(), expected) << p.in << " -> " << p.out << " n=" << n << " block=" << block;
                EXPECT_EQ ((int64_t) out.size(), src.getOutputLength ((int64_t) n));
            }
}

TEST_P (SampleRateConverterSignal, WithoutTrimmingTheRunUpComesFirstAndTheTailIsWhole)
{
    // An impulse: with trimming its peak lands at the start; without, one latency later, and
    // the output is longer by exactly that latency.
    for (const auto& p : { RatePair{ 44100, 48000 }, RatePair{ 96000, 44100 } })
    {
        std::vector<float> in (20000, 0.0f);
        in[0] = 1.0f;
        size_t peak[2] = {}, length[2] = {};
        int latency = 0;
        for (int trim = 0; trim < 2; ++trim)
        {
            // Works on the state directly, since trimming is chosen by an argument of src_init.
            // Each pass starts from a fresh state and frees it, so nothing carries over from the
            // untrimmed run to the trimmed one.
            SrcState state{};
            const SrcChain* chain = src_get_chain (p.in, p.out, quality());
            const int maxOut = src_init (chain, 1000, 1, 1, 1, trim == 1, &state);
            ASSERT_GT (maxOut, 0);
            latency = state.latency;
            std::vector<float> out, buffer ((size_t) maxOut);
            for (size_t pos = 0; pos < in.size(); pos += 1000)
            {
                const int got = src_process (&state, in.data() + pos, 1000, 0, buffer.data());
                out.insert (out.end(), buffer.begin(), buffer.begin() + got);
            }
            int got;
            // Draining gives at most one buffer per call and has to be repeated until the result
            // is no longer positive; the filters' tail is only complete then.
            while ((got = src_drain (&state, 0, buffer.data())) > 0)
                out.insert (out.end(), buffer.begin(), buffer.begin() + got);
            src_free (&state);
            peak[trim] = (size_t) (std::max_element (out.begin(), out.end()) - out.begin());
            length[trim] = out.size();
        }
        const auto expected = (size_t) std::ceil ((double) in.size() * p.out / p.in);
        EXPECT_EQ (length[1], expected);
        EXPECT_EQ (length[0], expected + (size_t) latency);
        // Less than one frame of delay stays after trimming, so the peak of an impulse at frame 0
        // belongs within the first few output frames.
        EXPECT_LE (peak[1], 2u);
        EXPECT_EQ (peak[0], peak[1] + (size_t) latency);
    }
}

TEST_P (SampleRateConverterSignal, BlockedProcessingMatchesThePlainAlgorithm)
{
    // Noise through every kind of stage (octave up and down, the family changes, the
    // run-time design with short and long periods), in large blocks and in small odd ones.
    const RatePair pairs[] = { { 44100, 96000 },  { 96000, 44100 }, { 352800, 88200 }, { 44100, 48000 },
                               { 48000, 192000 }, { 22050, 44100 }, { 32000, 48000 },  { 22050, 48000 } };
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> in (30011);
    for (auto& v : in)
        v = dist (rng);
    for (const auto& p : pairs)
        for (const int block : { 4096, 777 })
        {
            SampleRateConverter src;
            ASSERT_TRUE (src.prepare (p.in, p.out, 1, block, quality()));
            // The reference takes its coefficients and latency from the converter under test. A
            // wrong filter would therefore pass here; this test covers the processing, while the
            // chain, pass-band and rejection tests cover the filters.
            const auto reference = referenceConvert (*src.getChain(), in, src.getLatency());
            const auto out = convert (src, in, block);
            ASSERT_EQ (out.size(), reference.size()) << p.in << " -> " << p.out;
            double worst = 0.0;
            for (size_t i = 0; i < out.size(); ++i)
                worst = std::max (worst, std::fabs ((double) out[i] - reference[i]));
            EXPECT_LT (worst, 1e-6) << p.in << " -> " << p.out << " block " << block;
        }
}

TEST_P (SampleRateConverterSignal, PassBandIsFlatWithinAHundredthOfADecibel)
{
    const double frequencies[] = { 20, 100, 1000, 5000, 10000, 15000, 18000, 19500, 20000 };
    for (const auto& p : kStandardPairs)
        for (const double f : frequencies)
        {
            const auto out = convertAt (p.in, p.out, tone (p.in, f, 1.0));
            const auto [from, to] = middle (out.size(), p.out);
            const SineFit fit = fitSine (out, f, p.out, from, to);
            // 0.01 dB is a factor of about 1.00115, so a tone of amplitude 0.5 may be off by less
            // than 0.0006.
            EXPECT_LT (std::fabs (dB (fit.amplitude / 0.5)), 0.01) << p.in << " -> " << p.out << " at " << f << " Hz";
        }
}

TEST_P (SampleRateConverterSignal, ImagesAndAliasesAreRejectedBy120dB)
{
    // Down: tones above the output's band must vanish (their aliases would land below 20 kHz).
    const struct
    {
        double in, out, f;
    } down[] = { { 96000, 44100, 30000 },       { 96000, 44100, 24500 },  { 96000, 44100, 45000 },
                 { 192000, 44100, 30000 },      { 192000, 44100, 70000 }, { 192000, 44100, 95000 },
                 { 48000, 44100, 24000 - 100 }, { 88200, 44100, 25000 },  { 352800, 88200, 60000 } };
    for (const auto& c : down)
    {
        const auto in = tone (c.in, c.f, 1.0);
        const auto out = convertAt (c.in, c.out, in);
        const auto [from, to] = middle (out.size(), c.out);
        // No fit is needed going down: the tone itself must be gone, so everything left counts.
        // The reference is the RMS of the input sine, 0.5 / sqrt (2), about 0.354.
        const double level = dB (rms (out, from, to) / (0.5 / std::sqrt (2.0)));
        EXPECT_LT (level, -rejectionFloorDb()) << c.in << " -> " << c.out << " tone " << c.f;
    }
    // Up: a tone in the pass band comes out alone; whatever else is there is images.
    const struct
    {
        double in, out, f;
    } up[] = { { 44100, 96000, 1000 },  { 44100, 96000, 19000 },  { 44100, 48000, 20000 },
               { 88200, 96000, 40000 }, { 44100, 192000, 15000 }, { 48000, 96000, 20000 } };
    for (const auto& c : up)
    {
        const auto out = convertAt (c.in, c.out, tone (c.in, c.f, 1.0));
        const auto [from, to] = middle (out.size(), c.out);
        const SineFit fit = fitSine (out, c.f, c.out, from, to);
        // Here the tone has to survive, so it is fitted and taken out first. From 44100 to 96000,
        // a 1000 Hz tone has images at 43100 and 45100 Hz, both below the output's 48000 Hz limit
        // and so part of the residual.
        EXPECT_LT (dB (fit.residualRms / (0.5 / std::sqrt (2.0))), -rejectionFloorDb())
            << c.in << " -> " << c.out << " tone " << c.f;
    }
}

TEST_P (SampleRateConverterSignal, RoundTripThdPlusNoiseOfOneKilohertz)
{
    const auto in = tone (44100, 1000, 2.0);
    const auto there = convertAt (44100, 48000, in);
    const auto back = convertAt (48000, 44100, there);
    // Two seconds make 88200 frames, 96000 at 48000 Hz and 88200 again, so neither direction
    // rounds and the sizes must match exactly.
    ASSERT_EQ (back.size(), in.size());
    const auto [from, to] = middle (back.size(), 44100);
    const SineFit fit = fitSine (back, 1000, 44100, from, to);
    const double thdn = dB (fit.residualRms / (fit.amplitude / std::sqrt (2.0)));
    EXPECT_LT (thdn, -120.0);
    EXPECT_LT (std::fabs (dB (fit.amplitude / 0.5)), 0.01);
}

TEST_P (SampleRateConverterSignal, DelayIsConstantAndUnderAFrame)
{
    const double frequencies[] = { 100, 1000, 7000, 15000, 19000 };
    for (const auto& p : kStandardPairs)
    {
        SampleRateConverter src;
        ASSERT_TRUE (src.prepare (p.in, p.out, 1, 4096, quality()));
        const double expected = analyticResidualDelay (src);
        // The trimmed latency is the whole frames of the chain's delay: less than a frame stays
        // in the output, and the output is never ahead of its input.
        EXPECT_GE (expected, 0.0) << p.in << " -> " << p.out;
        // A value of 1 or more would mean that a whole frame had been left untrimmed.
        EXPECT_LT (expected, 1.0) << p.in << " -> " << p.out;
        for (const double f : frequencies)
        {
            SampleRateConverter run;
            ASSERT_TRUE (run.prepare (p.in, p.out, 1, 4096, quality()));
            const auto out = convert (run, tone (p.in, f, 0.5), 4096);
            const auto [from, to] = middle (out.size(), p.out);
            const SineFit fit = fitSine (out, f, p.out, from, to);
            // sin (w (i - delay)) has phase -w * delay.
            double delay = -fit.phase / (2.0 * kPi * f / p.out);
            const double period = p.out / f;
            // A phase gives the delay only up to whole periods, so the one nearest the expected
            // value is chosen. At 19000 Hz and 44100 a period is just 2.3 frames and an error of
            // that size would go unseen; the 100 Hz tone, with 441 frames, catches it.
            delay -= std::round ((delay - expected) / period) * period;
            EXPECT_NEAR (delay, expected, 0.01) << p.in << " -> " << p.out << " at " << f << " Hz";
        }
    }
}

TEST_P (SampleRateConverterSignal, RatesBelow44100KeepTheirPitch)
{
    const RatePair pairs[] = { { 22050, 44100 }, { 32000, 44100 }, { 11025, 48000 },
                               { 8000, 44100 },  { 24000, 96000 }, { 16000, 192000 } };
    for (const auto& p : pairs)
    {
        // Low enough for the smallest input rate here, 8000, whose band ends at 4000 Hz. The fit
        // looks for exactly this frequency at the output rate, so a shifted pitch shows as lost
        // amplitude and a large residual.
        const double f = 1000;
        const auto out = convertAt (p.in, p.out, tone (p.in, f, 1.0));
        EXPECT_NEAR ((double) out.size(), p.out, 1.0);
        const auto [from, to] = middle (out.size(), p.out);
        const SineFit fit = fitSine (out, f, p.out, from, to);
        EXPECT_LT (std::fabs (dB (fit.amplitude / 0.5)), 0.01) << p.in << " -> " << p.out;
        EXPECT_LT (dB (fit.residualRms / (0.5 / std::sqrt (2.0))), -100.0) << p.in << " -> " << p.out;
    }
}

//==============================================================================
TEST (SampleRateConverterApi, WritesStayInsideTheOutputBuffer)
{
    const float guard = 12345.0f;
    for (const auto& p : kStandardPairs)
    {
        const int block = 513;
        SampleRateConverter src;
        ASSERT_TRUE (src.prepare (p.in, p.out, 1, block));
        const int room = src.getMaxOutputFrames();
        // The 64 extra samples hold a value that the 0.5 tone cannot produce, so any write past
        // the declared room changes one of them.
        std::vector<float> buffer ((size_t) room + 64, guard);
        const auto in = tone (p.in, 1000, 0.3);
        for (size_t pos = 0; pos + (size_t) block <= in.size(); pos += (size_t) block)
            EXPECT_LE (src.process (0, in.data() + pos, block, buffer.data()), room);
        int n;
        while ((n = src.drain (0, buffer.data())) > 0)
            EXPECT_LE (n, room);
        for (size_t i = (size_t) room; i < buffer.size(); ++i)
            ASSERT_EQ (buffer[i], guard) << p.in << " -> " << p.out;
    }
    // More frames than declared are refused, not written past the buffers.
    SampleRateConverter src;
    ASSERT_TRUE (src.prepare (44100, 96000, 1, 256));
    std::vector<float> in (257, 0.1f), out ((size_t) src.getMaxOutputFrames() + 64, guard);
    // One frame more than the 256 declared. The refusal has to come before any output is written,
    // which is why the whole buffer is checked and not only its end.
    EXPECT_EQ (src.process (0, in.data(), 257, out.data()), -1);
    for (float v : out)
        ASSERT_EQ (v, guard);
}

TEST (SampleRateConverterApi, DrainAfterEverythingWasDeliveredEndsAtOnce)
{
    SrcState state{};
    ASSERT_GT (src_init (src_get_chain (44100, 44100, 1), 64, 1, 1, 1, true, &state), 0);
    std::vector<float> in (64, 0.5f), out (64);
    EXPECT_EQ (src_process (&state, in.data(), 64, 0, out.data()), 64);
    // The 1:1 chain has no delay, so all 64 frames came out at once. The end is reported as -1,
    // not 0, and the drain loops elsewhere stop on either because they test for more than zero.
    EXPECT_EQ (src_drain (&state, 0, out.data()), -1);
    src_free (&state);
}

TEST (SampleRateConverterApi, EightChannelsAndFiveStagesFitTheState)
{
    // The longest prebuilt chain (384 kHz to 44.1 kHz, four stages) and one octave up: five.
    const SrcChain* down = src_get_chain (384000, 44100, 1);
    ASSERT_EQ (down->stageCount, 4);
    // src_get_chain hands out a const chain, so the fifth stage is appended to a copy. The copy
    // has to outlive the state that is initialised from it.
    SrcChain five = *down;
    five.stages[five.stageCount++] = src_get_chain (44100, 88200, 1)->stages[0];
    ASSERT_EQ (five.stageCount, kSrcMaxStages);
    const SrcChain* chain = &five;
    SrcState state{};
    const int maxOut = src_init (chain, 1000, 1, 1, 8, true, &state);
    ASSERT_GT (maxOut, 0);
    // Each channel gets its own tone; channels stay independent.
    std::vector<std::vector<float>> out (8);
    std::vector<float> buffer ((size_t) maxOut);
    std::vector<std::vector<float>> in (8);
    for (int c = 0; c < 8; ++c)
        in[(size_t) c] = tone (384000, 1000.0 * (c + 1), 0.2);
    // All channels get the same stretch of input before any moves on, so their histories are
    // interleaved as in real use. The 76800 samples make 76 blocks of 1000 and a last one of 800.
    for (size_t pos = 0; pos < in[0].size(); pos += 1000)
        for (int c = 0; c < 8; ++c)
        {
            const int n = (int) std::min<size_t> (1000, in[0].size() - pos);
            const int got = src_process (&state, in[(size_t) c].data() + pos, n, c, buffer.data());
            ASSERT_GE (got, 0);
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.begin(), buffer.begin() + got);
        }
    for (int c = 0; c < 8; ++c)
    {
        int got;
        while ((got = src_drain (&state, c, buffer.data())) > 0)
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.begin(), buffer.begin() + got);
        const auto [from, to] = middle (out[(size_t) c].size(), 88200);
        const SineFit fit = fitSine (out[(size_t) c], 1000.0 * (c + 1), 88200, from, to);
        // Each channel is fitted at its own frequency, 1000 to 8000 Hz. Samples that leaked from
        // another channel would hold a different tone and pull the fitted amplitude away from 0.5.
        EXPECT_NEAR (fit.amplitude, 0.5, 0.001) << c;
    }
    src_free (&state);

    // Nine channels are one too many; src_init reports this as 0, where success gives a positive
    // size.
    SrcState tooMany{};
    EXPECT_EQ (src_init (chain, 1000, 1, 1, 9, true, &tooMany), 0);
}

TEST (SampleRateConverterApi, PullModeDeliversWholeBlocks)
{
    const SrcChain* chain = src_get_chain (44100, 48000, 1);
    SrcState state{};
    const int block = 480;
    // In this mode the output block is fixed and the call returns how many input frames one block
    // may need: 480 frames at 48000 last as long as 441 at 44100, so it cannot be less than that.
    const int needed = src_init_from_output (chain, block, 1, 1, 1, true, &state);
    ASSERT_GE (needed, block * 441 / 480);
    std::vector<float> in ((size_t) needed, 0.25f), out ((size_t) block + 16, -7.0f);
    int blocks = 0;
    for (int call = 0; call < 40; ++call)
    {
        const int room = src_input_room (&state);
        // Never offers more than the state has room for. While the filters fill, a call may answer
        // kSrcNotReady; otherwise it must deliver exactly one whole block, never part of one.
        const int n = std::min (needed, room);
        const int got = src_process (&state, in.data(), n, 0, out.data());
        if (got == kSrcNotReady)
            continue;
        ASSERT_EQ (got, block);
        ++blocks;
    }
    EXPECT_GT (blocks, 20);
    // The first sample after the block must keep its fill value, so a block is neither short nor
    // written too far.
    EXPECT_EQ (out[(size_t) block], -7.0f);
    src_free (&state);
}

TEST (SampleRateConverterApi, ResetRestartsTheStream)
{
    SampleRateConverter reference;
    ASSERT_TRUE (reference.prepare (44100, 48000, 1, 1024));
    const auto in = tone (44100, 3000, 0.2);
    const auto first = convert (reference, in, 1024);

    SrcState state{};
    const int maxOut = src_init (src_get_chain (44100, 48000, 1), 1024, 1, 1, 1, true, &state);
    std::vector<float> buffer ((size_t) maxOut);
    // This output is dropped; the call only leaves samples in the filter histories and moves the
    // stream position. If src_reset left either behind, or did not start the trimming anew, the
    // second run would differ from the reference.
    src_process (&state, in.data(), 1024, 0, buffer.data());
    src_reset (&state);
    std::vector<float> again;
    for (size_t pos = 0; pos < in.size(); pos += 1024)
    {
        const int n = (int) std::min<size_t> (1024, in.size() - pos);
        const int got = src_process (&state, in.data() + pos, n, 0, buffer.data());
        again.insert (again.end(), buffer.begin(), buffer.begin() + got);
    }
    int got;
    while ((got = src_drain (&state, 0, buffer.data())) > 0)
        again.insert (again.end(), buffer.begin(), buffer.begin() + got);
    src_free (&state);
    ASSERT_EQ (again.size(), first.size());
    // Bit-exact equality also relies on prepare choosing by default the chain that quality 1 gives
    // here, with the same block size and with trimming on.
    EXPECT_EQ (std::memcmp (again.data(), first.data(), first.size() * sizeof (float)), 0);
}

TEST (SampleRateConverterApi, BadArgumentsAreRefused)
{
    SampleRateConverter src;
    EXPECT_FALSE (src.prepare (0, 44100, 2, 1024));
    EXPECT_FALSE (src.prepare (44100, -1, 2, 1024));
    EXPECT_FALSE (src.prepare (44100, 48000, 0, 1024));
    EXPECT_FALSE (src.prepare (44100, 48000, 9, 1024));
    EXPECT_FALSE (src.prepare (44100, 48000, 2, 0));
    // NaN needs a case of its own: every ordered comparison with it is false, so a check for rate
    // <= 0 alone would let it through.
    EXPECT_FALSE (src.prepare (std::nan (""), 48000, 2, 1024));
    EXPECT_EQ (src_get_chain (-1, 44100, 1), nullptr);
    EXPECT_EQ (src_design_filter (22050.5, 44100, 1), nullptr);
    float out[8];
    // No prepare has succeeded yet, so there is nothing to process with and the call has to return
    // -1.
    EXPECT_EQ (src.process (0, out, 1, out), -1);
    ASSERT_TRUE (src.prepare (44100, 48000, 2, 64));
    // Channels count from zero: with two prepared, 0 and 1 exist and 2 is the first to be refused.
    EXPECT_EQ (src.process (2, out, 1, out), -1);
}
