// The converter's kernels, written once for vectors of SRC_KERNEL_WIDTH doubles (GCC vector
// extensions) and included by one translation unit per vector level, inside a namespace of that
// level's own (SRC_KERNEL_NAMESPACE). Nothing here may call an inline function or template from
// another header: the copy compiled here, with the level's instructions, could be the one the
// linker keeps for the whole program.

#if ! defined(SRC_KERNEL_NAMESPACE) || ! defined(SRC_KERNEL_WIDTH)
#error "define SRC_KERNEL_NAMESPACE and SRC_KERNEL_WIDTH before including SrcKernels.inl"
#endif

// (The level's intrinsics are always inlined where they are called: no copy of their own.)
#if (defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8) || (defined(__AVX2__) && SRC_KERNEL_WIDTH == 4)
#include <immintrin.h>
#include <utility>
#endif

namespace SRC_KERNEL_NAMESPACE
{
constexpr int kWidth = SRC_KERNEL_WIDTH;
// A vector that may sit at any double's address: loads and stores through it are unaligned.
typedef double Vec __attribute__ ((vector_size (kWidth * sizeof (double)), aligned (sizeof (double)), may_alias));

inline Vec load (const double* p)
{
    return *reinterpret_cast<const Vec*> (p);
}
inline void store (double* p, Vec v)
{
    *reinterpret_cast<Vec*> (p) = v;
}
inline Vec splat (double s)
{
    return Vec{} + s;
}
inline double horizontalSum (Vec v)
{
    double sum = 0.0;
    for (int i = 0; i < kWidth; ++i)
        sum += v[i];
    return sum;
}

double dot (const double* x, const double* c, int32_t n)
{
    Vec a0{}, a1{}, a2{}, a3{};
    int32_t i = 0;
    for (; i + 4 * kWidth <= n; i += 4 * kWidth)
    {
        a0 += load (x + i) * load (c + i);
        a1 += load (x + i + kWidth) * load (c + i + kWidth);
        a2 += load (x + i + 2 * kWidth) * load (c + i + 2 * kWidth);
        a3 += load (x + i + 3 * kWidth) * load (c + i + 3 * kWidth);
    }
    for (; i + kWidth <= n; i += kWidth)
        a0 += load (x + i) * load (c + i);
    double sum = horizontalSum ((a0 + a1) + (a2 + a3));
    for (; i < n; ++i)
        sum += x[i] * c[i];
    return sum;
}

// A block of 16 outputs is kBlockVectors vectors; kTapsInFlight taps at a time keep eight
// independent multiply-add chains going whatever the width.
constexpr int kBlockVectors = kSrcBlockOutputs / kWidth;
constexpr int kTapsInFlight = kBlockVectors >= 8 ? 1 : 8 / kBlockVectors;

void rows (const SrcBlockRow* rowList, int32_t count, int64_t shift, double* acc)
{
    Vec a[kTapsInFlight][kBlockVectors] = {};
    for (int32_t r = 0; r < count; ++r)
    {
        const double* x = rowList[r].x + shift;
        const double* c = rowList[r].c;
        const int32_t taps = rowList[r].taps;
        int32_t n = 0;
        for (; n + kTapsInFlight <= taps; n += kTapsInFlight)
            for (int u = 0; u < kTapsInFlight; ++u)
            {
                const Vec cu = splat (c[n + u]);
                for (int b = 0; b < kBlockVectors; ++b)
                    a[u][b] += load (x + n + u + b * kWidth) * cu;
            }
        for (; n < taps; ++n)
        {
            const Vec cn = splat (c[n]);
            for (int b = 0; b < kBlockVectors; ++b)
                a[0][b] += load (x + n + b * kWidth) * cn;
        }
    }
    for (int b = 0; b < kBlockVectors; ++b)
    {
        Vec sum = a[0][b];
        for (int u = 1; u < kTapsInFlight; ++u)
            sum += a[u][b];
        store (acc + b * kWidth, sum);
    }
}

/** One block of 16 outputs over a tap list, into acc. */
void tapBlock (const SrcBlockTap* list, int32_t count, int64_t shift, Vec* acc)
{
    Vec a[kTapsInFlight][kBlockVectors] = {};
    int32_t n = 0;
    for (; n + kTapsInFlight <= count; n += kTapsInFlight)
        for (int u = 0; u < kTapsInFlight; ++u)
        {
            const Vec c = splat (list[n + u].c);
            const double* x = list[n + u].x + shift;
            for (int b = 0; b < kBlockVectors; ++b)
                a[u][b] += load (x + b * kWidth) * c;
        }
    for (; n < count; ++n)
    {
        const Vec c = splat (list[n].c);
        const double* x = list[n].x + shift;
        for (int b = 0; b < kBlockVectors; ++b)
            a[0][b] += load (x + b * kWidth) * c;
    }
    for (int b = 0; b < kBlockVectors; ++b)
    {
        Vec sum = a[0][b];
        for (int u = 1; u < kTapsInFlight; ++u)
            sum += a[u][b];
        acc[b] = sum;
    }
}

/** Writes vectors of outputs, times gain, stride apart. */
template <int Vectors> inline void writeOutputs (const Vec* acc, double gain, double* out, int64_t stride)
{
    const Vec g = splat (gain);
    if (stride == 1)
    {
        for (int v = 0; v < Vectors; ++v)
            store (out + v * kWidth, acc[v] * g);
        return;
    }
    for (int v = 0; v < Vectors; ++v)
    {
        const Vec y = acc[v] * g;
        for (int i = 0; i < kWidth; ++i)
            out[(int64_t) (v * kWidth + i) * stride] = y[i];
    }
}

// A pass over the tap list serves eight vectors of outputs at once (several blocks side by
// side): each tap's coefficient and address are then loaded once for all of them, and the
// eight sums are independent chains.
constexpr int kPassVectors = 8;
constexpr int kPassBlocks = kPassVectors / kBlockVectors > 0 ? kPassVectors / kBlockVectors : 1;
constexpr int kPassOutputs = kPassBlocks * kSrcBlockOutputs;
constexpr int kPassAccumulators = kPassOutputs / kWidth;

void tapBlocks (const SrcBlockTap* list, int32_t count, int64_t shift, int32_t blocks, double gain, double* out,
                int64_t stride)
{
    int32_t b = 0;
    for (; kPassBlocks > 1 && b + kPassBlocks <= blocks; b += kPassBlocks)
    {
        Vec a[kPassAccumulators] = {};
        const int64_t from = shift + (int64_t) b * kSrcBlockOutputs;
        for (int32_t n = 0; n < count; ++n)
        {
            const Vec c = splat (list[n].c);
            const double* x = list[n].x + from;
            for (int v = 0; v < kPassAccumulators; ++v)
                a[v] += load (x + v * kWidth) * c;
        }
        writeOutputs<kPassAccumulators> (a, gain, out + (int64_t) b * kSrcBlockOutputs * stride, stride);
    }
    for (; b < blocks; ++b)
    {
        Vec a[kBlockVectors];
        tapBlock (list, count, shift + (int64_t) b * kSrcBlockOutputs, a);
        writeOutputs<kBlockVectors> (a, gain, out + (int64_t) b * kSrcBlockOutputs * stride, stride);
    }
}

// The transforms and the steps around them, for T double or float: a vector holds as many T as
// fit in the level's width (twice as many floats as doubles).

template <typename T> struct Lanes;
template <> struct Lanes<double>
{
    typedef double V __attribute__ ((vector_size (kWidth * sizeof (double)), aligned (sizeof (double)), may_alias));
};
template <> struct Lanes<float>
{
    typedef float V __attribute__ ((vector_size (kWidth * sizeof (double)), aligned (sizeof (float)), may_alias));
};
template <typename T> constexpr int kLanes = (int) (kWidth * sizeof (double) / sizeof (T));

template <typename T> inline typename Lanes<T>::V loadLanes (const T* p)
{
    return *reinterpret_cast<const typename Lanes<T>::V*> (p);
}
template <typename T> inline void storeLanes (T* p, typename Lanes<T>::V v)
{
    *reinterpret_cast<typename Lanes<T>::V*> (p) = v;
}

/** The first two radix-2 passes on input in bit-reversed order: butterflies of span 1 and 2. */
template <typename T> void fftFirstPasses (T* re, T* im, int32_t n)
{
    for (int32_t i = 0; i + 3 < n; i += 4)
    {
        const T r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
        const T r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
        const T r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
        const T r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
        re[i] = r0 + r2;
        im[i] = i0 + i2;
        re[i + 2] = r0 - r2;
        im[i + 2] = i0 - i2;
        // The second butterfly's twiddle is -i.
        re[i + 1] = r1 + i3;
        im[i + 1] = i1 - r3;
        re[i + 3] = r1 - i3;
        im[i + 3] = i1 + r3;
    }
}

// Lane numbers 0 .. N - 1 as a pack, for shuffles written once for every width.
template <int... I> struct LaneSeq
{
};
template <int N, int... I> struct MakeLaneSeq : MakeLaneSeq<N - 1, N - 1, I...>
{
};
template <int... I> struct MakeLaneSeq<0, I...>
{
    using type = LaneSeq<I...>;
};

// Horizontal sums of kWidth vectors of N lanes at once: they become one vector whose lane j holds
// vector j's sum, in log2 kWidth rounds of shuffles and adds instead of kWidth serial sums. Each
// round adds neighbours D lanes apart of two vectors, the first's sums in the lanes without bit
// D, the second's in those with it.
// (__builtin_shufflevector, with constant lane numbers, is understood by GCC and Clang alike.)
template <int D, typename V, int... E> inline V pairSums (V a, V b, LaneSeq<E...>)
{
    constexpr int w = (int) sizeof...(E);
    return __builtin_shufflevector (a, b, ((E & D) != 0 ? w + (E & ~D) : E)...) +
           __builtin_shufflevector (a, b, ((E & D) != 0 ? w + E : (E | D))...);
}

template <int N, typename V> inline V transposeSums (V* v)
{
    typedef typename MakeLaneSeq<N>::type Seq;
    for (int k = 0; k < kWidth / 2; ++k)
        v[k] = pairSums<1> (v[2 * k], v[2 * k + 1], Seq{});
    if constexpr (kWidth >= 4)
        for (int k = 0; k < kWidth / 4; ++k)
            v[k] = pairSums<2> (v[2 * k], v[2 * k + 1], Seq{});
    if constexpr (kWidth >= 8)
        v[0] = pairSums<4> (v[0], v[1], Seq{});
    return v[0];
}

// A dot walk's sums in T: products over T's vectors, each row's sum brought to kWidth lanes (a
// float vector's two halves added, then the half-vector tail a float row of a multiple of eight
// may end with on the widest level), the eight rows' sums transposed, then widened to double.
typedef float HalfFloats __attribute__ ((vector_size (kWidth * sizeof (float)), aligned (sizeof (float)), may_alias));
template <int... E>
inline float __attribute__ ((vector_size (kWidth * sizeof (float)))) addHalves (Lanes<float>::V v, LaneSeq<E...>)
{
    return __builtin_shufflevector (v, v, E...) + __builtin_shufflevector (v, v, (E + kWidth)...);
}

template <typename T> struct WalkSums;
template <> struct WalkSums<double>
{
    // Rows are a multiple of eight taps: a double row never ends within a vector.
    typedef Vec Half;
    // Naturally aligned (Vec is not): arrays of rows on the stack are passed by pointer, and a
    // compiler may assume the vector type's own alignment for them.
    typedef double Row __attribute__ ((vector_size (kWidth * sizeof (double))));
    static Half tail (const double* x, const double* c) { return load (x) * load (c); }
    static Row row (Vec s, Half) { return s; }
    static Vec finish (Row v) { return v; }
};
template <> struct WalkSums<float>
{
    typedef HalfFloats Half;
    typedef float Row __attribute__ ((vector_size (kWidth * sizeof (float))));
    static Half tail (const float* x, const float* c)
    {
        Half p = *reinterpret_cast<const Half*> (x) * *reinterpret_cast<const Half*> (c);
        // Rounded on its own before it joins the row's sum (the empty statement keeps the
        // compiler from fusing it into that add), as the float walk has always summed it.
        if constexpr (kWidth >= 4) // (narrower levels: float rows end on whole vectors)
            __asm__("" : "+x"(p));
        return p;
    }
    static Row row (Lanes<float>::V s, Half t) { return addHalves (s, MakeLaneSeq<kWidth>::type{}) + t; }
    static Vec finish (Row v) { return __builtin_convertvector(v, Vec); }
};

/** One row's products from x and c, row after row: a few vectors (and maybe a half). */
template <typename T, int Taps> inline typename WalkSums<T>::Row rowSum (const T* x, const T* c)
{
    typedef WalkSums<T> Sums;
    constexpr int lanes = kLanes<T>;
    // From zero, so that every product is fused into the running sum in the same order
    // whichever form computes the row.
    typename Lanes<T>::V s{};
    int n = 0;
    for (; n + lanes <= Taps; n += lanes)
        s += loadLanes (x + n) * loadLanes (c + n);
    typename Sums::Half t{};
    if (n < Taps)
        t = Sums::tail (x + n, c + n);
    return Sums::row (s, t);
}

#if defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8
/** The taps 24 .. 27 of eight rows side by side (SrcPhaseCycle::tails), for the outputs from
    cycle entry e on, whose first input starts at x: lane j takes its row's four last taps from
    the 16 values from x + 20 on, lanes tailLanes[j] + t. */
inline Vec tailSums (const double* x, const double* tails, const int64_t* tailLanes)
{
    const __m512d low = _mm512_loadu_pd (x + 20), high = _mm512_loadu_pd (x + 28);
    const __m512i lanes = _mm512_loadu_si512 (tailLanes), one = _mm512_set1_epi64 (1);
    __m512i at = lanes;
    __m512d sum = _mm512_mul_pd (_mm512_permutex2var_pd (low, at, high), _mm512_loadu_pd (tails));
    for (int t = 1; t < 4; ++t)
    {
        at = _mm512_add_epi64 (at, one);
        sum = _mm512_fmadd_pd (_mm512_permutex2var_pd (low, at, high), _mm512_loadu_pd (tails + 8 * t), sum);
    }
    return (Vec) sum;
}
#endif

/** The walk over rows of Taps taps (any multiple of eight when Taps is 0), of which the first Read
    are summed: every row's taps end there, the rest is padding. With Tails (eight-wide double
    vectors only), rows of 32 whose taps end by 28 are read to 24 and their taps 24 .. 27 summed
    eight rows at a time from the cycle's tails in the walks of two periods. */
template <typename T, int Taps, int Read = Taps, bool Tails = false>
int64_t walkRows (const T* x, int64_t available, SrcDotWalkOf<T>& walk, double* out, int64_t room)
{
    static_assert (Read <= Taps, "a row is read within its stride");
    static_assert (! Tails || (sizeof (T) == sizeof (double) && kWidth == 8 && Taps == 32 && Read == 24),
                   "tails are summed for eight-wide doubles in rows of 32");
    typedef WalkSums<T> Sums;
    typedef typename Lanes<T>::V V;
    typedef typename Sums::Row Row;
    constexpr int lanes = kLanes<T>;
    const int32_t taps = Taps > 0 ? Taps : walk.stride;
    // (The walk of one period at a time reads rows with tails to their stride.)
    const int32_t reads = Taps > 0 ? (Tails ? Taps : Read) : walk.stride;
    const T* const bank = walk.bank;
    const SrcPhaseCycle& cycle = *walk.cycle;
    const Vec g = splat (walk.gain);
    int64_t start = walk.start;
    int32_t i = walk.position;
    int64_t written = 0;
    if constexpr (Taps > 0)
    {
        // Two periods at once: each output of the first shares its row with the output a period
        // later, whose input starts M further, so a row and its cycle entry are loaded once for
        // two outputs. The last group of a period runs on into the next one's first outputs;
        // they are written again, with the same sums, when their turn comes.
        const int32_t period = cycle.length, down = cycle.down;
        const int32_t last = (period - 1) / kSrcDotOutputs * kSrcDotOutputs;
        // Four-wide doubles, rows of 24 one after the other: four periods at once where room and
        // input allow, each row loaded once for four outputs (the walk is bound by its loads),
        // the same sums as below.
        if constexpr (sizeof (T) == sizeof (double) && kWidth == 4 && Taps == 24 && Read == 24 && ! Tails)
            while (period >= kSrcDotOutputs && room - written >= 3 * period + last + kSrcDotOutputs &&
                   start + 3 * down + cycle.input[i + last + kSrcDotOutputs - 1] + Taps <= available)
            {
                for (int32_t k = 0; k < last + kSrcDotOutputs; k += kWidth)
                {
                    const int32_t* const phase = cycle.phase + i + k;
                    const int32_t* const input = cycle.input + i + k;
                    Row r[4][kWidth];
                    for (int j = 0; j < kWidth; ++j)
                    {
                        const T* const xj = x + (start + input[j]);
                        const T* const cj = bank + (int64_t) phase[j] * Taps;
                        for (int p = 0; p < 4; ++p)
                            r[p][j] = rowSum<T, Read> (xj + p * (int64_t) down, cj);
                    }
                    for (int p = 0; p < 4; ++p)
                        store (out + written + p * (int64_t) period + k,
                               Sums::finish (transposeSums<kWidth> (r[p])) * g);
                }
                written += 4 * (int64_t) period;
                start += 4 * (int64_t) down;
            }
        while (period >= kSrcDotOutputs && room - written >= period + last + kSrcDotOutputs &&
               start + down + cycle.input[i + last + kSrcDotOutputs - 1] + Taps <= available)
        {
            for (int32_t k = 0; k <= last; k += kSrcDotOutputs)
                for (int group = 0; group < kSrcDotOutputs; group += kWidth)
                {
                    const int32_t* const phase = cycle.phase + i + k + group;
                    const int32_t* const input = cycle.input + i + k + group;
                    Row a[kWidth], b[kWidth];
                    Vec tailA{}, tailB{};
                    // Rows in step, or one after the other (below): whichever measured faster for
                    // the width. Float rows may end in half a vector, which only the second form
                    // takes.
                    if constexpr (sizeof (T) == sizeof (double) && (Taps > 24 || kWidth == 8))
                    {
                        static_assert (Read % lanes == 0, "double rows end on a whole vector");
                        const T* xs[kWidth];
                        const T* cs[kWidth];
                        for (int j = 0; j < kWidth; ++j)
                        {
                            xs[j] = x + (start + input[j]);
                            cs[j] = bank + (int64_t) phase[j] * Taps;
                            a[j] = V{};
                            b[j] = V{};
                        }
                        if constexpr (Tails)
                        {
                            // Rows of three vectors one after the other measured faster than in
                            // step (each row's two addresses made where they are used).
                            for (int j = 0; j < kWidth; ++j)
                            {
                                const T* const xj = x + (start + input[j]);
                                const T* const cj = bank + (int64_t) phase[j] * Taps;
                                a[j] = rowSum<T, Read> (xj, cj);
                                b[j] = rowSum<T, Read> (xj + down, cj);
                            }
                        }
                        else
                        {
                            for (int n = 0; n < Read; n += lanes)
                                for (int j = 0; j < kWidth; ++j)
                                {
                                    const V c = loadLanes (cs[j] + n);
                                    a[j] += loadLanes (xs[j] + n) * c;
                                    b[j] += loadLanes (xs[j] + down + n) * c;
                                }
                        }
#if defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8
                        if constexpr (Tails)
                        {
                            const int32_t entry = i + k + group < period ? i + k + group : i + k + group - period;
                            const double* const tails = cycle.tails + 32 * (int64_t) entry;
                            const int64_t* const tailLanes = cycle.tailLanes + kSrcDotOutputs * (int64_t) entry;
                            tailA = tailSums (xs[0], tails, tailLanes);
                            tailB = tailSums (xs[0] + down, tails, tailLanes);
                        }
#endif
                    }
                    else
                    {
                        for (int j = 0; j < kWidth; ++j)
                        {
                            const T* const xj = x + (start + input[j]);
                            const T* const cj = bank + (int64_t) phase[j] * Taps;
                            a[j] = rowSum<T, Read> (xj, cj);
                            b[j] = rowSum<T, Read> (xj + down, cj);
                        }
                    }
                    if constexpr (Tails)
                    {
                        store (out + written + k + group, (Sums::finish (transposeSums<kWidth> (a)) + tailA) * g);
                        store (out + written + period + k + group,
                               (Sums::finish (transposeSums<kWidth> (b)) + tailB) * g);
                    }
                    else
                    {
                        store (out + written + k + group, Sums::finish (transposeSums<kWidth> (a)) * g);
                        store (out + written + period + k + group, Sums::finish (transposeSums<kWidth> (b)) * g);
                    }
                }
            written += 2 * (int64_t) period;
            start += 2 * (int64_t) down;
        }
    }
    // The last of the eight starts furthest in.
    while (room - written >= kSrcDotOutputs && start + cycle.input[i + kSrcDotOutputs - 1] + taps <= available)
    {
        for (int group = 0; group < kSrcDotOutputs; group += kWidth)
        {
            const int32_t* const phase = cycle.phase + i + group;
            const int32_t* const input = cycle.input + i + group;
            Row a[kWidth];
            if constexpr (Taps > 0 && sizeof (T) == sizeof (float))
            {
                // Float rows one after the other: each is a few products (a vector and a half
                // on the widest level), and the compiler interleaves the rows' independent
                // chains; each row's two addresses are made where they are used, so none waits
                // in a spilled register. (Rows of doubles, twice as many vectors, measured
                // faster in step, below.)
                for (int j = 0; j < kWidth; ++j)
                    a[j] = rowSum<T, Read> (x + (start + input[j]), bank + (int64_t) phase[j] * Taps);
            }
            else
            {
                // The rows in step, a vector of each at a time.
                const T* xs[kWidth];
                const T* cs[kWidth];
                V s[kWidth];
                typename Sums::Half t[kWidth];
                for (int j = 0; j < kWidth; ++j)
                {
                    xs[j] = x + (start + input[j]);
                    cs[j] = bank + (int64_t) phase[j] * taps;
                    s[j] = V{};
                    t[j] = typename Sums::Half{};
                }
                int32_t n = 0;
                for (; n + lanes <= reads; n += lanes)
                    for (int j = 0; j < kWidth; ++j)
                        s[j] += loadLanes (xs[j] + n) * loadLanes (cs[j] + n);
                if (n < reads)
                    for (int j = 0; j < kWidth; ++j)
                        t[j] = Sums::tail (xs[j] + n, cs[j] + n);
                for (int j = 0; j < kWidth; ++j)
                    a[j] = Sums::row (s[j], t[j]);
            }
            store (out + written + group, Sums::finish (transposeSums<kWidth> (a)) * g);
        }
        written += kSrcDotOutputs;
        i += kSrcDotOutputs;
        if (i >= cycle.length)
        {
            // Periods shorter than eight outputs (an octave's) may pass more than once.
            const int32_t periods = i / cycle.length;
            i -= periods * cycle.length;
            start += (int64_t) periods * cycle.down;
        }
    }
    walk.start = start;
    walk.position = i;
    return written;
}

#if defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8
/** Lanes T .. 7 of low, then lanes 0 .. T - 1 of high: one lane shift of the pair. (The form
    with every lane kept: the unmasked one starts from an undefined vector that GCC warns of.) */
template <int T> inline __m512d shifted (__m512d low, __m512d high)
{
    if constexpr (T == 0)
        return low;
    else
        return _mm512_castsi512_pd (
            _mm512_maskz_alignr_epi64 (0xff, _mm512_castpd_si512 (high), _mm512_castpd_si512 (low), T));
}

/** The eight taps of window W of a group (taps 8 W + t, t < 8, below Taps), into four
    sums by the tap's place mod 4, for the outputs from xa and (Two) those a period later, from
    xb. */
template <int Taps, bool Two, int W, int... E>
inline __attribute__ ((always_inline)) void columnWindow (const double* xa, const double* xb, const double* column,
                                                          int64_t tapStride, __m512d* a, __m512d* b,
                                                          std::integer_sequence<int, E...>)
{
    const __m512d lowA = _mm512_loadu_pd (xa + 8 * W), highA = _mm512_loadu_pd (xa + 8 * W + 8);
    __m512d lowB = lowA, highB = highA;
    if constexpr (Two)
    {
        lowB = _mm512_loadu_pd (xb + 8 * W);
        highB = _mm512_loadu_pd (xb + 8 * W + 8);
    }
    auto tap = [&] (auto t)
    {
        constexpr int T = decltype (t)::value;
        if constexpr (8 * W + T < Taps)
        {
            const __m512d c = _mm512_loadu_pd (column + tapStride * (8 * W + T));
            a[T % 4] = _mm512_fmadd_pd (shifted<T> (lowA, highA), c, a[T % 4]);
            if constexpr (Two)
                b[T % 4] = _mm512_fmadd_pd (shifted<T> (lowB, highB), c, b[T % 4]);
        }
    };
    (tap (std::integral_constant<int, E>{}), ...);
}

/** A group of eight outputs from xa (and, Two, the group a period later, from xb), times g. */
template <int Taps, bool Two>
inline __attribute__ ((always_inline)) void columnGroup (const double* xa, const double* xb, const double* column,
                                                         int64_t tapStride, __m512d g, double* outA, double* outB)
{
    // Four sums per output, taps by their place mod 4, so no sum waits on the one before.
    __m512d a[4], b[4];
    for (int s = 0; s < 4; ++s)
        a[s] = b[s] = _mm512_setzero_pd();
    const std::make_integer_sequence<int, 8> taps{};
    columnWindow<Taps, Two, 0> (xa, xb, column, tapStride, a, b, taps);
    columnWindow<Taps, Two, 1> (xa, xb, column, tapStride, a, b, taps);
    columnWindow<Taps, Two, 2> (xa, xb, column, tapStride, a, b, taps);
    columnWindow<Taps, Two, 3> (xa, xb, column, tapStride, a, b, taps);
    _mm512_storeu_pd (outA, _mm512_mul_pd (_mm512_add_pd (_mm512_add_pd (a[0], a[1]), _mm512_add_pd (a[2], a[3])), g));
    if constexpr (Two)
        _mm512_storeu_pd (outB,
                          _mm512_mul_pd (_mm512_add_pd (_mm512_add_pd (b[0], b[1]), _mm512_add_pd (b[2], b[3])), g));
}
#endif

#if defined(__AVX2__) && defined(__FMA__) && SRC_KERNEL_WIDTH == 4
/** The four taps of window W of a group of four (taps 4 W + t, t < 4, below Taps),
    into two sums by the tap's place mod 2, for the outputs from xa and (Two) a period later,
    from xb. The inputs of taps 1 and 3 are each an in-lane shuffle of two vectors loaded for
    the others (x + 4 W, x + 4 W + 2, x + 4 W + 4), the first of which the window before
    loaded. */
template <int Taps, bool Two, int W>
inline __attribute__ ((always_inline)) void columnWindowOfFour (const double* xa, const double* xb,
                                                                const double* column, int64_t tapStride, __m256d& lowA,
                                                                __m256d& lowB, __m256d* a, __m256d* b)
{
    auto tap = [&] (int t, __m256d inA, __m256d inB)
    {
        if (4 * W + t < Taps)
        {
            const __m256d c = _mm256_loadu_pd (column + tapStride * (4 * W + t));
            a[t % 2] = _mm256_fmadd_pd (inA, c, a[t % 2]);
            if constexpr (Two)
                b[t % 2] = _mm256_fmadd_pd (inB, c, b[t % 2]);
        }
    };
    tap (0, lowA, lowB);
    if constexpr (4 * W + 1 < Taps)
    {
        const __m256d midA = _mm256_loadu_pd (xa + 4 * W + 2), highA = _mm256_loadu_pd (xa + 4 * W + 4);
        __m256d midB = midA, highB = highA;
        if constexpr (Two)
        {
            midB = _mm256_loadu_pd (xb + 4 * W + 2);
            highB = _mm256_loadu_pd (xb + 4 * W + 4);
        }
        tap (1, _mm256_shuffle_pd (lowA, midA, 0x5), _mm256_shuffle_pd (lowB, midB, 0x5));
        tap (2, midA, midB);
        tap (3, _mm256_shuffle_pd (midA, highA, 0x5), _mm256_shuffle_pd (midB, highB, 0x5));
        lowA = highA;
        lowB = highB;
    }
}

/** A group of four outputs from xa (and, Two, the group a period later, from xb), times g. */
template <int Taps, bool Two>
inline __attribute__ ((always_inline)) void columnGroup (const double* xa, const double* xb, const double* column,
                                                         int64_t tapStride, __m256d g, double* outA, double* outB)
{
    __m256d a[2] = { _mm256_setzero_pd(), _mm256_setzero_pd() };
    __m256d b[2] = { _mm256_setzero_pd(), _mm256_setzero_pd() };
    __m256d lowA = _mm256_loadu_pd (xa), lowB = lowA;
    if constexpr (Two)
        lowB = _mm256_loadu_pd (xb);
    columnWindowOfFour<Taps, Two, 0> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 1> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 2> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 3> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 4> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 5> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 6> (xa, xb, column, tapStride, lowA, lowB, a, b);
    columnWindowOfFour<Taps, Two, 7> (xa, xb, column, tapStride, lowA, lowB, a, b);
    _mm256_storeu_pd (outA, _mm256_mul_pd (_mm256_add_pd (a[0], a[1]), g));
    if constexpr (Two)
        _mm256_storeu_pd (outB, _mm256_mul_pd (_mm256_add_pd (b[0], b[1]), g));
}

/** The same group in four periods one after the other (inputs `down` apart, outputs `period`
    apart), with the same sums in the same order: each tap's column, loaded once, serves four
    multiply-adds instead of two. (Two periods at a time are bound by their loads: a column and
    two inputs for every two multiply-adds.) */
template <int Taps>
inline __attribute__ ((always_inline)) void columnGroupOfFourPeriods (const double* x, int64_t down,
                                                                      const double* column, int64_t tapStride,
                                                                      __m256d g, double* out, int64_t period)
{
    __m256d a[4][2], low[4];
    for (int p = 0; p < 4; ++p)
    {
        a[p][0] = a[p][1] = _mm256_setzero_pd();
        low[p] = _mm256_loadu_pd (x + p * down);
    }
#pragma GCC unroll 8
    for (int w = 0; 4 * w < Taps; ++w)
    {
        __m256d c[4];
        for (int t = 0; t < 4; ++t)
            c[t] = 4 * w + t < Taps ? _mm256_loadu_pd (column + tapStride * (4 * w + t)) : _mm256_setzero_pd();
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p)
        {
            const double* const xp = x + p * down + 4 * w;
            a[p][0] = _mm256_fmadd_pd (low[p], c[0], a[p][0]);
            if (4 * w + 1 < Taps)
            {
                const __m256d mid = _mm256_loadu_pd (xp + 2), high = _mm256_loadu_pd (xp + 4);
                a[p][1] = _mm256_fmadd_pd (_mm256_shuffle_pd (low[p], mid, 0x5), c[1], a[p][1]);
                if (4 * w + 2 < Taps)
                    a[p][0] = _mm256_fmadd_pd (mid, c[2], a[p][0]);
                if (4 * w + 3 < Taps)
                    a[p][1] = _mm256_fmadd_pd (_mm256_shuffle_pd (mid, high, 0x5), c[3], a[p][1]);
                low[p] = high;
            }
        }
    }
    for (int p = 0; p < 4; ++p)
        _mm256_storeu_pd (out + p * period, _mm256_mul_pd (_mm256_add_pd (a[p][0], a[p][1]), g));
}
#endif

