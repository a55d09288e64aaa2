/*
 * Filters interleaved audio through a cascade of second-order sections while their settings
 * change. Setters store target values in atomics; process splits the signal into blocks and, for
 * one channel after another, lets updateCoefficients visit a single band before filterChannel runs
 * the cascade. A visit compares the band's applied settings with the live ones and moves a small
 * state machine: steady, gliding, fading out, fading in. Both steps share the ChannelState, so the
 * coefficients change between blocks and not inside one. The constructor must set the sample rate
 * before it calls reset, which designs with that rate.
 */
#include "MirelEQ.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double kStateFloor = 7.703719777548943e-34; // 2^-110
constexpr float kFadeSnap = 1e-4f;

// Sets tiny filter states to 0, so that a decaying tail ends instead of lingering at minute
// values. A NaN fails the comparison as well and becomes 0, so it does not stay in the recursion.
inline double flush (double v)
{
    return std::abs (v) > kStateFloor ? v : 0.0;
}

// The comparison is exact, so a section that is merely close to a wire is still run. During a fade
// the matrix entries c[0] to c[2] normally stay nonzero, which keeps a section running even when
// its output already equals its input.
inline bool isWire (const MirelEQStateSection& s)
{
    return s.c[0] == 0.0f && s.c[1] == 0.0f && s.c[2] == 0.0f && s.c[3] == 0.0f && s.c[4] == 0.0f && s.c[5] == 0.0f &&
           s.c[6] == 0.0f && s.c[7] == 1.0f;
}

inline double guardDivisor (double d)
{
    if (d >= 0.0 && d < 0.1)
        return 0.1;
    if (d < 0.0 && d > -0.1)
        return -0.1;
    return d;
}

/** Moves `value` towards `target` by multiplying with up/down; returns true when it moved. */
bool glideFactor (float& value, float target, float up, float down)
{
    if (value == target)
        return false;
    if (value < target)
    {
        // At 44.1 kHz `up` is about 1.0244, so 1000 goes to 1024.4 and reaches 2000 on the 29th
        // visit. A value of 0 or below cannot grow by multiplication; the test that v really
        // increased then sends it straight to the target instead of leaving it stuck.
        const float v = value * up;
        value = (v >= target || ! (v > value)) ? target : v;
    }
    else
    {
        const float v = value * down;
        value = (v <= target || ! (v < value)) ? target : v;
    }
    return true;
}

bool glideStep (float& value, float target, float step)
{
    if (value == target)
        return false;
    // Overshoot is clamped to the target, so later equality tests succeed. A step of 0 would never
    // arrive and therefore jumps. With the 44.1 kHz gain step of 0.0348 dB, going from 0 to 6 dB
    // takes 173 visits, about half a second.
    if (value < target)
        value = (value + step >= target || ! (step > 0.0f)) ? target : value + step;
    else
        value = (value - step <= target || ! (step > 0.0f)) ? target : value - step;
    return true;
}
} // namespace

MirelEQ::MirelEQ (int numChannels)
    : DSPplugin (numChannels), m_channelState (new ChannelState[(size_t) m_numChannels]),
      m_scratch (new MirelEQDesign::Scratch)
{
    for (int k = 0; k < kEQNumBands; ++k)
    {
        // A default-constructed atomic holds no defined value before C++20, so both arrays need a
        // store before updateBandType reads them.
        m_requestedType[k].store (0);
        m_bandOff[k].store (0);
    }
    setSampleRate (44100.0f);
    reset();
}

MirelEQ::~MirelEQ() = default;

