#include "media/SampleRateConverter.h"

#include "core/DebugTrace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

/** One row of a block: 16 outputs i take sum over n of c[n] * x[shift + i + n]. */
struct SrcBlockRow
{
    const double* x;
    const double* c;
    int32_t taps;
};

namespace
{
constexpr double kPi = 3.14159265358979323846;

//==============================================================================
// Filter design helpers.

/** I0 by its power series; exact to double precision for the betas used here. */
double besselI0Series (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1e-18 * sum)
            break;
    }
    return sum;
}

/** I0 by the polynomial approximations of Abramowitz and Stegun 9.8.1 and 9.8.2, as the
    run-time design has always used. */
double besselI0Polynomial (double x)
{
    const double ax = std::fabs (x);
    if (ax <= 3.75)
    {
        const double t = (x / 3.75) * (x / 3.75);
        return 1.0 +
               t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    const double t = 3.75 / ax;
    return (std::exp (ax) / std::sqrt (ax)) *
           (0.39894228 +
            t * (0.01328592 +
                 t * (0.00225319 +
                      t * (-0.00157565 +
                           t * (0.00916281 +
                                t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377))))))));
}

/** Polyphase bank and bookkeeping derived from a half filter for one upsampling factor. */
struct Bank
{
    std::vector<double> taps;
    std::vector<int32_t> counts;
    int32_t stride = 0;
};

Bank makeBank (const std::vector<double>& half, int32_t up)
{
    const int64_t k = static_cast<int64_t> (half.size());
    const int64_t full = 2 * k - 1;
    auto tap = [&] (int64_t i) { return i < k ? half[(size_t) i] : half[(size_t) (full - 1 - i)]; };

    Bank bank;
    bank.stride = static_cast<int32_t> ((full + up - 1) / up);
    bank.taps.assign ((size_t) bank.stride * (size_t) up, 0.0);
    bank.counts.assign ((size_t) up, 0);
    for (int32_t p = 0; p < up; ++p)
    {
        int32_t n = 0;
        for (int64_t i = p; i < full; i += up, ++n)
            bank.taps[(size_t) p * (size_t) bank.stride + (size_t) n] = tap (i);
        bank.counts[(size_t) p] = n;
    }
    return bank;
}

void bindStage (SrcStage& stage, const std::vector<double>& half, const Bank& bank, double gain, int32_t up,
                int32_t down)
{
    stage.coefficients = half.data();
    stage.centre = half.data() + half.size() - 1;
    stage.gain = gain;
    stage.history = static_cast<int32_t> ((half.size() - 1) / (size_t) up);
    stage.up = up;
    stage.down = down;
    stage.bank = bank.taps.data();
    stage.bankTaps = bank.counts.data();
    stage.bankStride = bank.stride;
}

/** Splits each row of a bank made for L into M rows: row (p, r) holds bank row p's taps
    r, r + M, r + 2M... */
Bank splitBank (const Bank& bank, int32_t up, int32_t down)
{
    Bank split;
    split.stride = (bank.stride + down - 1) / down;
    split.taps.assign ((size_t) up * (size_t) down * (size_t) split.stride, 0.0);
    split.counts.assign ((size_t) up * (size_t) down, 0);
    for (int32_t p = 0; p < up; ++p)
        for (int32_t r = 0; r < down; ++r)
        {
            const size_t row = (size_t) p * (size_t) down + (size_t) r;
            int32_t m = 0;
            for (int32_t n = r; n < bank.counts[(size_t) p]; n += down, ++m)
                split.taps[row * (size_t) split.stride + (size_t) m] =
                    bank.taps[(size_t) p * (size_t) bank.stride + (size_t) n];
            split.counts[row] = m;
        }
    return split;
}

void bindSplit (SrcStage& stage, const Bank& split)
{
    stage.splitBank = split.taps.data();
    stage.splitTaps = split.counts.data();
    stage.splitStride = split.stride;
}

//==============================================================================
// Fast convolution for the long octave filters. Such a stage computes the same sums as its
// direct form, a few thousand input frames at a time, by overlap-save through transforms of
// a power-of-two size with the filter's spectrum computed once. Double precision throughout.

/** The first two radix-2 passes of a complex FFT in split form (real and imaginary parts in
    separate arrays), on input in bit-reversed order: butterflies of span 1 and 2. */
inline void fftFirstPasses (double* re, double* im, int32_t n)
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

/** The remaining passes: butterflies of span h = 4, 8 .. n/2 with twiddles exp (-i pi j / h)
    at wr, wi + h - 1. */
