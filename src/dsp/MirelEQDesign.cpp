/*
 * Turns the settings of one band into up to four second-order sections and, on request, into the
 * state-space form that runs. designBand is the entry point: closed formulas cover the simple
 * types, while steeper ones start from an elliptic low-pass or shelf made by prototype. That is
 * then mirrored, squared or moved in frequency as needed, and distribute applies the collected
 * gain last. Work is in double; stability is judged after rounding to float, and results reach the
 * caller only when the checks pass. The elliptic functions share one Scratch, whose tables are
 * overwritten by the next call.
 */
#include "MirelEQDesign.h"

#include <algorithm>
#include <cmath>

namespace MirelEQDesign
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kTiny = 1.65436e-24;
constexpr double kSqrt2 = 1.41421356237;

/** A section in double precision while it is being designed; b0 is 1 in prototypes. */
struct Biquad
{
    bool active = false;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct Design
{
    Biquad s[kEQSectionsPerBand];
};

// Iterates arithmetic and geometric means until they agree and returns the index of the last row
// filled. From 1 and 0.5 the rows go 0.75 and 0.7071, then 0.72855 and 0.72824, so few rows are
// needed. With b0 = 0 the two never meet and the last row of the table is returned.
int agmTable (double a0, double b0, double c0, Scratch& t)
{
    t.a[0] = a0;
    t.b[0] = b0;
    t.c[0] = c0;
    for (int i = 1; i < Scratch::kSize; ++i)
    {
        t.a[i] = (t.a[i - 1] + t.b[i - 1]) * 0.5;
        t.b[i] = std::sqrt (t.a[i - 1] * t.b[i - 1]);
        t.c[i] = (t.a[i - 1] - t.b[i - 1]) * 0.5;
        if (t.c[i] < (std::abs (t.a[i]) + std::abs (t.b[i])) * 1e-15)
            return i;
    }
    return Scratch::kSize - 1;
}

// Rounding can push an argument slightly past 1, for which asin would return NaN.
double clampUnit (double x)
{
    return std::max (-1.0, std::min (1.0, x));
}

/** Inverse of the Jacobi sc function with complementary modulus kp, taken with m's sign. */
double inverseSc (double kp, double m, Scratch& scratch)
{
    // sc is the tangent of the amplitude, so its inverse is the incomplete integral at atan (m).
    // The function is odd: the integral is taken for the magnitude and the sign put back
    // afterwards.
    const double r =
        ellipticF (std::atan (std::abs (m)), std::acos (std::sqrt (std::max (0.0, 1.0 - kp * kp))), scratch);
    return m > 0 ? r : -r;
}

/** Quarter period and modulus from the nome of x (theta series). */
void nome (double x, double& Kq, double& k1)
{
    const double q = std::exp (-kPi * std::abs (x));
    double s1 = 0.0, s2 = 0.0;
    double qj = q;
    // s1 sums q^(j*j) and s2 sums q^(j*(j+1)). For x near 0 the nome approaches 1 and the terms
    // hardly shrink, so the count is capped. As a check, x = 1 gives q = 0.0432, Kq = 1.8541 and
    // k1 = 0.7071.
    for (int j = 1; qj > 1.28622e-12 && j < 1000; ++j, qj *= q)
    {
        const double qjj = std::pow (q, (double) j * (double) j);
        if (qjj <= kTiny)
            break;
        s1 += qjj;
        s2 += qjj * qj;
    }
    Kq = (2.0 * s1 + 1.0) * (2.0 * s1 + 1.0) * kPi * 0.5;
    const double th2 = 2.0 * std::pow (q, 0.25) * (1.0 + s2);
    k1 = th2 * th2 * kPi / (2.0 * Kq);
}

// Computes z = (1 + s) / (1 - s). The left half plane lands inside the unit circle and the
// imaginary axis on it; s = 0 gives z = 1 and s = -0.5 gives 1/3.
std::complex<double> bilinear (std::complex<double> s)
{
    const double x = s.real(), y = s.imag();
    const double dd = (x - 1.0) * (x - 1.0) + y * y;
    if (! std::isfinite (x) || ! std::isfinite (y) || ! std::isfinite (dd) || dd > 1e300)
        return { -1.0, 0.0 }; // s at infinity lands on half the sample rate
    return { -(x * x + y * y - 1.0) / dd, 2.0 * y / dd };
}

struct EllipticContext
{
    double t = 0.0;  // pre-warped edge
    double k1 = 0.0; // selectivity modulus from the nome
    double k1p = 0.0;
    Scratch* scratch = nullptr;

