/*
 * Turns a stream of interleaved samples into level readings per channel. Each sample goes through
 * measure, which updates a smoothed power and an inter-sample peak and keeps the maximum of both
 * until getValue reads and restarts them. The sample rate, release and hold settings feed the
 * recompute methods, which derive the coefficients used per sample. Both process overloads first
 * test for silence on a meter at rest and then take a shortcut that has to leave the same readings
 * as the full path.
 */
#include "MirelMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// One row per rate band, holding three (r0, r1) pairs for the second-order sections.
const float kChainA[4][6] = {
    { -0.221457362f, -0.774565458f, -0.859265924f, -0.125302464f, -1.55605352f, 0.58399874f },
    { -0.401331633f, -0.596878946f, -1.20862591f, 0.214014784f, -1.75867605f, 0.76651746f },
    { -0.669534564f, -0.329720438f, -1.50862515f, 0.510303855f, -1.87374759f, 0.875832617f },
    { -1.00357091f, 0.00384996808f, -1.72041631f, 0.720894635f, -1.93536329f, 0.935901463f },
};
// Laid out like chain A, with a seventh value for the closing first-order section.
const float kChainB[4][7] = {
    { -0.063426964f, -0.935433924f, -0.479874641f, -0.511507273f, -1.26693785f, 0.289690793f, -0.827589333f },
    { -0.123790279f, -0.875657797f, -0.778656542f, -0.217871711f, -1.55900872f, 0.565959871f, -0.909921706f },
    { -0.233537152f, -0.766202986f, -1.12246132f, 0.123710364f, -1.75426579f, 0.756217778f, -0.953924775f },
    { -0.418399274f, -0.581484377f, -1.4383744f, 0.438774347f, -1.86962748f, 0.870147288f, -0.976693928f },
};

/** 10 log10 through the natural logarithm; 0 gives minus infinity. */
float toDb (float power)
{
    // 4.3429 is 10 / ln 10, so a power of 0.5 gives -3.01 dB. The test also sends NaN to minus
    // infinity.
    return power > 0.0f ? (float) (std::log ((double) power) * 4.3429448190325175)
                        : -std::numeric_limits<float>::infinity();
}

/** 1 - 0.001^(1 / (time * rate)) when time * rate > 0, else 1 (instant). */
float releaseCoefficient (double time, double rate)
{
    // After time * rate samples 0.001 of a difference is left, a fall of 60 dB. With 0.5 s at
    // 48000 Hz, tr is 24000 and the coefficient about 0.000288. The negated test catches NaN as
    // well.
    const double tr = time * rate;
    if (! (tr > 0.0) || ! std::isfinite (tr))
        return 1.0f;
    return (float) (1.0 - std::pow (0.001, 1.0 / tr));
}

/** Second-order all-pass: y = r1 x + r0 x1 + x2 - r0 y1 - r1 y2; state x1, x2, y1, y2. */
inline double allpass2 (double* s, double r0, double r1, double x)
{
    const double y = r1 * x + r0 * s[0] + s[1] - r0 * s[2] - r1 * s[3];
    // The older value moves first; the other way round x[n-2] would be overwritten with the new
    // sample.
    s[1] = s[0];
    s[0] = x;
    s[3] = s[2];
    s[2] = y;
    return y;
}

inline double allpass1 (double* s, double r, double x)
{
    // Uses slots 0 and 2 only, the same places as x[n-1] and y[n-1] in allpass2. Slots 1 and 3
    // stay 0, so settled() can check all four alike.
    const double y = r * x + s[0] - r * s[2];
    s[0] = x;
    s[2] = y;
    return y;
}

/** The power envelope after one sample: attack while rising, release while falling. */
inline float nextEnvelope (float envelope, float power, float attack, float release) noexcept
{
    const float d = power - envelope;
    return envelope + (d > 0.0f ? attack : release) * d;
}