#if (defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8) || (defined(__AVX2__) && defined(__FMA__) && SRC_KERNEL_WIDTH == 4)
/** Rows of 32 whose taps end by 28, over the cycle's columns (columnsOfFour on vectors of four):
    a group of outputs side by side in the lanes of one vector, from an entry that is a multiple
    of the group, so that each tap of the group's rows is one aligned load, each of its input
    vectors a shift of two, and the sums need no transposing. Whole pairs of periods as in
    walkRows while they fit, then group after group; the outputs up to a group's start one at a
    time; what is left, walkRows. */
template <int Taps>
int64_t walkColumns (const double* x, int64_t available, SrcDotWalk& walk, double* out, int64_t room)
{
    constexpr int32_t group = kWidth;
#if SRC_KERNEL_WIDTH == 8
    // A group's first input reads 40 values on: five vectors, the last for the taps 24 .. 28 of
    // the lanes that start furthest in.
    constexpr int32_t reach = 40;
    const __m512d g = _mm512_set1_pd (walk.gain);
    const double* const columns = walk.cycle->columns;
#else
    // A group's first input reads 32 values on: its last lane's tap 28 is the last.
    constexpr int32_t reach = 32;
    const __m256d g = _mm256_set1_pd (walk.gain);
    const double* const columns = walk.cycle->columnsOfFour;
#endif
    const SrcPhaseCycle& cycle = *walk.cycle;
    const int32_t period = cycle.length, down = cycle.down;
    const int32_t last = (period - 1) / group * group;
    int64_t start = walk.start;
    int32_t i = walk.position;
    int64_t written = 0;
    for (;;)
    {
        if (i % group != 0)
        {
            if (written == room || start + cycle.input[i] + 28 > available)
                break;
            out[written++] =
                walk.gain * dot (x + (start + cycle.input[i]), walk.bank + (int64_t) cycle.phase[i] * walk.stride, 28);
            if (++i == period)
            {
                i = 0;
                start += down;
            }
        }
#if SRC_KERNEL_WIDTH == 4
        else if (room - written >= 3 * period + last + group &&
                 start + 3 * down + cycle.input[i + last] + reach <= available)
        {
            // Four periods at a time, each last group running on into the next period's first
            // outputs as below.
            for (int32_t k = 0; k <= last; k += group)
                columnGroupOfFourPeriods<Taps> (x + (start + cycle.input[i + k]), down,
                                                columns + Taps * (int64_t) (i + k), group, g, out + written + k,
                                                period);
            written += 4 * (int64_t) period;
            start += 4 * (int64_t) down;
        }
#endif
        else if (room - written >= period + last + group && start + down + cycle.input[i + last] + reach <= available)
        {
            // The last group of the first period runs on into the second's first outputs,
            // written again, with the same sums, in their turn.
            for (int32_t k = 0; k <= last; k += group)
            {
                const double* const xa = x + (start + cycle.input[i + k]);
                columnGroup<Taps, true> (xa, xa + down, columns + Taps * (int64_t) (i + k), group, g, out + written + k,
                                         out + written + period + k);
            }
            written += 2 * (int64_t) period;
            start += 2 * (int64_t) down;
        }
        else if (room - written >= group && start + cycle.input[i] + reach <= available)
        {
            columnGroup<Taps, false> (x + (start + cycle.input[i]), nullptr, columns + Taps * (int64_t) i, group, g,
                                      out + written, nullptr);
            written += group;
            i += group;
            if (i >= period)
            {
                i -= period;
                start += down;
            }
        }
        else
            break;
    }
    walk.start = start;
    walk.position = i;
#if SRC_KERNEL_WIDTH == 8
    return written + walkRows<double, 32, 24, true> (x, available, walk, out + written, room - written);
#else
    return written + walkRows<double, 32, 28> (x, available, walk, out + written, room - written);
#endif
}
#endif

