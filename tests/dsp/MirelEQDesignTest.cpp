#include "DspTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace dsptest;

namespace
{
struct Designed
{
    MirelEQSection s[kEQSectionsPerBand];
    MirelEQStateSection r[kEQSectionsPerBand];
    bool ok = false;
};

Designed design (const MirelEQBand& band)
{
    static auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    Designed d;
    d.ok = MirelEQDesign::designBand (band, d.s, d.r, *scratch);
    return d;
}

int activeCount (const Designed& d)
{
    int n = 0;
    for (const auto& s : d.s)
        n += s.active ? 1 : 0;
    return n;
}

/** Max and min of the response in dB over [f0, f1] (log-spaced points). */
std::pair<double, double> rangeDb (const Designed& d, double f0, double f1, double rate, int points = 400)
{
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i <= points; ++i)
    {
        const double f = f0 * std::pow (f1 / f0, (double) i / points);
        const double v = responseDb (d.s, f, rate);
        lo = std::min (lo, v);
        hi = std::max (hi, v);
    }
    return { lo, hi };
}
} // namespace

TEST (MirelEQDesign, EllipticIntegralMatchesKnownValues)
{
    auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    // K(0) = pi/2, K(sin 45 deg) = 1.8540746773
    EXPECT_NEAR (MirelEQDesign::ellipticK (0.0), 1.5707963268, 1e-7);
    EXPECT_NEAR (MirelEQDesign::ellipticK (std::sqrt (0.5)), 1.8540746773, 1e-7);
    // F(pi/2, alpha) = K(sin alpha)
    EXPECT_NEAR (MirelEQDesign::ellipticF (1.5707963267948966, 0.7853981633974483, *scratch), 1.8540746773, 1e-7);
    // sn(K, k) = 1, cn(K, k) = 0, dn(K, k) = k'
    double sn, cn, dn;
    const double k = 0.6;
    MirelEQDesign::jacobi (MirelEQDesign::ellipticK (k), k, sn, cn, dn, *scratch);
    EXPECT_NEAR (sn, 1.0, 1e-7);
    EXPECT_NEAR (cn, 0.0, 1e-4);
    EXPECT_NEAR (dn, 0.8, 1e-6);
    // For k = 0 the functions are sin and cos.
    MirelEQDesign::jacobi (0.7, 0.0, sn, cn, dn, *scratch);
    EXPECT_NEAR (sn, std::sin (0.7), 1e-12);
    EXPECT_NEAR (cn, std::cos (0.7), 1e-12);
}

TEST (MirelEQDesign, PresenceFirstOrderPeaksAtCentreWithMidGainBandwidth)
{
    // Coefficients are stored as float, so centre frequencies below about 0.002 of the sample
    // rate lose precision; the grid stays above that.
    for (float rate : { 44100.0f, 96000.0f, 384000.0f })
        for (float f0 : { 100.0f, 1000.0f, 8000.0f })
            for (float gain : { -6.0f, -2.0f, 3.0f, 6.0f })
            {
                if (f0 / rate < 0.002f)
                    continue;
                const float q = 2.0f;
                const auto d = design (makeBand (kEQTypePresence, f0, gain, q, 1, rate));
                ASSERT_TRUE (d.ok);
                EXPECT_NEAR (responseDb (d.s, f0, rate), gain, 0.01) << rate << " " << f0 << " " << gain;
                // The response is symmetric in dB about the peak: the mid-gain points lie f0/q apart.
                double lo = 0, hi = 0;
                for (double f = f0; f > 1.0; f *= 0.9999)
                    if (std::abs (responseDb (d.s, f, rate)) < std::abs (gain) / 2)
                    {
                        lo = f;
                        break;
                    }
                for (double f = f0; f < rate / 2; f *= 1.0001)
                    if (std::abs (responseDb (d.s, f, rate)) < std::abs (gain) / 2)
                    {
                        hi = f;
                        break;
                    }
                if (std::abs (gain) < 6.0f)
                {
                    EXPECT_NEAR ((hi - lo) / (f0 / q), 1.0, 0.01) << rate << " " << f0 << " " << gain;
                }
            }
}

