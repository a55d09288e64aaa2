#include "media/resample/SrcFft.h"

#include "media/resample/SrcEngine.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr double kPi = 3.14159265358979323846;
}

namespace
{
/** Rounds double twiddles to T, the pass twiddles 64-byte aligned. */
template <typename T>
void fillTwiddles (FftTwiddles<T>& t, const std::vector<double>& passR, const std::vector<double>& passI)
{
    const size_t n = passR.size();
    constexpr size_t perLine = 64 / sizeof (T);
    t.storage.assign (2 * n + perLine, T (0));
    const size_t misalignment = (reinterpret_cast<uintptr_t> (t.storage.data()) / sizeof (T)) % perLine;
    T* const r = t.storage.data() + (perLine - misalignment) % perLine;
    T* const i = r + n;
    for (size_t k = 0; k < n; ++k)
    {
        r[k] = (T) passR[k];
        i[k] = (T) passI[k];
    }
    t.wr = r;
    t.wi = i;
}
} // namespace

FftPlan::FftPlan (int32_t size) : n (size)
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
    std::vector<double> passR ((size_t) n, 0.0), passI ((size_t) n, 0.0);
    for (int32_t h = 1; h < n; h *= 2)
        for (int32_t j = 0; j < h; ++j)
        {
            passR[(size_t) (h + j)] = std::cos (kPi * j / h);
            passI[(size_t) (h + j)] = -std::sin (kPi * j / h);
        }
    fillTwiddles (twiddlesDouble, passR, passI);
    fillTwiddles (twiddlesFloat, passR, passI);
}

const SrcFftKernels<double>& srcFftKernels (const double*)
{
    return srcKernels().fft;
}

const SrcFftKernels<float>& srcFftKernels (const float*)
{
    return srcKernels().fftSingle;
}

template <typename T> void FftPlan::passes (T* re, T* im) const
{
    const FftTwiddles<T>& t = twiddles (re);
    srcFftKernels (re).passes (re, im, n, t.wr, t.wi);
}

template <typename T> void FftPlan::forward (T* re, T* im) const
{
    for (size_t s = 0; s < swaps.size(); s += 2)
    {
        std::swap (re[swaps[s]], re[swaps[s + 1]]);
        std::swap (im[swaps[s]], im[swaps[s + 1]]);
    }
    passes (re, im);
}

template <typename T> void FftPlan::forwardToReversed (T* re, T* im) const
{
    const FftTwiddles<T>& t = twiddles (re);
    srcFftKernels (re).passesToReversed (re, im, n, t.wr, t.wi);
}

template <typename T> void FftPlan::forwardOfPairs (const double* x, T* re, T* im) const
{
    const FftTwiddles<T>& t = twiddles (re);
    srcFftKernels (re).pairsToReversed (x, re, im, n, t.wr, t.wi, true);
}

template <typename T> void FftPlan::forwardOfPairsButLastPass (const double* x, T* re, T* im) const
{
    const FftTwiddles<T>& t = twiddles (re);
    srcFftKernels (re).pairsToReversed (x, re, im, n, t.wr, t.wi, false);
}

template void FftPlan::passes (double*, double*) const;
template void FftPlan::passes (float*, float*) const;
template void FftPlan::forward (double*, double*) const;
template void FftPlan::forward (float*, float*) const;
template void FftPlan::forwardOfPairs (const double*, double*, double*) const;
template void FftPlan::forwardOfPairs (const double*, float*, float*) const;
template void FftPlan::forwardOfPairsButLastPass (const double*, double*, double*) const;
template void FftPlan::forwardOfPairsButLastPass (const double*, float*, float*) const;
template void FftPlan::forwardToReversed (double*, double*) const;
template void FftPlan::forwardToReversed (float*, float*) const;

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