// The rows' widths the prebuilt chains have get a walk of their own, unrolled whole.
template <typename T> int64_t dotWalk (const T* x, int64_t available, SrcDotWalkOf<T>& walk, double* out, int64_t room)
{
    switch (walk.stride)
    {
        case 16:
            return walkRows<T, 16> (x, available, walk, out, room);
        case 24:
            return walkRows<T, 24> (x, available, walk, out, room);
        case 32:
            // Eight-wide doubles: the last taps of eight rows side by side, where the cycle has them.
            if constexpr (sizeof (T) == sizeof (double) && kWidth == 8)
                if (walk.cycle->tails != nullptr && walk.longest > 0 && walk.longest <= 28)
                {
#if defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8
                    if (walk.cycle->columns != nullptr)
                        return walk.cycle->columnTaps == 28 ? walkColumns<28> (x, available, walk, out, room)
                                                            : walkColumns<29> (x, available, walk, out, room);
#endif
                    return walkRows<T, 32, 24, true> (x, available, walk, out, room);
                }
            // Rows padded to 32 whose taps all end by 28 (quality 2's step between the families
            // holds 26 or 27 per row) leave out the last vectors of padding where the width
            // allows (four doubles, or floats where a vector holds four).
            if constexpr (28 % kLanes<T> == 0)
                if (walk.longest > 0 && walk.longest <= 28)
                {
#if defined(__AVX2__) && defined(__FMA__) && SRC_KERNEL_WIDTH == 4
                    if constexpr (sizeof (T) == sizeof (double))
                        if (walk.cycle->columnsOfFour != nullptr)
                            return walk.cycle->columnTaps == 28 ? walkColumns<28> (x, available, walk, out, room)
                                                                : walkColumns<29> (x, available, walk, out, room);
#endif
                    return walkRows<T, 32, 28> (x, available, walk, out, room);
                }
            return walkRows<T, 32> (x, available, walk, out, room);
        default:
            return walkRows<T, 0> (x, available, walk, out, room);
    }
}