void fftPassesScalar (double* re, double* im, int32_t n, const double* wr, const double* wi)
{
    fftFirstPasses (re, im, n);
    for (int32_t h = 4; h < n; h *= 2)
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
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__ ((target ("avx2,fma"))) void fftPassesAvx2 (double* re, double* im, int32_t n, const double* wr,
                                                          const double* wi)
{
    fftFirstPasses (re, im, n);
    for (int32_t h = 4; h < n; h *= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; j += 4)
            {
                const __m256d cr = _mm256_loadu_pd (wr + h + j), ci = _mm256_loadu_pd (wi + h + j);
                double* ar = re + i + j;
                double* ai = im + i + j;
                double* br = ar + h;
                double* bi = ai + h;
                const __m256d xr = _mm256_loadu_pd (br), xi = _mm256_loadu_pd (bi);
                const __m256d tr = _mm256_fmsub_pd (xr, cr, _mm256_mul_pd (xi, ci));
                const __m256d ti = _mm256_fmadd_pd (xr, ci, _mm256_mul_pd (xi, cr));
                const __m256d yr = _mm256_loadu_pd (ar), yi = _mm256_loadu_pd (ai);
                _mm256_storeu_pd (br, _mm256_sub_pd (yr, tr));
                _mm256_storeu_pd (bi, _mm256_sub_pd (yi, ti));
                _mm256_storeu_pd (ar, _mm256_add_pd (yr, tr));
                _mm256_storeu_pd (ai, _mm256_add_pd (yi, ti));
            }
}

__attribute__ ((target ("avx512f,avx2,fma"))) void fftPassesAvx512 (double* re, double* im, int32_t n, const double* wr,
                                                                    const double* wi)
{
    fftFirstPasses (re, im, n);
    int32_t h = 4;
    if (h < n)
    {
        for (int32_t i = 0; i < n; i += 8)
        {
            const __m256d cr = _mm256_loadu_pd (wr + 4), ci = _mm256_loadu_pd (wi + 4);
            const __m256d xr = _mm256_loadu_pd (re + i + 4), xi = _mm256_loadu_pd (im + i + 4);
            const __m256d tr = _mm256_fmsub_pd (xr, cr, _mm256_mul_pd (xi, ci));
            const __m256d ti = _mm256_fmadd_pd (xr, ci, _mm256_mul_pd (xi, cr));
            const __m256d yr = _mm256_loadu_pd (re + i), yi = _mm256_loadu_pd (im + i);
            _mm256_storeu_pd (re + i + 4, _mm256_sub_pd (yr, tr));
            _mm256_storeu_pd (im + i + 4, _mm256_sub_pd (yi, ti));
            _mm256_storeu_pd (re + i, _mm256_add_pd (yr, tr));
            _mm256_storeu_pd (im + i, _mm256_add_pd (yi, ti));
        }
        h = 8;
    }
    // Two passes at a time (spans h and 2h), so each element is loaded and stored once for both.
    for (; 4 * h <= n; h *= 4)
        for (int32_t i = 0; i < n; i += 4 * h)
            for (int32_t j = 0; j < h; j += 8)
            {
                double* r0 = re + i + j;
                double* i0 = im + i + j;
                const __m512d w1r = _mm512_load_pd (wr + h + j), w1i = _mm512_load_pd (wi + h + j);
                const __m512d w2r = _mm512_load_pd (wr + 2 * h + j), w2i = _mm512_load_pd (wi + 2 * h + j);
                const __m512d w3r = _mm512_load_pd (wr + 3 * h + j), w3i = _mm512_load_pd (wi + 3 * h + j);
                const __m512d a0r = _mm512_loadu_pd (r0), a0i = _mm512_loadu_pd (i0);
                const __m512d a1r = _mm512_loadu_pd (r0 + h), a1i = _mm512_loadu_pd (i0 + h);
                const __m512d a2r = _mm512_loadu_pd (r0 + 2 * h), a2i = _mm512_loadu_pd (i0 + 2 * h);
                const __m512d a3r = _mm512_loadu_pd (r0 + 3 * h), a3i = _mm512_loadu_pd (i0 + 3 * h);
                // Span h: (a0, a1) and (a2, a3), twiddle w1.
                __m512d tr = _mm512_fmsub_pd (a1r, w1r, _mm512_mul_pd (a1i, w1i));
                __m512d ti = _mm512_fmadd_pd (a1r, w1i, _mm512_mul_pd (a1i, w1r));
                const __m512d b0r = _mm512_add_pd (a0r, tr), b0i = _mm512_add_pd (a0i, ti);
                const __m512d b1r = _mm512_sub_pd (a0r, tr), b1i = _mm512_sub_pd (a0i, ti);
                tr = _mm512_fmsub_pd (a3r, w1r, _mm512_mul_pd (a3i, w1i));
                ti = _mm512_fmadd_pd (a3r, w1i, _mm512_mul_pd (a3i, w1r));
                const __m512d b2r = _mm512_add_pd (a2r, tr), b2i = _mm512_add_pd (a2i, ti);
                const __m512d b3r = _mm512_sub_pd (a2r, tr), b3i = _mm512_sub_pd (a2i, ti);
                // Span 2h: (b0, b2) with twiddle j and (b1, b3) with twiddle j + h.
                tr = _mm512_fmsub_pd (b2r, w2r, _mm512_mul_pd (b2i, w2i));
                ti = _mm512_fmadd_pd (b2r, w2i, _mm512_mul_pd (b2i, w2r));
                _mm512_storeu_pd (r0, _mm512_add_pd (b0r, tr));
                _mm512_storeu_pd (i0, _mm512_add_pd (b0i, ti));
                _mm512_storeu_pd (r0 + 2 * h, _mm512_sub_pd (b0r, tr));
                _mm512_storeu_pd (i0 + 2 * h, _mm512_sub_pd (b0i, ti));
                tr = _mm512_fmsub_pd (b3r, w3r, _mm512_mul_pd (b3i, w3i));
                ti = _mm512_fmadd_pd (b3r, w3i, _mm512_mul_pd (b3i, w3r));
                _mm512_storeu_pd (r0 + h, _mm512_add_pd (b1r, tr));
                _mm512_storeu_pd (i0 + h, _mm512_add_pd (b1i, ti));
                _mm512_storeu_pd (r0 + 3 * h, _mm512_sub_pd (b1r, tr));
                _mm512_storeu_pd (i0 + 3 * h, _mm512_sub_pd (b1i, ti));
            }
    for (; h < n; h *= 2)
        for (int32_t i = 0; i < n; i += 2 * h)
            for (int32_t j = 0; j < h; j += 8)
            {
                const __m512d cr = _mm512_load_pd (wr + h + j), ci = _mm512_load_pd (wi + h + j);
                double* ar = re + i + j;
                double* ai = im + i + j;
                double* br = ar + h;
                double* bi = ai + h;
                const __m512d xr = _mm512_loadu_pd (br), xi = _mm512_loadu_pd (bi);
                const __m512d tr = _mm512_fmsub_pd (xr, cr, _mm512_mul_pd (xi, ci));
                const __m512d ti = _mm512_fmadd_pd (xr, ci, _mm512_mul_pd (xi, cr));
                const __m512d yr = _mm512_loadu_pd (ar), yi = _mm512_loadu_pd (ai);
                _mm512_storeu_pd (br, _mm512_sub_pd (yr, tr));
                _mm512_storeu_pd (bi, _mm512_sub_pd (yi, ti));
                _mm512_storeu_pd (ar, _mm512_add_pd (yr, tr));
                _mm512_storeu_pd (ai, _mm512_add_pd (yi, ti));
            }
}
#endif

using FftPassesFunction = void (*) (double*, double*, int32_t, const double*, const double*);

FftPassesFunction chooseFftPasses()
{
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx512f"))
        return fftPassesAvx512;
    if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
        return fftPassesAvx2;
#endif
    return fftPassesScalar;
}

/** Chosen on first use, so that filters built during static initialisation find it set. */
void fftPasses (double* re, double* im, int32_t n, const double* wr, const double* wi)
{
    static const FftPassesFunction chosen = chooseFftPasses();
    chosen (re, im, n, wr, wi);
}

// The steps around the transforms, compiled for three instruction sets and chosen at load
// time so that they vectorise where the processor allows.
#define SRC_VECTOR_CLONES __attribute__ ((target_clones ("arch=x86-64-v4", "arch=x86-64-v3", "default")))

/** out[2k] = zr[k], out[2k + 1] = zi[k], k < n. */
SRC_VECTOR_CLONES void interleave (const double* __restrict zr, const double* __restrict zi, double* __restrict out,
                                   int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
    {
        out[2 * k] = zr[k];
        out[2 * k + 1] = zi[k];
    }
}

/** The spectrum X[k], 0 < k < n, of 2n real samples from Z, the transform of n points of
    even + i odd samples; t = exp (-i pi k / n). */
SRC_VECTOR_CLONES void realSpectrum (const double* __restrict zr, const double* __restrict zi,
                                     const double* __restrict tr, const double* __restrict ti, double* __restrict xr,
                                     double* __restrict xi, int32_t n)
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

/** The inverse of realSpectrum: from X[0 .. n], Z[k] = E[k] + i O[k] for k < n, E and O
    being the spectra of the even and odd samples. */
SRC_VECTOR_CLONES void packSpectrum (const double* __restrict xr, const double* __restrict xi,
                                     const double* __restrict tr, const double* __restrict ti, double* __restrict zr,
                                     double* __restrict zi, int32_t n)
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

/** Going down: C = X G, and D[k] = (C[k] + conj C[half - k]) / 2 for k = 0 .. half / 2. */
SRC_VECTOR_CLONES void foldedProduct (const double* __restrict xr, const double* __restrict xi,
                                      const double* __restrict gr, const double* __restrict gi, double* __restrict dr,
                                      double* __restrict di, int32_t half)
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

/** Going up: Y = X G over the whole circle of f points, X[k] = conj X[f - k] above f / 2. */
SRC_VECTOR_CLONES void fullProduct (const double* __restrict xr, const double* __restrict xi,
                                    const double* __restrict gr, const double* __restrict gi, double* __restrict yr,
                                    double* __restrict yi, int32_t f)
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

/** A complex FFT of n points (a power of two, at least 4). */
struct FftPlan
{
    int32_t n = 0;
    std::vector<int32_t> swaps;    // pairs (i, j), i < j, exchanged by the bit reversal
    std::vector<int32_t> reversed; // index i bit-reversed
    std::vector<double> twiddles;  // wr and wi below, 64-byte aligned
    const double* wr = nullptr;    // the pass of span h at offset h: exp (-i pi j / h), j < h
    const double* wi = nullptr;
    std::vector<double> tr, ti; // exp (-i pi k / n), k = 0 .. n: for real transforms of 2n points

    FftPlan (const FftPlan&) = delete;
    FftPlan& operator= (const FftPlan&) = delete;
    FftPlan (FftPlan&&) = default; // the tables keep their storage, so wr and wi stay valid

    explicit FftPlan (int32_t size = 0) : n (size)
    {
        if (n < 4)
            return;
        int32_t bits = 0;
        while ((1 << bits) < n)
            ++bits;
        for (int32_t i = 0; i < n; ++i)
        {
            int32_t r = 0;
            for (int32_t b = 0; b < bits; ++b)
                r |= ((i >> b) & 1) << (bits - 1 - b);
            reversed.push_back (r);
            if (i < r)
            {
                swaps.push_back (i);
                swaps.push_back (r);
            }
        }
        twiddles.assign (2 * (size_t) n + 8, 0.0);
        const size_t misalignment = (reinterpret_cast<uintptr_t> (twiddles.data()) / sizeof (double)) % 8;
        double* const r = twiddles.data() + (8 - misalignment) % 8;
        double* const i = r + n;
        for (int32_t h = 1; h < n; h *= 2)
            for (int32_t j = 0; j < h; ++j)
            {
                r[h + j] = std::cos (kPi * j / h);
                i[h + j] = -std::sin (kPi * j / h);
            }
        wr = r;
        wi = i;
        tr.resize ((size_t) n + 1);
        ti.resize ((size_t) n + 1);
        for (int32_t k = 0; k <= n; ++k)
        {
            tr[(size_t) k] = std::cos (kPi * k / n);
            ti[(size_t) k] = -std::sin (kPi * k / n);
        }
    }

    void forward (double* re, double* im) const
    {
        for (size_t s = 0; s < swaps.size(); s += 2)
        {
            std::swap (re[swaps[s]], re[swaps[s + 1]]);
            std::swap (im[swaps[s]], im[swaps[s + 1]]);
        }
        passes (re, im);
    }

    /** The transform of input already in bit-reversed order. */
    void passes (double* re, double* im) const { fftPasses (re, im, n, wr, wi); }

    /** n times the inverse transform of input in bit-reversed order: the forward one with
        real and imaginary parts exchanged. */
    void inversePasses (double* re, double* im) const { passes (im, re); }

    /** n times the inverse transform of input in natural order. */
    void inverse (double* re, double* im) const { forward (im, re); }

    /** The spectrum X[0 .. n] of the 2n real samples x into (xr, xi); (zr, zi) is work space
        of n each. */
    void realForward (const double* x, double* zr, double* zi, double* xr, double* xi) const
    {
        // Even and odd samples go straight to their bit-reversed places.
        const int32_t* rev = reversed.data();
        for (int32_t k = 0; k < n; ++k)
        {
            zr[rev[k]] = x[2 * k];
            zi[rev[k]] = x[2 * k + 1];
        }
        passes (zr, zi);
        realSpectrum (zr, zi, tr.data(), ti.data(), xr, xi, n);
        xr[0] = zr[0] + zi[0];
        xi[0] = 0.0;
        xr[n] = zr[0] - zi[0];
        xi[n] = 0.0;
    }

    /** n times the 2n real samples of the spectrum X[0 .. n] in (xr, xi), left packed as
        even + i odd in (zr, zi). */
    void realInverse (const double* xr, const double* xi, double* zr, double* zi) const
    {
        packSpectrum (xr, xi, tr.data(), ti.data(), zr, zi, n);
        inverse (zr, zi);
    }
};

/** The plans of every size used here, built once. */
const FftPlan& fftPlan (int32_t n)
{
    static const std::vector<FftPlan> plans = []
    {
        std::vector<FftPlan> p;
        p.reserve (13); // the plans keep pointers into their own tables: never moved
        for (int32_t bits = 0; bits <= 12; ++bits)
            p.emplace_back (1 << bits);
        return p;
    }();
    int32_t bits = 0;
    while ((1 << bits) < n)
        ++bits;
    return plans[(size_t) bits];
}

/** An octave stage (L 2, M 1 or L 1, M 2) by overlap-save with transforms of `size` input
    frames. Going down, one transform gives the correlation of the input with the whole
    filter, its spectrum folded in two so the inverse transform yields every second sum only.
    Going up, the correlations with the two phases of the filter are the real and imaginary
    parts of one complex inverse transform. */
struct FftConvolver
{
    int32_t size = 0;
    int32_t taps[2] = {};       // taps of phase 0 and 1 (going down, only phase 0)
    std::vector<double> gr, gi; // the filter's spectrum, conjugated, gain and scale included

    FftConvolver() = default;
    FftConvolver (const Bank& bank, double gain, int32_t up, int32_t frames) : size (frames)
    {
        const FftPlan& plan = fftPlan (size);
        std::vector<double> re ((size_t) size), im ((size_t) size);
        auto spectrum = [&] (int32_t phase)
        {
            std::fill (re.begin(), re.end(), 0.0);
            std::fill (im.begin(), im.end(), 0.0);
            for (int32_t n = 0; n < bank.counts[(size_t) phase]; ++n)
                re[(size_t) n] = bank.taps[(size_t) phase * (size_t) bank.stride + (size_t) n];
            plan.forward (re.data(), im.data());
        };
        if (up == 1)
        {
            taps[0] = bank.counts[0];
            spectrum (0);
            const double scale = gain * 4.0 / size;
            gr.resize ((size_t) size / 2 + 1);
            gi.resize ((size_t) size / 2 + 1);
            for (size_t k = 0; k < gr.size(); ++k)
            {
                gr[k] = scale * re[k];
                gi[k] = -scale * im[k];
            }
        }
        else
        {
            taps[0] = bank.counts[0];
            taps[1] = bank.counts[1];
            spectrum (0);
            const std::vector<double> r0 = re, i0 = im;
            spectrum (1);
            const double scale = gain / size;
            gr.resize ((size_t) size);
            gi.resize ((size_t) size);
            for (size_t k = 0; k < gr.size(); ++k)
            {
                gr[k] = scale * (r0[k] + im[k]);
                gi[k] = scale * (re[k] - i0[k]);
            }
        }
    }
};

/** The transform sizes an octave stage uses, largest first; the smaller one serves the end
    of a block that the larger one does not cover. */
constexpr int32_t kFftSizes[2] = { 2048, 1024 };
/** Octave filters at least this long (full taps) go through transforms. */
constexpr int32_t kFftMinTaps = 200;
/** Doubles of work space the transforms need for the largest size f: four arrays of f / 2,
    two of f, and f of padded input, with room to start each on a 64-byte boundary. */
constexpr int64_t kFftWorkDoubles = 5 * 2048 + 64;

struct OctaveFft
{
    FftConvolver sizes[2];
};
} // namespace

