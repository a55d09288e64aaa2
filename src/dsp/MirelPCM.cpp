/*
 * Scales interleaved samples to units of one output step, adds dither and shaped error, and either
 * rounds and clips them to the target grid or leaves them unrounded. The setters write m_settings,
 * and recompute() turns these into the m_run values that process() copies at its start. Error
 * history, generator seeds and the dither gate are kept per channel and carry over between
 * process() calls until reset(). A new object passes samples through unchanged until the first
 * recompute(), because m_run starts with scale and step 1 and no flags.
 */
#include "MirelPCM.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Seeds must lie between 1 and 2^31 - 2: generator 1 multiplies its state, so 0 would stay 0, and
// 2^31 - 1 would map to itself.
const uint32_t MirelPCM::kSeeds[8] = { 0x5adb5e50u, 0x00137f94u, 0x5a7d5603u, 0x4eed172bu,
                                       0x040cbd6cu, 0x009dcc41u, 0x49afdb1eu, 0x7880be99u };

namespace
{
constexpr double kErrorFloor = 7.703719777548943e-34; // 2^-110
}

MirelPCM::MirelPCM (int numChannels) : DSPplugin (numChannels), m_channels (new ChannelState[(size_t) m_numChannels])
{
    reset();
}

MirelPCM::~MirelPCM() = default;

void MirelPCM::reseed()
{
    for (int c = 0; c < m_numChannels; ++c)
    {
        ChannelState& ch = m_channels[(size_t) c];
        // Seeds are defined for eight channels; further channels reuse them in turn.
        ch.seed1 = m_settings.seedPerChannel != 0 ? kSeeds[c % 8] : kSeeds[0];
        ch.seed2 = 4096;
    }
}

void MirelPCM::reset()
{
    for (int c = 0; c < m_numChannels; ++c)
    {
        ChannelState& ch = m_channels[(size_t) c];
        ch.err0 = ch.err1 = 0.0;
        ch.holdCounter = 0;
        // The gate starts closed, which keeps dither out of leading silence until a sample reaches
        // the threshold in process().
        ch.ditherGain = 0.0f;
    }
    reseed();
}

void MirelPCM::setSampleRate (float rate)
{
    m_settings.sampleRate = rate;
    recompute();
}

// Whole-number settings are cut toward zero, so 15.9 becomes 15. A null pointer changes nothing,
// even for index 7, which ignores the number.
void MirelPCM::setParameter (int index, const float* value)
{
    if (value == nullptr)
        return;
    const float v = *value;
    switch (index)
    {
        case 0:
            // Off forces dither type and rounding to 0 but keeps the requested values, so those
            // set meanwhile take effect when this returns to 0. The gain still applies.
            m_off = (int32_t) v;
            m_settings.ditherType = m_off != 0 ? 0 : m_requestedType;
            m_settings.rounding = m_off != 0 ? 0 : m_requestedRounding;
            break;
        case 1:
            m_settings.gainDb = v;
            break;
        case 2:
            m_settings.ditherBits = (int32_t) v;
            break;
        case 3:
            m_settings.outputBits = (int32_t) v;
            break;
        case 4:
            m_requestedType = (int32_t) v;
            if (m_off == 0)
                m_settings.ditherType = m_requestedType;
            break;
        case 5:
            m_requestedRounding = (int32_t) v;
            if (m_off == 0)
                m_settings.rounding = m_requestedRounding;
            break;
        case 6:
            m_settings.releaseTime = v * 0.001f;
            break;
        case 7:
            reseed();
            return;
        case 8:
            m_settings.shapeFrequency = v;
            break;
        default:
            return;
    }
    recompute();
}

void MirelPCM::getValue (int, void*) {}

