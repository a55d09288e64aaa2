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

// Horizontal sums of W vectors at once: W vectors become one whose lane j is the sum of vector
// j's lanes, in log2 W rounds of shuffles and adds instead of W serial sums. Each round adds
// neighbours (lanes 1, 2, then 4 apart) of two vectors, the first's sums in the lower lane of
// each pair of groups, the second's in the upper.
// (__builtin_shufflevector, with constant lane numbers, is understood by GCC and Clang alike.)

inline Vec transposeSums (Vec v0, Vec v1, [[maybe_unused]] Vec v2, [[maybe_unused]] Vec v3, [[maybe_unused]] Vec v4,
                          [[maybe_unused]] Vec v5, [[maybe_unused]] Vec v6, [[maybe_unused]] Vec v7)
{
#if SRC_KERNEL_WIDTH == 2
    return __builtin_shufflevector (v0, v1, 0, 2) + __builtin_shufflevector (v0, v1, 1, 3);
#elif SRC_KERNEL_WIDTH == 4
#define SRC_LO1 0, 4, 2, 6
#define SRC_HI1 1, 5, 3, 7
#define SRC_LO2 0, 1, 4, 5
#define SRC_HI2 2, 3, 6, 7
    const Vec t0 = __builtin_shufflevector (v0, v1, SRC_LO1) + __builtin_shufflevector (v0, v1, SRC_HI1);
    const Vec t1 = __builtin_shufflevector (v2, v3, SRC_LO1) + __builtin_shufflevector (v2, v3, SRC_HI1);
    return __builtin_shufflevector (t0, t1, SRC_LO2) + __builtin_shufflevector (t0, t1, SRC_HI2);
#else
#define SRC_LO1 0, 8, 2, 10, 4, 12, 6, 14
#define SRC_HI1 1, 9, 3, 11, 5, 13, 7, 15
#define SRC_LO2 0, 1, 8, 9, 4, 5, 12, 13
#define SRC_HI2 2, 3, 10, 11, 6, 7, 14, 15
#define SRC_LO3 0, 1, 2, 3, 8, 9, 10, 11
#define SRC_HI3 4, 5, 6, 7, 12, 13, 14, 15
    const Vec t0 = __builtin_shufflevector (v0, v1, SRC_LO1) + __builtin_shufflevector (v0, v1, SRC_HI1);
    const Vec t1 = __builtin_shufflevector (v2, v3, SRC_LO1) + __builtin_shufflevector (v2, v3, SRC_HI1);
    const Vec t2 = __builtin_shufflevector (v4, v5, SRC_LO1) + __builtin_shufflevector (v4, v5, SRC_HI1);
    const Vec t3 = __builtin_shufflevector (v6, v7, SRC_LO1) + __builtin_shufflevector (v6, v7, SRC_HI1);
    const Vec u0 = __builtin_shufflevector (t0, t1, SRC_LO2) + __builtin_shufflevector (t0, t1, SRC_HI2);
    const Vec u1 = __builtin_shufflevector (t2, t3, SRC_LO2) + __builtin_shufflevector (t2, t3, SRC_HI2);
    return __builtin_shufflevector (u0, u1, SRC_LO3) + __builtin_shufflevector (u0, u1, SRC_HI3);
#undef SRC_LO3
#undef SRC_HI3
#endif
#if SRC_KERNEL_WIDTH != 2
#undef SRC_LO1
#undef SRC_HI1
#undef SRC_LO2
#undef SRC_HI2
#endif
}