struct SrcFftStage
{
    FftConvolver sizes[2]; // kFftSizes
};

namespace
{

//==============================================================================
// Prebuilt prototypes. Kaiser-windowed sinc lowpass filters; the cutoff and beta of each were
// searched so that the response stays within 0.003 dB of unity up to 20 kHz (44.1 kHz family;
// 0.002 dB for the octave filters, so that a whole chain stays within 0.01 dB) while the stop
// band starts as close to the lower Nyquist frequency as the length allows. At quality 1, P8
// (the narrowest transition for its length) rejects by 123 dB from 22.18 kHz on, U1 by 135 dB
// from 22.03 kHz, P20 by 149 dB; quality 0 gives about 100 dB, quality 2 140 dB and more.
// Cutoffs are in cycles per sample of the filter's own rate.

enum PrototypeId
{
    kP8 = 0,
    kP20,
    kU1,
    kU2,
    kU3,
    kPrototypeCount
};

struct PrototypeDesign
{
    int32_t length[3]; // K, the half filter's length, at quality 0, 1, 2
    double cutoff[3];
    double beta[3];
    double sum; // sum of the full filter's taps
};

const PrototypeDesign kPrototypeDesigns[kPrototypeCount] = {
    // P8: runs at 8 x 44.1 kHz (352.8 kHz), between 44.1 and 50.4 kHz.
    { { 401, 603, 729 }, { 0.059594671202, 0.059524128143, 0.059259006983 }, { 10.1, 12.7, 14.7 }, 8.0 },
    // P20: runs at 20 x 50.4 kHz (1008 kHz), between 50.4 and 48 kHz.
    { { 574, 841, 1051 }, { 0.022616800184, 0.022141751556, 0.021688862218 }, { 11.4, 15.5, 15.6 }, 21.0 },
    // U1: the octave next to the lowest rate of a chain; runs at 4 x that Nyquist frequency.
    { { 115, 177, 213 }, { 0.238378684807, 0.237115655947, 0.235908172676 }, { 10.1, 14.1, 15.6 }, 2.0 },
    // U2: the next octave up; only needs to keep the lowest band free of aliases and images.
    { { 21, 31, 39 }, { 0.213922911922, 0.179887466877, 0.165679287151 }, { 15.9, 15.7, 15.6 }, 2.0 },
    // U3: the third octave up.
    { { 13, 21, 27 }, { 0.219663126058, 0.156451497993, 0.133431086967 }, { 15.2, 15.7, 15.7 }, 2.0 },
};

std::vector<double> designHalfFilter (const PrototypeDesign& d, int quality)
{
    const int32_t k = d.length[quality];
    const int32_t full = 2 * k - 1;
    const double fc = d.cutoff[quality];
    const double beta = d.beta[quality];
    const double i0Beta = besselI0Series (beta);
    const double halfWidth = k - 1;

    std::vector<double> half ((size_t) k);
    double total = 0.0;
    for (int32_t n = 0; n < full; ++n)
    {
        const double x = n - halfWidth;
        const double sinc = x == 0.0 ? 2.0 * fc : std::sin (2.0 * kPi * fc * x) / (kPi * x);
        const double r = x / halfWidth;
        const double window = besselI0Series (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0Beta;
        const double v = sinc * window;
        total += v;
        if (n < k)
            half[(size_t) n] = v;
    }
    for (auto& v : half)
        v *= d.sum / total;
    return half;
}

struct PrototypeSet
{
    // [prototype][quality]
    std::vector<double> half[kPrototypeCount][3];
    // [prototype][quality][0: L = the larger factor, 1: L = the smaller factor]
    Bank banks[kPrototypeCount][3][2];
    // The same banks split by the M each is used with.
    Bank splits[kPrototypeCount][3][2];
    // Transforms for the long octave filters: [prototype][quality][0: up, 1: down].
    SrcFftStage ffts[kPrototypeCount][3][2];
    SrcStage passStage;
    double passCoefficient = 1.0;
    int32_t passCount = 1;
    // [quality][input class][output class]
    SrcChain chains[3][8][8];

    PrototypeSet()
    {
        static const int32_t larger[kPrototypeCount] = { 8, 21, 2, 2, 2 };
        static const int32_t smaller[kPrototypeCount] = { 7, 20, 1, 1, 1 };
        for (int p = 0; p < kPrototypeCount; ++p)
            for (int q = 0; q < 3; ++q)
            {
                half[p][q] = designHalfFilter (kPrototypeDesigns[p], q);
                banks[p][q][0] = makeBank (half[p][q], larger[p]);
                banks[p][q][1] = makeBank (half[p][q], smaller[p]);
                splits[p][q][0] = splitBank (banks[p][q][0], larger[p], smaller[p]);
                splits[p][q][1] = splitBank (banks[p][q][1], smaller[p], larger[p]);
                if (larger[p] == 2 && smaller[p] == 1 && 2 * kPrototypeDesigns[p].length[q] - 1 >= kFftMinTaps)
                    for (int which = 0; which < 2; ++which)
                        for (int size = 0; size < 2; ++size)
                            ffts[p][q][which].sizes[size] = FftConvolver (banks[p][q][which], which == 0 ? 1.0 : 0.5,
                                                                          which == 0 ? 2 : 1, kFftSizes[size]);
            }

        passStage.coefficients = &passCoefficient;
        passStage.centre = &passCoefficient;
        passStage.bank = &passCoefficient;
        passStage.bankTaps = &passCount;
        passStage.bankStride = 1;

        for (int q = 0; q < 3; ++q)
            for (int ci = 0; ci < 8; ++ci)
                for (int co = 0; co < 8; ++co)
                    buildChain (chains[q][ci][co], q, ci, co);
    }

    /** Adds prototype p as L up, M down; the gain is L / M when L < M, else 1. */
    void add (SrcChain& chain, int p, int q, int32_t up, int32_t down)
    {
        const int which = up >= down ? 0 : 1;
        const double gain = up < down ? (double) up / (double) down : 1.0;
        SrcStage& stage = chain.stages[chain.stageCount++];
        bindStage (stage, half[p][q], banks[p][q][which], gain, up, down);
        if (down > 1)
            bindSplit (stage, splits[p][q][which]);
        if (! ffts[p][q][which].sizes[0].gr.empty() && up * down == 2)
            stage.fft = &ffts[p][q][which];
    }

    void buildChain (SrcChain& chain, int q, int ci, int co)
    {
        chain.stageCount = 0;
        const int familyIn = ci & 1, familyOut = co & 1;
        const int d = co / 2 - ci / 2;
        static const int octave[3] = { kU1, kU2, kU3 };

        auto octavesDown = [&]
        {
            for (int i = -d; i >= 1; --i)
                add (chain, octave[i - 1], q, 1, 2);
        };
        auto octavesUp = [&]
        {
            for (int i = 1; i <= d; ++i)
                add (chain, octave[i - 1], q, 2, 1);
        };

        if (familyIn == familyOut)
        {
            if (d == 0)
                chain.stages[chain.stageCount++] = passStage;
            else if (d > 0)
                octavesUp();
            else
                octavesDown();
            return;
        }
        if (d < 0)
            octavesDown();
        if (familyIn == 0)
        {
            add (chain, kP8, q, 8, 7);
            add (chain, kP20, q, 20, 21);
        }
        else
        {
            add (chain, kP20, q, 21, 20);
            add (chain, kP8, q, 7, 8);
        }
        if (d > 0)
            octavesUp();
    }
};

const PrototypeSet& prototypes()
{
    static const PrototypeSet set;
    return set;
}

//==============================================================================
// Run-time designs.

struct DesignCell
{
    int32_t taps[3];
    double beta[3];
    double cutoff[3]; // relative to the Nyquist frequency of the lower of the two rates
};

constexpr DesignCell kDesignGeneral{ { 153, 137, 113 },
                                     { 14.3, 15.0, 15.0 },
                                     { 0.935374149659864, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignOctave{ { 153, 137, 113 },
                                    { 14.3, 15.0, 15.0 },
                                    { 0.9467120181405896, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignTop{ { 103, 97, 83 },
                                 { 14.3, 15.0, 15.0 },
                                 { 0.935374149659864, 0.9433106575963719, 0.9512471655328798 } };

/** The design cell for two rates; classes 5 to 7 are merged into one. */
const DesignCell& designCell (double inputRate, double outputRate)
{
    const int ci = std::min (src_rate_class (inputRate), 5);
    const int co = std::min (src_rate_class (outputRate), 5);
    if (co == 5 || ci == 5)
        return kDesignTop;
    if (co == ci + 2 && (co & 1) == (ci & 1))
        return kDesignOctave;
    return kDesignGeneral;
}

struct DesignedChain : SrcChain
{
    std::vector<double> half;
    Bank bank;
    Bank split;
    double passCoefficient = 1.0;
    int32_t passCount = 1;
};

constexpr int64_t kMaxDesignedCoefficients = int64_t (1) << 21;

//==============================================================================
// Processing.

double dotScalar (const double* x, const double* c, int32_t n)
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        a0 += x[i] * c[i];
        a1 += x[i + 1] * c[i + 1];
        a2 += x[i + 2] * c[i + 2];
        a3 += x[i + 3] * c[i + 3];
    }
    for (; i < n; ++i)
        a0 += x[i] * c[i];
    return (a0 + a1) + (a2 + a3);
}

#if defined(__x86_64__) && defined(__GNUC__)
/** The same dot product with four-wide fused multiply-adds, chosen at run time when the
    processor has them. */
__attribute__ ((target ("avx2,fma"))) double dotAvx2 (const double* x, const double* c, int32_t n)
{
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
    {
        a0 = _mm256_fmadd_pd (_mm256_loadu_pd (x + i), _mm256_loadu_pd (c + i), a0);
        a1 = _mm256_fmadd_pd (_mm256_loadu_pd (x + i + 4), _mm256_loadu_pd (c + i + 4), a1);
        a2 = _mm256_fmadd_pd (_mm256_loadu_pd (x + i + 8), _mm256_loadu_pd (c + i + 8), a2);
        a3 = _mm256_fmadd_pd (_mm256_loadu_pd (x + i + 12), _mm256_loadu_pd (c + i + 12), a3);
    }
    for (; i + 4 <= n; i += 4)
        a0 = _mm256_fmadd_pd (_mm256_loadu_pd (x + i), _mm256_loadu_pd (c + i), a0);
    const __m256d sum4 = _mm256_add_pd (_mm256_add_pd (a0, a1), _mm256_add_pd (a2, a3));
    const __m128d sum2 = _mm_add_pd (_mm256_castpd256_pd128 (sum4), _mm256_extractf128_pd (sum4, 1));
    double sum = _mm_cvtsd_f64 (_mm_add_sd (sum2, _mm_unpackhi_pd (sum2, sum2)));
    for (; i < n; ++i)
        sum += x[i] * c[i];
    return sum;
}
#endif

constexpr int kBlockOutputs = 16;

using BlockRow = SrcBlockRow;

/** acc[i] = sum over the rows of their sums, for a block of 16 outputs that share their
    coefficients: one coefficient load serves 16 multiply-adds and no horizontal sums. */
void rowsScalar (const BlockRow* rows, int32_t count, int64_t shift, double* acc)
{
    std::fill (acc, acc + kBlockOutputs, 0.0);
    for (int32_t r = 0; r < count; ++r)
        for (int32_t n = 0; n < rows[r].taps; ++n)
        {
            const double cn = rows[r].c[n];
            const double* x = rows[r].x + shift + n;
            for (int i = 0; i < kBlockOutputs; ++i)
                acc[i] += cn * x[i];
        }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__ ((target ("avx2,fma"))) void rowsAvx2 (const BlockRow* rows, int32_t count, int64_t shift, double* acc)
{
    // Two sets of four accumulators (even and odd taps) keep eight fused multiply-add chains
    // in flight.
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd(), b2 = _mm256_setzero_pd(), b3 = _mm256_setzero_pd();
    for (int32_t r = 0; r < count; ++r)
    {
        const double* x = rows[r].x + shift;
        const double* c = rows[r].c;
        const int32_t taps = rows[r].taps;
        int32_t n = 0;
        for (; n + 2 <= taps; n += 2)
        {
            const __m256d c0 = _mm256_broadcast_sd (c + n), c1 = _mm256_broadcast_sd (c + n + 1);
            const double* x0 = x + n;
            const double* x1 = x + n + 1;
            a0 = _mm256_fmadd_pd (_mm256_loadu_pd (x0), c0, a0);
            a1 = _mm256_fmadd_pd (_mm256_loadu_pd (x0 + 4), c0, a1);
            a2 = _mm256_fmadd_pd (_mm256_loadu_pd (x0 + 8), c0, a2);
            a3 = _mm256_fmadd_pd (_mm256_loadu_pd (x0 + 12), c0, a3);
            b0 = _mm256_fmadd_pd (_mm256_loadu_pd (x1), c1, b0);
            b1 = _mm256_fmadd_pd (_mm256_loadu_pd (x1 + 4), c1, b1);
            b2 = _mm256_fmadd_pd (_mm256_loadu_pd (x1 + 8), c1, b2);
            b3 = _mm256_fmadd_pd (_mm256_loadu_pd (x1 + 12), c1, b3);
        }
        if (n < taps)
        {
            const __m256d c0 = _mm256_broadcast_sd (c + n);
            a0 = _mm256_fmadd_pd (_mm256_loadu_pd (x + n), c0, a0);
            a1 = _mm256_fmadd_pd (_mm256_loadu_pd (x + n + 4), c0, a1);
            a2 = _mm256_fmadd_pd (_mm256_loadu_pd (x + n + 8), c0, a2);
            a3 = _mm256_fmadd_pd (_mm256_loadu_pd (x + n + 12), c0, a3);
        }
    }
    _mm256_storeu_pd (acc, _mm256_add_pd (a0, b0));
    _mm256_storeu_pd (acc + 4, _mm256_add_pd (a1, b1));
    _mm256_storeu_pd (acc + 8, _mm256_add_pd (a2, b2));
    _mm256_storeu_pd (acc + 12, _mm256_add_pd (a3, b3));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
/** Eight-wide versions for processors with AVX-512: a block of 16 outputs is two registers,
    and four taps at a time keep eight fused multiply-add chains in flight. */
__attribute__ ((target ("avx512f"))) void rowsAvx512 (const BlockRow* rows, int32_t count, int64_t shift, double* acc)
{
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    __m512d a4 = _mm512_setzero_pd(), a5 = _mm512_setzero_pd(), a6 = _mm512_setzero_pd(), a7 = _mm512_setzero_pd();
    for (int32_t r = 0; r < count; ++r)
    {
        const double* x = rows[r].x + shift;
        const double* c = rows[r].c;
        const int32_t taps = rows[r].taps;
        int32_t n = 0;
        for (; n + 4 <= taps; n += 4)
        {
            const __m512d c0 = _mm512_set1_pd (c[n]), c1 = _mm512_set1_pd (c[n + 1]);
            const __m512d c2 = _mm512_set1_pd (c[n + 2]), c3 = _mm512_set1_pd (c[n + 3]);
            const double* xn = x + n;
            a0 = _mm512_fmadd_pd (_mm512_loadu_pd (xn), c0, a0);
            a1 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 8), c0, a1);
            a2 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 1), c1, a2);
            a3 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 9), c1, a3);
            a4 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 2), c2, a4);
            a5 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 10), c2, a5);
            a6 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 3), c3, a6);
            a7 = _mm512_fmadd_pd (_mm512_loadu_pd (xn + 11), c3, a7);
        }
        for (; n < taps; ++n)
        {
            const __m512d c0 = _mm512_set1_pd (c[n]);
            a0 = _mm512_fmadd_pd (_mm512_loadu_pd (x + n), c0, a0);
            a1 = _mm512_fmadd_pd (_mm512_loadu_pd (x + n + 8), c0, a1);
        }
    }
    _mm512_storeu_pd (acc, _mm512_add_pd (_mm512_add_pd (a0, a2), _mm512_add_pd (a4, a6)));
    _mm512_storeu_pd (acc + 8, _mm512_add_pd (_mm512_add_pd (a1, a3), _mm512_add_pd (a5, a7)));
}

