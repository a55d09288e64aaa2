#include "media/resample/SrcKernels.h"
#include "media/resample/VectorLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
std::vector<const SrcKernels*> levelsThisProcessorRuns()
{
    std::vector<const SrcKernels*> levels{ srcKernelsPlain() };
    if (detectedVectorLevel() >= VectorLevel::Avx2 && srcKernelsAvx2() != nullptr)
        levels.push_back (srcKernelsAvx2());
    if (detectedVectorLevel() >= VectorLevel::Avx512 && srcKernelsAvx512() != nullptr)
        levels.push_back (srcKernelsAvx512());
    return levels;
}
} // namespace

TEST (SrcKernels, DotWalksSumEveryTapOfEveryRowAtEveryLevel)
{
    // Rows of random taps (never the small tails of a real filter, whose loss could hide in
    // rounding), zero padding up to the stride. A walk told the longest row may leave out padding
    // past it, never a tap; told nothing (0) it reads every row to its stride.
    const struct
    {
        int32_t up, down, stride, fewest, most; // rows hold fewest .. most taps
        bool toldLongest;
        bool tails;   // the cycle carries the rows' last taps side by side
        bool columns; // and the rows by columns
    } cases[] = {
        // The step between the families at the highest quality.
        { 147, 160, 32, 26, 27, true, false, false },
        { 147, 160, 32, 26, 27, true, true, false },
        { 147, 160, 32, 26, 27, true, true, true },
        // Every row ending exactly where padding may start.
        { 147, 160, 32, 28, 28, true, false, false },
        { 147, 160, 32, 28, 28, true, true, false },
        { 147, 160, 32, 28, 28, true, true, true },
        // Rows reaching into the last vector of the stride.
        { 147, 160, 32, 29, 32, true, false, false },
        // The longest row unknown.
        { 147, 160, 32, 26, 27, false, false, false },
        { 147, 160, 32, 26, 27, false, true, true },
        { 160, 147, 24, 23, 24, true, false, false },
        { 147, 80, 16, 9, 16, true, false, false },
        // A stride without a walk of its own.
        { 11, 17, 40, 33, 40, true, false, false },
    };
    for (const SrcKernels* kernels : levelsThisProcessorRuns())
        for (const auto& c : cases)
        {
            std::mt19937 rng ((unsigned) (c.stride * 1000 + c.most));
            std::uniform_real_distribution<double> value (-1.0, 1.0);
            std::uniform_int_distribution<int32_t> length (c.fewest, c.most);
            std::vector<int32_t> taps ((size_t) c.up);
            std::vector<double> bank ((size_t) c.up * (size_t) c.stride, 0.0);
            std::vector<float> bankSingle (bank.size(), 0.0f);
            for (int32_t p = 0; p < c.up; ++p)
            {
                taps[(size_t) p] = length (rng);
                for (int32_t n = 0; n < taps[(size_t) p]; ++n)
                {
                    bank[(size_t) (p * c.stride + n)] = value (rng);
                    bankSingle[(size_t) (p * c.stride + n)] = (float) bank[(size_t) (p * c.stride + n)];
                }
            }
            const int32_t longest = c.toldLongest ? *std::max_element (taps.begin(), taps.end()) : 0;
            // Padding past every row's taps but within the input holds values too: a walk that
            // read past the taps would still meet zeros in the bank, so the input is not the test.
            std::vector<double> x (6000);
            std::vector<float> xf (x.size());
            for (size_t i = 0; i < x.size(); ++i)
                xf[i] = (float) (x[i] = value (rng));
            SrcCycleTables cycle;
            cycle.make (c.up, c.down);
            std::vector<double> tails ((size_t) c.up * 32);
            std::vector<int64_t> tailLanes ((size_t) c.up * kSrcDotOutputs);
            std::vector<double> columns ((size_t) srcColumnCount (c.up)), columnsOfFour (columns.size());
            if (c.tails)
            {
                ASSERT_TRUE (
                    srcMakeTails (cycle.view, bank.data(), taps.data(), c.stride, tails.data(), tailLanes.data()));
                cycle.view.tails = tails.data();
                cycle.view.tailLanes = tailLanes.data();
            }
            if (c.columns)
            {
                // The longest row and one, at least 28.
                const int32_t columnTaps = std::max (28, c.most + 1);
                ASSERT_EQ (srcMakeColumns (cycle.view, bank.data(), taps.data(), c.stride, 8, columns.data()),
                           columnTaps);
                ASSERT_EQ (srcMakeColumns (cycle.view, bank.data(), taps.data(), c.stride, 4, columnsOfFour.data()),
                           columnTaps);
                cycle.view.columns = columns.data();
                cycle.view.columnsOfFour = columnsOfFour.data();
                cycle.view.columnTaps = columnTaps;
            }
            // Room for whole pairs of periods and some outputs after them, or for four periods at
            // a time (walks by columns of four take them so), then a pair and the rest. The walk
            // starts at the period's first output, or within a period, where walks by groups of
            // eight entries first take the outputs up to a group's start.
            const double gain = 0.75;
            for (const int64_t room : { 3 * (int64_t) c.up + 40, 6 * (int64_t) c.up + 40 })
                for (const int32_t position : { 0, 13 })
                {
                    std::vector<double> out ((size_t) room, 0.0), outSingle ((size_t) room, 0.0);
                    // The period starts where the first output's input starts at the queue's start.
                    const int64_t periodStart = -cycle.input[(size_t) position];
                    SrcDotWalk walk{ bank.data(), c.stride, &cycle.view, gain, periodStart, position, longest };
                    const int64_t written = kernels->dotWalk (x.data(), (int64_t) x.size(), walk, out.data(), room);
                    SrcDotWalkOf<float> walkSingle{ bankSingle.data(), c.stride, &cycle.view, gain,
                                                    periodStart,       position, longest };
                    const int64_t writtenSingle =
                        kernels->dotWalkSingle (xf.data(), (int64_t) xf.size(), walkSingle, outSingle.data(), room);
                    // Each walk fills the room but for less than a group of eight (the walks by
                    // columns may stop elsewhere than the others), and is left at the output after
                    // the last one it wrote.
                    ASSERT_GE (written, room - kSrcDotOutputs) << c.stride << " " << c.most;
                    ASSERT_GE (writtenSingle, room - kSrcDotOutputs) << c.stride << " " << c.most;
                    ASSERT_EQ (walk.position, (position + written) % c.up);
                    ASSERT_EQ (walk.start, periodStart + (position + written) / c.up * c.down);
                    ASSERT_EQ (walkSingle.position, (position + writtenSingle) % c.up);
                    ASSERT_EQ (walkSingle.start, periodStart + (position + writtenSingle) / c.up * c.down);

                    int wrong = 0, wrongSingle = 0;
                    for (int64_t o = 0; o < std::max (written, writtenSingle); ++o)
                    {
                        const int32_t i = (int32_t) ((position + o) % c.up);
                        const int32_t p = cycle.phase[(size_t) i];
                        const int64_t from = periodStart + (position + o) / c.up * c.down + cycle.input[(size_t) i];
                        double expected = 0.0, magnitude = 0.0;
                        for (int32_t n = 0; n < taps[(size_t) p]; ++n)
                        {
                            expected += bank[(size_t) (p * c.stride + n)] * x[(size_t) (from + n)];
                            magnitude += std::fabs (bank[(size_t) (p * c.stride + n)] * x[(size_t) (from + n)]);
                        }
                        expected *= gain;
                        magnitude *= gain;
                        wrong += o < written && std::fabs (out[(size_t) o] - expected) > 1e-13 * magnitude;
                        wrongSingle +=
                            o < writtenSingle && std::fabs (outSingle[(size_t) o] - expected) > 1e-5 * magnitude;
                    }
                    EXPECT_EQ (wrong, 0) << "stride " << c.stride << ", rows of " << c.fewest << " .. " << c.most
                                         << (c.toldLongest ? "" : ", longest unknown") << (c.tails ? ", tails" : "")
                                         << (c.columns ? ", columns" : "") << ", from entry " << position << ", room "
                                         << room;
                    EXPECT_EQ (wrongSingle, 0) << "float, stride " << c.stride << ", rows of " << c.fewest << " .. "
                                               << c.most << (c.toldLongest ? "" : ", longest unknown")
                                               << (c.tails ? ", tails" : "") << ", from entry " << position;
                }
        }
}

