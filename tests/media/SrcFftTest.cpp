#include "media/resample/SrcFft.h"
#include "media/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
typedef std::complex<long double> Exact;

/** The plain DFT, sum over m of x[m] exp (-2 pi i k m / size), in long double. */
std::vector<Exact> dft (const std::vector<Exact>& x)
{
    const size_t size = x.size();
    std::vector<Exact> out (size);
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<Exact> w (size);
    for (size_t j = 0; j < size; ++j)
        w[j] = std::polar (1.0L, -2 * pi * (long double) j / (long double) size);
    for (size_t k = 0; k < size; ++k)
    {
        Exact sum = 0;
        for (size_t m = 0; m < size; ++m)
            sum += x[m] * w[(k * m) % size];
        out[k] = sum;
    }
    return out;
}

std::vector<double> randomSamples (size_t count, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> d (-1.0, 1.0);
    std::vector<double> x (count);
    for (double& v : x)
        v = d (rng);
    return x;
}

/** Largest |got - want| over the largest |want|. */
template <typename T> struct Error
{
    long double worst = 0, scale = 0;
    void add (T re, T im, const Exact& want)
    {
        worst = std::max (worst, std::abs (Exact ((long double) re, (long double) im) - want));
        scale = std::max (scale, std::abs (want));
    }
    double relative() const { return (double) (worst / scale); }
};

/** What each precision's transforms must reach relative to their largest output: a few units
    of the last place times the passes; a wrong twiddle or order is off by the order of 1. */
template <typename T> double tolerance()
{
    return sizeof (T) == sizeof (double) ? 1e-13 : 2e-6;
}

/** Every size the plans serve and the shapes their kernels split on: all passes narrower than
    a vector, an odd or even number of wide passes, the largest plan. */
const int32_t kSizes[] = { 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096 };

//==============================================================================
/** The transforms run with the kernels of the level in force: each case forces one (a level
    the processor lacks runs the widest it has, and says so). */
class SrcFftLevels : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        src_use_vector_level (GetParam());
        if (src_vector_level() != GetParam())
            std::printf ("this processor runs vector level %d instead of %d\n", (int) src_vector_level(), GetParam());
    }
    void TearDown() override { src_use_vector_level (2); }
};

std::string levelName (const ::testing::TestParamInfo<int>& c)
{
    static const char* const names[] = { "Plain", "Avx2", "Avx512" };
    return names[c.param];
}

INSTANTIATE_TEST_SUITE_P (Levels, SrcFftLevels, ::testing::Values (0, 1, 2), levelName);

template <typename T> void complexTransformsMatchTheDft()
{
    for (const int32_t n : kSizes)
    {
        const FftPlan& plan = fftPlan (n);
        const std::vector<double> samples = randomSamples (2 * (size_t) n, (unsigned) n);
        std::vector<Exact> x ((size_t) n);
        std::vector<T> re ((size_t) n), im ((size_t) n);
        for (size_t k = 0; k < x.size(); ++k)
        {
            re[k] = (T) samples[2 * k];
            im[k] = (T) samples[2 * k + 1];
            x[k] = Exact ((long double) re[k], (long double) im[k]);
        }
        const std::vector<Exact> want = dft (x);

        std::vector<T> natR = re, natI = im;
        plan.forward (natR.data(), natI.data());
        std::vector<T> revR = re, revI = im;
        plan.forwardToReversed (revR.data(), revI.data());
        Error<T> natural, reversed;
        for (size_t k = 0; k < x.size(); ++k)
        {
            natural.add (natR[k], natI[k], want[k]);
            const size_t at = (size_t) plan.bitReversed()[k];
            reversed.add (revR[at], revI[at], want[k]);
        }
        EXPECT_LT (natural.relative(), tolerance<T>()) << "natural order, " << n << " points";
        EXPECT_LT (reversed.relative(), tolerance<T>()) << "to bit-reversed order, " << n << " points";

        // The same points as pairs x[2k], x[2k + 1], split by the transform as it loads them;
        // and that transform without its last pass, where bins 2j and 2j + 1 hold u and v for
        // the values u + v and u - v.
        std::vector<double> pairs (2 * (size_t) n);
        for (size_t k = 0; k < x.size(); ++k)
        {
            pairs[2 * k] = (double) re[k];
            pairs[2 * k + 1] = (double) im[k];
        }
        std::vector<T> pairR ((size_t) n), pairI ((size_t) n), partR ((size_t) n), partI ((size_t) n);
        plan.forwardOfPairs (pairs.data(), pairR.data(), pairI.data());
        plan.forwardOfPairsButLastPass (pairs.data(), partR.data(), partI.data());
        Error<T> ofPairs, butLastPass;
        for (size_t k = 0; k < x.size(); ++k)
        {
            const size_t at = (size_t) plan.bitReversed()[k], even = at & ~size_t (1);
            const T sign = (at & 1) != 0 ? T (-1) : T (1);
            ofPairs.add (pairR[at], pairI[at], want[k]);
            butLastPass.add (partR[even] + sign * partR[even + 1], partI[even] + sign * partI[even + 1], want[k]);
        }
        EXPECT_LT (ofPairs.relative(), tolerance<T>()) << "of pairs, " << n << " points";
        EXPECT_LT (butLastPass.relative(), tolerance<T>()) << "of pairs but the last pass, " << n << " points";

        // The inverse of a spectrum left in bit-reversed order is n times the input, in order.
        plan.inverseOfReversed (revR.data(), revI.data());
        Error<T> back;
        for (size_t k = 0; k < x.size(); ++k)
            back.add (revR[k], revI[k], x[k] * (long double) n);
        EXPECT_LT (back.relative(), tolerance<T>()) << "inverse, " << n << " points";
    }
}