TEST (MirelEQDesign, PresenceWithZeroGainIsUnity)
{
    for (int order : { 1, 2, 3, 4 })
    {
        const auto d = design (makeBand (kEQTypePresence, 1000, 0, 1, order, 48000));
        ASSERT_TRUE (d.ok);
        for (double f : { 20.0, 1000.0, 20000.0 })
            EXPECT_NEAR (responseDb (d.s, f, 48000), 0.0, 1e-5);
    }
}

TEST (MirelEQDesign, EllipticPresenceHasPlateauAtCentreAndFlatSkirts)
{
    for (int order : { 2, 3, 4 })
        for (float gain : { -6.0f, 6.0f, 3.0f })
        {
            const float rate = 48000, f0 = 2000, q = 1.0f;
            const auto d = design (makeBand (kEQTypePresence, f0, gain, q, order, rate));
            ASSERT_TRUE (d.ok) << order << " " << gain;
            // The plateau lies between the gain and the gain moved by the stop tolerance; the
            // skirts between 0 dB and the pass tolerance.
            const double rp = MirelEQDesign::tolerance (gain, -0.1, true);
            const double st = MirelEQDesign::tolerance (gain, -60, false);
            const double at = responseDb (d.s, f0, rate);
            EXPECT_GE (at, std::min ((double) gain, gain + st) - 0.01) << order << " " << gain;
            EXPECT_LE (at, std::max ((double) gain, gain + st) + 0.01) << order << " " << gain;
            for (double f : { 5.0, 200.0, 20000.0, rate / 2.0 - 1.0 })
            {
                const double v = responseDb (d.s, f, rate);
                EXPECT_GE (v, std::min (0.0, rp) - 0.01) << order << " " << gain << " " << f;
                EXPECT_LE (v, std::max (0.0, rp) + 0.01) << order << " " << gain << " " << f;
            }
        }
}

TEST (MirelEQDesign, FirstOrderShelvesHavePlateausAndHalfGainAtCorner)
{
    for (float rate : { 44100.0f, 192000.0f })
        for (float gain : { -5.0f, 4.0f })
        {
            const float f = 1000;
            const auto lo = design (makeBand (kEQTypeLoShelf, f, gain, 1, 1, rate));
            const auto hi = design (makeBand (kEQTypeHiShelf, f, gain, 1, 1, rate));
            ASSERT_TRUE (lo.ok && hi.ok);
            EXPECT_NEAR (responseDb (lo.s, 0.0, rate), gain, 0.01);
            EXPECT_NEAR (responseDb (lo.s, rate / 2, rate), 0.0, 0.01);
            EXPECT_NEAR (responseDb (lo.s, f, rate), gain / 2, 0.01);
            EXPECT_NEAR (responseDb (hi.s, 0.0, rate), 0.0, 0.01);
            EXPECT_NEAR (responseDb (hi.s, rate / 2, rate), gain, 0.01);
            EXPECT_NEAR (responseDb (hi.s, f, rate), gain / 2, 0.01);
        }
}

TEST (MirelEQDesign, EllipticShelvesStayWithinTheirTolerances)
{
    for (float gain : { -6.0f, -1.0f, 2.5f, 6.0f })
    {
        const float rate = 48000, f = 3000;
        const double rp = MirelEQDesign::tolerance (gain, -0.1, true);
        const double st = MirelEQDesign::tolerance (gain, -60, false);
        const auto hi = design (makeBand (kEQTypeHiShelf, f, gain, 1, 2, rate));
        const auto lo = design (makeBand (kEQTypeLoShelf, f, gain, 1, 2, rate));
        ASSERT_TRUE (hi.ok && lo.ok) << gain;
        // Reference band: between 0 dB and the pass tolerance, reached at the edge.
        const auto hiPass = rangeDb (hi, 1.0, f, rate);
        EXPECT_GE (hiPass.first, std::min (0.0, rp) - 0.01) << gain;
        EXPECT_LE (hiPass.second, std::max (0.0, rp) + 0.01) << gain;
        EXPECT_NEAR (responseDb (hi.s, f, rate), rp, 0.01) << gain;
        // Shelf plateau at half the sample rate within the stop tolerance of the gain.
        const double top = responseDb (hi.s, rate / 2, rate);
        EXPECT_GE (top, std::min ((double) gain, gain + st) - 0.01) << gain;
        EXPECT_LE (top, std::max ((double) gain, gain + st) + 0.01) << gain;
        // The low shelf mirrors it.
        EXPECT_NEAR (responseDb (lo.s, f, rate), rp, 0.01) << gain;
        const double bottom = responseDb (lo.s, 0.0, rate);
        EXPECT_GE (bottom, std::min ((double) gain, gain + st) - 0.01) << gain;
        EXPECT_LE (bottom, std::max ((double) gain, gain + st) + 0.01) << gain;
    }
}