void MirelEQ::setSampleRate (float rate)
{
    // Running filters are not touched here. The next visit of a band sees that its applied rate
    // differs from the live one and starts a fade to a design for the new rate.
    for (auto& b : m_bands)
        b.sampleRate.store (rate, std::memory_order_relaxed);

    // Glide per visit of a band at 44.1 kHz (one visit per 128 samples, 344.53 a second). A rate
    // of 0 (no device yet) leaves glides at their 44.1 kHz speed.
    constexpr double kFreqLogStep = 0.024142269146033474;  // ln 2 x 12 octaves a second
    constexpr double kQLogStep = 0.015378336120592941;     // ln 200 (about 7.6 octaves) a second
    constexpr double kGainStepDb = 0.03482993197278912;    // 12 dB a second
    constexpr double kRippleStepDb = 0.008417233560090703; // 2.9 dB a second
    constexpr double kStopStepDb = 0.11609977324263039;    // 40 dB a second
    // Twice the rate means twice the visits a second, so each one moves half as far: 88200 gives a
    // = 0.5. The frequency and q steps are scaled in the exponent because those two glide by
    // multiplication.
    const double a = rate > 0.0f && std::isfinite (rate) ? 44100.0 / rate : 1.0;
    const float fu = (float) std::exp (a * kFreqLogStep);
    const float qu = (float) std::exp (a * kQLogStep);
    m_freqUp.store (fu);
    m_freqDown.store (1.0f / fu);
    m_qUp.store (qu);
    m_qDown.store (1.0f / qu);
    m_gainStep.store ((float) (a * kGainStepDb));
    m_rippleStep.store ((float) (a * kRippleStepDb));
    m_stopStep.store ((float) (a * kStopStepDb));
}

MirelEQ::GlideSteps MirelEQ::glideSteps() const
{
    return { m_freqUp.load (std::memory_order_relaxed),   m_freqDown.load (std::memory_order_relaxed),
             m_qUp.load (std::memory_order_relaxed),      m_qDown.load (std::memory_order_relaxed),
             m_gainStep.load (std::memory_order_relaxed), m_rippleStep.load (std::memory_order_relaxed),
             m_stopStep.load (std::memory_order_relaxed) };
}

// Puts the channels back to default settings with cleared states, while the live parameters keep
// their values. A band whose live type or order differs from the defaults is therefore faded in
// again by later visits. This writes the running state and uses the engine's scratch, so it must
// not overlap with process.
void MirelEQ::reset()
{
    MirelEQBand defaults;
    defaults.sampleRate = m_bands[0].sampleRate.load();
    MirelEQSection sections[kEQSectionsPerBand];
    MirelEQStateSection wire[kEQSectionsPerBand];
    MirelEQDesign::designBand (defaults, sections, wire, *m_scratch);

    for (int c = 0; c < m_numChannels; ++c)
    {
        ChannelState& ch = m_channelState[(size_t) c];
        for (auto& b : ch.band)
        {
            b.applied = MirelEQBand{};
            // Matching the live rate here avoids a fade that a pure rate difference would trigger
            // on the first visit.
            b.applied.sampleRate = defaults.sampleRate;
            std::copy (wire, wire + kEQSectionsPerBand, b.previous);
            std::copy (wire, wire + kEQSectionsPerBand, b.current);
            b.mode = kSteady;
            std::fill (b.s1, b.s1 + kEQSectionsPerBand, 0.0);
            std::fill (b.s2, b.s2 + kEQSectionsPerBand, 0.0);
            std::fill (b.lastInput, b.lastInput + kEQSectionsPerBand, 0.0);
        }
        ch.nextBand = 0;
    }
}

// Derives the type the filter sees from three stored values. Switching off publishes type 0 but
// keeps the requested type, so switching on again restores it; both directions reach the audio as
// a type change and are faded.
void MirelEQ::updateBandType (int k)
{
    const bool off = m_allOff.load() != 0 || m_bandOff[k].load() != 0;
    m_bands[k].type.store (off ? 0 : m_requestedType[k].load());
}

void MirelEQ::setParameter (int index, const float* value)
{
    if (value == nullptr || index < 0 || index > 32)
        return;
    const float v = *value;
    if (index == 0)
    {
        m_allOff.store ((int32_t) v);
        for (int k = 0; k < kEQNumBands; ++k)
            updateBandType (k);
        return;
    }
    // Index 12 gives band (12 - 1) / 8 = 1 and slot 11 % 8 = 3, the q of the second band. Index 32
    // gives band 3, slot 7.
    const int k = (index - 1) / 8;
    LiveBand& b = m_bands[k];
    switch ((index - 1) % 8)
    {
        case 0:
            m_requestedType[k].store ((int32_t) v);
            updateBandType (k);
            break;
        case 1:
            b.frequency.store (v);
            break;
        case 2:
            b.gain.store (v);
            break;
        case 3:
            b.q.store (v);
            break;
        case 4:
            b.order.store ((int32_t) v);
            break;
        case 5:
            b.ripple.store (v);
            break;
        case 6:
            b.stopband.store (v);
            break;
        case 7:
            // Stored inverted: the parameter says "on" while the flag says "off". Any nonzero
            // value switches the band on.
            m_bandOff[k].store (v == 0.0f ? 1 : 0);
            updateBandType (k);
            break;
        default:
            break;
    }
}