    // Evaluates j * t * sn (u - jV) from real Jacobi functions of modulus k1 and its complement. A
    // negative V gives a negative real part for u between 0 and the quarter period, hence a stable
    // pole; V = 0 stays on the imaginary axis, which is the frequency axis.
    std::complex<double> jsn (double V, double u) const
    {
        double s1, c1, d1, s2, c2, d2;
        jacobi (V, k1p, s1, c1, d1, *scratch);
        jacobi (u, k1, s2, c2, d2, *scratch);
        const double den = c1 * c1 + k1 * k1 * s1 * s1 * s2 * s2;
        // This is a pole of sn. The infinite value is recognised by bilinear and becomes z = -1.
        if (den == 0.0)
            return { HUGE_VAL, 0.0 };
        return { t * s1 * c1 * c2 * d2 / den, t * s2 * d1 / den };
    }
};

/** Elliptic low-pass or shelving prototype. A reference level, B pass-band level, C stop or
    shelf-edge level, D far-band level, e the edge as a fraction of the sample rate, n the pole
    count (0: automatic). Returns the section count, 0 when the design fails. */
int prototype (double A, double B, double C, double D, double e, int n, Design& out, double& G, Scratch& scratch)
{
    const double t = std::tan (kPi * e);
    const double q = (A * A - B * B) * (B * B - D * D);
    // B outside the range between A and D makes the product negative; the root is then taken as 0
    // instead of NaN.
    const double r = q >= 0.0 ? 2.0 * std::sqrt (q) : 0.0;
    const double s0 = A * A - D * D;
    const double den = A * A + D * D - 2.0 * B * B;

    if (den == 0.0)
    {
        if (n < 0 || n / 2 > kEQSectionsPerBand)
            return 0;
        for (int i = 0; i < kEQSectionsPerBand; ++i)
        {
            out.s[i] = Biquad{};
            out.s[i].active = i < n / 2;
        }
        G = B;
        return n;
    }

    // The two candidates are reciprocals, and the one inside the unit interval is kept. For A = 1,
    // D = 0 and B * B = 0.9, den is -0.8 and r is 0.6, which gives -0.5 here and -2 for the other
    // root.
    double x = (s0 - r) / den;
    if (std::abs (x) > 1.0)
        x = (s0 + r) / den;
    const double xc = (x * (A + D) - (A - D)) / ((A + D) - (A - D) * x);

    const double u = xc * xc + 1.0, v = x * x + 1.0;
    const double Bp = B * B * v / u;
    double y = (0.5 * (C * C * v - Bp * u)) / (C * C * x - Bp * xc);
    // Holds y just inside the unit interval so that acos stays defined.
    if (std::abs (y) > 1.0)
        y = std::copysign (0.999999, y);

    // This equals sqrt ((1 + y) / (1 - y)): y = -0.6 gives k = 0.5, and a positive y gives k above
    // 1, which is refused. The negated comparisons below also refuse NaN.
    const double k = 1.0 / std::tan (std::acos (y) * 0.5);
    if (! (k <= 1.0) || ! (k > 0.0))
        return 0;
    const double kp = std::sqrt (1.0 - k * k);
    const double Kk = ellipticK (k), Kkp = ellipticK (kp);

    // A far-band level of 0 makes xc equal -1, where the quotient would divide by zero. Its limit
    // is the full quarter period, which puts the zeros on the unit circle and so creates true
    // nulls in the stop band.
    double Vz = std::abs (xc + 1.0) > kTiny ? inverseSc (kp, (xc - 1.0) / (xc + 1.0), scratch) : Kkp;
    double Vp = std::abs (x + 1.0) > kTiny ? inverseSc (kp, (x - 1.0) / (x + 1.0), scratch) : Kkp;

    if (n == 0)
    {
        const double s = 1.1; // transition ratio asked of an automatic order
        const double k1 = t / std::tan (s * kPi * e);
        // The degree equation gives the smallest order that fits the wanted levels and transition.
        // More than eight poles, or NaN from a degenerate edge, ends the design.
        const double auto_n =
            std::ceil (ellipticK (k1) * Kkp / (ellipticK (std::sqrt (std::max (0.0, 1.0 - k1 * k1))) * Kk));
        if (! (auto_n >= 1.0 && auto_n <= 2.0 * kEQSectionsPerBand))
            return 0;
        n = (int) auto_n;
    }
    if (n < 1 || n > 2 * kEQSectionsPerBand)
        return 0; // more poles than four sections hold

    // Five poles give three sections, the last of first order.
    const int m = (n + 1) / 2;
    EllipticContext ctx;
    ctx.t = t;
    ctx.scratch = &scratch;
    double Kq = 0.0;
    // Dividing by n makes the new nome the n-th root of the old one, which ties k1 to the pole
    // count. Vz and Vp were measured on the scale of k and must be rescaled to the quarter period
    // of the complement of k1 before jsn can use them.
    nome (Kkp / (n * Kk), Kq, ctx.k1);
    ctx.k1p = std::sqrt (std::max (0.0, 1.0 - ctx.k1 * ctx.k1));
    const double K1p = ellipticK (ctx.k1p);
    Vz *= K1p / Kkp;
    Vp *= K1p / Kkp;

    for (int i = 0; i < m; ++i)
    {
        const bool firstOrder = (n % 2) == 1 && i == m - 1;
        // Poles are spread evenly over the quarter period: four poles sit at 1/4 and 3/4 of Kq,
        // three poles at 2/3 with the real one at 0.
        double ui;
        if (n % 2 == 0)
            ui = (2 * i + 1) * Kq / n;
        else
            ui = firstOrder ? 0.0 : 2.0 * (i + 1) * Kq / n;

        const auto p = bilinear (ctx.jsn (Vp, ui));
        const auto z = bilinear (ctx.jsn (Vz, ui));
        Biquad& sec = out.s[i];
        sec = Biquad{};
        sec.active = true;
        if (firstOrder)
        {
            sec.a1 = -p.real();
            sec.b1 = -z.real();
        }
        else
        {
            // The section holds the point and its conjugate, so the middle coefficient is minus
            // twice the real part and the last one the squared magnitude.
            sec.a1 = -2.0 * p.real();
            sec.a2 = std::norm (p);
            sec.b1 = -2.0 * z.real();
            sec.b2 = std::norm (z);
        }
    }

    // Normalise so that the response at the edge frequency has magnitude B.
    const auto z0 = bilinear (ctx.jsn (0.0, Kq));
    const double phi = std::atan2 (z0.imag(), z0.real());
    const double c = std::cos (phi), s = std::sqrt (std::max (0.0, 1.0 - c * c));
    const double c2 = c * c - s * s, s2 = 2.0 * s * c;
    double P = 1.0;
    for (int i = 0; i < m; ++i)
    {
        const Biquad& sec = out.s[i];
        const double dr = 1.0 + sec.a1 * c + sec.a2 * c2, di = sec.a1 * s + sec.a2 * s2;
        const double nr = 1.0 + sec.b1 * c + sec.b2 * c2, ni = sec.b1 * s + sec.b2 * s2;
        P *= (dr * dr + di * di) / (nr * nr + ni * ni);
    }
    // Stale sections must be inactive, since distribute counts the active ones over the whole
    // array.
    for (int i = m; i < kEQSectionsPerBand; ++i)
        out.s[i] = Biquad{};
    G = std::sqrt (P) * B;
    return m;
}

// Replaces z by -z, which turns the frequency axis round: a low-pass with its edge at 0.1 of the
// rate becomes a high-pass with its edge at 0.4. Callers therefore hand over 0.5 minus the edge
// they want.
void mirror (Biquad& s)
{
    s.b1 = -s.b1;
    s.a1 = -s.a1;
}

/** Replaces z by z^2 in the first `count` sections. Returns the new section count, -1 when the
    result does not fit in four sections. */
int square (Design& d, int count)
{
    struct Factor
    {
        double x1, x2;
    };
    Factor num[2 * kEQSectionsPerBand], den[2 * kEQSectionsPerBand];
    int nNum = 0, nDen = 0;

    // Factors z^4 + x1 z^2 + x2 into two quadratics with real coefficients. Complex roots are
    // handled by halving their angle and taking the root of their magnitude; for a real root r the
    // factor is simply z^2 - r.
    auto split = [] (double x1, double x2, Factor* list, int& len)
    {
        Factor f[2];
        const double disc = x1 * x1 - 4.0 * x2;
        if (disc < 0.0)
        {
            const double m = -x1 * 0.5, v = std::sqrt (4.0 * x2 - x1 * x1) * 0.5;
            const double o = std::pow (m * m + v * v, 0.25);
            const double phi = std::atan2 (v, m) * 0.5;
            const double C = o * std::cos (phi), S = o * std::sin (phi);
            f[0] = { -2.0 * C, C * C + S * S };
            f[1] = { 2.0 * C, C * C + S * S };
        }
        else
        {
            const double sq = std::sqrt (disc);
            f[0] = { 0.0, -((sq - x1) * 0.5) };
            f[1] = { 0.0, -((-x1 - sq) * 0.5) };
        }
        for (const auto& fi : f)
            if (! (fi.x1 == 0.0 && fi.x2 == 0.0))
                list[len++] = fi;
    };

    count = std::min (count, kEQSectionsPerBand);
    for (int i = 0; i < count; ++i)
    {
        const Biquad& s = d.s[i];
        split (s.b1 / s.b0, s.b2 / s.b0, num, nNum);
        split (s.a1, s.a2, den, nDen);
    }
    const int total = std::max (nNum, nDen);
    // Checked before the sections are rewritten, so `d` is unchanged on failure. Three
    // second-order sections would give six factors and are refused.
    if (total > kEQSectionsPerBand)
        return -1;
    for (int j = 0; j < kEQSectionsPerBand; ++j)
    {
        Biquad& s = d.s[j];
        s = Biquad{};
        if (j < total)
        {
            s.active = true;
            if (j < nNum)
            {
                s.b1 = num[j].x1;
                s.b2 = num[j].x2;
            }
            if (j < nDen)
            {
                s.a1 = den[j].x1;
                s.a2 = den[j].x2;
            }
        }
    }
    return total;
}

/** First-order all-pass substitution over the first `count` active sections; G collects the
    factors the normalised sections leave out. */
void allpass (Design& d, int count, double alpha, double& G)
{
    count = std::min (count, kEQSectionsPerBand);
    for (int i = 0; i < count; ++i)
    {
        Biquad& s = d.s[i];
        if (! s.active)
            continue;
        // The second-order formulas would give a first-order section an extra pole and zero that
        // cancel, so it has its own case.
        if (s.b2 == 0.0 && s.a2 == 0.0)
        {
            const double Nn = alpha * s.b1 + 1.0;
            s.b1 = (alpha + s.b1) / Nn;
            const double Nd = alpha * s.a1 + 1.0;
            s.a1 = (alpha + s.a1) / Nd;
            G *= Nn / Nd;
        }
        else
        {
            const double a2 = alpha * alpha;
            const double Nn = a2 * s.b2 + 1.0 + alpha * s.b1;
            const double nb1 = (2.0 * alpha * (s.b2 + 1.0) + (a2 + 1.0) * s.b1) / Nn;
            const double nb2 = (a2 + s.b2 + alpha * s.b1) / Nn;
            const double Nd = a2 * s.a2 + 1.0 + alpha * s.a1;
            const double na1 = (2.0 * alpha * (s.a2 + 1.0) + (a2 + 1.0) * s.a1) / Nd;
            const double na2 = (a2 + s.a2 + alpha * s.a1) / Nd;
            s.b1 = nb1;
            s.b2 = nb2;
            s.a1 = na1;
            s.a2 = na2;
            G *= Nn / Nd;
        }
    }
}

// Gives each active section the same share of the gain, which keeps levels between sections
// moderate: G = 0.01 over two sections is 0.1 each. The root is taken of the magnitude, and a
// negative sign goes to the first active section. Without active sections G is dropped.
void distribute (Design& d, double G)
{
    int m = 0;
    for (const auto& s : d.s)
        m += s.active ? 1 : 0;
    if (m == 0)
        return;
    double f = std::pow (std::abs (G), 1.0 / m);
    bool first = true;
    for (auto& s : d.s)
    {
        if (! s.active)
            continue;
        const double fi = (first && G < 0.0) ? -f : f;
        first = false;
        s.b0 *= fi;
        s.b1 *= fi;
        s.b2 *= fi;
    }
}

void peakingSection (double w, double bn, double gain, Design& d)
{
    // t is 0 when the centre lies at a quarter of the rate, and it is the same value that warp
    // (0.25, w) returns.
    const double t = std::tan ((w - 0.25) * kPi);
    const double G = lin (gain);
    double Gb;
    // Gb is the level at the band edges. Below 6 dB it is half the gain in dB, so 4 dB is measured
    // at 2 dB; larger gains use the points 3 dB short of the peak, so 12 dB is measured at about 9
    // dB.
    if (gain > -6.0 && gain < 6.0)
        Gb = std::sqrt (G);
    else
        Gb = G <= 1.0 ? G * kSqrt2 : G / kSqrt2;
    double m = 1.0 / std::tan (2.0 * kPi * bandwidth (t, bn));
    // At a gain of 0 dB the quotient would be 0 / 0. Keeping m then gives equal numerator and
    // denominator, a flat section.
    if (std::abs (G * G - Gb * Gb) > kTiny)
        m = std::sqrt (m * m * (Gb * Gb - 1.0) / (G * G - Gb * Gb));
    const double o = 1.0 + t * t, r = 1.0 - t * t;
    const double dd = 1.0 / (m * r + o);
    Biquad& s = d.s[0];
    s.active = true;
    s.b0 = (G * m * r + o) * dd;
    s.b1 = s.a1 = 4.0 * t * dd;
    s.b2 = (o - G * m * r) * dd;
    s.a2 = (o - m * r) * dd;
}

// Builds a low shelf: gain G at 0 Hz and 1 at half the rate. A high shelf is made by the caller,
// which passes the turned-round edge and mirrors the result.
void shelfSection (double wEdge, double gain, Design& d)
{
    const double t = std::tan ((wEdge - 0.25) * kPi), t2 = t * t;
    const double G = lin (gain);
    double Gb;
    if (gain > -6.0 && gain < 6.0)
        Gb = std::sqrt (G);
    else
        Gb = G <= 1.0 ? G * kSqrt2 : G / kSqrt2;
    // g corrects the corner so that the response passes through Gb at the requested edge. At 0 dB
    // it stays 1, K is 1 too, and numerator and denominator coincide.
    double g = 1.0;
    if (std::abs (G * G - Gb * Gb) > kTiny)
        g = std::pow ((Gb * Gb - 1.0) / (G * G - Gb * Gb), 0.25);
    const double K = std::sqrt (G) * g;
    const double P = K * K + 1.0 + kSqrt2 * K, M = K * K + 1.0 - kSqrt2 * K, R = -2.0 * (1.0 - K * K);
    const double U = g * g + 1.0 + kSqrt2 * g, V = g * g + 1.0 - kSqrt2 * g, W = -2.0 * (1.0 - g * g);
    const double A = 1.0 / (U + t * W + t2 * V);
    Biquad& s = d.s[0];
    s.active = true;
    s.b0 = (P + t * R + t2 * M) * A;
    s.b1 = (2.0 * t * (P + M) + (t2 + 1.0) * R) * A;
    s.b2 = (t2 * P + t * R + M) * A;
    s.a1 = (2.0 * t * (U + V) + (t2 + 1.0) * W) * A;
    s.a2 = (t2 * U + t * W + V) * A;
}

// Designs the notch at a quarter of the rate and leaves it to allpass, with the returned alpha, to
// move it to w. The zeros lie on the unit circle, and G = (1 + t) / 2 restores unit gain at 0 Hz.
bool notch (double w, double q, Design& d, double& G, double& alpha)
{
    alpha = warp (0.25, w);
    const double bw = bandwidth (alpha, w / q);
    const double c = std::cos (4.0 * kPi * bw);
    const double v = 1.0 - c * c;
    if (v < 0.0)
        return false;
    const double r = std::sqrt (v);
    const double u1 = (r - 1.0) / c, u2 = (-1.0 - r) / c;
    // t is the squared pole radius and must lie strictly between 0 and 1. An edge of 0.2 gives c =
    // -0.809 and t = 0.51; narrower notches bring t closer to 1. The fixed values apply when
    // neither root is in range.
    double t = (u1 >= 0.0 && u1 < 1.0) ? u1 : u2;
    if (! (t > 0.0 && t < 1.0))
        t = c > 0.375 ? 0.99999 : 1e-5;
    Biquad& s = d.s[0];
    s = Biquad{};
    s.active = true;
    s.b2 = 1.0;
    s.a2 = t;
    G = (1.0 + t) * 0.5;
    return true;
}

/** The fixed first- and second-order types 9..14. */
void fixedSection (int type, double rate, Design& d)
{
    // Pole of a first-order filter for a corner given in radians per sample.
    auto dcK = [] (double omega) { return (1.0 - std::sin (omega)) / std::cos (omega); };
    const double Kd = dcK ((float) (113.09733552923255 / rate));
    const double Ke = dcK ((float) (51622.65048378748 / rate));
    const double Be = (3.941097695103852 * Ke + 1.941097695103852) / (3.941097695103852 + 1.941097695103852 * Ke);
    const double T = (float) (1.0 / rate);
    const double p1 = std::exp (-312.71673395797274 * T);
    const double z1 = std::exp (-3008.1695653848083 * T);
    const double p2 = std::exp (-11959.225266494346 * T);

    Biquad& s = d.s[0];
    s = Biquad{};
    s.active = true;
    switch (type)
    {
        case kEQTypeNoDC:
            // The zero sits at z = 1 and blocks 0 Hz; the factor makes the gain 1 at half the
            // rate.
            s.b0 = (1.0 + Kd) * 0.5;
            s.b1 = -s.b0;
            s.a1 = -Kd;
            break;
        case kEQTypeEmph:
        {
            // Scales to unit gain at 0 Hz. Deemph swaps pole and zero, so the two types in series
            // cancel.
            const double g = (1.0 - Ke) / (1.0 - Be);
            s.b0 = g;
            s.b1 = -g * Be;
            s.a1 = -Ke;
            break;
        }
        case kEQTypeDeemph:
        {
            const double g = (1.0 - Be) / (1.0 - Ke);
            s.b0 = g;
            s.b1 = -g * Ke;
            s.a1 = -Be;
            break;
        }
        case kEQTypeNoDCDeemph:
        {
            // The series of the NoDC and Deemph sections multiplied out into one section.
            const double g = (1.0 - Be) * (1.0 + Kd) / ((1.0 - Ke) * 2.0);
            s.b0 = g;
            s.b1 = -g * (Ke + 1.0);
            s.b2 = g * Ke;
            s.a1 = -(Be + Kd);
            s.a2 = Be * Kd;
            break;
        }
        case kEQTypeRIAA:
        {
            // Scales to a gain of 0.1 at 0 Hz. DeRIAA exchanges poles and zeros and has 10 there,
            // so the two are exact reciprocals.
            const double g = 0.1 * (1.0 - z1) / ((1.0 - p1) * (1.0 - p2));
            s.b0 = g;
            s.b1 = -g * (p1 + p2);
            s.b2 = g * p1 * p2;
            s.a1 = -z1;
            break;
        }
        case kEQTypeDeRIAA:
        default:
        {
            const double g = 10.0 * (1.0 - p1) * (1.0 - p2) / (1.0 - z1);
            s.b0 = g;
            s.b1 = -g * z1;
            s.a1 = -(p1 + p2);
            s.a2 = p1 * p2;
            break;
        }
    }
}

bool finiteSection (const MirelEQSection& s)
{
    return std::isfinite (s.b0) && std::isfinite (s.b1) && std::isfinite (s.b2) && std::isfinite (s.a1) &&
           std::isfinite (s.a2);
}

bool finiteState (const MirelEQStateSection& s)
{
    for (float c : s.c)
        if (! std::isfinite (c))
            return false;
    return true;
}

/** Both poles strictly inside the unit circle, judged on the float coefficients that run. */
bool stableSection (const MirelEQSection& s)
{
    if (! s.active)
        return true;
    const double a1 = s.a1, a2 = s.a2;
    // Double poles at 0.9 give a1 = -1.8 and a2 = 0.81, and 1.8 is still below 1.81. NaN fails
    // both comparisons and counts as unstable.
    return std::abs (a2) < 1.0 && std::abs (a1) < 1.0 + a2;
}

/** The state matrix [[c0, c1], [c2, c0]] has eigenvalues c0 +- sqrt(c1 c2). */
bool stableState (const MirelEQStateSection& s)
{
    const double c0 = s.c[0], p = (double) s.c[1] * (double) s.c[2];
    const double radius = p >= 0.0 ? std::abs (c0) + std::sqrt (p) : std::sqrt (c0 * c0 - p);
    return radius < 1.0;
}
} // namespace