TEST (MirelEQDesign, EllipticLowAndHighPassHaveRippleAndStopBand)
{
    for (int order : { 1, 2, 3, 4 })
        for (float rate : { 44100.0f, 96000.0f })
        {
            const float f = 2000;
            const auto lp = design (makeBand (kEQTypeLoPass, f, 0, 1, order, rate));
            const auto hp = design (makeBand (kEQTypeHiPass, f, 0, 1, order, rate));
            ASSERT_TRUE (lp.ok && hp.ok) << order;
            EXPECT_EQ (activeCount (lp), order);
            EXPECT_EQ (activeCount (hp), order);
            // Pass band: ripple between 0 and -0.1 dB, -0.1 dB at the edge.
            const auto pass = rangeDb (lp, 1.0, f, rate);
            EXPECT_LE (pass.second, 0.01);
            EXPECT_GE (pass.first, -0.1 - 0.01);
            EXPECT_NEAR (responseDb (lp.s, f, rate), -0.1, 0.01);
            EXPECT_NEAR (responseDb (hp.s, f, rate), -0.1, 0.01);
            const auto hpPass = rangeDb (hp, f, rate / 2, rate);
            EXPECT_LE (hpPass.second, 0.01);
            EXPECT_GE (hpPass.first, -0.1 - 0.01);
            // Stop band: equiripple peaks reach -60 dB and never exceed it. Its edge is where
            // the response first falls to -60 dB.
            double edge = f;
            while (edge < rate / 2 && responseDb (lp.s, edge, rate) > -60.0)
                edge *= 1.0005;
            if (edge < rate / 2 * 0.9)
            {
                const auto stop = rangeDb (lp, edge * 1.001, rate / 2, rate, 4000);
                EXPECT_LE (stop.second, -60.0 + 0.01) << order;
                EXPECT_GE (stop.second, -60.0 - 0.5) << order;
            }
        }
}

TEST (MirelEQDesign, BandPassAndBandStop)
{
    for (int order : { 1, 2, 3, 4 })
    {
        const float rate = 48000, f0 = 1000, q = 2;
        const auto bp = design (makeBand (kEQTypeBandPass, f0, 0, q, order, rate));
        const auto bs = design (makeBand (kEQTypeBandStop, f0, 0, q, order, rate));
        ASSERT_TRUE (bp.ok && bs.ok) << order;
        EXPECT_GE (responseDb (bp.s, f0, rate), -0.1 - 0.01) << order;
        EXPECT_LE (responseDb (bp.s, f0, rate), 0.01) << order;
        // A first-order prototype has no stop band to speak of; from order 2 on the stop band
        // reaches the -60 dB level.
        if (order >= 2)
        {
            EXPECT_LE (responseDb (bp.s, 10.0, rate), -59.99) << order;
            EXPECT_LE (responseDb (bp.s, rate / 2 - 10, rate), -59.99) << order;
            EXPECT_LE (responseDb (bs.s, f0, rate), -59.99) << order;
        }
        EXPECT_NEAR (responseDb (bs.s, 10.0, rate), -0.05, 0.06) << order;
        // The -0.1 dB pass-band edges of the band pass lie f0 / q apart.
        double lo = f0, hi = f0;
        while (responseDb (bp.s, lo, rate) > -0.1 - 1e-3 && lo > 1.0)
            lo *= 0.99995;
        while (responseDb (bp.s, hi, rate) > -0.1 - 1e-3 && hi < rate / 2)
            hi *= 1.00005;
        EXPECT_NEAR ((hi - lo) / (f0 / q), 1.0, 0.01) << order << " " << lo << " " << hi;
    }
}