TEST (SrcKernels, TailsAreMadeOnlyForRowsThatEndBy28InAStrideOf32)
{
    const struct
    {
        int32_t up, down, stride, most;
        bool made;
    } cases[] = {
        { 147, 160, 32, 27, true },  { 147, 160, 32, 28, true },
        { 147, 160, 32, 29, false }, // a tap past the four a row's tail holds
        { 147, 160, 24, 24, false }, // no tail to read apart
        { 5, 7, 32, 27, false },     // fewer outputs in a period than a vector holds
        { 40, 147, 32, 27, false },  // inputs too far apart for one pair of loads
    };
    for (const auto& c : cases)
    {
        SrcCycleTables cycle;
        cycle.make (c.up, c.down);
        std::vector<int32_t> taps ((size_t) c.up, c.most - 1);
        taps[(size_t) c.up / 2] = c.most;
        std::vector<double> bank ((size_t) c.up * (size_t) c.stride, 1.0);
        std::vector<double> tails ((size_t) c.up * 32, -7.0);
        std::vector<int64_t> tailLanes ((size_t) c.up * kSrcDotOutputs, -7);
        EXPECT_EQ (srcMakeTails (cycle.view, bank.data(), taps.data(), c.stride, tails.data(), tailLanes.data()),
                   c.made)
            << c.up << "/" << c.down << " stride " << c.stride << " rows to " << c.most;
        if (c.made)
            for (int32_t e = 0; e < c.up; ++e)
                for (int32_t j = 0; j < kSrcDotOutputs; ++j)
                {
                    const int64_t lane = tailLanes[(size_t) (kSrcDotOutputs * e + j)];
                    ASSERT_EQ (lane, cycle.input[(size_t) (e + j)] - cycle.input[(size_t) e] + 4);
                    // Every lane's four taps within the two vectors read.
                    ASSERT_LE (lane + 3, 15);
                }
    }
}