template <typename Sample> bool isSilence (const Sample* in, size_t count) noexcept
{
    // Negative zero compares equal to zero and counts as silence.
    for (size_t i = 0; i < count; ++i)
        if (in[i] != Sample (0))
            return false;
    return true;
}

template <size_t N> bool settled (const double (&states)[N][4]) noexcept
{
    // Written as a negated comparison so that a NaN state counts as not settled and keeps the full
    // path running.
    for (const auto& section : states)
        for (const double s : section)
            if (! (std::abs (s) <= MirelMeter::kSettledState))
                return false;
    return true;
}
} // namespace

// The 16 values add up to about 0.4996. Each is used for two mirrored taps, so a constant input
// gives a mid-point of about 0.9993 times that constant.
const float MirelMeter::kHalfBand[16] = {
    -0.00105536252f, 0.00191491889f, -0.00314773736f, 0.00484331138f, -0.00710570393f, 0.0100599919f,
    -0.0138640935f,  0.0187304206f,  -0.0249664132f,  0.0330540352f,  -0.0438173898f,  0.058814846f,
    -0.0814037398f,  0.120359473f,   -0.207967207f,   0.635196388f,
};

// The base class is built first, so m_numChannels can size the arrays here. Until setSampleRate or
// setParameter is called, the coefficients are 1 and follow the input instantly.
MirelMeter::MirelMeter (int numChannels)
    : DSPplugin (numChannels), m_chainA (kChainA[0]), m_chainB (kChainB[0]),
      m_power (new PowerState[(size_t) m_numChannels]), m_peak (new PeakState[(size_t) m_numChannels])
{
    reset();
}

MirelMeter::~MirelMeter() = default;

void MirelMeter::setSampleRate (float rate)
{
    // Filter states, history and maxima carry over a rate change; reset() is what clears them.
    m_sampleRate = rate;
    recomputePower();
    recomputePeak();
}

void MirelMeter::recomputePower()
{
    const double R = m_sampleRate;
    // Attack: the envelope closes 60 dB of a rising difference in 1 ms. Without a sample rate
    // (0, negative or not a number) every coefficient is instant rather than undefined.
    m_attack = R > 0.0 && std::isfinite (R) ? (float) (1.0 - std::pow (0.001, 1000.0 / R)) : 1.0f;
    m_release = releaseCoefficient (m_releaseTime, R);
    // The coefficients are fixed per band, not computed for the exact rate: 48000 gives 0, 96000
    // gives 1, and exactly 60000 still gives 0. NaN fails each comparison and lands in 0.
    m_rateBand = R > 240000.0 ? 3 : R > 120000.0 ? 2 : R > 60000.0 ? 1 : 0;
    m_chainA = kChainA[m_rateBand];
    m_chainB = kChainB[m_rateBand];
}

void MirelMeter::recomputePeak()
{
    m_peakRelease = releaseCoefficient (m_releaseTime, m_sampleRate);
    // 1.5 s at 48000 Hz holds for 72000 samples. The upper limit is the largest float below 2^32,
    // since converting a larger one to uint32_t is undefined.
    const float hold = m_holdTime * m_sampleRate;
    // Truncated to whole samples; a negative or undefined product holds for no samples.
    m_holdSamples = hold > 0.0f && hold < 4294967040.0f ? (uint32_t) hold : (hold >= 4294967040.0f ? 4294967040u : 0u);
}

void MirelMeter::reset()
{
    // Settings, coefficients and the count of resting frames are kept.
    for (int c = 0; c < m_numChannels; ++c)
    {
        m_power[(size_t) c] = PowerState{};
        m_peak[(size_t) c] = PeakState{};
    }
}