TEST (MirelEQDesign, NotchIsDeepAtCentreAndUnityFarAway)
{
    // The zeros sit on the unit circle; float coefficients place them within a fraction of a
    // percent of the centre for centres above about 0.002 of the sample rate.
    for (float rate : { 44100.0f, 384000.0f })
        for (float f0 : { 100.0f, 1000.0f, 15000.0f })
        {
            if (f0 / rate < 0.002f)
                continue;
            const auto d = design (makeBand (kEQTypeNotch, f0, 0, 4, 1, rate));
            ASSERT_TRUE (d.ok);
            double deepest = 0.0;
            for (double f = f0 * 0.99; f <= f0 * 1.01; f += f0 * 1e-5)
                deepest = std::min (deepest, responseDb (d.s, f, rate));
            EXPECT_LT (deepest, -80.0) << rate << " " << f0;
            EXPECT_LT (responseDb (d.s, f0, rate), -30.0) << rate << " " << f0;
            EXPECT_NEAR (responseDb (d.s, 0.0, rate), 0.0, 0.01);
            EXPECT_NEAR (responseDb (d.s, rate / 2, rate), 0.0, 0.01);
            // Q 4: the -3 dB points are f0 / 4 apart.
            double lo = f0, hi = f0;
            while (responseDb (d.s, lo, rate) < -3.0103)
                lo *= 0.9999;
            while (responseDb (d.s, hi, rate) < -3.0103)
                hi *= 1.0001;
            EXPECT_NEAR ((hi - lo) / (f0 / 4.0), 1.0, 0.02) << rate << " " << f0;
        }
}

TEST (MirelEQDesign, FixedTypesMatchTheirClosedForms)
{
    const double rate = 44100;
    // No DC: pole at K, zero at DC, unity at half the sample rate.
    {
        const auto d = design (makeBand (kEQTypeNoDC, 1000, 0, 1, 1, (float) rate));
        ASSERT_TRUE (d.ok);
        const double om = (float) (2.0 * M_PI * 18.0 / rate);
        const double K = (1.0 - std::sin (om)) / std::cos (om);
        EXPECT_NEAR (-d.s[0].a1, K, 1e-7);
        EXPECT_NEAR (std::abs (MirelEQDesign::response (d.s, 4, rate / 2, rate)), 1.0, 1e-6);
        EXPECT_LT (std::abs (MirelEQDesign::response (d.s, 4, 0.0, rate)), 1e-6);
        EXPECT_NEAR (responseDb (d.s, 18.0, rate), -3.01, 0.02);
    }
    // Emphasis then de-emphasis, and RIAA then de-RIAA, are unity; DC gains as stated.
    for (float r : { 44100.0f, 96000.0f, 384000.0f })
    {
        const auto em = design (makeBand (kEQTypeEmph, 1000, 0, 1, 1, r));
        const auto de = design (makeBand (kEQTypeDeemph, 1000, 0, 1, 1, r));
        const auto ri = design (makeBand (kEQTypeRIAA, 1000, 0, 1, 1, r));
        const auto dr = design (makeBand (kEQTypeDeRIAA, 1000, 0, 1, 1, r));
        const auto nd = design (makeBand (kEQTypeNoDCDeemph, 1000, 0, 1, 1, r));
        ASSERT_TRUE (em.ok && de.ok && ri.ok && dr.ok && nd.ok);
        // Coefficients are float: products and DC gains hold to within 0.01 dB. At 384 kHz the
        // RIAA poles lie so close to z = 1 that float coefficients cost 0.05 dB below about 20 Hz, so
        // DC is checked up to 96 kHz only.
        const double tol = 1.0 - MirelEQDesign::lin (-0.01);
        const bool checkDc = r <= 96000.0f;
        for (double f : { 0.0, 100.0, 1000.0, 10000.0, 20000.0 })
        {
            if (f == 0.0 && ! checkDc)
                continue;
            const auto e = MirelEQDesign::response (em.s, 4, f, r) * MirelEQDesign::response (de.s, 4, f, r);
            EXPECT_NEAR (std::abs (e), 1.0, tol) << r << " " << f;
            const auto a = MirelEQDesign::response (ri.s, 4, f, r) * MirelEQDesign::response (dr.s, 4, f, r);
            EXPECT_NEAR (std::abs (a), 1.0, tol) << r << " " << f;
        }
        EXPECT_NEAR (std::abs (MirelEQDesign::response (em.s, 4, 0.0, r)), 1.0, tol);
        EXPECT_NEAR (std::abs (MirelEQDesign::response (de.s, 4, 0.0, r)), 1.0, tol);
        if (checkDc)
        {
            EXPECT_NEAR (std::abs (MirelEQDesign::response (ri.s, 4, 0.0, r)), 0.1, 0.1 * tol);
            EXPECT_NEAR (std::abs (MirelEQDesign::response (dr.s, 4, 0.0, r)), 10.0, 10.0 * tol);
            EXPECT_LT (responseDb (nd.s, 0.0, r), -60.0);
        }
        // Emphasis: 50/15 us time constants give about +10 dB at high frequencies.
        EXPECT_GT (responseDb (em.s, 20000.0, r), 8.5);
        EXPECT_LT (responseDb (de.s, 20000.0, r), -8.5);
    }
}