__attribute__ ((target ("avx512f"))) double dotAvx512 (const double* x, const double* c, int32_t n)
{
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    int32_t i = 0;
    for (; i + 32 <= n; i += 32)
    {
        a0 = _mm512_fmadd_pd (_mm512_loadu_pd (x + i), _mm512_loadu_pd (c + i), a0);
        a1 = _mm512_fmadd_pd (_mm512_loadu_pd (x + i + 8), _mm512_loadu_pd (c + i + 8), a1);
        a2 = _mm512_fmadd_pd (_mm512_loadu_pd (x + i + 16), _mm512_loadu_pd (c + i + 16), a2);
        a3 = _mm512_fmadd_pd (_mm512_loadu_pd (x + i + 24), _mm512_loadu_pd (c + i + 24), a3);
    }
    for (; i + 8 <= n; i += 8)
        a0 = _mm512_fmadd_pd (_mm512_loadu_pd (x + i), _mm512_loadu_pd (c + i), a0);
    if (i < n)
    {
        const __mmask8 mask = (__mmask8) ((1u << (n - i)) - 1u);
        a1 = _mm512_fmadd_pd (_mm512_maskz_loadu_pd (mask, x + i), _mm512_maskz_loadu_pd (mask, c + i), a1);
    }
    alignas (64) double lanes[8];
    _mm512_store_pd (lanes, _mm512_add_pd (_mm512_add_pd (a0, a1), _mm512_add_pd (a2, a3)));
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}
#endif