TEST_P (SrcFftLevels, ComplexTransformsMatchTheDft)
{
    complexTransformsMatchTheDft<double>();
    complexTransformsMatchTheDft<float>();
}

/** The sums a filter's transforms stand for, against the same sums taken directly: going down
    every second sum of the whole filter, going up each input position's sums of both phases.
    Sizes from the smallest a convolver takes to the largest, filters short and long. */
struct ConvolverCase
{
    int32_t frames, taps;
};
const ConvolverCase kConvolverCases[] = { { 16, 5 },    { 32, 9 },     { 64, 31 },    { 128, 40 },
                                          { 256, 101 }, { 1024, 425 }, { 2048, 425 }, { 4096, 1001 } };

/** The direct sum gain * sum of c[t] x[at + t], t < taps. */
long double directSum (const std::vector<double>& x, const double* c, int32_t taps, int32_t at, double gain)
{
    long double sum = 0;
    for (int32_t t = 0; t < taps; ++t)
        sum += (long double) c[t] * (long double) x[(size_t) (at + t)];
    return sum * gain;
}

template <typename T> void everySecondSumGoingDown()
{
    for (const ConvolverCase& c : kConvolverCases)
    {
        const std::vector<double> bank = randomSamples ((size_t) c.taps, 5 + (unsigned) c.frames);
        const FftConvolver conv (bank.data(), &c.taps, c.taps, 0.5, 1, c.frames);
        const std::vector<double> x = randomSamples ((size_t) c.frames, 9 + (unsigned) c.frames);
        const int32_t half = c.frames / 2, quarter = c.frames / 4;
        std::vector<T> zr ((size_t) half), zi ((size_t) half), yr ((size_t) quarter), yi ((size_t) quarter);
        fftPlan (half).forwardOfPairsButLastPass (x.data(), zr.data(), zi.data());
        srcFftKernels ((const T*) nullptr)
            .foldedSpectrum (zr.data(), zi.data(), conv.weights ((const T*) nullptr), yr.data(), yi.data(), quarter);
        fftPlan (quarter).inverseOfReversed (yr.data(), yi.data());

        // Sum j starts at input 2j and is whole while 2j + taps <= frames; even sums sit in yr,
        // odd ones in yi.
        Error<T> sums;
        for (int32_t j = 0; 2 * j + c.taps <= c.frames; ++j)
            sums.add ((j & 1) == 0 ? yr[(size_t) j / 2] : yi[(size_t) j / 2], T (0),
                      directSum (x, bank.data(), c.taps, 2 * j, 0.5));
        EXPECT_LT (sums.relative(), 10 * tolerance<T>()) << c.frames << " frames, " << c.taps << " taps";
    }
}

TEST_P (SrcFftLevels, EverySecondSumGoingDown)
{
    everySecondSumGoingDown<double>();
    everySecondSumGoingDown<float>();
}

template <typename T> void bothPhasesGoingUp()
{
    for (const ConvolverCase& c : kConvolverCases)
    {
        // Two phases of a filter, the second a tap shorter (as a filter of odd length splits).
        const int32_t counts[2] = { c.taps, c.taps - 1 };
        const std::vector<double> bank = randomSamples (2 * (size_t) c.taps, 13 + (unsigned) c.frames);
        const FftConvolver conv (bank.data(), counts, c.taps, 1.0, 2, c.frames);
        const std::vector<double> x = randomSamples ((size_t) c.frames, 17 + (unsigned) c.frames);
        const int32_t f = c.frames, half = f / 2;
        std::vector<T> zr ((size_t) half), zi ((size_t) half), yr ((size_t) f), yi ((size_t) f);
        fftPlan (half).forwardOfPairs (x.data(), zr.data(), zi.data());
        srcFftKernels ((const T*) nullptr)
            .doubledSpectrum (zr.data(), zi.data(), conv.weights ((const T*) nullptr), yr.data(), yi.data(), half);
        fftPlan (f).inverseOfReversed (yr.data(), yi.data());

        // At input position m, phase 0's sum sits in yr and phase 1's in yi.
        Error<T> sums;
        for (int32_t m = 0; m + c.taps <= f; ++m)
            sums.add (yr[(size_t) m], yi[(size_t) m],
                      Exact (directSum (x, bank.data(), counts[0], m, 1.0),
                             directSum (x, bank.data() + c.taps, counts[1], m, 1.0)));
        EXPECT_LT (sums.relative(), 10 * tolerance<T>()) << c.frames << " frames, " << c.taps << " taps";
    }
}

TEST_P (SrcFftLevels, BothPhasesGoingUp)
{
    bothPhasesGoingUp<double>();
    bothPhasesGoingUp<float>();
}
} // namespace
