#pragma once

#include <cstdint>

/*  The converter's inner loops, compiled once per vector level from one template
    (SrcKernels.inl) in translation units of their own (SrcKernelsPlain.cpp, SrcKernelsAvx2.cpp,
    SrcKernelsAvx512.cpp), each built with its instruction set enabled. This header is included by
    those units too, so it holds declarations only: an inline function compiled there with AVX-512
    could be the copy the linker keeps for everyone.                                            */

/** One row of a block: the block's 16 outputs i take sum over n of c[n] * x[shift + i + n]. */
struct SrcBlockRow
{
    const double* x;
    const double* c;
    int32_t taps;
};

/** One tap of a block: the block's 16 outputs i take c * x[shift + i]. */
struct SrcBlockTap
{
    const double* x;
    double c;
};

constexpr int kSrcBlockOutputs = 16;

/** The largest L or M of a stage that runs in blocks of whole periods; longer periods run as
    sums side by side. */
constexpr int32_t kSrcMaxBlockedFactor = 64;

/** Outputs a dot walk computes side by side, and the multiple its bank rows are padded to. */
constexpr int kSrcDotOutputs = 8;

/** The order in which a polyphase stage's outputs visit its phases. With L and M coprime, each
    period of L outputs takes every phase once, always in the same order, and starts M inputs
    after the one before. Entry i of the cycle (i < 2 L + kSrcDotOutputs, running on into the next
    periods so that outputs side by side never wrap) is the i-th output of a period: its phase
    and where its input starts, counted from the period's start. */
struct SrcPhaseCycle
{
    const int32_t* phase = nullptr;
    const int32_t* input = nullptr;
    const int32_t* position = nullptr; // the entry of each phase, L of them
    int32_t length = 0;                // L
    int32_t down = 0;                  // M
};

/** A polyphase stage's outputs one after the other, along its phase cycle: each sums stride taps
    of its bank row (zero past the phase's own taps) from where its input starts. T is the type
    the bank, the input and the sums are in (double, or float where its rounding stays below the
    filter's rejection); the outputs are double. */
template <typename T> struct SrcDotWalkOf
{
    const T* bank;
    int32_t stride; // a multiple of kSrcDotOutputs
    const SrcPhaseCycle* cycle;
    double gain;
    int64_t start;    // where the current period starts, advanced by the walk
    int32_t position; // the next output's entry in the cycle, advanced by the walk
};
typedef SrcDotWalkOf<double> SrcDotWalk;

/** The kernels of the fast convolution over real numbers of type T (double or float); the
    spectra and transforms are T, the stage's input and output double. */
template <typename T> struct SrcFftKernels
{
    /** The passes of a complex FFT of n points (a power of two, at least 4) in split form, on
        input in bit-reversed order; the pass of span h uses exp (-i pi j / h) at wr, wi + h. */
    void (*passes) (T* re, T* im, int32_t n, const T* wr, const T* wi);
    /** out[2k] = a[k], out[2k + 1] = b[k], k < n. */
    void (*interleave) (const T* a, const T* b, double* out, int32_t n);
    /** re[j] = x[2 from[j]], im[j] = x[2 from[j] + 1], j < n: the even and odd samples of 2n
        real ones as n complex ones, in the order `from` gives (bit-reversed for a transform). */
    void (*gatherPairs) (const double* x, const int32_t* from, T* re, T* im, int32_t n);
    /** The spectrum X[k], 0 < k < n, of 2n real samples from Z, the transform of n points of
        even + i odd samples; t = exp (-i pi k / n). */
    void (*realSpectrum) (const T* zr, const T* zi, const T* tr, const T* ti, T* xr, T* xi, int32_t n);
    /** The inverse of realSpectrum: from X[0 .. n], Z[k] = E[k] + i O[k] for k < n. */
    void (*packSpectrum) (const T* xr, const T* xi, const T* tr, const T* ti, T* zr, T* zi, int32_t n);
    /** Going down: C = X G, and D[k] = (C[k] + conj C[half - k]) / 2 for k = 0 .. half / 2. */
    void (*foldedProduct) (const T* xr, const T* xi, const T* gr, const T* gi, T* dr, T* di, int32_t half);
    /** Going up: Y = X G over the whole circle of f points, X[k] = conj X[f - k] above f / 2,
        written in bit-reversed order for the inverse transform: Y[j] takes X[from[j]], its
        imaginary part times sign[j], and G already in that order. */
    void (*reversedProduct) (const T* xr, const T* xi, const int32_t* from, const T* sign, const T* gr, const T* gi,
                             T* yr, T* yi, int32_t f);
};

struct SrcKernels
{
    /** sum of x[i] * c[i], i < n. */
    double (*dot) (const double* x, const double* c, int32_t n);
    /** Walks outputs eight at a time while room lasts and all eight have their inputs below
        available, each times gain; returns the outputs written, walk left at the next one. */
    int64_t (*dotWalk) (const double* x, int64_t available, SrcDotWalk& walk, double* out, int64_t room);
    /** The same over a float bank and input, with float products and sums. */
    int64_t (*dotWalkSingle) (const float* x, int64_t available, SrcDotWalkOf<float>& walk, double* out, int64_t room);
    /** acc[i] = the sum over the rows of their sums for a block of 16 outputs that share their
        coefficients: one coefficient serves 16 multiply-adds and no horizontal sum is needed. */
    void (*rows) (const SrcBlockRow* rows, int32_t count, int64_t shift, double* acc);
    /** The same over a list of single taps, for short filters whose rows hold a tap or two, for
        `blocks` blocks one after the other: output j < 16 blocks takes the sum of c * x[shift +
        j], times gain, and goes to out[j * stride]. */
    void (*tapBlocks) (const SrcBlockTap* taps, int32_t count, int64_t shift, int32_t blocks, double gain, double* out,
                       int64_t stride);
    /** The transforms' kernels in double precision (quality 2) and in single precision (the
        lower qualities, whose figures hold with it at twice the lanes per vector). */
    SrcFftKernels<double> fft;
    SrcFftKernels<float> fftSingle;
    /** out[i] = in[i * stride] widened to double, i < n: the caller's samples into a queue. */
    void (*widen) (const float* in, int64_t stride, double* out, int64_t n);
    /** out[i * stride] = in[i] rounded to float, i < n: a queue to the caller, or to a stage
        that sums in float. */
    void (*narrow) (const double* in, float* out, int64_t stride, int64_t n);
};

/** Each level's kernels; null where this build or processor architecture has no such level. */
const SrcKernels* srcKernelsPlain();
const SrcKernels* srcKernelsAvx2();
const SrcKernels* srcKernelsAvx512();