// Approximates the complete elliptic integral by two polynomials in 1 - k * k plus a logarithm. At
// k = 0 the logarithm vanishes and the sum is pi / 2; from k = 1 on the result is infinite.
double ellipticK (double k)
{
    const double m1 = 1.0 - k * k;
    if (m1 <= 0.0)
        return HUGE_VAL;
    return (((0.01451196212 * m1 + 0.03742563713) * m1 + 0.0359009283) * m1 + 0.09666344259) * m1 + 1.38629436112 +
           ((((0.00441787012 * m1 + 0.03328355346) * m1 + 0.06880248576) * m1 + 0.12498593597) * m1 + 0.5) *
               std::log (1.0 / m1);
}

void jacobi (double u, double k, double& sn, double& cn, double& dn, Scratch& t)
{
    const int N = agmTable (1.0, std::sqrt (std::max (0.0, 1.0 - k * k)), k, t);
    // Starts from the amplitude at the converged end of the table and walks back to row 0. phi1
    // ends up as the amplitude of row 1, which dn needs.
    double phi = std::ldexp (t.a[N] * u, N);
    double phi1 = phi;
    for (int i = N; i >= 1; --i)
    {
        phi1 = phi;
        phi = (std::asin (clampUnit (t.c[i] * std::sin (phi) / t.a[i])) + phi) * 0.5;
    }
    sn = std::sin (phi);
    cn = std::cos (phi);
    // Near a quarter period this quotient approaches 0 / 0, so dn then comes from its identity
    // with sn.
    if (cn * cn >= 1e-12)
        dn = cn / std::cos (phi1 - phi);
    else
        dn = std::sqrt (std::max (0.0, 1.0 - k * k * sn * sn));
}