/** Each lane e takes lane e ^ H: the other element of its butterfly's pair. */
template <int H, typename V, int... E> inline V partners (V v, LaneSeq<E...>)
{
    return __builtin_shufflevector (v, v, (E ^ H)...);
}

/** Lanes e with e % 4 == R times -i: (r, i) to (i, -r); the others unchanged. The parts go in and
    out by value: a deduced V is the vector's natural type, more aligned than a lane vector that
    may sit in memory at its element's alignment, so a reference to one would promise too much. */
template <int R, typename V, int... E> inline std::pair<V, V> timesMinusIOnLanes (V vr, V vi, LaneSeq<E...>)
{
    constexpr int w = (int) sizeof...(E);
    return { __builtin_shufflevector (vr, vi, (E % 4 == R ? w + E : E)...),
             __builtin_shufflevector (vi, -vr, (E % 4 == R ? w + E : E)...) };
}

/** The twiddles of the spans narrower than a vector, lane by lane: lane e of span h holds
    exp (-i pi (e mod h) / h) where e is the second of its pair and 1 where it is the first,
    and sign +1 for the first, -1 for the second. A butterfly pass then costs one shuffle per
    part: the pair (a, b) becomes a + b and a - b as partner + sign * self. Aligned for the
    vectors' natural alignment, which a compiler may assume when it stores a shuffle's
    result. */
