#pragma once

#include "dsp/MirelEQDesign.h"

#include <cmath>
#include <complex>

namespace dsptest
{
inline double db (double linear)
{
    return 20.0 * std::log10 (linear);
}
inline double db (std::complex<double> h)
{
    return db (std::abs (h));
}

inline MirelEQBand makeBand (int type, float frequency, float gain, float q, int order, float rate)
{
    MirelEQBand b;
    b.type = type;
    b.frequency = frequency;
    b.gain = gain;
    b.q = q;
    b.order = order;
    b.sampleRate = rate;
    return b;
}

/** Magnitude response in dB of designed sections. */
inline double responseDb (const MirelEQSection* s, double hz, double rate)
{
    return db (MirelEQDesign::response (s, kEQSectionsPerBand, hz, rate));
}

/** A section is stable when both poles lie inside the unit circle. */
inline bool sectionStable (const MirelEQSection& s)
{
    if (! s.active)
        return true;
    return std::abs ((double) s.a2) < 1.0 && std::abs ((double) s.a1) < 1.0 + (double) s.a2;
}

/** Spectral radius of the running section's state matrix [[c0, c1], [c2, c0]]. */
inline double stateRadius (const MirelEQStateSection& s)
{
    const std::complex<double> disc = std::sqrt (std::complex<double> ((double) s.c[1] * (double) s.c[2], 0.0));
    return std::max (std::abs ((double) s.c[0] + disc), std::abs ((double) s.c[0] - disc));
}
} // namespace dsptest