using DotFunction = double (*) (const double*, const double*, int32_t);
using RowsFunction = void (*) (const BlockRow*, int32_t, int64_t, double*);

struct Kernels
{
    DotFunction dot = dotScalar;
    RowsFunction rows = rowsScalar;
};

Kernels chooseKernels()
{
    Kernels k;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
    {
        k.dot = dotAvx2;
        k.rows = rowsAvx2;
    }
    if (__builtin_cpu_supports ("avx512f"))
    {
        k.dot = dotAvx512;
        k.rows = rowsAvx512;
    }
#endif
    return k;
}

const Kernels kernels = chooseKernels();

/** An interpolating stage (M = 1) in whole periods of L outputs, 16 periods at a time: in a
    period every phase occurs once, and from one period to the next each phase's window moves
    by one input, so each phase's 16 outputs are one block. Returns with start advanced. */
void interpolateBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t phase,
                        double*& out, const double* outEnd)
{
    const int32_t up = stage.up;
    int64_t need = 0;
    for (int32_t q = 0; q < up; ++q)
        need = std::max<int64_t> (need, (q > phase ? 1 : 0) + stage.bankTaps[q]);
    double acc[kBlockOutputs];
    while (outEnd - out >= (int64_t) kBlockOutputs * up && start + (kBlockOutputs - 1) + need <= available)
    {
        for (int32_t q = 0; q < up; ++q)
        {
            const int32_t shift = q > phase ? 1 : 0;
            const int32_t offset = q <= phase ? phase - q : phase - q + up;
            const BlockRow row{ x + start + shift, stage.bank + (int64_t) q * stage.bankStride, stage.bankTaps[q] };
            kernels.rows (&row, 1, 0, acc);
            for (int i = 0; i < kBlockOutputs; ++i)
                out[(int64_t) i * up + offset] = stage.gain * acc[i];
        }
        out += (int64_t) kBlockOutputs * up;
        start += kBlockOutputs;
    }
}

constexpr int32_t kMaxBlockedFactor = 64;

/** A stage with M > 1 (L and M coprime, at most 64), 16 periods of L outputs at a time. In a
    period output o has phase q(o) and starts a(o) inputs in; from one period to the next every
    output's window moves by M inputs. The input is split once into M rows (row t holding every
    M-th sample from t), so that each output's taps, split the same way, meet their inputs as
    contiguous rows: 16 outputs of the same place in the period form one block. The scratch
    holds at least the queue's capacity plus M. */
void rationalBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t phase,
                     double*& out, const double* outEnd, double* scratch, BlockRow* table)
{
    const int32_t up = stage.up, down = stage.down;
    if (up > kMaxBlockedFactor || down > kMaxBlockedFactor || stage.splitBank == nullptr || table == nullptr)
        return;

    int32_t phaseOf[kMaxBlockedFactor], offsetOf[kMaxBlockedFactor];
    int64_t need = 0;
    {
        int32_t p = phase, a = 0;
        for (int32_t o = 0; o < up; ++o)
        {
            phaseOf[o] = p;
            offsetOf[o] = a;
            need = std::max<int64_t> (need, a + stage.bankTaps[p]);
            a += down / up;
            p -= down % up;
            if (p < 0)
            {
                p += up;
                ++a;
            }
        }
    }
    const int64_t window = (int64_t) (kBlockOutputs - 1) * down + need;
    if (start + window > available)
        return;
    const int64_t blocks = std::min<int64_t> ((outEnd - out) / ((int64_t) kBlockOutputs * up),
                                              (available - start - window) / ((int64_t) kBlockOutputs * down) + 1);
    if (blocks <= 0)
        return;

    const int64_t span = (blocks - 1) * kBlockOutputs * down + window;
    const int64_t rowLength = (span + down - 1) / down;
    // One sequential pass over the input for the indices every row has (the last row has
    // the fewest), then each row's own end and zero padding.
    const int64_t common = std::max<int64_t> (0, std::min<int64_t> (rowLength, (available - start) / down));
    {
        const double* from = x + start;
        if (down == 2)
        {
            double* r0 = scratch;
            double* r1 = scratch + rowLength;
            for (int64_t i = 0; i < common; ++i)
            {
                r0[i] = from[2 * i];
                r1[i] = from[2 * i + 1];
            }
        }
        else
        {
            for (int64_t i = 0; i < common; ++i, from += down)
                for (int32_t t = 0; t < down; ++t)
                    scratch[t * rowLength + i] = from[t];
        }
    }
    for (int32_t t = 0; t < down; ++t)
    {
        double* xr = scratch + t * rowLength;
        const double* from = x + start + t;
        const int64_t whole =
            std::max<int64_t> (0, std::min<int64_t> (rowLength, (available - start - t + down - 1) / down));
        for (int64_t i = common; i < whole; ++i)
            xr[i] = from[i * down];
        for (int64_t i = std::max (whole, common); i < rowLength; ++i)
            xr[i] = 0.0;
    }

    // The rows of every place in the period, laid out once; block b reads them b * 16 further.
    int32_t firstRow[kMaxBlockedFactor + 1];
    int32_t count = 0;
    for (int32_t o = 0; o < up; ++o)
    {
        firstRow[o] = count;
        const int32_t q = phaseOf[o];
        for (int32_t r = 0; r < down; ++r)
        {
            const int32_t row = q * down + r;
            const int32_t taps = stage.splitTaps[row];
            if (taps == 0)
                continue;
            const int32_t t = (offsetOf[o] + r) % down;
            const int64_t k = (offsetOf[o] + r) / down;
            table[count++] = { scratch + t * rowLength + k, stage.splitBank + (int64_t) row * stage.splitStride, taps };
        }
    }
    firstRow[up] = count;

    double acc[kBlockOutputs];
    for (int64_t b = 0; b < blocks; ++b)
    {
        for (int32_t o = 0; o < up; ++o)
        {
            kernels.rows (table + firstRow[o], firstRow[o + 1] - firstRow[o], b * kBlockOutputs, acc);
            for (int i = 0; i < kBlockOutputs; ++i)
                out[(int64_t) i * up + o] = stage.gain * acc[i];
        }
        out += (int64_t) kBlockOutputs * up;
    }
    start += blocks * kBlockOutputs * down;
}

/** An octave stage through transforms, as far as whole transforms reach into the queue and
    the destination has room; returns with start, phase and out advanced. Each output is the
    same sum as in the direct form, only rounded differently. */
void fftBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t& phase, double*& out,
                const double* outEnd, double* work)
{
    for (const FftConvolver& conv : stage.fft->sizes)
    {
        const int32_t f = conv.size, half = f / 2, quarter = f / 4;
        const FftPlan& plan = fftPlan (half);
        // Arrays of half + 1 values, each starting on a 64-byte boundary.
        double* const zr = work + (8 - (reinterpret_cast<uintptr_t> (work) / sizeof (double)) % 8) % 8;
        double* const zi = zr + half + 8;
        double* const xr = zi + half + 8;
        double* const xi = xr + half + 8;
        double* const tail = xi + half + 8;
        const double* const gr = conv.gr.data();
        const double* const gi = conv.gi.data();
        // Up: 2f, down: 2.5f values further on, the end of the queue padded with zeros.
        double* const padded = tail + 2 * f + 8;
        while (out < outEnd)
        {
            // Sums whose taps reach past the queue's end are left for later, so a transform
            // may also take a queue shorter than its size, padded: when at least half its
            // sums are whole, it still costs less than the direct form.
            const int32_t limit = (int32_t) std::min<int64_t> (f, available - start);
            const double* segment = x + start;
            if (limit < f)
            {
                if (2 * (limit - conv.taps[0]) < f - conv.taps[0])
                    break;
                std::copy (segment, segment + limit, padded);
                std::fill (padded + limit, padded + f, 0.0);
                segment = padded;
            }
            plan.realForward (segment, zr, zi, xr, xi);

            if (stage.down == 2)
            {
                // Keeping every second sum folds the spectrum: D[k] = (C[k] + C[k + f/2]) / 2,
                // with C[k + f/2] = conj C[f/2 - k].
                double* const dr = tail;
                double* const di = tail + quarter + 8;
                foldedProduct (xr, xi, gr, gi, dr, di, half);
                fftPlan (quarter).realInverse (dr, di, zr, zi);
                // Sums 2j with 2j + taps <= limit are whole; they sit at zr[j / 2] (even j) and
                // zi[j / 2] (odd j).
                const int32_t count = (int32_t) std::min<int64_t> ((limit - conv.taps[0]) / 2 + 1, outEnd - out);
                interleave (zr, zi, out, count / 2);
                if ((count & 1) != 0)
                    out[count - 1] = zr[count / 2];
                out += count;
                start += 2 * (int64_t) count;
            }
            else
            {
                double* const yr = tail;
                double* const yi = tail + f;
                fullProduct (xr, xi, gr, gi, yr, yi, f);
                fftPlan (f).inverse (yr, yi);
                // Phase 1 comes before phase 0 at each input position m; a sum is whole when
                // m + its phase's taps <= limit.
                int32_t m = 0, p = phase;
                if (p == 0)
                {
                    *out++ = yr[0];
                    p = 1;
                    m = 1;
                }
                const int32_t pairs = (int32_t) std::max<int64_t> (
                    0, std::min<int64_t> (limit - conv.taps[0] - m + 1, (outEnd - out) / 2));
                interleave (yi + m, yr + m, out, pairs);
                out += 2 * (int64_t) pairs;
                m += pairs;
                if (out < outEnd && m + conv.taps[1] <= limit)
                {
                    *out++ = yi[m];
                    p = 0;
                }
                start += m;
                phase = p;
            }
        }
    }
}

/** Runs one stage over its input queue into the destination queue, bounded by the room in
    the destination; consumed input is removed from the front of the queue. */
int64_t runStage (const SrcStage& stage, SrcQueue& queue, SrcQueue& destination, double* scratch, BlockRow* table,
                  double* fftWork)
{
    double* const x = queue.begin;
    const int64_t available = queue.fill - queue.begin;
    int64_t start = 0;
    int32_t phase = queue.phase;
    double* out = destination.fill;
    double* const outEnd = destination.end;
    const int32_t up = stage.up, down = stage.down;
    const int32_t advance = down / up, step = down % up;

    if (up == 1 && down == 1 && stage.centre == stage.coefficients && *stage.centre == 1.0 && stage.gain == 1.0)
    {
        // Pass-through: copy, so that every value (signed zeros too) stays bit-exact.
        const int64_t n = std::min<int64_t> (available, outEnd - out);
        std::memcpy (out, x, (size_t) n * sizeof (double));
        out += n;
        start = n;
    }
    else
    {
        if (stage.fft != nullptr && fftWork != nullptr)
            fftBlocks (stage, x, available, start, phase, out, outEnd, fftWork);
        if (down == 1 && up > 1)
            interpolateBlocks (stage, x, available, start, phase, out, outEnd);
        else if (down > 1 && scratch != nullptr)
            rationalBlocks (stage, x, available, start, phase, out, outEnd, scratch, table);

        // What is left (or every output of a rational stage), one output at a time.
        while (out < outEnd)
        {
            const int32_t taps = stage.bankTaps[phase];
            if (start + taps > available)
                break;
            *out++ = stage.gain * kernels.dot (x + start, stage.bank + (int64_t) phase * stage.bankStride, taps);
            start += advance;
            phase -= step;
            if (phase < 0)
            {
                phase += up;
                ++start;
            }
        }
    }

    const int64_t consumed = std::min (start, available);
    if (consumed > 0)
    {
        std::memmove (x, x + consumed, (size_t) (available - consumed) * sizeof (double));
        queue.fill -= consumed;
    }
    queue.phase = phase;
    const int64_t produced = out - destination.fill;
    destination.fill = out;
    return produced;
}

void runChain (SrcState& st, int channel)
{
    for (int s = 0; s < st.stageCount; ++s)
    {
        SrcQueue& dst = s + 1 < st.stageCount ? st.queues[channel][s + 1] : st.output[channel];
        runStage (st.stages[s], st.queues[channel][s], dst, st.scratch, st.blockRows, st.fftWork);
    }
}

/** Drops frames from the front of the output queue while the position is negative. */
void dropLatency (SrcState& st, int channel)
{
    SrcQueue& oq = st.output[channel];
    const int64_t queued = oq.fill - oq.begin;
    if (st.position[channel] >= 0 || queued == 0)
        return;
    const int64_t drop = std::min (queued, -st.position[channel]);
    std::memmove (oq.begin, oq.begin + drop, (size_t) (queued - drop) * sizeof (double));
    oq.fill -= drop;
    st.position[channel] += drop;
}