MirelEQBand MirelEQ::snapshot (int k) const
{
    const LiveBand& b = m_bands[k];
    MirelEQBand s;
    s.sampleRate = b.sampleRate.load (std::memory_order_relaxed);
    s.type = b.type.load (std::memory_order_relaxed);
    s.frequency = b.frequency.load (std::memory_order_relaxed);
    s.gain = b.gain.load (std::memory_order_relaxed);
    s.q = b.q.load (std::memory_order_relaxed);
    s.order = b.order.load (std::memory_order_relaxed);
    s.ripple = b.ripple.load (std::memory_order_relaxed);
    s.stopband = b.stopband.load (std::memory_order_relaxed);
    return s;
}

MirelEQBand MirelEQ::getLiveBand (int band) const
{
    return snapshot (std::max (0, std::min (kEQNumBands - 1, band)));
}

// Reports the design of the live targets, not of the values a glide has reached. `out` needs room
// for kEQSectionsPerBand sections and stays untouched for a bad band index. No realisation is
// requested, so the design is judged on its section coefficients alone.
void MirelEQ::getValue (int band, void* out)
{
    if (band < 0 || band >= kEQNumBands || out == nullptr)
        return;
    auto scratch = std::make_unique<MirelEQDesign::Scratch>();
    MirelEQSection sections[kEQSectionsPerBand];
    if (! MirelEQDesign::designBand (snapshot (band), sections, nullptr, *scratch))
        for (auto& s : sections)
            s = MirelEQSection{};
    std::memcpy (out, sections, sizeof (sections));
}

// Carries the two states over to new coefficients. The part of the state that a constant input x
// would produce is exchanged for the new section's, and the remaining deviation is taken one step
// back through the old matrix and one step forward through the new one. With a constant signal and
// no clamped divisor the output therefore moves straight to the new section's steady value,
// without a transient.
void MirelEQ::transformState (const MirelEQStateSection& A, const MirelEQStateSection& B, double& s1, double& s2,
                              double x)
{
    const double a0 = A.c[0], a1 = A.c[1], a2 = A.c[2], a3 = A.c[3], a4 = A.c[4];
    const double b0 = B.c[0], b1 = B.c[1], b2 = B.c[2], b3 = B.c[3], b4 = B.c[4];

    // Subtract the steady state of the old section for input x.
    double d = guardDivisor ((1.0 - a0) * (1.0 - a0) - a1 * a2);
    s1 -= x * ((1.0 - a0) * a3 + a1 * a4) / d;
    s2 -= x * (a2 * a3 + (1.0 - a0) * a4) / d;

    // Undo the old state matrix.
    const double e = guardDivisor (a0 * a0 - a1 * a2);
    // Both results need the old s1 and s2, hence the temporaries.
    const double u1 = (a0 * s1 - a1 * s2) / e;
    const double u2 = (a0 * s2 - a2 * s1) / e;
    s1 = u1;
    s2 = u2;

    // Apply the new one.
    if (b0 * b0 - b1 * b2 != 0.0)
    {
        const double v1 = b0 * s1 + b1 * s2;
        const double v2 = b2 * s1 + b0 * s2;
        s1 = v1;
        s2 = v2;
    }

    // Add the steady state of the new section.
    d = guardDivisor ((1.0 - b0) * (1.0 - b0) - b1 * b2);
    s1 += x * ((1.0 - b0) * b3 + b1 * b4) / d;
    s2 += x * (b2 * b3 + (1.0 - b0) * b4) / d;
}