TEST (MirelEQDesign, NoneIsAllInactive)
{
    const auto d = design (makeBand (kEQTypeNone, 1000, 6, 1, 4, 48000));
    ASSERT_TRUE (d.ok);
    EXPECT_EQ (activeCount (d), 0);
    for (const auto& r : d.r)
    {
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ (r.c[i], 0.0f);
        EXPECT_EQ (r.c[7], 1.0f);
    }
}

TEST (MirelEQDesign, SectionCountsFollowTheOrder)
{
    EXPECT_EQ (activeCount (design (makeBand (kEQTypeHiPass, 1000, 0, 1, 4, 48000))), 4);
    EXPECT_EQ (activeCount (design (makeBand (kEQTypePresence, 1000, 6, 1, 4, 48000))), 4);
    EXPECT_EQ (activeCount (design (makeBand (kEQTypeBandPass, 1000, 0, 1, 4, 48000))), 4);
    EXPECT_EQ (activeCount (design (makeBand (kEQTypeBandStop, 1000, 0, 1, 4, 48000))), 4);
}

TEST (MirelEQDesign, OrdersBeyondFourSectionsFailWithoutTouchingTheOutput)
{
    MirelEQDesign::Scratch* scratch = new MirelEQDesign::Scratch;
    MirelEQSection s[4];
    s[0].active = 1;
    s[0].b0 = 0.5f;
    MirelEQStateSection r[4];
    r[0].c[7] = 0.25f;
    for (int type : { kEQTypeLoPass, kEQTypeHiPass, kEQTypePresence, kEQTypeBandPass, kEQTypeBandStop })
    {
        auto band = makeBand (type, 1000, 3, 1, 5, 48000);
        EXPECT_FALSE (MirelEQDesign::designBand (band, s, r, *scratch)) << type;
        band.order = -2;
        if (type != kEQTypePresence)
        {
            EXPECT_FALSE (MirelEQDesign::designBand (band, s, r, *scratch)) << type;
        }
    }
    EXPECT_EQ (s[0].b0, 0.5f);
    EXPECT_EQ (r[0].c[7], 0.25f);
    // A band without a sample rate cannot be designed either.
    EXPECT_FALSE (MirelEQDesign::designBand (makeBand (kEQTypePresence, 1000, 3, 1, 1, 0.0f), s, r, *scratch));
    delete scratch;
}

TEST (MirelEQDesign, ToleranceRules)
{
    using MirelEQDesign::tolerance;
    EXPECT_EQ (tolerance (0.0, -0.1, true), 0.0);
    EXPECT_NEAR (tolerance (0.3, -0.1, true), 0.1, 1e-12);
    EXPECT_NEAR (tolerance (1.0, -0.1, true), 0.1, 1e-12);
    EXPECT_NEAR (tolerance (6.0, -0.1, true), 0.3, 1e-12);
    EXPECT_NEAR (tolerance (-0.15, -0.1, true), -0.05, 1e-12);
    EXPECT_NEAR (tolerance (-6.0, -0.1, true), -0.1, 1e-12);
    EXPECT_NEAR (tolerance (6.0, -60, false), -0.1, 1e-12);
    EXPECT_NEAR (tolerance (-1.0, -60, false), 0.1, 1e-12);
    EXPECT_NEAR (tolerance (-6.0, -60, false), 0.3, 1e-12);
    EXPECT_NEAR (tolerance (3.0, 0.5, true), 0.5, 1e-12); // a user value inside (0.1, 6) wins
    EXPECT_NEAR (tolerance (-3.0, 0.5, false), 0.5, 1e-12);
}