/** Writes up to limit frames of the output queue to the caller's buffer. */
int32_t deliver (SrcState& st, int channel, float* output, int64_t limit)
{
    SrcQueue& oq = st.output[channel];
    const int64_t queued = oq.fill - oq.begin;
    const int64_t count = std::min ({ queued, limit, (int64_t) st.maxOutput });
    if (count <= 0)
        return 0;
    const int32_t stride = st.outputStride;
    for (int64_t i = 0; i < count; ++i)
        output[i * stride] = static_cast<float> (oq.begin[i]);
    std::memmove (oq.begin, oq.begin + count, (size_t) (queued - count) * sizeof (double));
    oq.fill -= count;
    st.position[channel] += count;
    return static_cast<int32_t> (count);
}

bool allocateQueue (SrcQueue& q, int64_t capacity)
{
    q.begin = new (std::nothrow) double[(size_t) capacity]();
    if (q.begin == nullptr)
        return false;
    q.end = q.begin + capacity;
    q.fill = q.begin;
    q.phase = 0;
    return true;
}

void primeQueues (SrcState& st)
{
    for (int c = 0; c < st.channels; ++c)
    {
        for (int s = 0; s < st.stageCount; ++s)
        {
            const SrcStage& stage = st.stages[s];
            SrcQueue& q = st.queues[c][s];
            std::fill (q.begin, q.end, 0.0);
            q.fill = q.begin + 2 * (int64_t) stage.history;
            const int64_t k = stage.centre - stage.coefficients + 1;
            q.phase = static_cast<int32_t> ((k - 1) - (int64_t) stage.history * stage.up);
        }
        st.output[c].fill = st.output[c].begin;
        st.fed[c] = 0;
        st.position[c] = st.latencyOffset;
    }
}

bool chainIsUsable (const SrcChain* chain)
{
    if (chain == nullptr || chain->stageCount < 1 || chain->stageCount > kSrcMaxStages)
        return false;
    for (int s = 0; s < chain->stageCount; ++s)
    {
        const SrcStage& st = chain->stages[s];
        if (st.up < 1 || st.down < 1 || st.bank == nullptr || st.bankTaps == nullptr || st.coefficients == nullptr ||
            st.centre < st.coefficients)
            return false;
    }
    return true;
}

int64_t ceilDiv (int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

/** Shared part of src_init and src_init_from_output; maxIn[s] are the stages' maximum inputs. */
bool initCommon (const SrcChain* chain, const int64_t* maxIn, int64_t maxOut, int32_t inputStride, int32_t outputStride,
                 int32_t channels, bool trim, bool pull, SrcState* state)
{
    SrcState& st = *state;
    src_free (state);
    st.stageCount = chain->stageCount;
    st.channels = channels;
    st.inputStride = std::max (1, inputStride);
    st.outputStride = std::max (1, outputStride);
    st.trim = trim ? 1 : 0;
    st.mode = pull ? kSrcModePull : kSrcModePush;

    int64_t latency = 0;
    st.totalUp = 1;
    st.totalDown = 1;
    for (int s = 0; s < st.stageCount; ++s)
    {
        st.stages[s] = chain->stages[s];
        const int64_t k = st.stages[s].centre - st.stages[s].coefficients + 1;
        latency = ((k - 1) + latency * st.stages[s].up) / st.stages[s].down;
        st.totalUp *= st.stages[s].up;
        st.totalDown *= st.stages[s].down;
    }
    const int64_t common = std::gcd (st.totalUp, st.totalDown);
    st.totalUp /= common;
    st.totalDown /= common;
    st.latency = static_cast<int32_t> (latency);
    st.latencyOffset = trim ? -st.latency : 0;
    st.maxInput = static_cast<int32_t> (maxIn[0]);
    st.maxOutput = static_cast<int32_t> (maxOut);

    // Room for the history, one declared block, and slack for the few frames a stage may
    // leave behind when its destination is full. In pull mode a block may wait for the next.
    for (int c = 0; c < channels; ++c)
    {
        for (int s = 0; s < st.stageCount; ++s)
        {
            const int64_t capacity = 2 * (int64_t) st.stages[s].history + 2 + (pull ? 2 : 1) * maxIn[s] + 16;
            if (! allocateQueue (st.queues[c][s], capacity))
                return false;
        }
        if (! allocateQueue (st.output[c], maxOut + 16))
            return false;
    }
    int64_t scratch = 0;
    for (int s = 0; s < st.stageCount; ++s)
        if (st.stages[s].down > 1 && st.stages[s].splitBank != nullptr)
            scratch = std::max (scratch, (st.queues[0][s].end - st.queues[0][s].begin) + st.stages[s].down);
    int64_t tableRows = 0;
    for (int s = 0; s < st.stageCount; ++s)
        if (st.stages[s].down > 1 && st.stages[s].splitBank != nullptr && st.stages[s].up <= kMaxBlockedFactor &&
            st.stages[s].down <= kMaxBlockedFactor)
            tableRows = std::max<int64_t> (tableRows, (int64_t) st.stages[s].up * st.stages[s].down);
    if (scratch > 0)
    {
        st.scratch = new (std::nothrow) double[(size_t) scratch]();
        if (st.scratch == nullptr)
            return false;
        st.scratchSize = scratch;
    }
    bool transforms = false;
    for (int s = 0; s < st.stageCount; ++s)
        transforms = transforms || st.stages[s].fft != nullptr;
    if (transforms)
    {
        st.fftWork = new (std::nothrow) double[(size_t) kFftWorkDoubles]();
        if (st.fftWork == nullptr)
            return false;
    }
    if (tableRows > 0)
    {
        st.blockRows = new (std::nothrow) SrcBlockRow[(size_t) tableRows]();
        if (st.blockRows == nullptr)
            return false;
    }
    primeQueues (st);
    return true;
}

bool argumentsUsable (const SrcChain* chain, int32_t frames, int32_t channels, SrcState* state)
{
    return state != nullptr && chainIsUsable (chain) && frames >= 1 && channels >= 1 && channels <= kSrcMaxChannels;
}
} // namespace

//==============================================================================
int32_t src_rate_class (double rate)
{
    static const double bounds[7] = { 46050, 68100, 92100, 136200, 184200, 272400, 368400 };
    for (int32_t c = 0; c < 7; ++c)
        if (rate < bounds[c])
            return c;
    return 7;
}

const SrcChain* src_get_chain (double inputRate, double outputRate, int32_t quality)
{
    if (! (inputRate > 0.0) || ! (outputRate > 0.0))
        return nullptr;
    const int q = std::clamp (quality, 0, 2);
    return &prototypes().chains[q][src_rate_class (inputRate)][src_rate_class (outputRate)];
}

SrcChain* src_design_filter (double inputRate, double outputRate, int32_t quality)
{
    if (! (inputRate >= 1.0) || ! (outputRate >= 1.0) || inputRate > 1.0e7 || outputRate > 1.0e7 ||
        inputRate != std::floor (inputRate) || outputRate != std::floor (outputRate))
    {
        debugTrace ("SRC: cannot design a filter from %g Hz to %g Hz", inputRate, outputRate);
        return nullptr;
    }

    auto chain = std::unique_ptr<DesignedChain> (new (std::nothrow) DesignedChain());
    if (chain == nullptr)
        return nullptr;
    chain->designed = true;
    chain->stageCount = 1;
    SrcStage& stage = chain->stages[0];

    const int64_t in = (int64_t) inputRate, out = (int64_t) outputRate;
    if (in == out)
    {
        stage.coefficients = stage.centre = stage.bank = &chain->passCoefficient;
        stage.bankTaps = &chain->passCount;
        stage.bankStride = 1;
        return chain.release();
    }

    const int64_t common = std::gcd (in, out);
    const int64_t up = out / common, down = in / common;
    const int q = std::clamp (quality, 0, 2);
    const DesignCell& cell = designCell (inputRate, outputRate);
    const int32_t n = cell.taps[q];
    const double beta = cell.beta[q];
    const double fc = cell.cutoff[q];

    // When the ratio goes down, the filter is laid out in output periods: stretch by M / L.
    const double stretch = std::max (1.0, (double) down / (double) up);
    const int64_t halfBase = (n - 1) / 2;
    const int64_t half = (int64_t) std::ceil (halfBase * stretch);
    const int64_t count = half * up;
    if (count > kMaxDesignedCoefficients || half < (down + up - 1) / up + 1)
    {
        debugTrace ("SRC: ratio %lld/%lld from %g Hz to %g Hz needs too large a filter", (long long) up,
                    (long long) down, inputRate, outputRate);
        return nullptr;
    }

    const double windowHalf = (n - 1) / 2.0;
    const double i0Beta = besselI0Polynomial (beta);
    auto w = [&] (double x)
    {
        const double u = x / stretch;
        if (u <= -windowHalf || u >= windowHalf)
            return 0.0;
        const double sinc = u == 0.0 ? 1.0 : std::sin (kPi * fc * u) / (kPi * fc * u);
        const double r = u / windowHalf;
        const double kaiser = u == 0.0 ? 1.0 : besselI0Polynomial (beta * std::sqrt (1.0 - r * r)) / i0Beta;
        return sinc * kaiser;
    };

    double total = 0.0;
    for (int64_t i = -half - 1; i <= half; ++i)
        total += w (i + 0.5);
    chain->half.resize ((size_t) count);
    for (int64_t j = 1; j <= count; ++j)
        chain->half[(size_t) (j - 1)] = w ((double) j / (double) up - (double) half);
    chain->bank = makeBank (chain->half, (int32_t) up);
    bindStage (stage, chain->half, chain->bank, 1.0 / total, (int32_t) up, (int32_t) down);
    if (down > 1)
    {
        chain->split = splitBank (chain->bank, (int32_t) up, (int32_t) down);
        bindSplit (stage, chain->split);
    }
    return chain.release();
}

