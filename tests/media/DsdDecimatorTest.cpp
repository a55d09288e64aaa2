#include "media/DsdDecimator.h"
#include "media/resample/VectorLevel.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace
{
TEST (DsdDecimatorTables, PrototypeIsSymmetricUnitGainWithTheGivenCentreTaps)
{
    const double* h = dsd_pcm_prototype();
    double sum = 0.0;
    for (int i = 0; i < 384; ++i)
    {
        sum += h[i];
        EXPECT_DOUBLE_EQ (h[i], h[383 - i]) << i;
    }
    EXPECT_NEAR (sum, 1.0, 1e-12);
    const double centre[8] = { 0.0945710872, 0.0917447096, 0.0862471114, 0.0783782663,
                               0.0685630486, 0.0573232099, 0.0452433069, 0.0329330603 };
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR (h[192 + i], centre[i], 3e-5) << i;
    EXPECT_LT (std::abs (h[0]), 1e-9);
}

TEST (DsdDecimatorTables, ByteTablesFollowTheTapsWithUsualPolarity)
{
    // Table 23 holds the 8 taps next to the centre: all 1 bits give +sum (a 1 bit is +1).
    EXPECT_NEAR (dsd_pcm_table (23, 0xFF), 0.5550038001, 2e-4);
    EXPECT_DOUBLE_EQ (dsd_pcm_table (23, 0x00), -dsd_pcm_table (23, 0xFF));
    // Bit 0 meets the tap nearest the centre.
    const double* h = dsd_pcm_prototype();
    EXPECT_NEAR (dsd_pcm_table (23, 0x01) - dsd_pcm_table (23, 0x00), 2.0 * h[191], 1e-15);
    EXPECT_NEAR (dsd_pcm_table (0, 0x80) - dsd_pcm_table (0, 0x00), 2.0 * h[0], 1e-18);
    EXPECT_EQ (dsd_reverse_bits (0x01), 0x80);
    EXPECT_EQ (dsd_reverse_bits (0x35), 0xAC);
}

TEST (DsdDecimatorTables, HalfBandsSumToOneWithTheGivenInnerCoefficients)
{
    const DsdHalfBandStage* stages = dsd_pcm_half_bands();
    const int ks[4] = { 4, 6, 12, 64 };
    const double inner[4] = { 0.2994556040, 0.3063447037, 0.3136918421, 0.3181314434 };
    for (int s = 0; s < 4; ++s)
    {
        ASSERT_EQ (stages[s].k, ks[s]);
        double sum = stages[s].coefficients[ks[s]];
        EXPECT_DOUBLE_EQ (stages[s].coefficients[ks[s]], 0.5);
        for (int j = 0; j < ks[s]; ++j)
            sum += 2.0 * stages[s].coefficients[j];
        EXPECT_NEAR (sum, 1.0, 1e-12);
        EXPECT_NEAR (stages[s].coefficients[ks[s] - 1], inner[s], 5e-6) << "K " << ks[s];
    }
}

struct RateCase
{
    float in, out;
    int stages, latency, outputsPerBlock;
};

class DsdDecimatorRates : public ::testing::TestWithParam<RateCase>
{
};

TEST_P (DsdDecimatorRates, StagesLatencyAndOutputsPerBlock)
{
    const auto c = GetParam();
    DsdPcmState state;
    EXPECT_EQ (dsd_pcm_create (c.in, 1, 1, c.out, 1, 0.0f, 2, &state), c.latency);
    EXPECT_EQ (state.stageCount, c.stages);
    EXPECT_EQ (dsd_pcm_extra_decimation (&state), 1 << c.stages);
    std::vector<uint8_t> silence (4096, 0x55);
    std::vector<float> out (8192);
    // The first block's outputs, plus what the primed queues hold back.
    int total = 0;
    for (int b = 0; b < 4; ++b)
        total += dsd_pcm_translate (&state, silence.data(), 4096, 0, out.data(), 8192);
    EXPECT_NEAR (total, 4 * c.outputsPerBlock, 2);
    dsd_pcm_free (&state);
}

INSTANTIATE_TEST_SUITE_P (Rates, DsdDecimatorRates,
                          ::testing::Values (RateCase{ 2822400.f, 88200.f, 2, 75, 1024 },
                                             RateCase{ 2822400.f, 44100.f, 3, 73, 512 },
                                             RateCase{ 5644800.f, 88200.f, 3, 73, 512 },
                                             RateCase{ 5644800.f, 176400.f, 2, 75, 1024 },
                                             RateCase{ 2822400.f, 352800.f, 0, 24, 4096 }));

TEST (DsdDecimator, RefusesRatesItCannotReach)
{
    DsdPcmState state;
    EXPECT_LT (dsd_pcm_create (2822400.f, 1, 1, 11025.f, 1, 0.f, 2, &state), 0);   // 256:1
    EXPECT_LT (dsd_pcm_create (2822400.f, 1, 1, 2822400.f, 1, 0.f, 2, &state), 0); // 1:1
    EXPECT_LT (dsd_pcm_create (2822400.f, 1, 1, 88200.f, 1, 0.f, 7, &state), 0);   // channels
}

TEST (DsdDecimator, SilencePatternDecodesToExactlyZero)
{
    for (int lsb : { 1, 0 })
    {
        DsdPcmState state;
        ASSERT_GT (dsd_pcm_create (2822400.f, 1, lsb, 88200.f, 1, 6.0f, 1, &state), 0);
        std::vector<uint8_t> silence (4096, 0x55);
        std::vector<float> out (4096, 1.0f);
        int n = 0;
        for (int b = 0; b < 8; ++b)
            n += dsd_pcm_translate (&state, silence.data(), 4096, 0, out.data() + (n % 2048), 1024);
        EXPECT_GT (n, 0);
        for (float v : out)
        {
            if (v != 1.0f)
            {
                ASSERT_EQ (v, 0.0f);
            }
        }
        dsd_pcm_free (&state);
    }
}

TEST (DsdDecimator, ConstantOnesSettleAtPlusOneTimesTheGain)
{
    // The levels are written out (10^(gain / 20)) rather than computed with the code's own formula.
    struct Case
    {
        float gainDb;
        double level;
    };
    for (const auto& c : { Case{ 0.0f, 1.0 }, Case{ 6.0f, 1.9952623150 }, Case{ -6.0f, 0.5011872336 } })
    {
        DsdPcmState state;
        ASSERT_EQ (dsd_pcm_create (2822400.f, 1, 1, 88200.f, 1, c.gainDb, 1, &state), 75);
        std::vector<uint8_t> ones (4096, 0xFF);
        std::vector<float> out (1024);
        for (int b = 0; b < 4; ++b)
            ASSERT_EQ (dsd_pcm_translate (&state, ones.data(), 4096, 0, out.data(), 1024), 1024);
        EXPECT_NEAR (out[1023], c.level, 1e-6) << c.gainDb;
        dsd_pcm_free (&state);
    }
}

TEST (DsdDecimator, FinishFeedsSilenceInsteadOfWaitingForever)
{
    DsdPcmState state;
    ASSERT_EQ (dsd_pcm_create (2822400.f, 1, 1, 88200.f, 1, 0.f, 1, &state), 75);
    std::vector<float> out (3000);
    EXPECT_EQ (dsd_pcm_finish (&state, 0, out.data(), 3000), 3000);
    // Asking translate for more than the bytes can give returns what there is.
    std::vector<uint8_t> few (16, 0x55);
    const int queued = dsd_pcm_queued (&state, 0);
    EXPECT_EQ (dsd_pcm_translate (&state, few.data(), 16, 0, out.data(), 3000), queued + 4);
    dsd_pcm_free (&state);
}
} // namespace