template <typename T> struct alignas (64) NarrowTwiddles
{
    typedef typename Lanes<T>::V V;
    static constexpr int kSpans = kLanes<T> == 16 ? 4 : kLanes<T> == 8 ? 3 : kLanes<T> == 4 ? 2 : 1;
    V r[kSpans], i[kSpans], sign[kSpans];

    NarrowTwiddles (const T* wr, const T* wi)
    {
        for (int s = 0, h = 1; s < kSpans; ++s, h *= 2)
            for (int e = 0; e < kLanes<T>; ++e)
            {
                const bool second = (e & h) != 0;
                sign[s][e] = second ? T (-1) : T (1);
                r[s][e] = second ? wr[h + e % h] : T (1);
                i[s][e] = second ? wi[h + e % h] : T (0);
            }
    }
};

/** Lane by lane, v times the twiddles of span s (the twiddles of span 1 are all 1). Those of
    span 2 are 1 and -i: the lanes that take -i swap their parts and negate one, exactly. */
template <int H, typename T>
inline void narrowTwiddle (typename Lanes<T>::V& vr, typename Lanes<T>::V& vi, const NarrowTwiddles<T>& w, int s)
{
    if constexpr (H == 2)
    {
        const auto [r, i] = timesMinusIOnLanes<3> (vr, vi, typename MakeLaneSeq<kLanes<T>>::type{});
        vr = r;
        vi = i;
    }
    else if constexpr (H != 1)
    {
        const auto r = vr * w.r[s] - vi * w.i[s];
        vi = vr * w.i[s] + vi * w.r[s];
        vr = r;
    }
}

/** Pairs (a, b) of span H to (a + b, a - b) within one vector. */
template <int H, typename T>
inline void narrowSums (typename Lanes<T>::V& vr, typename Lanes<T>::V& vi, const NarrowTwiddles<T>& w, int s)
{
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    vr = partners<H> (vr, Seq{}) + w.sign[s] * vr;
    vi = partners<H> (vi, Seq{}) + w.sign[s] * vi;
}

/** Every pass of span narrower than a vector (1, 2, ... lanes / 2) on one vector of input in
    bit-reversed order: the vector is its own transform of `lanes` points, done in registers.
    A pass takes (a, b) to (a + w b, a - w b). */
template <typename T>
inline void narrowPasses (typename Lanes<T>::V& vr, typename Lanes<T>::V& vi, const NarrowTwiddles<T>& w)
{
    narrowSums<1, T> (vr, vi, w, 0);
    if constexpr (NarrowTwiddles<T>::kSpans > 1)
    {
        narrowTwiddle<2, T> (vr, vi, w, 1);
        narrowSums<2, T> (vr, vi, w, 1);
    }
    if constexpr (NarrowTwiddles<T>::kSpans > 2)
    {
        narrowTwiddle<4, T> (vr, vi, w, 2);
        narrowSums<4, T> (vr, vi, w, 2);
    }
    if constexpr (NarrowTwiddles<T>::kSpans > 3)
    {
        narrowTwiddle<8, T> (vr, vi, w, 3);
        narrowSums<8, T> (vr, vi, w, 3);
    }
}

/** The same on one vector in memory. */
template <typename T> inline void narrowPasses (T* re, T* im, const NarrowTwiddles<T>& w)
{
    typename Lanes<T>::V vr = loadLanes (re), vi = loadLanes (im);
    narrowPasses<T> (vr, vi, w);
    storeLanes (re, vr);
    storeLanes (im, vi);
}

/** The same passes by decimation in frequency, widest first, on one vector in natural order:
    a pass takes (a, b) to (a + b, (a - b) w). Without Last, the pass of span 1 is left out. */
template <typename T, bool Last = true>
inline void narrowDifPasses (typename Lanes<T>::V& vr, typename Lanes<T>::V& vi, const NarrowTwiddles<T>& w)
{
    if constexpr (NarrowTwiddles<T>::kSpans > 3)
    {
        narrowSums<8, T> (vr, vi, w, 3);
        narrowTwiddle<8, T> (vr, vi, w, 3);
    }
    if constexpr (NarrowTwiddles<T>::kSpans > 2)
    {
        narrowSums<4, T> (vr, vi, w, 2);
        narrowTwiddle<4, T> (vr, vi, w, 2);
    }
    if constexpr (NarrowTwiddles<T>::kSpans > 1)
    {
        narrowSums<2, T> (vr, vi, w, 1);
        narrowTwiddle<2, T> (vr, vi, w, 1);
    }
    if constexpr (Last)
        narrowSums<1, T> (vr, vi, w, 0);
}

/** The same on one vector in memory. */
template <typename T, bool Last = true> inline void narrowDifPasses (T* re, T* im, const NarrowTwiddles<T>& w)
{
    typename Lanes<T>::V vr = loadLanes (re), vi = loadLanes (im);
    narrowDifPasses<T, Last> (vr, vi, w);
    storeLanes (re, vr);
    storeLanes (im, vi);
}

/** Two passes of a transform on input in bit-reversed order (spans h and 2h), so each element
    is loaded and stored once for both; with Narrow (h = lanes), every pass narrower than a
    vector first, on each vector as it is loaded. */
template <typename T, bool Narrow>
void ditPassPair (T* re, T* im, int32_t n, int32_t h, const T* wr, const T* wi, const NarrowTwiddles<T>* narrow)
{
    typedef typename Lanes<T>::V V;
    constexpr int lanes = kLanes<T>;
    for (int32_t i = 0; i < n; i += 4 * h)
        for (int32_t j = 0; j < h; j += lanes)
        {
            T* r0 = re + i + j;
            T* i0 = im + i + j;
            const V w1r = loadLanes (wr + h + j), w1i = loadLanes (wi + h + j);
            const V w2r = loadLanes (wr + 2 * h + j), w2i = loadLanes (wi + 2 * h + j);
            const V w3r = loadLanes (wr + 3 * h + j), w3i = loadLanes (wi + 3 * h + j);
            V a0r = loadLanes (r0), a0i = loadLanes (i0);
            V a1r = loadLanes (r0 + h), a1i = loadLanes (i0 + h);
            V a2r = loadLanes (r0 + 2 * h), a2i = loadLanes (i0 + 2 * h);
            V a3r = loadLanes (r0 + 3 * h), a3i = loadLanes (i0 + 3 * h);
            if constexpr (Narrow)
            {
                narrowPasses<T> (a0r, a0i, *narrow);
                narrowPasses<T> (a1r, a1i, *narrow);
                narrowPasses<T> (a2r, a2i, *narrow);
                narrowPasses<T> (a3r, a3i, *narrow);
            }
            // Span h: (a0, a1) and (a2, a3), twiddle w1.
            V tr = a1r * w1r - a1i * w1i;
            V ti = a1r * w1i + a1i * w1r;
            const V b0r = a0r + tr, b0i = a0i + ti;
            const V b1r = a0r - tr, b1i = a0i - ti;
            tr = a3r * w1r - a3i * w1i;
            ti = a3r * w1i + a3i * w1r;
            const V b2r = a2r + tr, b2i = a2i + ti;
            const V b3r = a2r - tr, b3i = a2i - ti;
            // Span 2h: (b0, b2) with twiddle j and (b1, b3) with twiddle j + h.
            tr = b2r * w2r - b2i * w2i;
            ti = b2r * w2i + b2i * w2r;
            storeLanes (r0, b0r + tr);
            storeLanes (i0, b0i + ti);
            storeLanes (r0 + 2 * h, b0r - tr);
            storeLanes (i0 + 2 * h, b0i - ti);
            tr = b3r * w3r - b3i * w3i;
            ti = b3r * w3i + b3i * w3r;
            storeLanes (r0 + h, b1r + tr);
            storeLanes (i0 + h, b1i + ti);
            storeLanes (r0 + 3 * h, b1r - tr);
            storeLanes (i0 + 3 * h, b1i - ti);
        }
}