FftConvolver::FftConvolver (const double* bank, const int32_t* counts, int32_t stride, double gain, int32_t up,
                            int32_t frames)
    : size (frames)
{
    const FftPlan& plan = fftPlan (size);
    std::vector<double> re ((size_t) size), im ((size_t) size);
    auto spectrum = [&] (int32_t phase)
    {
        std::fill (re.begin(), re.end(), 0.0);
        std::fill (im.begin(), im.end(), 0.0);
        for (int32_t n = 0; n < counts[phase]; ++n)
            re[(size_t) n] = bank[(size_t) phase * (size_t) stride + (size_t) n];
        plan.forward (re.data(), im.data());
    };
    if (up == 1)
    {
        taps[0] = counts[0];
        spectrum (0);
        const double scale = gain * 4.0 / size;
        const int32_t n = size / 2, m = size / 4;
        gr.resize ((size_t) n + 1);
        gi.resize ((size_t) n + 1);
        for (size_t k = 0; k <= (size_t) n; ++k)
        {
            gr[k] = scale * re[k];
            gi[k] = -scale * im[k];
        }
        // The input's spectrum is X[k] = E[k] + t[k] O[k], t[k] = exp (-i pi k / n), from the
        // transform Z of its even + i odd samples: E = (Z[k] + conj Z[n - k]) / 2, O = (Z[k] -
        // conj Z[n - k]) / 2i, and conj X[n - k] = E[k] - t[k] O[k]. So every second sum's
        // spectrum, D[k] = (X[k] G[k] + conj (X[n - k] G[n - k])) / 2, is p[k] Z[k] + q[k] conj
        // Z[n - k]; and the inverse's packed input, (D[k] + conj D[m - k]) / 2 + i conj (s[k])
        // (D[k] - conj D[m - k]) / 2 with s[k] = exp (-i pi k / m), is linear in Z[k],
        // conj Z[n - k], conj Z[m - k] and Z[m + k].
        typedef std::complex<double> Complex;
        const Complex i1 (0.0, 1.0);
        auto g = [&] (int32_t k) { return Complex (gr[(size_t) k], gi[(size_t) k]); };
        std::vector<Complex> p ((size_t) m + 1), q ((size_t) m + 1);
        for (int32_t k = 0; k <= m; ++k)
        {
            const Complex sum = (g (k) + std::conj (g (n - k))) / 2.0,
                          difference = (g (k) - std::conj (g (n - k))) / 2.0;
            const Complex a = sum / 2.0, b = std::polar (1.0, -kPi * k / n) * difference / (2.0 * i1);
            p[(size_t) k] = a + b;
            q[(size_t) k] = a - b;
        }
        const int32_t* const rev = fftPlan (m).bitReversed();
        weightsDouble.assign (8 * (size_t) m, 0.0);
        for (int32_t k = 0; k < m; ++k)
        {
            const Complex s = std::polar (1.0, kPi * k / m); // conj s[k]
            const Complex u = (1.0 + i1 * s) / 2.0, v = (1.0 - i1 * s) / 2.0;
            const Complex w[4] = { u * p[(size_t) k], u * q[(size_t) k], v * std::conj (p[(size_t) (m - k)]),
                                   v * std::conj (q[(size_t) (m - k)]) };
            for (size_t j = 0; j < 4; ++j)
            {
                weightsDouble[(2 * j) * (size_t) m + (size_t) rev[k]] = w[j].real();
                weightsDouble[(2 * j + 1) * (size_t) m + (size_t) rev[k]] = w[j].imag();
            }
        }
        // By bin of Z (see SrcFftKernels::foldedSpectrum): each bin's weight as a front and as a
        // back term.
        const std::vector<double> byOutput = weightsDouble;
        std::vector<int32_t> bins (4 * (size_t) m);
        for (int32_t o = 0; o < m; ++o)
        {
            int32_t t = 1;
            while (2 * t <= o)
                t *= 2;
            const auto bin = srcFoldedBins (o, t);
            const int32_t at[4] = { bin.a, n + bin.b, n + bin.e, bin.d }; // c0 .. c3: front a, back b, back e, front d
            for (size_t j = 0; j < 4; ++j)
            {
                bins[j * (size_t) m + (size_t) o] = at[j];
                weightsDouble[(size_t) at[j]] = byOutput[(2 * j) * (size_t) m + (size_t) o];
                weightsDouble[2 * (size_t) n + (size_t) at[j]] = byOutput[(2 * j + 1) * (size_t) m + (size_t) o];
            }
        }
        // The forward transform leaves out its last pass, so bins 2j and 2j + 1 hold u and v
        // instead of u + v and u - v. An output takes both bins of a pair alike (as front terms,
        // or both as back terms), so w Z[2j] + w' Z[2j + 1] = (w + w') u + (w - w') v: the pass
        // moves into the weights, bin pair by bin pair (conjugated or not, the same sums).
        for (size_t k = 0; k < weightsDouble.size(); k += 2)
        {
            const double w = weightsDouble[k], w1 = weightsDouble[k + 1];
            weightsDouble[k] = w + w1;
            weightsDouble[k + 1] = w - w1;
        }
        // Single precision reads them by output, in the order above.
        weightsSingle.assign (8 * (size_t) m, 0.0f);
        for (size_t j = 0; j < 4; ++j)
            for (size_t o = 0; o < (size_t) m; ++o)
            {
                const size_t at = (size_t) bins[j * (size_t) m + o];
                weightsSingle[(2 * j) * (size_t) m + o] = (float) weightsDouble[at];
                weightsSingle[(2 * j + 1) * (size_t) m + o] = (float) weightsDouble[2 * (size_t) n + at];
            }
    }
    else
    {
        taps[0] = counts[0];
        taps[1] = counts[1];
        spectrum (0);
        const std::vector<double> r0 = re, i0 = im;
        spectrum (1);
        const double scale = gain / size;
        const int32_t* const rev = plan.bitReversed();
        gr.resize ((size_t) size);
        gi.resize ((size_t) size);
        for (size_t j = 0; j < gr.size(); ++j)
        {
            const size_t k = (size_t) rev[j];
            gr[j] = scale * (r0[k] + im[k]);
            gi[j] = scale * (re[k] - i0[k]);
        }
        // Output j of the product (bit-reversed over f points) takes G[j] times bin k of the
        // input's spectrum X, k = j bit-reversed, conj X[f - k] above f / 2. For j = 2i that is
        // X at index i of the input's spectrum in bit-reversed order over n = f / 2 points, and
        // for j = 2i + 1 the conjugate of X at i's mirror (X[n] for i = 0). From the transform
        // Z of the even + i odd samples, X at index p is a Z[p] + b conj Z[mirror], with a, b =
        // (1 -+ i t) / 2, t = exp (-i pi k / n); X[n] = Z[0] (1 + i) / 2 + conj Z[0] (1 - i) / 2.
        typedef std::complex<double> Complex;
        const Complex i1 (0.0, 1.0);
        const int32_t n = size / 2;
        const int32_t* const halfReversed = fftPlan (n).bitReversed();
        auto mirror = [] (int32_t p)
        {
            int32_t s = 1;
            while (2 * s <= p)
                s *= 2;
            return p == 0 ? 0 : 3 * s - 1 - p;
        };
        auto a = [&] (int32_t p) { return (1.0 - i1 * std::polar (1.0, -kPi * halfReversed[p] / n)) / 2.0; };
        auto b = [&] (int32_t p) { return (1.0 + i1 * std::polar (1.0, -kPi * halfReversed[p] / n)) / 2.0; };
        auto g = [&] (int32_t j) { return Complex (gr[(size_t) j], gi[(size_t) j]); };
        weightsDouble.assign (8 * (size_t) n, 0.0);
        for (int32_t i = 0; i < n; ++i)
        {
            const int32_t mi = mirror (i);
            const Complex w[4] = { g (2 * i) * a (i), g (2 * i) * b (i),
                                   g (2 * i + 1) * (i == 0 ? (1.0 + i1) / 2.0 : std::conj (b (mi))),
                                   g (2 * i + 1) * (i == 0 ? (1.0 - i1) / 2.0 : std::conj (a (mi))) };
            for (size_t c = 0; c < 4; ++c)
            {
                weightsDouble[(2 * c) * (size_t) n + (size_t) i] = w[c].real();
                weightsDouble[(2 * c + 1) * (size_t) n + (size_t) i] = w[c].imag();
            }
        }
        weightsSingle.assign (weightsDouble.begin(), weightsDouble.end());
    }
}