void src_free_design (SrcChain* chain)
{
    if (chain != nullptr && chain->designed)
        delete static_cast<DesignedChain*> (chain);
}

int32_t src_init (const SrcChain* chain, int32_t maxInputFrames, int32_t inputStride, int32_t outputStride,
                  int32_t channels, bool trim, SrcState* state)
{
    if (! argumentsUsable (chain, maxInputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[0] = maxInputFrames;
    for (int s = 0; s < chain->stageCount; ++s)
        maxIn[s + 1] = ceilDiv (maxIn[s] * chain->stages[s].up, chain->stages[s].down);
    const int64_t maxOut = maxIn[chain->stageCount];
    if (maxOut > INT32_MAX / 2 ||
        ! initCommon (chain, maxIn, maxOut, inputStride, outputStride, channels, trim, false, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxOut);
}

int32_t src_init_from_output (const SrcChain* chain, int32_t maxOutputFrames, int32_t inputStride, int32_t outputStride,
                              int32_t channels, bool trim, SrcState* state)
{
    if (! argumentsUsable (chain, maxOutputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[chain->stageCount] = maxOutputFrames;
    for (int s = chain->stageCount - 1; s >= 0; --s)
        maxIn[s] = ceilDiv (maxIn[s + 1] * chain->stages[s].down, chain->stages[s].up);
    if (maxIn[0] > INT32_MAX / 2 ||
        ! initCommon (chain, maxIn, maxOutputFrames, inputStride, outputStride, channels, trim, true, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxIn[0]);
}

int32_t src_process (SrcState* state, const float* input, int32_t frames, int32_t channel, float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels || frames < 0 ||
        (frames > 0 && input == nullptr) || output == nullptr)
        return kSrcBadArguments;
    SrcState& st = *state;
    SrcQueue& first = st.queues[channel][0];
    if (frames > st.maxInput || frames > first.end - first.fill)
    {
        debugTrace ("SRC: %d frames passed, %d declared; block ignored", (int) frames, (int) st.maxInput);
        return kSrcBadArguments;
    }
    if (st.fed[channel] < 0)
        return kSrcBadArguments; // already draining

    const int32_t stride = st.inputStride;
    double* fill = first.fill;
    if (stride == 1)
        for (int32_t i = 0; i < frames; ++i)
            fill[i] = input[i];
    else
        for (int32_t i = 0; i < frames; ++i)
            fill[i] = input[(int64_t) i * stride];
    first.fill = fill + frames;
    st.fed[channel] += frames;

    runChain (st, channel);
    dropLatency (st, channel);

    if (st.mode == kSrcModePull)
    {
        SrcQueue& oq = st.output[channel];
        if (oq.fill - oq.begin < st.maxOutput)
            return kSrcNotReady;
    }
    return deliver (st, channel, output, st.maxOutput);
}

int32_t src_drain (SrcState* state, int32_t channel, float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels || output == nullptr)
        return -1;
    SrcState& st = *state;

    if (st.fed[channel] == 0)
        return -1;
    if (st.fed[channel] > 0)
    {
        // First drain call: everything the input stands for, and (without trimming) the
        // run-up that was delivered at the start, so the tail is always complete.
        const int64_t n = st.fed[channel];
        const int64_t expected = ceilDiv (n * st.totalUp, st.totalDown) + (st.trim ? 0 : st.latency);
        const int64_t delivered = std::max<int64_t> (0, st.position[channel]);
        const int64_t due = expected - delivered;
        if (due <= 0)
        {
            st.fed[channel] = 0;
            return -1;
        }
        st.fed[channel] = -due;
    }

    int32_t written = 0;
    for (int round = 0; round < 1024 && st.fed[channel] < 0 && written < st.maxOutput; ++round)
    {
        SrcQueue& first = st.queues[channel][0];
        const int64_t room = first.end - first.fill;
        std::fill (first.fill, first.end, 0.0);
        first.fill = first.end;
        runChain (st, channel);
        dropLatency (st, channel);
        const int64_t limit = std::min<int64_t> (-st.fed[channel], st.maxOutput - written);
        const int32_t n = deliver (st, channel, output + (int64_t) written * st.outputStride, limit);
        written += n;
        st.fed[channel] += n;
        if (n == 0 && room == 0)
            break; // nothing moves any more; cannot happen with a consistent state
    }
    if (st.fed[channel] >= 0)
        st.fed[channel] = 0;
    return written > 0 ? written : (st.fed[channel] == 0 ? -1 : 0);
}

void src_reset (SrcState* state)
{
    if (state == nullptr || state->stageCount == 0)
        return;
    primeQueues (*state);
}

void src_free (SrcState* state)
{
    if (state == nullptr)
        return;
    for (int c = 0; c < kSrcMaxChannels; ++c)
    {
        for (int s = 0; s < kSrcMaxStages; ++s)
        {
            delete[] state->queues[c][s].begin;
            state->queues[c][s] = SrcQueue{};
        }
        delete[] state->output[c].begin;
        state->output[c] = SrcQueue{};
    }
    delete[] state->scratch;
    state->scratch = nullptr;
    delete[] state->blockRows;
    state->blockRows = nullptr;
    delete[] state->fftWork;
    state->fftWork = nullptr;
    state->scratchSize = 0;
    state->stageCount = 0;
    state->channels = 0;
}

int32_t src_input_room (const SrcState* state)
{
    if (state == nullptr || state->stageCount == 0)
        return 0;
    const SrcQueue& q = state->queues[0][0];
    return static_cast<int32_t> (q.end - q.fill);
}

//==============================================================================
SampleRateConverter::~SampleRateConverter()
{
    release();
}

void SampleRateConverter::release()
{
    src_free (&m_state);
    m_state = SrcState{};
    src_free_design (m_designed);
    m_designed = nullptr;
    m_chain = nullptr;
    m_prepared = false;
}

bool SampleRateConverter::prepare (double inputRate, double outputRate, int channels, int maxInputFrames, int quality)
{
    release();
    if (! (inputRate > 0.0) || ! (outputRate > 0.0) || channels < 1 || channels > kSrcMaxChannels || maxInputFrames < 1)
        return false;

    if (inputRate < 44100.0)
    {
        m_designed = src_design_filter (inputRate, outputRate, quality);
        m_chain = m_designed;
    }
    else
    {
        m_chain = src_get_chain (inputRate, outputRate, quality);
    }
    if (m_chain == nullptr || src_init (m_chain, maxInputFrames, 1, 1, channels, true, &m_state) <= 0)
    {
        release();
        return false;
    }
    m_prepared = true;
    return true;
}

bool SampleRateConverter::isPassThrough() const
{
    return m_chain != nullptr && m_chain->stageCount == 1 && m_chain->stages[0].up == 1 &&
           m_chain->stages[0].down == 1 && m_chain->stages[0].centre == m_chain->stages[0].coefficients;
}

int64_t SampleRateConverter::getOutputLength (int64_t inputFrames) const
{
    if (! m_prepared || inputFrames <= 0)
        return 0;
    return ceilDiv (inputFrames * m_state.totalUp, m_state.totalDown);
}

double SampleRateConverter::getRatio() const
{
    return m_prepared ? (double) m_state.totalUp / (double) m_state.totalDown : 1.0;
}

int SampleRateConverter::process (int channel, const float* input, int frames, float* output)
{
    if (! m_prepared)
        return -1;
    const int32_t n = src_process (&m_state, input, frames, channel, output);
    return n < 0 ? -1 : n;
}

int SampleRateConverter::drain (int channel, float* output)
{
    if (! m_prepared)
        return 0;
    return std::max (0, (int) src_drain (&m_state, channel, output));
}