namespace
{
TEST (DsdDecimator, VectorAndScalarFormsGiveTheSameBits)
{
    std::vector<uint8_t> bytes (4096 * 6);
    juce::uint32 seed = 12345;
    for (auto& b : bytes)
    {
        seed = seed * 1664525u + 1013904223u;
        b = (uint8_t) (seed >> 24);
    }
    for (const auto& rates :
         { std::pair<float, float>{ 2822400.f, 88200.f }, { 2822400.f, 44100.f }, { 2822400.f, 352800.f } })
        for (int lsb : { 1, 0 })
        {
            std::vector<float> out[3];
            for (int pass = 0; pass < 3; ++pass)
            {
                dsd_pcm_use_vector_code (pass); // scalar, then AVX2, then AVX-512 where present
                EXPECT_EQ (dsd_pcm_vector_code(), std::min (pass, (int) detectedVectorLevel()));
                DsdPcmState state;
                ASSERT_GE (dsd_pcm_create (rates.first, 1, lsb, rates.second, 1, 3.0f, 1, &state), 0);
                out[pass].assign (4096 * 6, 0.0f);
                // Whole blocks and odd pieces: the vector forms have tails of their own.
                static const int pieces[] = { 4096, 1000, 4095, 17, 2600, 4096 };
                int n = 0;
                size_t at = 0;
                for (int p = 0; at < bytes.size(); p = (p + 1) % 6)
                {
                    const int size = (int) std::min<size_t> ((size_t) pieces[p], bytes.size() - at);
                    n += dsd_pcm_translate (&state, bytes.data() + at, size, 0, out[pass].data() + n, 4096);
                    at += (size_t) size;
                }
                out[pass].resize ((size_t) n);
                dsd_pcm_free (&state);
            }
            dsd_pcm_use_vector_code (2);
            ASSERT_GT (out[0].size(), 0u);
            for (int pass = 1; pass < 3; ++pass)
            {
                ASSERT_EQ (out[0].size(), out[pass].size());
                for (size_t i = 0; i < out[0].size(); ++i)
                    ASSERT_EQ (out[0][i], out[pass][i])
                        << "form " << pass << " output " << i << " to " << rates.second << " lsb " << lsb;
            }
        }
}

// The float output's rounding hides most differences in the last bits of the doubles (a product
// and sum fused into one rounding, a different order), so the half-band stages are compared before
// it: every level must give the same doubles, in the lanes, block and tail forms alike.
TEST (DsdDecimator, HalfBandStagesGiveTheSameDoublesOnEveryLevel)
{
    const DsdHalfBandStage* stages = dsd_pcm_half_bands();
    for (int stage = 0; stage < 4; ++stage)
        for (int outputs : { 1, 63, 2048, 5000 })
        {
            const int k = stages[stage].k;
            std::vector<double> input ((size_t) (2 * outputs + 4 * k - 3));
            juce::Random random (stage * 7919 + outputs);
            for (auto& x : input)
                x = random.nextDouble() * 2.0 - 1.0;
            std::vector<double> out[3];
            for (int level = 0; level < 3; ++level)
            {
                dsd_pcm_use_vector_code (level);
                out[level].assign ((size_t) outputs + 1, -7.0);
                dsd_pcm_half_band (stage, input.data(), outputs, out[level].data());
                EXPECT_EQ (out[level][(size_t) outputs], -7.0) << "wrote past the end";
            }
            dsd_pcm_use_vector_code (2);
            // Spot check against the filter written out directly, so that the levels cannot all
            // agree on a wrong result.
            const double* c = stages[stage].coefficients;
            for (int o : { 0, outputs / 2, outputs - 1 })
            {
                double expected = c[k] * input[(size_t) (2 * o + 2 * k - 1)];
                for (int j = 0; j < k; ++j)
                    expected += c[j] * (input[(size_t) (2 * o + 2 * j)] + input[(size_t) (2 * o + 4 * k - 2 - 2 * j)]);
                EXPECT_NEAR (out[0][(size_t) o], expected, 1e-14) << "K " << k << " output " << o;
            }
            for (int level = 1; level < 3; ++level)
                for (int o = 0; o < outputs; ++o)
                    ASSERT_EQ (std::memcmp (&out[0][(size_t) o], &out[level][(size_t) o], sizeof (double)), 0)
                        << "level " << level << " K " << k << " outputs " << outputs << " at " << o << ": "
                        << out[0][(size_t) o] << " vs " << out[level][(size_t) o];
        }
}
} // namespace