double ellipticF (double phi, double modularAngle, Scratch& t)
{
    const int N = agmTable (1.0, std::cos (modularAngle), std::sin (modularAngle), t);
    double s = 1.0;
    for (int i = 0; i < N; ++i)
    {
        const double v = std::atan (std::sin (phi) * t.b[i] / (std::cos (phi) * t.a[i]));
        // atan returns the principal branch, but the amplitude roughly doubles per step. s counts
        // the half turns passed: the first negative v makes it 2 and adds one pi. This expects phi
        // to start at 0 or above.
        s = v < 0.0 ? 2.0 * s : 2.0 * s - 1.0;
        phi = phi + v + std::floor (s * 0.5) * kPi;
    }
    return phi / std::ldexp (t.a[N], N);
}

// Chooses how far, in dB, an edge may deviate from its level. For a gain of 12 the pass edge gets
// +0.6, away from 0 dB, and the stop edge -0.1, back from full gain; for -12 they are -0.1 and
// +0.6. Gains up to about 0.3 use a third of themselves so that the two edges cannot cross.
double tolerance (double g, double u, bool passKind)
{
    if (g == 0.0)
        return 0.0;
    double r;
    if (passKind)
    {
        if (g >= 0.0)
            r = g <= 0.3 ? g / 3.0 : (g <= 2.0 ? 0.1 : 0.05 * g);
        else
            r = g > -0.3 ? -g / 3.0 : 0.1;
    }
    else
    {
        if (g > 0.0)
            r = g < 0.3 ? g / 3.0 : 0.1;
        else
            r = g >= -0.3 ? -g / 3.0 : (g >= -2.0 ? 0.1 : -0.05 * g);
    }
    // A setting from just above 0.1 up to below 6 replaces the automatic value; others, negative
    // ones included, leave it in force.
    if (u > 0.1000000001 && u < 6.0)
        r = u;
    if (r > 6.0)
        r = 6.0;
    const double sign = (g > 0.0) == passKind ? 1.0 : -1.0;
    return sign * std::abs (r);
}