// Visits one band of one channel. The first half picks the mode from the difference between
// applied and live settings; the second half carries out one step of that mode in the same visit.
// A steady band costs little more than the comparison.
void MirelEQ::updateCoefficients (ChannelState& ch)
{
    const int k = ch.nextBand;
    BandState& bs = ch.band[k];
    const MirelEQBand live = snapshot (k);
    MirelEQBand& ap = bs.applied;

    // A change of structure wins over whatever mode the band is in, including a fade-in under way,
    // which turns round from the coefficients reached so far.
    if (ap.type != live.type || ap.order != live.order || ap.sampleRate != live.sampleRate)
    {
        bs.mode = kFadingOut;
        ap = live;
    }
    else if (bs.mode == kFadingOut)
    {
        // The new design is made only at the end of the fade-out, so newer parameter values can
        // still be taken over here. During a fade-in they wait until the band is steady and then
        // glide.
        ap = live;
    }
    else if (bs.mode != kFadingIn)
    {
        bool changed = false;
        auto copy = [] (float& a, float b) { a = b; };
        auto compare = [&changed] (float a, float b) { changed = changed || a != b; };
        // Compared values start a glide, copied ones take effect at once. Settings the design of
        // the current type ignores are copied, so moving them does not cause pointless redesigns;
        // ripple and stop band, for instance, do not matter to a presence band of order 1.
        auto rippleAndStop = [&] (bool glided)
        {
            if (glided)
            {
                compare (ap.ripple, live.ripple);
                compare (ap.stopband, live.stopband);
            }
            else
            {
                copy (ap.ripple, live.ripple);
                copy (ap.stopband, live.stopband);
            }
        };
        switch (live.type)
        {
            case kEQTypePresence:
                rippleAndStop (live.order >= 2);
                compare (ap.frequency, live.frequency);
                compare (ap.gain, live.gain);
                compare (ap.q, live.q);
                break;
            case kEQTypeBandPass:
            case kEQTypeBandStop:
                copy (ap.gain, live.gain);
                compare (ap.frequency, live.frequency);
                compare (ap.q, live.q);
                rippleAndStop (true);
                break;
            case kEQTypeNotch:
                copy (ap.gain, live.gain);
                rippleAndStop (false);
                compare (ap.frequency, live.frequency);
                compare (ap.q, live.q);
                break;
            case kEQTypeHiShelf:
            case kEQTypeLoShelf:
                copy (ap.q, live.q);
                rippleAndStop (live.order >= 2);
                compare (ap.frequency, live.frequency);
                compare (ap.gain, live.gain);
                break;
            case kEQTypeHiPass:
            case kEQTypeLoPass:
                copy (ap.gain, live.gain);
                copy (ap.q, live.q);
                compare (ap.frequency, live.frequency);
                rippleAndStop (true);
                break;
            default:
                ap = live;
                break;
        }
        bs.mode = changed ? kGliding : kSteady;
    }

    if (bs.mode == kFadingOut)
    {
        // The state matrix stays as it is while the path through the states shrinks by 0.7 per
        // visit and the direct path moves to 1. An output gain of 1 falls below 1e-4 after 26
        // visits. A band that already is a wire passes on its first visit.
        bool snapped = true;
        for (auto& sec : bs.current)
        {
            float* c = sec.c;
            c[3] *= 0.7f;
            c[4] *= 0.7f;
            c[7] += 0.3f * (1.0f - c[7]);
            if (std::abs (c[7] - 1.0f) < kFadeSnap)
                c[7] = 1.0f;
            for (int i : { 5, 6 })
            {
                c[i] *= 0.7f;
                if (std::abs (c[i]) < kFadeSnap)
                    c[i] = 0.0f;
            }
            snapped = snapped && c[7] == 1.0f && c[5] == 0.0f && c[6] == 0.0f;
        }
        // Both output gains are exactly 0 now, so the states are inaudible and can be cleared
        // along with the change of matrix. The new design waits in `previous` as the target of the
        // fade-in.
        if (snapped)
        {
            MirelEQSection designed[kEQSectionsPerBand];
            MirelEQDesign::designBand (ap, designed, bs.previous, *m_scratch); // on failure previous keeps its values
            for (int i = 0; i < kEQSectionsPerBand; ++i)
            {
                float* c = bs.current[i].c;
                c[0] = bs.previous[i].c[0];
                c[1] = bs.previous[i].c[1];
                c[2] = bs.previous[i].c[2];
                c[3] = c[4] = c[5] = c[6] = 0.0f;
                c[7] = 1.0f;
                bs.s1[i] = bs.s2[i] = 0.0;
            }
            bs.mode = kFadingIn;
        }
    }
    else if (bs.mode == kFadingIn)
    {
        bool done = true;
        for (int i = 0; i < kEQSectionsPerBand; ++i)
        {
            float* c = bs.current[i].c;
            const float* target = bs.previous[i].c;
            // Entries 0 to 2 were already taken from the target when the fade-in began. The
            // remaining ones close 30 percent of their distance per visit.
            for (int j = 3; j < 8; ++j)
            {
                c[j] += 0.3f * (target[j] - c[j]);
                done = done && std::abs (target[j] - c[j]) <= kFadeSnap;
            }
        }
        if (done)
        {
            // The approach stops slightly short of its target; copying makes the coefficients
            // exact, so that isWire can recognise wires.
            std::copy (bs.previous, bs.previous + kEQSectionsPerBand, bs.current);
            bs.mode = kSteady;
        }
    }
    else if (bs.mode == kGliding)
    {
        // A failed design leaves `current` as it was, so the band goes on with its old
        // coefficients while the applied values keep gliding.
        std::copy (bs.current, bs.current + kEQSectionsPerBand, bs.previous);
        const GlideSteps g = glideSteps();
        bool moved = false;
        moved |= glideFactor (ap.frequency, live.frequency, g.freqUp, g.freqDown);
        moved |= glideFactor (ap.q, live.q, g.qUp, g.qDown);
        moved |= glideStep (ap.gain, live.gain, g.gainStep);
        moved |= glideStep (ap.ripple, live.ripple, g.rippleStep);
        moved |= glideStep (ap.stopband, live.stopband, g.stopStep);
        if (! moved)
            bs.mode = kSteady;

        MirelEQSection designed[kEQSectionsPerBand];
        if (MirelEQDesign::designBand (ap, designed, bs.current, *m_scratch))
        {
            // The first five coefficients define how the states evolve. When they are bitwise
            // equal the states still fit, and a change in the output gains alone needs no
            // transformation.
            for (int i = 0; i < kEQSectionsPerBand; ++i)
                if (std::memcmp (bs.previous[i].c, bs.current[i].c, 5 * sizeof (float)) != 0)
                    transformState (bs.previous[i], bs.current[i], bs.s1[i], bs.s2[i], bs.lastInput[i]);
        }
    }

    ch.nextBand = (int16_t) ((k + 1) % kEQNumBands);
}