int64_t dotWalk (const double* x, int64_t available, SrcDotWalk& walk, double* out, int64_t room)
{
    const Vec g = splat (walk.gain);
    const int32_t taps = walk.stride, up = walk.up, advance = walk.advance, step = walk.step;
    int64_t start = walk.start;
    int32_t phase = walk.phase;
    int64_t written = 0;
    const double* xs[kSrcDotOutputs];
    const double* cs[kSrcDotOutputs];
    while (room - written >= kSrcDotOutputs)
    {
        int64_t s = start;
        int32_t p = phase;
        for (int j = 0; j < kSrcDotOutputs; ++j)
        {
            xs[j] = x + s;
            cs[j] = walk.bank + (int64_t) p * taps;
            s += advance;
            p -= step;
            if (p < 0)
            {
                p += up;
                ++s;
            }
        }
        // The last of the eight starts furthest in.
        if (xs[kSrcDotOutputs - 1] - x + taps > available)
            break;
        for (int group = 0; group < kSrcDotOutputs; group += kWidth)
        {
            const double* const* xg = xs + group;
            const double* const* cg = cs + group;
            Vec a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
            for (int32_t n = 0; n < taps; n += kWidth)
            {
                a0 += load (xg[0] + n) * load (cg[0] + n);
                a1 += load (xg[1] + n) * load (cg[1] + n);
                if (kWidth >= 4)
                {
                    a2 += load (xg[2] + n) * load (cg[2] + n);
                    a3 += load (xg[3] + n) * load (cg[3] + n);
                }
                if (kWidth >= 8)
                {
                    a4 += load (xg[4] + n) * load (cg[4] + n);
                    a5 += load (xg[5] + n) * load (cg[5] + n);
                    a6 += load (xg[6] + n) * load (cg[6] + n);
                    a7 += load (xg[7] + n) * load (cg[7] + n);
                }
            }
            store (out + written + group, transposeSums (a0, a1, a2, a3, a4, a5, a6, a7) * g);
        }
        written += kSrcDotOutputs;
        start = s;
        phase = p;
    }
    walk.start = start;
    walk.phase = phase;
    return written;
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

/** The first two radix-2 passes on input in bit-reversed order: butterflies of span 1 and 2. */
void fftFirstPasses (double* re, double* im, int32_t n)
{
    for (int32_t i = 0; i + 3 < n; i += 4)
    {
        const double r0 = re[i] + re[i + 1], i0 = im[i] + im[i + 1];
        const double r1 = re[i] - re[i + 1], i1 = im[i] - im[i + 1];
        const double r2 = re[i + 2] + re[i + 3], i2 = im[i + 2] + im[i + 3];
        const double r3 = re[i + 2] - re[i + 3], i3 = im[i + 2] - im[i + 3];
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

void fftPasses (double* re, double* im, int32_t n, const double* wr, const double* wi)
{
    fftFirstPasses (re, im, n);
    int32_t h = 4;
    // Spans narrower than a vector, one butterfly at a time.
    for (; h < n && h < kWidth; h *= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; ++j)
            {
                const double cr = wr[h + j], ci = wi[h + j];
                const int32_t a = i + j, b = i + j + h;
                const double tr = re[b] * cr - im[b] * ci;
                const double ti = re[b] * ci + im[b] * cr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    // Two passes at a time (spans h and 2h), so each element is loaded and stored once for both.
    for (; 4 * h <= n; h *= 4)
        for (int32_t i = 0; i < n; i += 4 * h)
            for (int32_t j = 0; j < h; j += kWidth)
            {
                double* r0 = re + i + j;
                double* i0 = im + i + j;
                const Vec w1r = load (wr + h + j), w1i = load (wi + h + j);
                const Vec w2r = load (wr + 2 * h + j), w2i = load (wi + 2 * h + j);
                const Vec w3r = load (wr + 3 * h + j), w3i = load (wi + 3 * h + j);
                const Vec a0r = load (r0), a0i = load (i0);
                const Vec a1r = load (r0 + h), a1i = load (i0 + h);
                const Vec a2r = load (r0 + 2 * h), a2i = load (i0 + 2 * h);
                const Vec a3r = load (r0 + 3 * h), a3i = load (i0 + 3 * h);
                // Span h: (a0, a1) and (a2, a3), twiddle w1.
                Vec tr = a1r * w1r - a1i * w1i;
                Vec ti = a1r * w1i + a1i * w1r;
                const Vec b0r = a0r + tr, b0i = a0i + ti;
                const Vec b1r = a0r - tr, b1i = a0i - ti;
                tr = a3r * w1r - a3i * w1i;
                ti = a3r * w1i + a3i * w1r;
                const Vec b2r = a2r + tr, b2i = a2i + ti;
                const Vec b3r = a2r - tr, b3i = a2i - ti;
                // Span 2h: (b0, b2) with twiddle j and (b1, b3) with twiddle j + h.
                tr = b2r * w2r - b2i * w2i;
                ti = b2r * w2i + b2i * w2r;
                store (r0, b0r + tr);
                store (i0, b0i + ti);
                store (r0 + 2 * h, b0r - tr);
                store (i0 + 2 * h, b0i - ti);
                tr = b3r * w3r - b3i * w3i;
                ti = b3r * w3i + b3i * w3r;
                store (r0 + h, b1r + tr);
                store (i0 + h, b1i + ti);
                store (r0 + 3 * h, b1r - tr);
                store (i0 + 3 * h, b1i - ti);
            }
    for (; h < n; h *= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; j += kWidth)
            {
                double* ar = re + i + j;
                double* ai = im + i + j;
                const Vec cr = load (wr + h + j), ci = load (wi + h + j);
                const Vec xr = load (ar + h), xi = load (ai + h);
                const Vec tr = xr * cr - xi * ci;
                const Vec ti = xr * ci + xi * cr;
                const Vec yr = load (ar), yi = load (ai);
                store (ar + h, yr - tr);
                store (ai + h, yi - ti);
                store (ar, yr + tr);
                store (ai, yi + ti);
            }
}

// The steps around the transforms: plain loops that the compiler vectorises for the level.

void interleave (const double* __restrict a, const double* __restrict b, double* __restrict out, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
    {
        out[2 * k] = a[k];
        out[2 * k + 1] = b[k];
    }
}

void realSpectrum (const double* __restrict zr, const double* __restrict zi, const double* __restrict tr,
                   const double* __restrict ti, double* __restrict xr, double* __restrict xi, int32_t n)
{
    for (int32_t k = 1; k < n; ++k)
    {
        const double ar = zr[k], ai = zi[k], br = zr[n - k], bi = -zi[n - k]; // b: conj Z[n - k]
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br); // (a - b) / 2i
        xr[k] = er + tr[k] * orr - ti[k] * oi;
        xi[k] = ei + tr[k] * oi + ti[k] * orr;
    }
}

void packSpectrum (const double* __restrict xr, const double* __restrict xi, const double* __restrict tr,
                   const double* __restrict ti, double* __restrict zr, double* __restrict zi, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
    {
        const double ar = xr[k], ai = xi[k], br = xr[n - k], bi = -xi[n - k]; // b: conj X[n - k]
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double dr = 0.5 * (ar - br), di = 0.5 * (ai - bi);
        // O = D times conj (exp (-i pi k / n)).
        const double orr = dr * tr[k] + di * ti[k];
        const double oi = di * tr[k] - dr * ti[k];
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
}

void foldedProduct (const double* __restrict xr, const double* __restrict xi, const double* __restrict gr,
                    const double* __restrict gi, double* __restrict dr, double* __restrict di, int32_t half)
{
    for (int32_t k = 0; k <= half / 2; ++k)
    {
        const int32_t m = half - k;
        const double ar = xr[k] * gr[k] - xi[k] * gi[k], ai = xr[k] * gi[k] + xi[k] * gr[k];
        const double br = xr[m] * gr[m] - xi[m] * gi[m], bi = xr[m] * gi[m] + xi[m] * gr[m];
        dr[k] = 0.5 * (ar + br);
        di[k] = 0.5 * (ai - bi);
    }
}

void fullProduct (const double* __restrict xr, const double* __restrict xi, const double* __restrict gr,
                  const double* __restrict gi, double* __restrict yr, double* __restrict yi, int32_t f)
{
    const int32_t half = f / 2;
    for (int32_t k = 0; k <= half; ++k)
    {
        yr[k] = xr[k] * gr[k] - xi[k] * gi[k];
        yi[k] = xr[k] * gi[k] + xi[k] * gr[k];
    }
    for (int32_t k = half + 1; k < f; ++k)
    {
        const double ar = xr[f - k], ai = -xi[f - k];
        yr[k] = ar * gr[k] - ai * gi[k];
        yi[k] = ar * gi[k] + ai * gr[k];
    }
}

const SrcKernels kKernels = { dot,        dotWalk,      rows,         tapBlocks,     fftPasses,
                              interleave, realSpectrum, packSpectrum, foldedProduct, fullProduct };
} // namespace SRC_KERNEL_NAMESPACE