template <typename T> void fftPasses (T* re, T* im, int32_t n, const T* wr, const T* wi)
{
    typedef typename Lanes<T>::V V;
    constexpr int lanes = kLanes<T>;
    int32_t h = 4;
    if (n >= lanes && lanes >= 4)
    {
        const NarrowTwiddles<T> narrow (wr, wi);
        if (4 * lanes <= n)
        {
            ditPassPair<T, true> (re, im, n, lanes, wr, wi, &narrow);
            h = 4 * lanes;
        }
        else
        {
            for (int32_t i = 0; i < n; i += lanes)
                narrowPasses (re + i, im + i, narrow);
            h = lanes;
        }
    }
    else
    {
        fftFirstPasses (re, im, n);
        // Spans narrower than a vector, one butterfly at a time.
        for (; h < n && h < lanes; h *= 2)
            for (int32_t i = 0; i < n; i += 2 * h)
                for (int32_t j = 0; j < h; ++j)
                {
                    const T cr = wr[h + j], ci = wi[h + j];
                    const int32_t a = i + j, b = i + j + h;
                    const T tr = re[b] * cr - im[b] * ci;
                    const T ti = re[b] * ci + im[b] * cr;
                    re[b] = re[a] - tr;
                    im[b] = im[a] - ti;
                    re[a] += tr;
                    im[a] += ti;
                }
    }
    for (; 4 * h <= n; h *= 4)
        ditPassPair<T, false> (re, im, n, h, wr, wi, nullptr);
    for (; h < n; h *= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; j += lanes)
            {
                T* ar = re + i + j;
                T* ai = im + i + j;
                const V cr = loadLanes (wr + h + j), ci = loadLanes (wi + h + j);
                const V xr = loadLanes (ar + h), xi = loadLanes (ai + h);
                const V tr = xr * cr - xi * ci;
                const V ti = xr * ci + xi * cr;
                const V yr = loadLanes (ar), yi = loadLanes (ai);
                storeLanes (ar + h, yr - tr);
                storeLanes (ai + h, yi - ti);
                storeLanes (ar, yr + tr);
                storeLanes (ai, yi + ti);
            }
}

/** Lanes 0, 2, 4, ... of a and b one after the other. */
template <typename V, int... E> inline V evenLanes (V a, V b, LaneSeq<E...>)
{
    return __builtin_shufflevector (a, b, (2 * E)...);
}

/** Lanes 1, 3, 5, ... of a and b one after the other. */
template <typename V, int... E> inline V oddLanes (V a, V b, LaneSeq<E...>)
{
    return __builtin_shufflevector (a, b, (2 * E + 1)...);
}

/** 2 lanes values of x from p on as T, in two vectors: each loaded once, converted, then split. */
template <typename T, int... E>
inline void loadPairs (const double* p, typename Lanes<T>::V& a, typename Lanes<T>::V& b, LaneSeq<E...>)
{
    typedef typename Lanes<T>::V V;
    if constexpr (sizeof (T) == sizeof (double))
    {
        a = loadLanes (p);
        b = loadLanes (p + kLanes<T>);
    }
    else
    {
        typedef typename WalkSums<T>::Half Half; // kWidth floats
        auto half = [] (const double* q) { return __builtin_convertvector(load (q), Half); };
        a = (V) __builtin_shufflevector (half (p), half (p + kWidth), E...);
        b = (V) __builtin_shufflevector (half (p + 2 * kWidth), half (p + 3 * kWidth), E...);
    }
}

/** A vector of points from index k on: from the split parts, or (Pairs) from the pairs
    x[2k], x[2k + 1], ... split as they are loaded, so that a transform of pairs needs no pass of
    its own to split them. */
template <typename T, bool Pairs>
inline void loadPoints (const T* re, const T* im, const double* x, int32_t k, typename Lanes<T>::V& vr,
                        typename Lanes<T>::V& vi)
{
    if constexpr (Pairs)
    {
        typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
        typename Lanes<T>::V a, b;
        loadPairs<T> (x + 2 * (int64_t) k, a, b, Seq{});
        vr = evenLanes (a, b, Seq{});
        vi = oddLanes (a, b, Seq{});
    }
    else
    {
        vr = loadLanes (re + k);
        vi = loadLanes (im + k);
    }
}

/** A complex transform by decimation in frequency: natural order in, bit-reversed order out.
    Each butterfly of span h takes (a, b) to (a + b, (a - b) exp (-i pi j / h)), the spans from
    n / 2 down to 1, so no input needs reordering. */
/** Two passes by decimation in frequency (spans 2g and g), each element loaded and stored once
    for both; with Narrow (g = lanes), every pass narrower than a vector after them, on each
    vector before it is stored. */
template <typename T, bool Narrow, bool Pairs = false, bool Last = true>
void difPassPair (T* re, T* im, int32_t n, int32_t g, const T* wr, const T* wi, const NarrowTwiddles<T>* narrow,
                  const double* x = nullptr)
{
    typedef typename Lanes<T>::V V;
    constexpr int lanes = kLanes<T>;
    for (int32_t i = 0; i < n; i += 4 * g)
        for (int32_t j = 0; j < g; j += lanes)
        {
            T* r0 = re + i + j;
            T* i0 = im + i + j;
            const V w2r = loadLanes (wr + 2 * g + j), w2i = loadLanes (wi + 2 * g + j);
            const V w3r = loadLanes (wr + 3 * g + j), w3i = loadLanes (wi + 3 * g + j);
            const V w1r = loadLanes (wr + g + j), w1i = loadLanes (wi + g + j);
            V a0r, a0i, a1r, a1i, a2r, a2i, a3r, a3i;
            loadPoints<T, Pairs> (re, im, x, i + j, a0r, a0i);
            loadPoints<T, Pairs> (re, im, x, i + j + g, a1r, a1i);
            loadPoints<T, Pairs> (re, im, x, i + j + 2 * g, a2r, a2i);
            loadPoints<T, Pairs> (re, im, x, i + j + 3 * g, a3r, a3i);
            // Span 2g: (a0, a2) with twiddle j, (a1, a3) with twiddle j + g.
            const V b0r = a0r + a2r, b0i = a0i + a2i;
            V dr = a0r - a2r, di = a0i - a2i;
            const V b2r = dr * w2r - di * w2i, b2i = dr * w2i + di * w2r;
            const V b1r = a1r + a3r, b1i = a1i + a3i;
            dr = a1r - a3r;
            di = a1i - a3i;
            const V b3r = dr * w3r - di * w3i, b3i = dr * w3i + di * w3r;
            // Span g: (b0, b1) and (b2, b3), twiddle j.
            V y0r = b0r + b1r, y0i = b0i + b1i;
            dr = b0r - b1r;
            di = b0i - b1i;
            V y1r = dr * w1r - di * w1i, y1i = dr * w1i + di * w1r;
            V y2r = b2r + b3r, y2i = b2i + b3i;
            dr = b2r - b3r;
            di = b2i - b3i;
            V y3r = dr * w1r - di * w1i, y3i = dr * w1i + di * w1r;
            if constexpr (Narrow)
            {
                narrowDifPasses<T, Last> (y0r, y0i, *narrow);
                narrowDifPasses<T, Last> (y1r, y1i, *narrow);
                narrowDifPasses<T, Last> (y2r, y2i, *narrow);
                narrowDifPasses<T, Last> (y3r, y3i, *narrow);
            }
            storeLanes (r0, y0r);
            storeLanes (i0, y0i);
            storeLanes (r0 + g, y1r);
            storeLanes (i0 + g, y1i);
            storeLanes (r0 + 2 * g, y2r);
            storeLanes (i0 + 2 * g, y2i);
            storeLanes (r0 + 3 * g, y3r);
            storeLanes (i0 + 3 * g, y3i);
        }
}

/** The transform by decimation in frequency of re, im, or (Pairs, where n is at least two
    vectors) of the pairs x[2k] + i x[2k + 1], split by the first sweep as it loads them; without
    Last, every pass but the one of span 1. */
template <typename T, bool Pairs, bool Last = true>
void passesToReversed (T* re, T* im, int32_t n, const T* wr, const T* wi, const double* x)
{
    typedef typename Lanes<T>::V V;
    constexpr int lanes = kLanes<T>;
    int32_t h = n / 2;
    if (n >= 2 * lanes)
    {
        int32_t wide = 0; // spans n / 2 .. lanes
        for (int32_t s = h; s >= lanes; s /= 2)
            ++wide;
        bool first = true;
        if (wide % 2 != 0)
        {
            for (int32_t i = 0; i < n; i += 2 * h)
                for (int32_t j = 0; j < h; j += lanes)
                {
                    T* ar = re + i + j;
                    T* ai = im + i + j;
                    const V cr = loadLanes (wr + h + j), ci = loadLanes (wi + h + j);
                    V xr, xi, yr, yi;
                    loadPoints<T, Pairs> (re, im, x, i + j, xr, xi);
                    loadPoints<T, Pairs> (re, im, x, i + j + h, yr, yi);
                    const V dr = xr - yr, di = xi - yi;
                    storeLanes (ar, xr + yr);
                    storeLanes (ai, xi + yi);
                    storeLanes (ar + h, dr * cr - di * ci);
                    storeLanes (ai + h, dr * ci + di * cr);
                }
            h /= 2;
            first = false;
        }
        // Two passes at a time (spans 2g and g), the last pair (g = lanes) with every narrower
        // pass done in registers before its stores.
        for (; h >= 2 * lanes; h /= 4, first = false)
            if (h == 2 * lanes && lanes >= 4)
            {
                const NarrowTwiddles<T> narrow (wr, wi);
                if (Pairs && first)
                    difPassPair<T, true, Pairs, Last> (re, im, n, h / 2, wr, wi, &narrow, x);
                else
                    difPassPair<T, true, false, Last> (re, im, n, h / 2, wr, wi, &narrow);
                return;
            }
            else if (Pairs && first)
                difPassPair<T, false, Pairs> (re, im, n, h / 2, wr, wi, nullptr, x);
            else
                difPassPair<T, false> (re, im, n, h / 2, wr, wi, nullptr);
    }
    if (n >= lanes && lanes >= 4)
    {
        const NarrowTwiddles<T> narrow (wr, wi);
        for (int32_t i = 0; i < n; i += lanes)
            narrowDifPasses<T, Last> (re + i, im + i, narrow);
        return;
    }
    // Spans narrower than a vector, one butterfly at a time.
    for (; h >= (Last ? 1 : 2); h /= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; ++j)
            {
                const T cr = wr[h + j], ci = wi[h + j];
                const int32_t a = i + j, b = i + j + h;
                const T dr = re[a] - re[b], di = im[a] - im[b];
                re[a] += re[b];
                im[a] += im[b];
                re[b] = dr * cr - di * ci;
                im[b] = dr * ci + di * cr;
            }
}