void MirelMeter::setParameter (int index, const float* value)
{
    if (value == nullptr)
        return;
    if (index == 0)
    {
        // Milliseconds to seconds, so 2000 becomes 2.0. Release enters both the power and the peak
        // coefficients, hold only the peak part.
        m_releaseTime = *value * 0.001f;
        recomputePower();
    }
    else if (index == 1)
    {
        m_holdTime = *value;
    }
    else
    {
        return;
    }
    recomputePeak();
}

void MirelMeter::getValue (int index, void* out)
{
    if (index != 0 || out == nullptr)
        return;
    // The caller must supply room for one entry per channel.
    auto* levels = static_cast<MirelMeterLevels*> (out);
    for (int c = 0; c < m_numChannels; ++c)
    {
        PowerState& p = m_power[(size_t) c];
        PeakState& k = m_peak[(size_t) c];
        levels[c].rmsDb = toDb (p.envelopeMax);
        // Squaring turns the 10 log10 of toDb into 20 log10 of the level: 0.5 becomes 0.25, or
        // -6.02 dB.
        levels[c].peakDb = toDb (k.levelMax * k.levelMax);
        levels[c].overs = k.overCount;
        // Only the maxima restart. The envelope and the peak level run on, so the next sample
        // raises the maxima from where the followers stand.
        p.envelopeMax = 0.0f;
        k.levelMax = 0.0f;
        k.overCount = 0;
    }
}

void MirelMeter::measure (PowerState& p, PeakState& k, double x)
{
    // Power of the analytic signal.
    const float* A = m_chainA;
    const float* B = m_chainB;
    // Both chains start from the same x; each section feeds the next.
    double ya = x;
    for (int i = 0; i < 3; ++i)
        ya = allpass2 (p.a[i], A[2 * i], A[2 * i + 1], ya);
    double yb = x;
    for (int i = 0; i < 3; ++i)
        yb = allpass2 (p.b[i], B[2 * i], B[2 * i + 1], yb);
    yb = allpass1 (p.b[3], B[6], yb);

    // For a sine of amplitude 1 the two outputs are 90 degrees apart and their squares add up to
    // 1, so the power is a steady 0.5, its mean square.
    const float power = (float) (0.5 * (ya * ya + yb * yb));
    p.envelope = nextEnvelope (p.envelope, power, m_attack, m_release);
    p.envelopeMax = std::max (p.envelopeMax, p.envelope);

    // Inter-sample peak: the mid-point between x[n-16] and x[n-15] from the half-band
    // interpolator over the last 32 samples, then the vertex of the parabola through three points.
    k.history[k.writePos] = (float) x;
    const int newest = k.writePos;
    k.writePos = (k.writePos + 1) & 31;
    // The mask wraps negative indices too: newest 3 with age 5 gives -2 & 31 = 30.
    auto at = [&k, newest] (int age) { return k.history[(newest - age) & 31]; }; // age 0 = x[n]
    // Taps are paired from the outside in; the last pair, ages 16 and 15, has the largest weight
    // and surrounds the mid-point.
    double m = 0.0;
    for (int j = 0; j < 16; ++j)
        m += (double) kHalfBand[j] * ((double) at (31 - j) + (double) at (j));
    const double a = at (16), b = at (15);
    const double d2 = a - 2.0 * m + b, d1 = a - b;
    double estimate;
    // The vertex would lie at or beyond one of the outer points, so the sample itself is taken.
    // This also catches a flat stretch, where d2 is 0 and the division below would fail.
    if (2.0 * std::abs (d2) <= std::abs (d1))
        estimate = a;
    else
    {
        // tau is the vertex position, with a at -1, m at 0 and b at +1. For a = 0.8, m = 1.0, b =
        // 0.9: d2 = -0.3, d1 = -0.1, tau = 0.167 and the estimate is about 1.004.
        const double tau = d1 / (2.0 * d2);
        estimate = m + 0.5 * (tau * tau * d2 - tau * d1);
    }
    followPeak (k, (float) std::abs (estimate));
}