namespace
{
// The 8:1 stage alone (DSD64 to 352.8 kHz) against the 384-tap prototype applied bit by bit in
// double precision. Here the float output's own rounding is up to 3e-8; the tables in whole steps
// of 2^-30 add at most 96 roundings of 2^-31 (measured worst 5.4e-8 in all), where tables and sums
// in float came to 1.1e-7.
TEST (DsdDecimator, EightToOneMatchesThePrototypeAppliedBitByBit)
{
    std::vector<uint8_t> bytes (4096 * 3);
    juce::uint32 seed = 987654321u;
    for (auto& b : bytes)
    {
        seed = seed * 1664525u + 1013904223u;
        b = (uint8_t) (seed >> 24);
    }
    const double* h = dsd_pcm_prototype();
    for (int level = 0; level < 3; ++level)
        for (int lsb : { 1, 0 })
        {
            dsd_pcm_use_vector_code (level);
            DsdPcmState state;
            ASSERT_EQ (dsd_pcm_create (2822400.f, 1, lsb, 352800.f, 1, 0.0f, 1, &state), 24);
            std::vector<float> out (bytes.size());
            int n = 0;
            for (size_t at = 0; at < bytes.size(); at += 4096)
                n += dsd_pcm_translate (&state, bytes.data() + at, 4096, 0, out.data() + n, 4096);
            dsd_pcm_free (&state);
            ASSERT_EQ (n, (int) bytes.size());
            double worst = 0.0;
            for (int k = 0; k < n; ++k)
            {
                // The 48 bytes up to byte k, oldest first (silence before the start), bit by bit
                // in the order they were recorded.
                double expected = 0.0;
                for (int j = 0; j < 48; ++j)
                {
                    const int at = k - 47 + j;
                    const uint8_t byte = at >= 0 ? bytes[(size_t) at] : 0x55;
                    for (int t = 0; t < 8; ++t)
                    {
                        const int bit = lsb ? t : 7 - t;
                        expected += ((byte >> bit) & 1) ? h[8 * j + t] : -h[8 * j + t];
                    }
                }
                worst = std::max (worst, std::abs (out[(size_t) k] - expected));
            }
            EXPECT_LT (worst, 8e-8) << "level " << dsd_pcm_vector_code() << " lsb " << lsb;
        }
    dsd_pcm_use_vector_code (2);
}
} // namespace