template <typename T> void fftPassesToReversed (T* re, T* im, int32_t n, const T* wr, const T* wi)
{
    passesToReversed<T, false> (re, im, n, wr, wi, nullptr);
}

template <typename T> void splitPairs (const double* __restrict x, T* __restrict re, T* __restrict im, int32_t n);

template <typename T, bool Last>
void ofPairsToReversed (const double* x, T* re, T* im, int32_t n, const T* wr, const T* wi)
{
    // (With fewer than two vectors of points, whose passes all run in registers or one by one,
    // the pairs are split first.)
    if (n >= 2 * kLanes<T>)
        passesToReversed<T, true, Last> (re, im, n, wr, wi, x);
    else
    {
        splitPairs (x, re, im, n);
        passesToReversed<T, false, Last> (re, im, n, wr, wi, nullptr);
    }
}

template <typename T>
void fftOfPairsToReversed (const double* x, T* re, T* im, int32_t n, const T* wr, const T* wi, bool last)
{
    if (last)
        ofPairsToReversed<T, true> (x, re, im, n, wr, wi);
    else
        ofPairsToReversed<T, false> (x, re, im, n, wr, wi);
}

// The steps around the transforms: plain loops that the compiler vectorises for the level.

template <typename T> void interleave (const T* __restrict a, const T* __restrict b, double* __restrict out, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
    {
        out[2 * k] = a[k];
        out[2 * k + 1] = b[k];
    }
}

/** Lanes ..., 5, 3, 1 of b and a one after the other: the odd lanes of (a, b) last first. */
template <typename V, int... E> inline V oddLanesReversed (V a, V b, LaneSeq<E...>)
{
    return __builtin_shufflevector (a, b, (2 * (int) sizeof...(E) - 1 - 2 * E)...);
}

template <typename T> void splitPairs (const double* __restrict x, T* __restrict re, T* __restrict im, int32_t n)
{
    typedef typename Lanes<T>::V V;
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    constexpr int lanes = kLanes<T>;
    int32_t j = 0;
    for (; j + lanes <= n; j += lanes)
    {
        V a, b;
        loadPairs<T> (x + 2 * j, a, b, Seq{});
        storeLanes (re + j, evenLanes (a, b, Seq{}));
        storeLanes (im + j, oddLanes (a, b, Seq{}));
    }
    for (; j < n; ++j)
    {
        re[j] = (T) x[2 * j];
        im[j] = (T) x[2 * j + 1];
    }
}

/** Lanes ..., 4, 2, 0 of b and a one after the other: the even lanes of (a, b) last first. */
template <typename V, int... E> inline V evenLanesReversed (V a, V b, LaneSeq<E...>)
{
    return __builtin_shufflevector (a, b, (2 * (int) sizeof...(E) - 2 - 2 * E)...);
}

template <typename T>
void foldedSpectrumByOutput (const T* __restrict zr, const T* __restrict zi, const T* __restrict c, T* __restrict yr,
                             T* __restrict yi, int32_t m)
{
    const T *c0r = c, *c0i = c + m, *c1r = c + 2 * m, *c1i = c + 3 * m;
    const T *c2r = c + 4 * m, *c2i = c + 5 * m, *c3r = c + 6 * m, *c3i = c + 7 * m;
    // Output q takes c0 Z[a] + c1 conj Z[b] + c2 conj Z[e] + c3 Z[d].
    auto one = [&] (int32_t q, SrcFoldedBins at)
    {
        const int32_t a = at.a, b = at.b, e = at.e, d = at.d;
        yr[q] = (c0r[q] * zr[a] - c0i[q] * zi[a]) + (c1r[q] * zr[b] + c1i[q] * zi[b]) +
                (c2r[q] * zr[e] + c2i[q] * zi[e]) + (c3r[q] * zr[d] - c3i[q] * zi[d]);
        yi[q] = (c0r[q] * zi[a] + c0i[q] * zr[a]) + (c1i[q] * zr[b] - c1r[q] * zi[b]) +
                (c2i[q] * zr[e] - c2r[q] * zi[e]) + (c3r[q] * zi[d] + c3i[q] * zr[d]);
    };
    typedef typename Lanes<T>::V V;
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    constexpr int lanes = kLanes<T>;
    one (0, srcFoldedBins (0, 0));
    for (int32_t t = 1; t < m; t *= 2)
    {
        int32_t q = t;
        // Octaves of two vectors or more: two vectors from the front (a even, d odd) and two
        // from the back (e even, b odd, both last first).
        for (; t >= lanes && q < 2 * t; q += lanes)
        {
            const int32_t front = 2 * q, back = 6 * t - 2 * q - 2 * lanes;
            const V f0r = loadLanes (zr + front), f1r = loadLanes (zr + front + lanes);
            const V f0i = loadLanes (zi + front), f1i = loadLanes (zi + front + lanes);
            const V b0r = loadLanes (zr + back), b1r = loadLanes (zr + back + lanes);
            const V b0i = loadLanes (zi + back), b1i = loadLanes (zi + back + lanes);
            const V ar = evenLanes (f0r, f1r, Seq{}), ai = evenLanes (f0i, f1i, Seq{});
            const V dr = oddLanes (f0r, f1r, Seq{}), di = oddLanes (f0i, f1i, Seq{});
            const V er = evenLanesReversed (b0r, b1r, Seq{}), ei = evenLanesReversed (b0i, b1i, Seq{});
            const V br = oddLanesReversed (b0r, b1r, Seq{}), bi = oddLanesReversed (b0i, b1i, Seq{});
            const V k0r = loadLanes (c0r + q), k0i = loadLanes (c0i + q), k1r = loadLanes (c1r + q),
                    k1i = loadLanes (c1i + q);
            const V k2r = loadLanes (c2r + q), k2i = loadLanes (c2i + q), k3r = loadLanes (c3r + q),
                    k3i = loadLanes (c3i + q);
            storeLanes (yr + q,
                        (k0r * ar - k0i * ai) + (k1r * br + k1i * bi) + (k2r * er + k2i * ei) + (k3r * dr - k3i * di));
            storeLanes (yi + q,
                        (k0r * ai + k0i * ar) + (k1i * br - k1r * bi) + (k2i * er - k2r * ei) + (k3r * di + k3i * dr));
        }
        for (; q < 2 * t; ++q)
            one (q, srcFoldedBins (q, t));
    }
}

/** Lane 2c takes the sum of a's lanes 2c and 2c + 1, lane 2c + 1 that of b's: neighbours summed
    without crossing the pairs of lanes a shuffle can reach cheaply. */
template <typename V, int... E> inline V pairSumsSideBySide (V a, V b, LaneSeq<E...>)
{
    constexpr int w = (int) sizeof...(E);
    return __builtin_shufflevector (a, b, (E % 2 == 0 ? E : w + E - 1)...) +
           __builtin_shufflevector (a, b, (E % 2 == 0 ? E + 1 : w + E)...);
}
/** From pair sums side by side of two vectors (lane 2c: output c, lane 2c + 1: output w / 2 + c)
    to the outputs in order. */
template <typename V, int... E> inline V outputsInOrder (V s, LaneSeq<E...>)
{
    constexpr int w = (int) sizeof...(E);
    return __builtin_shufflevector (s, s, (E < w / 2 ? 2 * E : 2 * (E - w / 2) + 1)...);
}
/** The same for the back's pair sums, whose pairs of lanes come last first. */
template <typename V, int... E> inline V backOutputsInOrder (V s, LaneSeq<E...>)
{
    constexpr int w = (int) sizeof...(E);
    return __builtin_shufflevector (
        s, s, (w - 2 - 2 * ((E < w / 2 ? 2 * E : 2 * (E - w / 2) + 1) / 2) + (E < w / 2 ? 0 : 1))...);
}

/** foldedSpectrum over weights by bin of Z (double precision): each bin's product with its
    weight as a front (Z[2q], Z[2q + 1]) and as a back (conj Z[e], conj Z[b], e and b next to
    each other too) term, then neighbours summed: the shuffles act on the products, within
    pairs of lanes, and only the sums cross the vector. */