namespace
{
/** Runs K sections in series over the block, frame by frame: the K state recurrences are
    independent within a frame, so they overlap in the processor instead of each waiting for its
    own previous sample. */
template <int K>
void runSections (double* buf, int stride, int frames, const MirelEQStateSection* const* sec, double** s1p,
                  double** s2p, double** lastp)
{
    // Local double copies spare a float conversion per sample; states go back to the channel after
    // the last frame.
    double c[K][8], s1[K], s2[K], last[K];
    for (int k = 0; k < K; ++k)
    {
        for (int j = 0; j < 8; ++j)
            c[k][j] = sec[k]->c[j];
        s1[k] = *s1p[k];
        s2[k] = *s2p[k];
        last[k] = *lastp[k];
    }
    for (int n = 0; n < frames; ++n)
    {
        double x = buf[n * stride];
        for (int k = 0; k < K; ++k)
        {
            last[k] = x;
            // The output and both new states are computed from the old s1 and s2 before either is
            // overwritten. c[0] serves both diagonal entries of the state matrix.
            const double y = c[k][7] * x + c[k][5] * s1[k] + c[k][6] * s2[k];
            const double n1 = c[k][3] * x + c[k][0] * s1[k] + c[k][1] * s2[k];
            const double n2 = c[k][4] * x + c[k][2] * s1[k] + c[k][0] * s2[k];
            s1[k] = flush (n1);
            s2[k] = flush (n2);
            x = y;
        }
        buf[n * stride] = x;
    }
    for (int k = 0; k < K; ++k)
    {
        *s1p[k] = s1[k];
        *s2p[k] = s2[k];
        *lastp[k] = last[k];
    }
}
} // namespace

