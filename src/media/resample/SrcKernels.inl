// The converter's kernels, written once for vectors of SRC_KERNEL_WIDTH doubles (GCC vector
// extensions) and included by one translation unit per vector level, inside a namespace of that
// level's own (SRC_KERNEL_NAMESPACE). Nothing here may call an inline function or template from
// another header: the copy compiled here, with the level's instructions, could be the one the
// linker keeps for the whole program.

#if ! defined(SRC_KERNEL_NAMESPACE) || ! defined(SRC_KERNEL_WIDTH)
#error "define SRC_KERNEL_NAMESPACE and SRC_KERNEL_WIDTH before including SrcKernels.inl"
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
    typedef Vec Row;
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

/** The walk over rows of Taps taps (any multiple of eight when Taps is 0). */
template <typename T, int Taps>
int64_t walkRows (const T* x, int64_t available, SrcDotWalkOf<T>& walk, double* out, int64_t room)
{
    typedef WalkSums<T> Sums;
    typedef typename Lanes<T>::V V;
    typedef typename Sums::Row Row;
    constexpr int lanes = kLanes<T>;
    const int32_t taps = Taps > 0 ? Taps : walk.stride;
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
        while (period >= kSrcDotOutputs && room - written >= period + last + kSrcDotOutputs &&
               start + down + cycle.input[i + last + kSrcDotOutputs - 1] + Taps <= available)
        {
            for (int32_t k = 0; k <= last; k += kSrcDotOutputs)
                for (int group = 0; group < kSrcDotOutputs; group += kWidth)
                {
                    const int32_t* const phase = cycle.phase + i + k + group;
                    const int32_t* const input = cycle.input + i + k + group;
                    Row a[kWidth], b[kWidth];
                    // Rows in step, or one after the other (below): whichever measured faster for
                    // the width. Float rows may end in half a vector, which only the second form
                    // takes.
                    if constexpr (sizeof (T) == sizeof (double) && (Taps > 24 || kWidth == 8))
                    {
                        static_assert (Taps % lanes == 0, "double rows end on a whole vector");
                        const T* xs[kWidth];
                        const T* cs[kWidth];
                        for (int j = 0; j < kWidth; ++j)
                        {
                            xs[j] = x + (start + input[j]);
                            cs[j] = bank + (int64_t) phase[j] * Taps;
                            a[j] = V{};
                            b[j] = V{};
                        }
                        for (int n = 0; n < Taps; n += lanes)
                            for (int j = 0; j < kWidth; ++j)
                            {
                                const V c = loadLanes (cs[j] + n);
                                a[j] += loadLanes (xs[j] + n) * c;
                                b[j] += loadLanes (xs[j] + down + n) * c;
                            }
                    }
                    else
                    {
                        for (int j = 0; j < kWidth; ++j)
                        {
                            const T* const xj = x + (start + input[j]);
                            const T* const cj = bank + (int64_t) phase[j] * Taps;
                            a[j] = rowSum<T, Taps> (xj, cj);
                            b[j] = rowSum<T, Taps> (xj + down, cj);
                        }
                    }
                    store (out + written + k + group, Sums::finish (transposeSums<kWidth> (a)) * g);
                    store (out + written + period + k + group, Sums::finish (transposeSums<kWidth> (b)) * g);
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
                    a[j] = rowSum<T, Taps> (x + (start + input[j]), bank + (int64_t) phase[j] * Taps);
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
                for (; n + lanes <= taps; n += lanes)
                    for (int j = 0; j < kWidth; ++j)
                        s[j] += loadLanes (xs[j] + n) * loadLanes (cs[j] + n);
                if (n < taps)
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
            return walkRows<T, 32> (x, available, walk, out, room);
        default:
            return walkRows<T, 0> (x, available, walk, out, room);
    }
}

/** Each lane e takes lane e without bit H (the first of its butterfly's pair) or with it (the
    second). */
template <int H, typename V, int... E> inline V firstOfPairs (V v, LaneSeq<E...>)
{
    return __builtin_shufflevector (v, v, (E & ~H)...);
}
template <int H, typename V, int... E> inline V secondOfPairs (V v, LaneSeq<E...>)
{
    return __builtin_shufflevector (v, v, (E | H)...);
}

/** The twiddles of the spans narrower than a vector, lane by lane: lane e of span h holds
    exp (-i pi (e mod h) / h), negated where e is the second of its pair, so that every lane
    of a vector computes a + w b with its own w. Aligned for the vectors' natural alignment,
    which a compiler may assume when it stores a shuffle's result. */
template <typename T> struct alignas (64) NarrowTwiddles
{
    typedef typename Lanes<T>::V V;
    static constexpr int kSpans = kLanes<T> == 16 ? 4 : kLanes<T> == 8 ? 3 : kLanes<T> == 4 ? 2 : 1;
    V r[kSpans], i[kSpans];

    NarrowTwiddles (const T* wr, const T* wi)
    {
        for (int s = 0, h = 1; s < kSpans; ++s, h *= 2)
            for (int e = 0; e < kLanes<T>; ++e)
            {
                const T sign = (e & h) != 0 ? T (-1) : T (1);
                r[s][e] = h == 1 ? sign : sign * wr[h + e % h];
                i[s][e] = h == 1 ? T (0) : sign * wi[h + e % h];
            }
    }
};

/** One butterfly pass of span H (narrower than a vector) within one vector. */
template <int H, typename T>
inline void narrowPass (typename Lanes<T>::V& vr, typename Lanes<T>::V& vi, typename Lanes<T>::V wr,
                        typename Lanes<T>::V wi)
{
    typedef typename MakeLaneSeq<kLanes<T>>::type Seq;
    const auto ar = firstOfPairs<H> (vr, Seq{}), ai = firstOfPairs<H> (vi, Seq{});
    const auto br = secondOfPairs<H> (vr, Seq{}), bi = secondOfPairs<H> (vi, Seq{});
    vr = ar + (br * wr - bi * wi);
    vi = ai + (br * wi + bi * wr);
}

/** Every pass of span narrower than a vector (1, 2, ... lanes / 2) on one vector of input in
    bit-reversed order: the vector is its own transform of `lanes` points, done in registers. */
template <typename T> inline void narrowPasses (T* re, T* im, const NarrowTwiddles<T>& w)
{
    typename Lanes<T>::V vr = loadLanes (re), vi = loadLanes (im);
    narrowPass<1, T> (vr, vi, w.r[0], w.i[0]);
    if constexpr (NarrowTwiddles<T>::kSpans > 1)
        narrowPass<2, T> (vr, vi, w.r[1], w.i[1]);
    if constexpr (NarrowTwiddles<T>::kSpans > 2)
        narrowPass<4, T> (vr, vi, w.r[2], w.i[2]);
    if constexpr (NarrowTwiddles<T>::kSpans > 3)
        narrowPass<8, T> (vr, vi, w.r[3], w.i[3]);
    storeLanes (re, vr);
    storeLanes (im, vi);
}

template <typename T> void fftPasses (T* re, T* im, int32_t n, const T* wr, const T* wi)
{
    typedef typename Lanes<T>::V V;
    constexpr int lanes = kLanes<T>;
    int32_t h = 4;
    if (n >= lanes && lanes >= 4)
    {
        const NarrowTwiddles<T> narrow (wr, wi);
        for (int32_t i = 0; i < n; i += lanes)
            narrowPasses (re + i, im + i, narrow);
        h = lanes;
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
    // Two passes at a time (spans h and 2h), so each element is loaded and stored once for both.
    for (; 4 * h <= n; h *= 4)
        for (int32_t i = 0; i < n; i += 4 * h)
            for (int32_t j = 0; j < h; j += lanes)
            {
                T* r0 = re + i + j;
                T* i0 = im + i + j;
                const V w1r = loadLanes (wr + h + j), w1i = loadLanes (wi + h + j);
                const V w2r = loadLanes (wr + 2 * h + j), w2i = loadLanes (wi + 2 * h + j);
                const V w3r = loadLanes (wr + 3 * h + j), w3i = loadLanes (wi + 3 * h + j);
                const V a0r = loadLanes (r0), a0i = loadLanes (i0);
                const V a1r = loadLanes (r0 + h), a1i = loadLanes (i0 + h);
                const V a2r = loadLanes (r0 + 2 * h), a2i = loadLanes (i0 + 2 * h);
                const V a3r = loadLanes (r0 + 3 * h), a3i = loadLanes (i0 + 3 * h);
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

// The steps around the transforms: plain loops that the compiler vectorises for the level.

template <typename T> void interleave (const T* __restrict a, const T* __restrict b, double* __restrict out, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
    {
        out[2 * k] = a[k];
        out[2 * k + 1] = b[k];
    }
}

template <typename T>
void gatherPairs (const double* __restrict x, const int32_t* __restrict from, T* __restrict re, T* __restrict im,
                  int32_t n)
{
    for (int32_t j = 0; j < n; ++j)
    {
        re[j] = (T) x[2 * from[j]];
        im[j] = (T) x[2 * from[j] + 1];
    }
}

template <typename T>
void realSpectrum (const T* __restrict zr, const T* __restrict zi, const T* __restrict tr, const T* __restrict ti,
                   T* __restrict xr, T* __restrict xi, int32_t n)
{
    const T h = (T) 0.5;
    for (int32_t k = 1; k < n; ++k)
    {
        const T ar = zr[k], ai = zi[k], br = zr[n - k], bi = -zi[n - k]; // b: conj Z[n - k]
        const T er = h * (ar + br), ei = h * (ai + bi);
        const T orr = h * (ai - bi), oi = -h * (ar - br); // (a - b) / 2i
        xr[k] = er + tr[k] * orr - ti[k] * oi;
        xi[k] = ei + tr[k] * oi + ti[k] * orr;
    }
}

template <typename T>
void packSpectrum (const T* __restrict xr, const T* __restrict xi, const T* __restrict tr, const T* __restrict ti,
                   T* __restrict zr, T* __restrict zi, int32_t n)
{
    const T h = (T) 0.5;
    for (int32_t k = 0; k < n; ++k)
    {
        const T ar = xr[k], ai = xi[k], br = xr[n - k], bi = -xi[n - k]; // b: conj X[n - k]
        const T er = h * (ar + br), ei = h * (ai + bi);
        const T dr = h * (ar - br), di = h * (ai - bi);
        // O = D times conj (exp (-i pi k / n)).
        const T orr = dr * tr[k] + di * ti[k];
        const T oi = di * tr[k] - dr * ti[k];
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
}

template <typename T>
void foldedProduct (const T* __restrict xr, const T* __restrict xi, const T* __restrict gr, const T* __restrict gi,
                    T* __restrict dr, T* __restrict di, int32_t half)
{
    const T h = (T) 0.5;
    for (int32_t k = 0; k <= half / 2; ++k)
    {
        const int32_t m = half - k;
        const T ar = xr[k] * gr[k] - xi[k] * gi[k], ai = xr[k] * gi[k] + xi[k] * gr[k];
        const T br = xr[m] * gr[m] - xi[m] * gi[m], bi = xr[m] * gi[m] + xi[m] * gr[m];
        dr[k] = h * (ar + br);
        di[k] = h * (ai - bi);
    }
}

template <typename T>
void reversedProduct (const T* __restrict xr, const T* __restrict xi, const int32_t* __restrict from,
                      const T* __restrict sign, const T* __restrict gr, const T* __restrict gi, T* __restrict yr,
                      T* __restrict yi, int32_t f)
{
    for (int32_t j = 0; j < f; ++j)
    {
        const T ar = xr[from[j]], ai = sign[j] * xi[from[j]];
        yr[j] = ar * gr[j] - ai * gi[j];
        yi[j] = ar * gi[j] + ai * gr[j];
    }
}

template <typename T> constexpr SrcFftKernels<T> fftKernels()
{
    return { fftPasses<T>,    interleave<T>,    gatherPairs<T>,    realSpectrum<T>,
             packSpectrum<T>, foldedProduct<T>, reversedProduct<T> };
}

// The conversions at the queues' edges, in loops the compiler vectorises at the level's width.
void widen (const float* __restrict in, int64_t stride, double* __restrict out, int64_t n)
{
    if (stride == 1)
        for (int64_t i = 0; i < n; ++i)
            out[i] = in[i];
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