// Finds the all-pass coefficient that moves frequency a to b. Of the two roots the one below 1 in
// magnitude is taken, because the other would move poles outside the unit circle. From 0.25 to
// 1/12 the roots are -0.577 and -1.732.
double warp (double a, double b)
{
    const double s1 = std::sin (2.0 * kPi * (a + b));
    const double s2 = 2.0 * std::sin (2.0 * kPi * a);
    const double s3 = std::sin (2.0 * kPi * (a - b));
    const double r = std::sqrt (std::max (0.0, s2 * s2 - 4.0 * s1 * s3));
    const double x1 = (r - s2) / (2.0 * s1), x2 = (-s2 - r) / (2.0 * s1);
    return std::abs (x1) < 1.0 ? x1 : x2;
}

// Returns the lower band edge as it lies before the all-pass moves the centre away from a quarter
// of the rate. With alpha = 0 and a width of 0.1 it is 0.25 - 0.05 = 0.2. The width is capped just
// below half the rate, where that edge would reach 0.
double bandwidth (double alpha, double b)
{
    b = std::min (b, 0.49999);
    const double s = std::sin (2.0 * kPi * b), c = std::cos (2.0 * kPi * b);
    const double k = alpha * alpha;
    const double P = (k * k + 1.0) * s, R = (1.0 - k * k) * c;
    const double m = std::sqrt (P * P + R * R);
    const double phi = std::atan2 (P, R);
    const double psi = std::asin (clampUnit (2.0 * k * s / m));
    double r = (kPi - psi - phi) * 0.5;
    const double o = (psi - phi) * 0.5;
    if (0.0 < o && o < r)
        r = o;
    return r / (2.0 * kPi);
}

