#pragma once

#include <cstdint>
#include <vector>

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
    // For a bank of rows padded to 32 whose taps all end by 28, read a vector of eight at a
    // time: the last taps of eight rows side by side, so that the walk reads 24 taps of each
    // row and sums the rest of eight rows at once. For the outputs from cycle entry e on (e < L),
    // tails[32 e + 8 t + j] is tap 24 + t of entry e + j's row (t < 4, j < 8), and
    // tailLanes[8 e + j] is where entry e + j's input starts after entry e's, plus 4 (so that
    // its taps 24 + t lie at lane tailLanes + t of the 16 values from entry e's tap 20 on).
    // Null where the bank has no such layout.
    const double* tails = nullptr;
    const int64_t* tailLanes = nullptr;
    // The same bank by columns, for walks that hold a group of outputs side by side in the lanes
    // of one vector (eight, or four on narrower vectors), from the entries that are a multiple
    // of the group. Within such a group the inputs start one apart, or two once: lane j's input
    // starts j + s inputs after the group's first (s 0 or 1), so each tap n of the group reads
    // the values from its first input + n on (lane j tap n - s). The group from entry e (e < 2 L
    // + 8) has its columnTaps taps one after the other from columns + columnTaps e, lane j of tap
    // n at [group n + j] holding tap n - s of entry e + j's row (zero outside the row),
    // so that a group's taps are one stream and each tap of its rows is one aligned load, and
    // each of its input vectors a shift of two. Null where the cycle has no such groups or the
    // rows do not all end by tap 28.
    const double* columns = nullptr;       // groups of eight
    const double* columnsOfFour = nullptr; // groups of four
    int32_t columnTaps = 0;                // the longest row's taps and the shift (28 or 29)
};

/** The phase cycle of a stage with L up and M down (coprime) and the tables its view points into,
    held where the stage can point to. */
struct SrcCycleTables
{
    std::vector<int32_t> phase, input, position;
    SrcPhaseCycle view;

    SrcCycleTables() = default;
    SrcCycleTables (const SrcCycleTables&) = delete;
    SrcCycleTables& operator= (const SrcCycleTables&) = delete;

    void make (int32_t up, int32_t down);
};

/** Fills tails and tailLanes (laid out as above) for a bank of `stride` = 32 whose rows all end
    by tap 28 and a cycle of at least eight outputs whose inputs are 4 to 8 apart from each
    entry to the one seven on; false (and nothing filled) where they are not so. */
bool srcMakeTails (const SrcPhaseCycle& cycle, const double* bank, const int32_t* taps, int32_t stride, double* tails,
                   int64_t* tailLanes);

/** The most taps a column walk sums per output (rows of 28 and the shift of one), and the
    doubles the columns of a cycle of L outputs may fill. */
constexpr int32_t kSrcColumnTaps = 29;
int64_t srcColumnCount (int32_t up);

/** Fills columns (laid out as above) for groups of `group` (4 or 8) outputs, for a bank of rows
    that all end by tap 28 (stride at least 28) and a cycle of at least eight outputs whose
    groups from the multiples of `group` have their inputs so, and returns their columnTaps: the
    longest row's taps and one, at least 28. 0 (and nothing filled) where they are not so. */
int32_t srcMakeColumns (const SrcPhaseCycle& cycle, const double* bank, const int32_t* taps, int32_t stride,
                        int32_t group, double* columns);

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
    int64_t start;       // where the current period starts, advanced by the walk
    int32_t position;    // the next output's entry in the cycle, advanced by the walk
    int32_t longest = 0; // the most taps any row holds (0: unknown, every row read to its stride)
};
typedef SrcDotWalkOf<double> SrcDotWalk;