void MirelPCM::designShaper (double f, double R, double& P0, double& P1, double& P2, double& P3)
{
    const double kPi = 3.14159265358979323846;
    // Frequency pre-warping of the bilinear transform. For f = R / 4, c and l are 1 and P0 = 2 *
    // (0.5 - 1) / (0.5 + 1) = -0.667.
    const double c = std::tan (kPi / 2.0 * f / (R / 2.0));
    const double l = 1.0 / c;
    const double co = std::cos (kPi / 4.0), si = std::sin (kPi / 4.0);
    P0 = 2.0 * (co * co - l * l) / (co * co + l * l);
    P1 = 1.0;
    // Writes P2 and P3 as a side effect, so they hold the result of the last call. The return
    // value is the gain at z = -1, where the odd terms change sign, minus the target 16.
    auto evaluate = [&] (double b)
    {
        const double g = std::pow (std::cosh (b / 2.0) * co, 2.0);
        const double m = std::sinh (b / 2.0) * si;
        const double o = 1.0 / (g + (l + m) * (l + m));
        P2 = 2.0 * o * (g + m * m - l * l);
        P3 = o * (g + (l - m) * (l - m));
        return (P1 + 1.0 - P0) / (P3 + 1.0 - P2) - 16.0;
    };
    // Secant search for the sharpness whose shaped noise is 16 times (24 dB) louder at half
    // the sample rate than the plain error, from b = 5 and b = 10.
    double b0 = 5.0, b1 = 10.0;
    double e0 = evaluate (b0);
    double e1 = evaluate (b1);
    for (int i = 0; i < 100 && std::abs (e1) / 16.0 > 5.960464477539063e-8; ++i)
    {
        // Equal errors would divide by zero in the secant step. If the coefficients end up
        // non-finite, recompute() keeps the old ones.
        if (e1 == e0 || ! std::isfinite (e1))
            break;
        const double b2 = b1 - e1 * (b1 - b0) / (e1 - e0);
        b0 = b1;
        e0 = e1;
        b1 = b2;
        e1 = evaluate (b1);
    }
}

void MirelPCM::recompute()
{
    const MirelPCMSettings& s = m_settings;
    MirelPCMRun r = m_run;

    // The noise shaper needs a design frequency strictly inside (0, R/2); otherwise it keeps
    // its previous coefficients.
    if (s.sampleRate > 0.0f && s.shapeFrequency > 0.0f && s.shapeFrequency < s.sampleRate * 0.5f)
    {
        double P0, P1, P2, P3;
        designShaper (s.shapeFrequency, s.sampleRate, P0, P1, P2, P3);
        if (std::isfinite (P0) && std::isfinite (P2) && std::isfinite (P3))
        {
            // A is the negated denominator and B the denominator minus the numerator, which gives
            // the quantising error the response described for designShaper(). With P1 = 1 and P3 =
            // 0.46, shapeB1 is -0.54.
            r.shapeA0 = (float) -P2;
            r.shapeA1 = (float) -P3;
            r.shapeB0 = (float) (P2 - P0);
            r.shapeB1 = (float) (P3 - P1);
        }
    }

    // One output step becomes 1.0 after scaling: at 16 bits and 0 dB, scale is 32768 and lsb 1 /
    // 32768, so 0.5 becomes 16384.
    r.scale = (float) (std::pow (10.0, s.gainDb * 0.05) * std::ldexp (1.0, s.outputBits - 1));
    r.lsb = (float) std::ldexp (1.0, -(s.outputBits - 1));

    switch (s.ditherType)
    {
        case 1:
            r.flags = MirelPCMRun::kGenerator1;
            break;
        case 2:
            r.flags = MirelPCMRun::kGenerator1 | MirelPCMRun::kGenerator2;
            break;
        case 3:
            r.flags = MirelPCMRun::kShaping;
            break;
        case 4:
            r.flags = MirelPCMRun::kGenerator1 | MirelPCMRun::kShaping;
            break;
        default:
            r.flags = 0;
            break;
    }
    if (s.rounding != 0)
        r.flags |= MirelPCMRun::kRounding;
    const bool shaping = (r.flags & MirelPCMRun::kShaping) != 0;

    // With shaping, ditherBits 24 and outputBits 16 give 2^-8 of an output step; without it, each
    // generator spans one full step.
    r.ditherAmp = shaping ? (float) std::ldexp (1.0, -(s.ditherBits - s.outputBits)) : 1.0f;
    // 100 ms at 44100 Hz gives 4410 samples. The limit matters because casting an out-of-range
    // double to an integer is undefined.
    const double hold = std::floor ((double) s.releaseTime * (double) s.sampleRate + 0.5);
    r.holdSamples = hold > 0.0 && std::isfinite (hold)
                        ? (int32_t) std::min (hold, (double) std::numeric_limits<int32_t>::max())
                        : 0;
    // After the hold, the gain halves about every holdSamples samples. A decay of 0 closes the
    // gate in a single sample.
    r.decay = (r.holdSamples < 1 || shaping) ? 0.0f : (float) std::pow (0.5, 1.0 / r.holdSamples);
    m_run = r;
}