void MirelMeter::followPeak (PeakState& k, float e) const noexcept
{
    // Counts entries into the over range, not samples: 0.9, 1.1, 1.2, 0.8, 1.0 adds 2.
    if (e < 1.0f)
        k.overFlag = 0;
    else if (k.overFlag == 0)
    {
        ++k.overCount;
        k.overFlag = 1;
    }

    // An equal peak restarts the hold as well. A lower one first uses up the hold counter and only
    // then lets the level fall towards e.
    if (e >= k.level)
    {
        k.level = e;
        k.holdCounter = (int32_t) std::min<uint32_t> (m_holdSamples, 0x7fffffffu);
    }
    else if (k.holdCounter > 0)
        --k.holdCounter;
    else
        k.level += m_peakRelease * (e - k.level);
    k.levelMax = std::max (k.levelMax, k.level);
}

bool MirelMeter::isAtRest() const noexcept
{
    for (int c = 0; c < m_numChannels; ++c)
    {
        const PowerState& p = m_power[(size_t) c];
        const PeakState& k = m_peak[(size_t) c];
        if (! settled (p.a) || ! settled (p.b))
            return false;
        // Settled states give a power of exactly 0; the envelope must be where that leaves it.
        if (nextEnvelope (p.envelope, 0.0f, m_attack, m_release) != p.envelope)
            return false;
        // With only zeros in the interpolator the estimate is 0; the peak follower must stay put.
        for (const float h : k.history)
            if (h != 0.0f)
                return false;
        // Tried on a copy, so the test itself changes nothing. A hold still counting down shows up
        // as a changed counter and means the meter is not at rest.
        PeakState next = k;
        followPeak (next, 0.0f);
        if (next.level != k.level || next.holdCounter != k.holdCounter || next.overFlag != k.overFlag)
            return false;
    }
    return true;
}

void MirelMeter::passSilence (int frames) noexcept
{
    for (int c = 0; c < m_numChannels; ++c)
    {
        PowerState& p = m_power[(size_t) c];
        PeakState& k = m_peak[(size_t) c];
        // getValue may have zeroed the maxima since the last block; a filtered block would have
        // raised them to the resting level again.
        p.envelopeMax = std::max (p.envelopeMax, p.envelope);
        k.levelMax = std::max (k.levelMax, k.level);
        // The ring holds only zeros, so moving the position is enough: 100 frames advance it by 4.
        k.writePos = (k.writePos + (frames & 31)) & 31;
    }
    m_restingFrames += (uint64_t) frames;
}

void MirelMeter::process (const double* in, double* out, int frames)
{
    if (in == nullptr || frames <= 0)
        return;
    // Copied before the silence test, so both paths deliver the output; in-place calls need no
    // copy.
    if (out != nullptr && out != in)
        std::copy (in, in + (size_t) frames * (size_t) m_numChannels, out);
    if (isSilence (in, (size_t) frames * (size_t) m_numChannels) && isAtRest())
    {
        passSilence (frames);
        return;
    }
    while (frames > 0)
    {
        const int n = std::min (frames, kBlockFrames);
        // Channels are independent, so each runs through the chunk on its own, stepping over the
        // interleaved samples of the others.
        for (int c = 0; c < m_numChannels; ++c)
            for (int i = 0; i < n; ++i)
                measure (m_power[(size_t) c], m_peak[(size_t) c], in[i * m_numChannels + c]);
        in += n * m_numChannels;
        frames -= n;
    }
}

void MirelMeter::process (const float* in, float* out, int frames)
{
    // Silence at rest is seen here already, before it is widened block by block.
    if (in != nullptr && frames > 0 && isSilence (in, (size_t) frames * (size_t) m_numChannels) && isAtRest())
    {
        if (out != nullptr && out != in)
            std::copy (in, in + (size_t) frames * (size_t) m_numChannels, out);
        passSilence (frames);
        return;
    }
    measureFloatThroughDouble (in, out, frames);
}