/** The bins of Z that output q of SrcFftKernels::foldedSpectrum takes, in bit-reversed order:
    front a and d (Z[k], Z[m + k]) and back b and e (conj Z[n - k], conj Z[m - k]). For q in the
    octave [t, 2t) a = 2q, d = a + 1 and the mirrors e = 6t - 2 - 2q, b = e + 1; output 0 takes
    bins 0 and 1 only (a = b = 0, e = d = 1). */
struct SrcFoldedBins
{
    int32_t a, b, e, d;
};
constexpr SrcFoldedBins srcFoldedBins (int32_t q, int32_t t)
{
    return q == 0 ? SrcFoldedBins{ 0, 0, 1, 1 }
                  : SrcFoldedBins{ 2 * q, 6 * t - 1 - 2 * q, 6 * t - 2 - 2 * q, 2 * q + 1 };
}

/** The kernels of the fast convolution over real numbers of type T (double or float); the
    spectra and transforms are T, the stage's input and output double. */
template <typename T> struct SrcFftKernels
{
    /** The passes of a complex FFT of n points (a power of two, at least 4) in split form, on
        input in bit-reversed order; the pass of span h uses exp (-i pi j / h) at wr, wi + h. */
    void (*passes) (T* re, T* im, int32_t n, const T* wr, const T* wi);
    /** The passes of the same transform by decimation in frequency: input in natural order,
        output in bit-reversed order, the same twiddles. */
    void (*passesToReversed) (T* re, T* im, int32_t n, const T* wr, const T* wi);
    /** The same transform of the n points x[2k] + i x[2k + 1], into re, im (x untouched): the
        first sweep splits the pairs as it loads them. Without `last`, the pass of span 1 is left
        out: indices 2j and 2j + 1 then hold u and v where the transform holds u + v and u - v. */
    void (*pairsToReversed) (const double* x, T* re, T* im, int32_t n, const T* wr, const T* wi, bool last);
    /** out[2k] = a[k], out[2k + 1] = b[k], k < n. */
    void (*interleave) (const T* a, const T* b, double* out, int32_t n);
    /** Going down, from the transform Z of n = 2m points of even + i odd samples (bit-reversed
        order), the input of the inverse transform of m points that yields every second sum of
        the filter, packed even + i odd: the input's real spectrum, its product with the
        filter's, the fold to every second sum and the packing for a complex inverse are all
        linear, so each output k is a weighted sum of Z[k], conj Z[n - k], conj Z[m - k] and
        Z[m + k] (two pairs of neighbours in bit-reversed order). In single precision c holds eight
        arrays of m: the four weights, real and imaginary parts, by output in bit-reversed order,
        which is the order the outputs are written in. In double precision it holds them by bin
        of Z, four arrays of n: the real parts of each bin's weight as a plain (front) term and
        as a conjugated (back) term, then their imaginary parts; every bin is once each. Both
        pairs are neighbours 2j, 2j + 1, so the same sums also serve Z left without its last
        pass (u and v for u + v and u - v), with each pair's weights w, w' as w + w', w - w'. */
    void (*foldedSpectrum) (const T* zr, const T* zi, const T* c, T* yr, T* yi, int32_t m);
    /** Going up, from the transform Z of n points of even + i odd samples (bit-reversed
        order), the input of the inverse transform of 2n points whose real and imaginary parts
        are the filter's two phases' sums: the input's real spectrum, extended to the whole
        circle, and its product with the filter's are linear, and in bit-reversed order output
        2i takes bin k of the input's spectrum and output 2i + 1 the conjugate of bin n - k,
        where Z[k] sits at i and Z[n - k] at its mirror b (in the octave [s, 2s) of indices,
        3s - 1 - i; b = 0 for i = 0). So output 2i is c0 Z[i] + c1 conj Z[b] and output 2i + 1
        c2 Z[i] + c3 conj Z[b]; c holds eight arrays of n: the four weights by i, real and
        imaginary parts. */
    void (*doubledSpectrum) (const T* zr, const T* zi, const T* c, T* yr, T* yi, int32_t n);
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