// Computes seed * 16807 modulo 2^31 - 1 without a division: the bits from 31 up are added to the
// low 31, and a carry is folded back as 1. Seed 1 gives 16807. The final increment affects the
// returned value, not the state.
uint32_t MirelPCM::nextGenerator1 (uint32_t& seed1)
{
    const uint64_t P = (uint64_t) seed1 * 16807u;
    uint32_t x = (uint32_t) (P >> 31) + (uint32_t) (P & 0x7fffffffu);
    if (x & 0x80000000u)
        x += 1;
    seed1 = x & 0x7fffffffu;
    return seed1 + ((x & 0x40000000u) ? 1u : 0u);
}

// The same folding modulo 2^19 - 1, on a number stored 12 bits up. A carry into bit 31 comes back
// through x >> 19 as 4096, and the mask drops the other bits of that shift.
uint32_t MirelPCM::nextGenerator2 (uint32_t& seed2)
{
    const uint64_t P = (uint64_t) seed2 * 16807u;
    uint32_t x = (uint32_t) ((P >> 19) & 0x7ffff000u) + (uint32_t) (P & 0x7ffff000u);
    x = x + (x >> 19);
    seed2 = x & 0x7ffff000u;
    return seed2 + ((x & 0x40000000u) ? 4096u : 0u);
}

// Each input sample is read before the output at its index is written, so in and out may be the
// same buffer.
void MirelPCM::process (const double* in, double* out, int frames)
{
    if (in == nullptr || out == nullptr)
        return;
    const MirelPCMRun r = m_run;
    const bool g1 = (r.flags & MirelPCMRun::kGenerator1) != 0;
    const bool g2 = (r.flags & MirelPCMRun::kGenerator2) != 0;
    const bool shaping = (r.flags & MirelPCMRun::kShaping) != 0;
    const bool rounding = (r.flags & MirelPCMRun::kRounding) != 0;
    const double scale = r.scale, lsb = r.lsb, amp = r.ditherAmp;
    const double ceiling = 1.0 - lsb;
    constexpr double kToUnit = 1.0 / 2147483648.0;

    while (frames > 0)
    {
        const int n = std::min (frames, kBlockFrames);
        for (int c = 0; c < m_numChannels; ++c)
        {
            ChannelState& ch = m_channels[(size_t) c];
            for (int i = 0; i < n; ++i)
            {
                const int at = i * m_numChannels + c;
                const double x = in[at];
                double d = 0.0;
                if (g1)
                    d += ((double) nextGenerator1 (ch.seed1) * kToUnit - 0.5) * amp;
                if (g2)
                    d += ((double) nextGenerator2 (ch.seed2) * kToUnit - 0.5) * amp;
                if (shaping)
                    d += (double) r.shapeB0 * ch.err0 + (double) r.shapeB1 * ch.err1;

                const double b = scale * x;

                if (std::abs (b) >= lsb)
                {
                    ch.holdCounter = r.holdSamples;
                    ch.ditherGain = 1.0f;
                }
                else if (ch.holdCounter == 0)
                {
                    // Once below the smallest normal float the fade would stall on a denormal
                    // (k * 2^-149 * decay rounds back to itself) and never reach 0.
                    ch.ditherGain *= r.decay;
                    if (ch.ditherGain < std::numeric_limits<float>::min())
                        ch.ditherGain = 0.0f;
                }
                else
                    --ch.holdCounter;

                // The error path rounds without clipping, so a clipped sample does not push its
                // large excess into the error history.
                double t = (float) (b + d);
                if (rounding)
                    t = std::floor (t + 0.5);

                const double y = (double) ch.ditherGain * d + b;
                // At 16 bits an input of 1.0 reaches 32768 steps and is held to 32767 / 32768, the
                // largest positive code. Unrounded output is not clipped.
                double o;
                if (! rounding)
                    o = lsb * y;
                else
                    o = std::max (-1.0, std::min (ceiling, std::floor (y + 0.5) * lsb));
                out[at] = o;

                if (shaping)
                {
                    const double e = (double) r.shapeA0 * ch.err0 + (double) r.shapeA1 * ch.err1 + (b - (t - d));
                    ch.err1 = ch.err0;
                    // Cutting tiny errors to exact 0 stops the recursion from decaying into
                    // denormal numbers, which can be slow to process.
                    ch.err0 = std::abs (e) <= kErrorFloor ? 0.0 : e;
                }
            }
        }
        in += n * m_numChannels;
        out += n * m_numChannels;
        frames -= n;
    }
}

void MirelPCM::process (const float* in, float* out, int frames)
{
    processFloatThroughDouble (in, out, frames);
}