TEST (SrcKernels, ColumnsAreMadeOnlyForGroupsWhoseInputsStartOneApartOrTwoOnce)
{
    const struct
    {
        int32_t up, down, stride, most;
        bool made;
    } cases[] = {
        { 147, 160, 32, 27, true },  { 147, 160, 32, 28, true }, { 147, 160, 32, 29, false }, // a tap past the columns
        { 5, 7, 32, 27, false },     // fewer outputs in a period than a group
        { 40, 147, 32, 27, false },  // inputs three or four apart
        { 160, 147, 32, 27, false }, // inputs where the one before starts
        { 11, 12, 32, 20, true },    // a short period: its groups run on into the next ones
    };
    for (const int32_t group : { 4, 8 })
        for (const auto& c : cases)
        {
            SrcCycleTables cycle;
            cycle.make (c.up, c.down);
            std::vector<int32_t> taps ((size_t) c.up, c.most - 1);
            taps[(size_t) c.up / 2] = c.most;
            std::vector<double> bank ((size_t) c.up * (size_t) c.stride, 0.0);
            for (int32_t p = 0; p < c.up; ++p)
                for (int32_t n = 0; n < taps[(size_t) p]; ++n)
                    bank[(size_t) (p * c.stride + n)] = 1000.0 * p + n + 1;
            std::vector<double> columns ((size_t) srcColumnCount (c.up), -7.0);
            // Made, each lane holds the longest row's taps and the shift: 28 or 29.
            const int32_t columnTaps = c.made ? std::max (28, c.most + 1) : 0;
            EXPECT_EQ (srcMakeColumns (cycle.view, bank.data(), taps.data(), c.stride, group, columns.data()),
                       columnTaps)
                << c.up << "/" << c.down << " rows to " << c.most << ", groups of " << group;
            if (! c.made)
                continue;
            // The group from entry g holds its taps one after the other; lane j of tap n holds tap
            // n - (its input's start - g's - j) of its row, and nothing outside the row.
            for (int32_t e = 0; e < 2 * c.up + kSrcDotOutputs; ++e)
            {
                const int32_t g = e / group * group;
                const int32_t shift = cycle.input[(size_t) e] - cycle.input[(size_t) g] - (e - g);
                const int32_t p = cycle.phase[(size_t) e];
                for (int32_t n = 0; n < columnTaps; ++n)
                {
                    const int32_t tap = n - shift;
                    const double expected =
                        tap >= 0 && tap < taps[(size_t) p] ? bank[(size_t) (p * c.stride + tap)] : 0.0;
                    ASSERT_EQ (columns[(size_t) (columnTaps * g + group * n + e - g)], expected)
                        << c.up << "/" << c.down << " entry " << e << ", groups of " << group;
                }
            }
        }
}

TEST (SrcKernels, WideningCopiesEveryValueExactlyAndNothingPastTheCount)
{
    // Counts around the vector loops' steps (8 and 16 values) and their tails, from an input
    // that does not start on a vector boundary; every float is exact as a double.
    std::vector<float> in (80);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (float) ((double) i * 1.25e-3 - 0.03) * (i % 3 == 0 ? -1.0f : 1.0f) + 1e-7f * (float) i;
    const float* const from = in.data() + 1;
    for (const SrcKernels* k : levelsThisProcessorRuns())
        for (const int64_t stride : { 1, 3 })
            for (const int64_t n : { 0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25 })
            {
                const double guard = -777.0;
                std::vector<double> out ((size_t) n + 4, guard);
                k->widen (from, stride, out.data() + 1, n);
                EXPECT_EQ (out[0], guard) << "stride " << stride << ", " << n << " values";
                for (int64_t i = 0; i < n; ++i)
                    ASSERT_EQ (out[(size_t) (i + 1)], (double) from[i * stride])
                        << "value " << i << " of " << n << ", stride " << stride;
                for (size_t i = (size_t) n + 1; i < out.size(); ++i)
                    EXPECT_EQ (out[i], guard) << "past " << n << " values, stride " << stride;
            }
}
