#pragma once

#include "MirelEQTypes.h"

#include <cmath>
#include <complex>

/** Filter design of the equaliser bands: simple first- and second-order formulas and, for
    orders of 2 or more, elliptic (Cauer) low-pass or shelving prototypes mapped to the z-plane,
    mirrored, squared and frequency-warped as the type asks.

    The elliptic routines need scratch tables. The caller always supplies its own scratch, so
    the audio thread (the engine's coefficient updates) and the message thread (curve read-out)
    never share one. */
namespace MirelEQDesign
{
/** Scratch of the arithmetic-geometric-mean routines. */
struct Scratch
{
    static constexpr int kSize = 1000;
    double a[kSize];
    double b[kSize];
    double c[kSize];
};

/** Designs the band into four sections and, when `realisation` is not null, into the running
    form with the realisation the type prescribes. Returns false when the design fails; then
    neither `sections` nor `realisation` is touched. */
bool designBand (const MirelEQBand& band, MirelEQSection sections[kEQSectionsPerBand], MirelEQStateSection* realisation,
                 Scratch& scratch);

/** The two realisations of a designed section. Inactive sections become straight wires. */
void realiseCoupled (const MirelEQSection& section, MirelEQStateSection& out);
void realiseGeneral (const MirelEQSection& section, MirelEQStateSection& out);

/** Frequency response of designed sections at `hz` (the product over active sections). */
std::complex<double> response (const MirelEQSection* sections, int count, double hz, double sampleRate);

/** Frequency response of one running-form section at `hz`. */
std::complex<double> response (const MirelEQStateSection& section, double hz, double sampleRate);

/** Elliptic building blocks, exposed for tests. */
double ellipticK (double k);
void jacobi (double u, double k, double& sn, double& cn, double& dn, Scratch& scratch);
double ellipticF (double phi, double modularAngle, Scratch& scratch);
double tolerance (double gainDb, double userDb, bool passKind);
double warp (double a, double b);
double bandwidth (double alpha, double b);

/** Linear level of a value in decibels: lin(x) = 10^(x/20). */
inline double lin (double db)
{
    return std::exp (0.1151292546497023 * db);
}
} // namespace MirelEQDesign