namespace
{
/** DSD64 through the 384-tap prototype bit by bit, then the given half-bands (indices into
    dsd_pcm_half_bands) over their primed zeros, all written out in double precision; against the
    decoder fed in odd pieces, so that an output waiting for its second byte across a call is met.
    Returns the worst difference, per level and bit order, through `check`. */
template <class Check>
void compareWithTheChainInDouble (float outputRate, int latency, std::vector<int> chain, Check check)
{
    std::vector<uint8_t> bytes (4096 * 3 + 123);
    juce::uint32 seed = 24681357u;
    for (auto& b : bytes)
    {
        seed = seed * 1664525u + 1013904223u;
        b = (uint8_t) (seed >> 24);
    }
    const double* h = dsd_pcm_prototype();
    const DsdHalfBandStage* stages = dsd_pcm_half_bands();
    auto halfBand = [] (const DsdHalfBandStage& s, const std::vector<double>& in)
    {
        // The queue starts with 4K - 2 zeros; output o covers in[2o .. 2o + 4K - 2].
        std::vector<double> q ((size_t) (4 * s.k - 2), 0.0);
        q.insert (q.end(), in.begin(), in.end());
        std::vector<double> out;
        for (size_t o = 0; 2 * o + 4 * (size_t) s.k - 2 < q.size(); ++o)
        {
            double v = s.coefficients[s.k] * q[2 * o + 2 * (size_t) s.k - 1];
            for (int j = 0; j < s.k; ++j)
                v += s.coefficients[j] * (q[2 * o + 2 * (size_t) j] + q[2 * o + 4 * (size_t) s.k - 2 - 2 * (size_t) j]);
            out.push_back (v);
        }
        return out;
    };
    for (int lsb : { 1, 0 })
    {
        std::vector<double> expected (bytes.size());
        for (size_t k = 0; k < bytes.size(); ++k)
        {
            double v = 0.0;
            for (int j = 0; j < 48; ++j)
            {
                const long at = (long) k - 47 + j;
                const uint8_t byte = at >= 0 ? bytes[(size_t) at] : 0x55;
                for (int t = 0; t < 8; ++t)
                {
                    const int bit = lsb ? t : 7 - t;
                    v += ((byte >> bit) & 1) ? h[8 * j + t] : -h[8 * j + t];
                }
            }
            expected[k] = v;
        }
        for (int stage : chain)
            expected = halfBand (stages[stage], expected);
        for (int level = 0; level < 3; ++level)
        {
            dsd_pcm_use_vector_code (level);
            DsdPcmState state;
            ASSERT_EQ (dsd_pcm_create (2822400.f, 1, lsb, outputRate, 1, 0.0f, 1, &state), latency);
            std::vector<float> out (bytes.size());
            static const int pieces[] = { 4095, 1, 17, 4096, 2600, 1000, 3 };
            int n = 0;
            size_t at = 0;
            for (int p = 0; at < bytes.size(); p = (p + 1) % 7)
            {
                const int size = (int) std::min<size_t> ((size_t) pieces[p], bytes.size() - at);
                n += dsd_pcm_translate (&state, bytes.data() + at, size, 0, out.data() + n, (int) out.size() - n);
                at += (size_t) size;
            }
            dsd_pcm_free (&state);
            // Every output the bytes can give: all but the last few windows'.
            ASSERT_GT (n, (int) expected.size() - 4);
            ASSERT_LE ((size_t) n, expected.size());
            double worst = 0.0;
            for (int o = 0; o < n; ++o)
                worst = std::max (worst, std::abs (out[(size_t) o] - expected[(size_t) o]));
            check (worst, level, lsb);
        }
    }
    dsd_pcm_use_vector_code (2);
}

// DSD64 to 88.2 kHz, the first half-band run inside the table stage, against the chain written out
// in double precision: the 384-tap prototype bit by bit, then the K 12 and K 64 half-bands over
// their primed zeros. The bound is the worst case: the 16:1 tables' 188 nibble roundings of at most
// 2^-31 (8.8e-8), through the K 64 half-band (its taps' magnitudes sum to 2.0), plus the float
// output's rounding of values below 1 (3e-8). A window off by one byte misses it by six orders.
TEST (DsdDecimator, TwoStageOutputMatchesTheFiltersAppliedInDouble)
{
    compareWithTheChainInDouble (88200.f, 75, { 2, 3 },
                                 [] (double worst, int level, int lsb)
                                 { EXPECT_LT (worst, 2.1e-7) << "level " << level << " lsb " << lsb; });
}

// DSD64 to 44.1 kHz, the K 6 half-band run inside the table stage, then the K 12 and K 64 ones. The
// bound: the 140 nibble roundings of the 560-tap tables (6.5e-8) through the K 12 and K 64
// half-bands (magnitude sums 1.48 and 2.0), plus the float output's rounding (3e-8).
TEST (DsdDecimator, ThreeStageOutputMatchesTheFiltersAppliedInDouble)
{
    compareWithTheChainInDouble (44100.f, 73, { 1, 2, 3 },
                                 [] (double worst, int level, int lsb)
                                 { EXPECT_LT (worst, 2.3e-7) << "level " << level << " lsb " << lsb; });
}
} // namespace