// Runs the channel's sections in band order, skipping wires. `buf` points at the channel's first
// sample, and `frames` must be at least 1 because the last frame is read afterwards.
void MirelEQ::filterChannel (ChannelState& ch, double* buf, int frames)
{
    constexpr int kAll = kEQNumBands * kEQSectionsPerBand;
    const int stride = m_numChannels;
    const MirelEQStateSection* sec[kAll];
    double* s1[kAll];
    double* s2[kAll];
    double* last[kAll];
    bool wire[kAll];
    int m = 0;
    for (int b = 0; b < kEQNumBands; ++b)
        for (int i = 0; i < kEQSectionsPerBand; ++i)
        {
            BandState& bs = ch.band[b];
            const int p = b * kEQSectionsPerBand + i;
            wire[p] = isWire (bs.current[i]);
            if (wire[p])
            {
                // A straight wire passes samples unchanged and its states settle at 0.
                bs.s1[i] = bs.s2[i] = 0.0;
                continue;
            }
            sec[m] = &bs.current[i];
            s1[m] = &bs.s1[i];
            s2[m] = &bs.s2[i];
            last[m] = &bs.lastInput[i];
            ++m;
        }

    // Each pass covers the whole block before the next begins, which keeps the series order. Six
    // running sections give one pass of four and one of two.
    for (int start = 0; start < m; start += 4)
    {
        switch (std::min (4, m - start))
        {
            case 4:
                runSections<4> (buf, stride, frames, sec + start, s1 + start, s2 + start, last + start);
                break;
            case 3:
                runSections<3> (buf, stride, frames, sec + start, s1 + start, s2 + start, last + start);
                break;
            case 2:
                runSections<2> (buf, stride, frames, sec + start, s1 + start, s2 + start, last + start);
                break;
            default:
                runSections<1> (buf, stride, frames, sec + start, s1 + start, s2 + start, last + start);
                break;
        }
    }

    // The last input of a wire is what the next running section received, or the block's final
    // output when no section follows.
    double next = buf[(frames - 1) * stride];
    // Going backwards, `next` holds what entered the section behind. If only sections 0 and 2 run,
    // 3 and up receive the block's final output and 1 receives the input of 2. A later glide may
    // turn a wire into a filter, and transformState then needs this value.
    for (int p = kAll - 1; p >= 0; --p)
    {
        BandState& bs = ch.band[p / kEQSectionsPerBand];
        double& lastInput = bs.lastInput[p % kEQSectionsPerBand];
        if (wire[p])
            lastInput = next;
        else
            next = lastInput;
    }
}

void MirelEQ::process (const double* in, double* out, int frames)
{
    if (in == nullptr || out == nullptr)
        return;
    while (frames > 0)
    {
        // One band per channel is visited per chunk, even when the chunk is shorter than a full
        // block.
        const int n = std::min (frames, kBlockFrames);
        for (int c = 0; c < m_numChannels; ++c)
        {
            // Filtering happens in `out`, so equal pointers need no copy.
            if (in != out)
                for (int i = 0; i < n; ++i)
                    out[i * m_numChannels + c] = in[i * m_numChannels + c];
            ChannelState& ch = m_channelState[(size_t) c];
            updateCoefficients (ch);
            filterChannel (ch, out + c, n);
        }
        in += n * m_numChannels;
        out += n * m_numChannels;
        frames -= n;
    }
}

void MirelEQ::process (const float* in, float* out, int frames)
{
    processFloatThroughDouble (in, out, frames);
}

int MirelEQ::getBandMode (int channel, int band) const
{
    return m_channelState[(size_t) channel].band[band].mode;
}

MirelEQBand MirelEQ::getAppliedBand (int channel, int band) const
{
    return m_channelState[(size_t) channel].band[band].applied;
}

// Points into the running state, so later process calls change what it shows. Indices are not
// checked.
const MirelEQStateSection* MirelEQ::getCurrentSections (int channel, int band) const
{
    return m_channelState[(size_t) channel].band[band].current;
}

double MirelEQ::getState (int channel, int band, int section, int which) const
{
    const auto& b = m_channelState[(size_t) channel].band[band];
    return which == 0 ? b.s1[section] : b.s2[section];
}
