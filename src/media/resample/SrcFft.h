#pragma once

#include "media/resample/SrcKernels.h"

#include <cstdint>
#include <vector>

/*  Fast convolution for the converter's long octave filters. Such a stage computes the same sums
    as its direct form, a few thousand input frames at a time, by overlap-save through transforms
    of a power-of-two size with the filter's spectrum computed once. The transforms run in double
    precision at quality 2 and in single precision below it (twice the lanes per vector; the
    rounding noise stays far below those qualities' rejection); the stage's input and output are
    double either way. The butterflies and the steps around them are the vector kernels of the
    current level.                                                                               */

/** The twiddles of one precision: the pass of span h at offset h: exp (-i pi j / h), j < h, in
    wr, wi, computed in double and rounded once. */
template <typename T> struct FftTwiddles
{
    std::vector<T> storage; // wr and wi, 64-byte aligned
    const T* wr = nullptr;
    const T* wi = nullptr;
};

/** A complex FFT of n points (a power of two, at least 4), in split form (real and imaginary
    parts in separate arrays), in double or single precision. */
class FftPlan
{
public:
    explicit FftPlan (int32_t size = 0);
    FftPlan (const FftPlan&) = delete;
    FftPlan& operator= (const FftPlan&) = delete;
    FftPlan (FftPlan&&) = default; // the tables keep their storage, so wr and wi stay valid

    int32_t size() const { return n; }

    /** The transform of input in natural order, in place. */
    template <typename T> void forward (T* re, T* im) const;

    /** n times the inverse transform of input in natural order: the forward one with real and
        imaginary parts exchanged. */
    template <typename T> void inverse (T* re, T* im) const { forward (im, re); }

    /** The transform of input in natural order, in place, left in bit-reversed order (X[k] at
        index bitReversed()[k]). */
    template <typename T> void forwardToReversed (T* re, T* im) const;

    /** The transform of the n complex values x[2j] + i x[2j + 1], left in bit-reversed order. */
    template <typename T> void forwardOfPairs (const double* x, T* re, T* im) const;

    /** The same without its last pass (span 1): indices 2j and 2j + 1 hold u and v where the
        transform holds u + v and u - v, for a linear step after it that takes the pass into its
        own weights. */
    template <typename T> void forwardOfPairsButLastPass (const double* x, T* re, T* im) const;

    /** The same for input already in bit-reversed order. */
    template <typename T> void inverseOfReversed (T* re, T* im) const { passes (im, re); }

    /** Index i bit-reversed, i < n. */
    const int32_t* bitReversed() const { return reversed.data(); }

private:
    /** The transform of input already in bit-reversed order. */
    template <typename T> void passes (T* re, T* im) const;

    const FftTwiddles<double>& twiddles (const double*) const { return twiddlesDouble; }
    const FftTwiddles<float>& twiddles (const float*) const { return twiddlesFloat; }

    int32_t n = 0;
    std::vector<int32_t> swaps;    // pairs (i, j), i < j, exchanged by the bit reversal
    std::vector<int32_t> reversed; // index i bit-reversed
    FftTwiddles<double> twiddlesDouble;
    FftTwiddles<float> twiddlesFloat;
};

/** The kernels of the current level for transforms over T. */
const SrcFftKernels<double>& srcFftKernels (const double*);
const SrcFftKernels<float>& srcFftKernels (const float*);

/** The plan of n points (a power of two, 4 .. 4096), built once. */
const FftPlan& fftPlan (int32_t n);

/** An octave stage (L 2, M 1 or L 1, M 2) by overlap-save with transforms of `size` input
    frames. Going down, one transform gives the correlation of the input with the whole filter,
    its spectrum folded in two so the inverse transform yields every second sum only. Going up,
    the correlations with the two phases of the filter are the real and imaginary parts of one
    complex inverse transform. */
struct FftConvolver
{
    int32_t size = 0;
    int32_t taps[2] = {}; // taps of phase 0 and 1 (going down, only phase 0)
    // The filter's spectrum, conjugated, gain and scale included: going down by bin, 0 .. f / 2;
    // going up in bit-reversed order over f points, phase 0 real and phase 1 imaginary.
    std::vector<double> gr, gi;
    // The weights of SrcFftKernels::foldedSpectrum (down, m = f / 4) or doubledSpectrum (up,
    // n = f / 2) that stand for the filter, in both precisions (going down, in the layout each
    // precision's kernel reads).
    std::vector<double> weightsDouble;
    std::vector<float> weightsSingle;
    const double* weights (const double*) const { return weightsDouble.data(); }
    const float* weights (const float*) const { return weightsSingle.data(); }

    FftConvolver() = default;
    /** From a polyphase bank of `up` rows (1 or 2) of `stride` taps, counts[p] used in row p. */
    FftConvolver (const double* bank, const int32_t* counts, int32_t stride, double gain, int32_t up, int32_t frames);
};

/** The transform sizes an octave stage uses, largest first; the smaller one serves the end of a
    block that the larger one does not cover. */
constexpr int32_t kFftSizes[2] = { 2048, 1024 };
/** Octave filters at least this long (full taps) go through transforms. */
constexpr int32_t kFftMinTaps = 200;
/** Doubles of work space the transforms need for the largest size f: four arrays of f / 2, two
    of f, and f of padded input, with room to start each on a 64-byte boundary. */
constexpr int64_t kFftWorkDoubles = 5 * 2048 + 64;

/** A long octave filter's spectra, one per transform size. */
struct SrcFftStage
{
    FftConvolver sizes[2]; // kFftSizes
    bool single = false;   // transforms in single precision
};