// Realises a complex pole pair as a scaled rotation, with the poles at sigma +- j omega. Real
// poles make omega NaN, which finiteState then refuses, so types that can produce them go to
// realiseGeneral.
void realiseCoupled (const MirelEQSection& sec, MirelEQStateSection& out)
{
    out = MirelEQStateSection{};
    if (! sec.active)
        return;
    // g and h are what remains of the numerator once the direct path b0 is taken out; the states
    // have to reproduce exactly these two.
    const double g = (double) sec.b1 - (double) sec.b0 * (double) sec.a1;
    const double h = (double) sec.b2 - (double) sec.b0 * (double) sec.a2;
    float* c = out.c;
    if (std::abs (g) < 1.65436e-24)
    {
        c[7] = sec.b0;
        return;
    }
    const double a1 = sec.a1, a2 = sec.a2;
    const double sigma = -a1 * 0.5;
    const double omega = std::sqrt (a2 - sigma * sigma);
    const double P = a2 + 1.0;
    const double rho = omega * a1 / std::sqrt (P * P - a1 * a1);
    const double Q = 2.0 - P;
    const double c3 = std::sqrt (Q * (1.0 + rho)), c4 = std::sqrt (Q * (1.0 - rho));
    // c5 and c6 solve two equations: c3 c5 + c4 c6 must equal g, and the cross terms through omega
    // must give h. Q is 1 - a2, so a2 must be below 1, which stableSection has already ensured.
    const double c6 = ((omega * c4 - sigma * c3) * g - h * c3) * 0.5 / (omega * Q);
    const double c5 = (g - c4 * c6) / c3;
    c[0] = (float) sigma;
    c[1] = (float) omega;
    c[2] = (float) -omega;
    c[3] = (float) c3;
    c[4] = (float) c4;
    c[5] = (float) c5;
    c[6] = (float) c6;
    c[7] = sec.b0;
}