template <typename T>
void foldedSpectrumByBin (const T* __restrict zr, const T* __restrict zi, const T* __restrict c, T* __restrict yr,
                          T* __restrict yi, int32_t m)
{
    const int32_t n = 2 * m;
    const T *fr = c, *br = c + n, *fi = c + 2 * n, *bi = c + 3 * n;
    // Output q takes front a, d and back b, e: (fr + i fi) Z + (br + i bi) conj Z.
    auto one = [&] (int32_t q, SrcFoldedBins at)
    {
        const int32_t a = at.a, b = at.b, e = at.e, d = at.d;
        yr[q] = (fr[a] * zr[a] - fi[a] * zi[a]) + (br[b] * zr[b] + bi[b] * zi[b]) + (br[e] * zr[e] + bi[e] * zi[e]) +
                (fr[d] * zr[d] - fi[d] * zi[d]);
        yi[q] = (fr[a] * zi[a] + fi[a] * zr[a]) + (bi[b] * zr[b] - br[b] * zi[b]) + (bi[e] * zr[e] - br[e] * zi[e]) +
                (fr[d] * zi[d] + fi[d] * zr[d]);
    };
    typedef typename Lanes<T>::V V;
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    constexpr int lanes = kLanes<T>;
    one (0, srcFoldedBins (0, 0));
    for (int32_t t = 1; t < m; t *= 2)
    {
        int32_t q = t;
        for (; t >= lanes && q < 2 * t; q += lanes)
        {
            const int32_t front = 2 * q, back = 6 * t - 2 * q - 2 * lanes;
            V sr, si, tr, ti;
            {
                const V z0r = loadLanes (zr + front), z0i = loadLanes (zi + front);
                const V z1r = loadLanes (zr + front + lanes), z1i = loadLanes (zi + front + lanes);
                const V w0r = loadLanes (fr + front), w0i = loadLanes (fi + front);
                const V w1r = loadLanes (fr + front + lanes), w1i = loadLanes (fi + front + lanes);
                sr = pairSumsSideBySide (w0r * z0r - w0i * z0i, w1r * z1r - w1i * z1i, Seq{});
                si = pairSumsSideBySide (w0r * z0i + w0i * z0r, w1r * z1i + w1i * z1r, Seq{});
            }
            {
                const V z0r = loadLanes (zr + back), z0i = loadLanes (zi + back);
                const V z1r = loadLanes (zr + back + lanes), z1i = loadLanes (zi + back + lanes);
                const V w0r = loadLanes (br + back), w0i = loadLanes (bi + back);
                const V w1r = loadLanes (br + back + lanes), w1i = loadLanes (bi + back + lanes);
                tr = pairSumsSideBySide (w1r * z1r + w1i * z1i, w0r * z0r + w0i * z0i, Seq{});
                ti = pairSumsSideBySide (w1i * z1r - w1r * z1i, w0i * z0r - w0r * z0i, Seq{});
            }
            storeLanes (yr + q, outputsInOrder (sr, Seq{}) + backOutputsInOrder (tr, Seq{}));
            storeLanes (yi + q, outputsInOrder (si, Seq{}) + backOutputsInOrder (ti, Seq{}));
        }
        for (; q < 2 * t; ++q)
            one (q, srcFoldedBins (q, t));
    }
}

template <typename T>
void foldedSpectrum (const T* __restrict zr, const T* __restrict zi, const T* __restrict c, T* __restrict yr,
                     T* __restrict yi, int32_t m)
{
    if constexpr (sizeof (T) == sizeof (double))
        foldedSpectrumByBin (zr, zi, c, yr, yi, m);
    else
        foldedSpectrumByOutput (zr, zi, c, yr, yi, m);
}

/** The lanes of a last first. */
template <typename V, int... E> inline V reversedLanes (V a, LaneSeq<E...>)
{
    return __builtin_shufflevector (a, a, ((int) sizeof...(E) - 1 - E)...);
}
/** Lanes a0, b0, a1, b1, ... of the first (High: second) halves of a and b. */
template <bool High, typename V, int... E> inline V interleavedLanes (V a, V b, LaneSeq<E...>)
{
    constexpr int n = (int) sizeof...(E);
    return __builtin_shufflevector (a, b, ((E % 2 == 0 ? 0 : n) + E / 2 + (High ? n / 2 : 0))...);
}

template <typename T>
void doubledSpectrum (const T* __restrict zr, const T* __restrict zi, const T* __restrict c, T* __restrict yr,
                      T* __restrict yi, int32_t n)
{
    const T *c0r = c, *c0i = c + n, *c1r = c + 2 * n, *c1i = c + 3 * n;
    const T *c2r = c + 4 * n, *c2i = c + 5 * n, *c3r = c + 6 * n, *c3i = c + 7 * n;
    // Output 2i takes c0 Z[i] + c1 conj Z[b], output 2i + 1 takes c2 Z[i] + c3 conj Z[b].
    auto one = [&] (int32_t i, int32_t b)
    {
        yr[2 * i] = (c0r[i] * zr[i] - c0i[i] * zi[i]) + (c1r[i] * zr[b] + c1i[i] * zi[b]);
        yi[2 * i] = (c0r[i] * zi[i] + c0i[i] * zr[i]) + (c1i[i] * zr[b] - c1r[i] * zi[b]);
        yr[2 * i + 1] = (c2r[i] * zr[i] - c2i[i] * zi[i]) + (c3r[i] * zr[b] + c3i[i] * zi[b]);
        yi[2 * i + 1] = (c2r[i] * zi[i] + c2i[i] * zr[i]) + (c3i[i] * zr[b] - c3r[i] * zi[b]);
    };
    typedef typename Lanes<T>::V V;
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    constexpr int lanes = kLanes<T>;
    one (0, 0);
    for (int32_t s = 1; s < n; s *= 2)
    {
        int32_t i = s;
        for (; s >= lanes && i < 2 * s; i += lanes)
        {
            const int32_t back = 3 * s - i - lanes; // the mirror of i + lanes - 1
            const V ar = loadLanes (zr + i), ai = loadLanes (zi + i);
            const V br = reversedLanes (loadLanes (zr + back), Seq{}),
                    bi = reversedLanes (loadLanes (zi + back), Seq{});
            const V k0r = loadLanes (c0r + i), k0i = loadLanes (c0i + i), k1r = loadLanes (c1r + i),
                    k1i = loadLanes (c1i + i);
            const V k2r = loadLanes (c2r + i), k2i = loadLanes (c2i + i), k3r = loadLanes (c3r + i),
                    k3i = loadLanes (c3i + i);
            const V er = (k0r * ar - k0i * ai) + (k1r * br + k1i * bi);
            const V ei = (k0r * ai + k0i * ar) + (k1i * br - k1r * bi);
            const V odr = (k2r * ar - k2i * ai) + (k3r * br + k3i * bi);
            const V odi = (k2r * ai + k2i * ar) + (k3i * br - k3r * bi);
            storeLanes (yr + 2 * i, interleavedLanes<false> (er, odr, Seq{}));
            storeLanes (yr + 2 * i + lanes, interleavedLanes<true> (er, odr, Seq{}));
            storeLanes (yi + 2 * i, interleavedLanes<false> (ei, odi, Seq{}));
            storeLanes (yi + 2 * i + lanes, interleavedLanes<true> (ei, odi, Seq{}));
        }
        for (; i < 2 * s; ++i)
            one (i, 3 * s - 1 - i);
    }
}

template <typename T> constexpr SrcFftKernels<T> fftKernels()
{
    return { fftPasses<T>,  fftPassesToReversed<T>, fftOfPairsToReversed<T>,
             interleave<T>, foldedSpectrum<T>,      doubledSpectrum<T> };
}

// The conversions at the queues' edges, in loops the compiler vectorises at the level's width.

/** How far ahead widening asks for the caller's samples: a page of floats. */
constexpr int64_t kWidenAhead = 1024;
void widen (const float* __restrict in, int64_t stride, double* __restrict out, int64_t n)
{
    if (stride == 1)
    {
        // Each float loaded once, half a vector's worth at a time: the compiler's own loop
        // loads every value twice (whole, then its upper half again). The caller's samples are
        // often far out of cache, and the processor's own prefetching starts over at every page,
        // so they are asked for a page ahead (never past the count).
        int64_t i = 0;
#if defined(__AVX512F__) && SRC_KERNEL_WIDTH == 8
        for (; i + 16 <= n; i += 16)
        {
            if (i + kWidenAhead < n)
                _mm_prefetch (reinterpret_cast<const char*> (in + i + kWidenAhead), _MM_HINT_T0);
            // The zero-masked form with every lane kept is the plain conversion; GCC's header
            // for the plain one starts from an undefined vector and warns of it.
            const __m512d a = _mm512_maskz_cvtps_pd (0xFF, _mm256_loadu_ps (in + i));
            const __m512d b = _mm512_maskz_cvtps_pd (0xFF, _mm256_loadu_ps (in + i + 8));
            _mm512_storeu_pd (out + i, a);
            _mm512_storeu_pd (out + i + 8, b);
        }
#elif defined(__AVX2__) && SRC_KERNEL_WIDTH == 4
        for (; i + 8 <= n; i += 8)
        {
            if (i + kWidenAhead < n)
                _mm_prefetch (reinterpret_cast<const char*> (in + i + kWidenAhead), _MM_HINT_T0);
            const __m256d a = _mm256_cvtps_pd (_mm_loadu_ps (in + i));
            const __m256d b = _mm256_cvtps_pd (_mm_loadu_ps (in + i + 4));
            _mm256_storeu_pd (out + i, a);
            _mm256_storeu_pd (out + i + 4, b);
        }
#endif
        for (; i < n; ++i)
            out[i] = in[i];
    }
    else
        for (int64_t i = 0; i < n; ++i)
            out[i] = in[i * stride];
}

void narrow (const double* __restrict in, float* __restrict out, int64_t stride, int64_t n)
{
    if (stride == 1)
        for (int64_t i = 0; i < n; ++i)
            out[i] = (float) in[i];
    else
        for (int64_t i = 0; i < n; ++i)
            out[i * stride] = (float) in[i];
}

const SrcKernels kKernels = { dot,       dotWalk<double>,      dotWalk<float>,      rows,
                              tapBlocks, fftKernels<double>(), fftKernels<float>(), widen,
                              narrow };
} // namespace SRC_KERNEL_NAMESPACE
