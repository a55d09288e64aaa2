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
void fillTwiddles (FftTwiddles<T>& t, const std::vector<double>& passR, const std::vector<double>& passI,
                   const std::vector<double>& realR, const std::vector<double>& realI,
                   const std::vector<int32_t>& reversed)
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
    t.tr.resize (reversed.size());
    t.ti.resize (reversed.size());
    for (size_t k = 0; k < reversed.size(); ++k)
    {
        t.tr[(size_t) reversed[k]] = (T) realR[k];
        t.ti[(size_t) reversed[k]] = (T) realI[k];
    }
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
    std::vector<double> realR ((size_t) n), realI ((size_t) n);
    for (int32_t k = 0; k < n; ++k)
    {
        realR[(size_t) k] = std::cos (kPi * k / n);
        realI[(size_t) k] = -std::sin (kPi * k / n);
    }
    fillTwiddles (twiddlesDouble, passR, passI, realR, realI, reversed);
    fillTwiddles (twiddlesFloat, passR, passI, realR, realI, reversed);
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
    srcFftKernels (re).splitPairs (x, re, im, n);
    forwardToReversed (re, im);
}

template <typename T> void FftPlan::realForwardToReversed (const double* x, T* zr, T* zi, T* xr, T* xi) const
{
    const SrcFftKernels<T>& kernels = srcFftKernels (zr);
    const FftTwiddles<T>& t = twiddles (zr);
    forwardOfPairs (x, zr, zi);
    kernels.realSpectrumReversed (zr, zi, t.tr.data(), t.ti.data(), xr, xi, n);
    xr[0] = zr[0] + zi[0];
    xi[0] = T (0);
    xr[n] = zr[0] - zi[0];
    xi[n] = T (0);
}

template void FftPlan::passes (double*, double*) const;
template void FftPlan::passes (float*, float*) const;
template void FftPlan::forward (double*, double*) const;
template void FftPlan::forward (float*, float*) const;
template void FftPlan::forwardOfPairs (const double*, double*, double*) const;
template void FftPlan::forwardOfPairs (const double*, float*, float*) const;
template void FftPlan::forwardToReversed (double*, double*) const;
template void FftPlan::forwardToReversed (float*, float*) const;
template void FftPlan::realForwardToReversed (const double*, double*, double*, double*, double*) const;
template void FftPlan::realForwardToReversed (const double*, float*, float*, float*, float*) const;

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
        folded.assign (8 * (size_t) m, 0.0);
        for (int32_t k = 0; k < m; ++k)
        {
            const Complex s = std::polar (1.0, kPi * k / m); // conj s[k]
            const Complex u = (1.0 + i1 * s) / 2.0, v = (1.0 - i1 * s) / 2.0;
            const Complex w[4] = { u * p[(size_t) k], u * q[(size_t) k], v * std::conj (p[(size_t) (m - k)]),
                                   v * std::conj (q[(size_t) (m - k)]) };
            for (size_t j = 0; j < 4; ++j)
            {
                folded[(2 * j) * (size_t) m + (size_t) rev[k]] = w[j].real();
                folded[(2 * j + 1) * (size_t) m + (size_t) rev[k]] = w[j].imag();
            }
        }
        foldedSingle.assign (folded.begin(), folded.end());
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
        const int32_t* const halfReversed = fftPlan (size / 2).bitReversed();
        gr.resize ((size_t) size);
        gi.resize ((size_t) size);
        from.resize ((size_t) size);
        sign.resize ((size_t) size);
        for (size_t j = 0; j < gr.size(); ++j)
        {
            const size_t k = (size_t) rev[j];
            gr[j] = scale * (r0[k] + im[k]);
            gi[j] = scale * (re[k] - i0[k]);
            // The input's bin, and where the input's spectrum (in bit-reversed order) keeps it.
            const int32_t bin = (int32_t) (2 * k <= (size_t) size ? k : (size_t) size - k);
            from[j] = bin < size / 2 ? halfReversed[bin] : size / 2;
            sign[j] = 2 * k <= (size_t) size ? 1.0 : -1.0;
        }
        signSingle.assign (sign.begin(), sign.end());
    }
    grSingle.assign (gr.begin(), gr.end());
    giSingle.assign (gi.begin(), gi.end());
}