// Handles complex, single real and paired real poles. In each case c1 * c2 equals the quarter
// discriminant, which places the poles, and the products of input and output gains add up to g.
void realiseGeneral (const MirelEQSection& sec, MirelEQStateSection& out)
{
    out = MirelEQStateSection{};
    if (! sec.active)
        return;
    const double g = (double) sec.b1 - (double) sec.b0 * (double) sec.a1;
    const double h = (double) sec.b2 - (double) sec.b0 * (double) sec.a2;
    const double a1 = sec.a1, a2 = sec.a2;
    float* c = out.c;
    c[7] = sec.b0;

    if (a1 * a1 - 4.0 * a2 < 0.0)
    {
        // Complex poles.
        const double gp = std::abs (g) < 9.313226e-10 ? std::copysign (9.313226e-10, (double) g) : (double) g;
        const double hp = h / gp;
        const double R = std::sqrt ((hp - a1) * hp + a2);
        const double d1 = hp - R, d2 = hp + R;
        const double A = a1 * a1 * 0.25 - a2;
        const double P = a2 + 1.0;
        const double T = (P - 2.0) * (P * P - a1 * a1);
        const double v = std::sqrt (T / (2.0 * a1 * d1 - P * (d1 * d1 + 1.0)));
        const double w = std::sqrt (T / (2.0 * a1 * d2 - P * (d2 * d2 + 1.0)));
        const double D = std::sqrt ((w * w + P - 2.0) * A / (v * v + P - 2.0));
        const double E = g / (2.0 * v), F = g / (2.0 * w);
        c[0] = (float) (-a1 * 0.5);
        if (g >= 0.0)
        {
            c[1] = (float) (A / D);
            c[2] = (float) D;
            c[3] = (float) v;
            c[4] = (float) w;
            c[5] = (float) E;
            c[6] = (float) F;
        }
        else
        {
            // A negative g flips the sign of the second state. c1, c2, c4 and c6 change together,
            // so the response stays the same.
            c[1] = (float) (-A / D);
            c[2] = (float) -D;
            c[3] = (float) v;
            c[4] = (float) -w;
            c[5] = (float) E;
            c[6] = (float) -F;
        }
    }
    else if (sec.b2 == 0.0f && sec.a2 == 0.0f)
    {
        // Real pole, first order.
        const double sigma = -a1;
        // Only the second state is used. For b0 = 1, b1 = 0 and a1 = -0.6, sigma is 0.6, c4 is 0.8
        // and c6 is 0.75, whose product is the required g of 0.6.
        const double c4 = std::sqrt (1.0 - sigma * sigma);
        c[0] = (float) sigma;
        c[4] = (float) c4;
        c[6] = (float) ((sec.b0 * sigma + sec.b1) / c4);
    }
    else
    {
        // Real poles, second order.
        const double sigma = -a1 * 0.5;
        // The poles are sigma +- sqrt (m * o). With a1 = -1.1 and a2 = 0.3 the product is 0.0025,
        // which gives 0.6 and 0.5.
        const double m = std::sqrt (1.0 - sigma * sigma * (3.0 - a2) / (a2 + 1.0));
        const double o = (sigma * sigma - a2) / m;
        const double l = std::sqrt ((1.0 - a2) * (1.0 - (sigma * sigma - a2) / (m * m)));
        const double G = g / l;
        const double r = (G * l * sigma + h) / (l * m);
        c[0] = (float) sigma;
        c[1] = (float) -m;
        c[2] = (float) -o;
        c[4] = (float) l;
        c[5] = (float) -r;
        c[6] = (float) G;
    }
}

