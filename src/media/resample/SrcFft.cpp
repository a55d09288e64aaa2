#include "media/resample/SrcFft.h"

#include "media/resample/SrcEngine.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;
}

namespace
{
/** Rounds double twiddles to T, the pass twiddles 64-byte aligned. */
template <typename T>
void fillTwiddles (FftTwiddles<T>& t, const std::vector<double>& passR, const std::vector<double>& passI,
                   const std::vector<double>& realR, const std::vector<double>& realI)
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
    t.tr.assign (realR.begin(), realR.end());
    t.ti.assign (realI.begin(), realI.end());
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
    std::vector<double> realR ((size_t) n + 1), realI ((size_t) n + 1);
    for (int32_t k = 0; k <= n; ++k)
    {
        realR[(size_t) k] = std::cos (kPi * k / n);
        realI[(size_t) k] = -std::sin (kPi * k / n);
    }
    fillTwiddles (twiddlesDouble, passR, passI, realR, realI);
    fillTwiddles (twiddlesFloat, passR, passI, realR, realI);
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

template <typename T> void FftPlan::realForward (const double* x, T* zr, T* zi, T* xr, T* xi) const
{
    // Even and odd samples go straight to their bit-reversed places.
    srcFftKernels (zr).gatherPairs (x, reversed.data(), zr, zi, n);
    passes (zr, zi);
    const FftTwiddles<T>& t = twiddles (zr);
    srcFftKernels (zr).realSpectrum (zr, zi, t.tr.data(), t.ti.data(), xr, xi, n);
    xr[0] = zr[0] + zi[0];
    xi[0] = T (0);
    xr[n] = zr[0] - zi[0];
    xi[n] = T (0);
}

template <typename T> void FftPlan::realInverse (const T* xr, const T* xi, T* zr, T* zi) const
{
    const FftTwiddles<T>& t = twiddles (xr);
    srcFftKernels (xr).packSpectrum (xr, xi, t.tr.data(), t.ti.data(), zr, zi, n);
    inverse (zr, zi);
}

template void FftPlan::passes (double*, double*) const;
template void FftPlan::passes (float*, float*) const;
template void FftPlan::forward (double*, double*) const;
template void FftPlan::forward (float*, float*) const;
template void FftPlan::realForward (const double*, double*, double*, double*, double*) const;
template void FftPlan::realForward (const double*, float*, float*, float*, float*) const;
template void FftPlan::realInverse (const double*, const double*, double*, double*) const;
template void FftPlan::realInverse (const float*, const float*, float*, float*) const;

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
        taps[0] = counts[0];
        taps[1] = counts[1];
        spectrum (0);
        const std::vector<double> r0 = re, i0 = im;
        spectrum (1);
        const double scale = gain / size;
        const int32_t* const rev = plan.bitReversed();
        gr.resize ((size_t) size);
        gi.resize ((size_t) size);
        from.resize ((size_t) size);
        sign.resize ((size_t) size);
        for (size_t j = 0; j < gr.size(); ++j)
        {
            const size_t k = (size_t) rev[j];
            gr[j] = scale * (r0[k] + im[k]);
            gi[j] = scale * (re[k] - i0[k]);
            from[j] = (int32_t) (2 * k <= (size_t) size ? k : (size_t) size - k);
            sign[j] = 2 * k <= (size_t) size ? 1.0 : -1.0;
        }
        signSingle.assign (sign.begin(), sign.end());
    }
    grSingle.assign (gr.begin(), gr.end());
    giSingle.assign (gi.begin(), gi.end());
}