// Designs a band and returns false without touching either output when that is impossible; the
// engine relies on this to keep its old coefficients. Pass a null `realisation` when the section
// coefficients suffice. `scratch` must not be in use by another thread.
bool designBand (const MirelEQBand& band, MirelEQSection sections[kEQSectionsPerBand], MirelEQStateSection* realisation,
                 Scratch& scratch)
{
    const double rate = band.sampleRate;
    if (! (rate > 0.0) || ! std::isfinite (rate))
        return false; // nothing sensible can be designed without a sample rate

    Design d;
    bool coupled = true;
    const double w = (float) (band.frequency / band.sampleRate);
    const double q = band.q;
    const double gain = band.gain;
    const int order = band.order;

    switch (band.type)
    {
        case kEQTypePresence:
            if (order < 2)
            {
                peakingSection (w, w / q, gain, d);
                coupled = false;
            }
            else
            {
                if (order > kEQSectionsPerBand)
                    return false; // squaring would need more than four sections
                const double rp = tolerance (gain, band.ripple, true);
                const double st = tolerance (gain, band.stopband, false);
                const double alpha = warp (0.25, w);
                const double bw = bandwidth (alpha, w / q);
                double G = 1.0;
                // The prototype runs from level 1 at 0 Hz to the full gain at half the rate.
                // Squaring brings that far end to a quarter of the rate, and the all-pass carries
                // it to w.
                const int m =
                    prototype (1.0, lin (rp), lin (gain) * lin (st), lin (gain), 2.0 * bw, order, d, G, scratch);
                if (m == 0)
                    return false;
                const int count = square (d, m);
                if (count < 0)
                    return false;
                allpass (d, count, alpha, G);
                distribute (d, G);
                // An odd count means that a first-order section was squared. This can leave real
                // poles, which realiseCoupled cannot represent.
                coupled = (count % 2) == 0;
            }
            break;

        case kEQTypeBandPass:
        case kEQTypeBandStop:
        {
            if (order > kEQSectionsPerBand)
                return false;
            const double alpha = warp (0.25, w);
            const double bw = bandwidth (alpha, w / q);
            const bool pass = band.type == kEQTypeBandPass;
            double G = 1.0;
            const int m = prototype (1.0, lin (band.ripple), lin (band.stopband), 0.0, pass ? 0.5 - 2.0 * bw : 2.0 * bw,
                                     order, d, G, scratch);
            // Squaring doubles the second-order sections, so more than two cannot fit. An
            // automatic order can get this far and still be refused.
            if (m == 0 || m > 2)
                return false;
            // For an edge bw of 0.2 the low-pass edge is 0.1, mirroring makes it a high-pass from
            // 0.4, and squaring a pass band from 0.2 to 0.3. A band stop skips the mirroring and
            // starts at 0.4.
            if (pass)
                for (int i = 0; i < m; ++i)
                    mirror (d.s[i]);
            const int count = square (d, m);
            if (count < 0)
                return false;
            allpass (d, count, alpha, G);
            distribute (d, G);
            coupled = false;
            break;
        }

        case kEQTypeNotch:
        {
            double G = 1.0, alpha = 0.0;
            if (! notch (w, q, d, G, alpha))
                return false;
            allpass (d, 1, alpha, G);
            distribute (d, G);
            break;
        }

        case kEQTypeHiShelf:
        case kEQTypeLoShelf:
        {
            const bool hi = band.type == kEQTypeHiShelf;
            if (order < 2)
            {
                shelfSection (hi ? 0.5 - w : w, gain, d);
                if (hi)
                    mirror (d.s[0]);
                coupled = false;
            }
            else
            {
                const double rp = tolerance (gain, band.ripple, true);
                const double st = tolerance (gain, band.stopband, false);
                double G = 1.0;
                // The prototype already rises or falls towards high frequencies, so here the low
                // shelf is the mirrored one, the reverse of shelfSection. The pole count is fixed
                // at two, so an order above 2 changes nothing more.
                const int m =
                    prototype (1.0, lin (rp), lin (gain) * lin (st), lin (gain), hi ? w : 0.5 - w, 2, d, G, scratch);
                if (m == 0)
                    return false;
                if (! hi)
                    for (int i = 0; i < m; ++i)
                        mirror (d.s[i]);
                distribute (d, G);
            }
            break;
        }

        case kEQTypeHiPass:
        case kEQTypeLoPass:
        {
            const bool hp = band.type == kEQTypeHiPass;
            double G = 1.0;
            // Each order step adds one pole pair. Order 4 fills the four sections, order 0 asks
            // prototype to choose, and larger orders fail.
            const int m = prototype (1.0, lin (band.ripple), lin (band.stopband), 0.0, hp ? 0.5 - w : w, 2 * order, d,
                                     G, scratch);
            if (m == 0)
                return false;
            if (hp)
                for (int i = 0; i < m; ++i)
                    mirror (d.s[i]);
            distribute (d, G);
            break;
        }

        case kEQTypeNoDC:
        case kEQTypeEmph:
        case kEQTypeDeemph:
        case kEQTypeNoDCDeemph:
        case kEQTypeRIAA:
        case kEQTypeDeRIAA:
            fixedSection (band.type, rate, d);
            coupled = false;
            break;

        default:
            break; // "None" and unknown types: a straight wire
    }

    // Results are gathered in local arrays, so a section that fails late leaves no half-written
    // design with the caller.
    MirelEQSection designed[kEQSectionsPerBand];
    for (int i = 0; i < kEQSectionsPerBand; ++i)
    {
        const Biquad& s = d.s[i];
        designed[i].active = s.active ? 1 : 0;
        if (s.active)
        {
            designed[i].b0 = (float) s.b0;
            designed[i].b1 = (float) s.b1;
            designed[i].b2 = (float) s.b2;
            designed[i].a1 = (float) s.a1;
            designed[i].a2 = (float) s.a2;
        }
        // Degenerate corners (a band wider than half the sample rate, poles rounded onto the
        // unit circle) would run away in the audio thread: such a design fails instead.
        if (! finiteSection (designed[i]) || ! stableSection (designed[i]))
            return false;
    }

    MirelEQStateSection realised[kEQSectionsPerBand];
    if (realisation != nullptr)
    {
        for (int i = 0; i < kEQSectionsPerBand; ++i)
        {
            if (coupled)
                realiseCoupled (designed[i], realised[i]);
            else
                realiseGeneral (designed[i], realised[i]);
            // Checked again because the realisation divides and takes roots, and its own rounding
            // can shift the poles.
            if (! finiteState (realised[i]) || ! stableState (realised[i]))
                return false;
        }
    }

    std::copy (designed, designed + kEQSectionsPerBand, sections);
    if (realisation != nullptr)
        std::copy (realised, realised + kEQSectionsPerBand, realisation);
    return true;
}

// Multiplies the section responses at one frequency; inactive sections count as 1. At 0 Hz the
// result is the ratio of the coefficient sums.
std::complex<double> response (const MirelEQSection* sections, int count, double hz, double sampleRate)
{
    const double om = 2.0 * kPi * hz / sampleRate;
    const std::complex<double> z1 = std::polar (1.0, -om), z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (int i = 0; i < count; ++i)
    {
        const auto& s = sections[i];
        if (! s.active)
            continue;
        h *=
            ((double) s.b0 + (double) s.b1 * z1 + (double) s.b2 * z2) / (1.0 + (double) s.a1 * z1 + (double) s.a2 * z2);
    }
    return h;
}

std::complex<double> response (const MirelEQStateSection& sec, double hz, double sampleRate)
{
    // H(z) = c7 + C (zI - A)^-1 B
    const double om = 2.0 * kPi * hz / sampleRate;
    const std::complex<double> z = std::polar (1.0, om);
    const double* c = nullptr;
    double cd[8];
    for (int i = 0; i < 8; ++i)
        cd[i] = sec.c[i];
    c = cd;
    // Solves the two-by-two system (zI - A) x = B by Cramer's rule. Here z is used, not its
    // inverse as in the overload above.
    const std::complex<double> m00 = z - c[0], m01 = -c[1], m10 = -c[2], m11 = z - c[0];
    const std::complex<double> det = m00 * m11 - m01 * m10;
    const std::complex<double> x1 = (m11 * c[3] - m01 * c[4]) / det;
    const std::complex<double> x2 = (-m10 * c[3] + m00 * c[4]) / det;
    return c[7] + c[5] * x1 + c[6] * x2;
}
} // namespace MirelEQDesign
