#pragma once

#include "DSPplugin.h"

#include <cstdint>
#include <memory>

/** One channel's read-out: highest mean power and inter-sample peak in dB since the previous
    read-out, and the number of excursions to or above full scale. */
struct MirelMeterLevels
{
    float rmsDb = 0.0f;
    float peakDb = 0.0f;
    int32_t overs = 0;
};

/** Measures every channel: power as the squared magnitude of the analytic signal (two all-pass
    chains 90 degrees apart), peak between samples from a half-band interpolator and a parabola
    through three points. It only measures: input passes to the output unchanged.

    At rest, a block of silence is not filtered: once every channel has settled where more silence
    leaves it (envelope and peak level at their floor, no input left in the interpolator, all-pass
    states too small to reach any reading), the block only advances the interpolator's position and
    reports the same readings the filters would have given. */
class MirelMeter : public DSPplugin
{
public:
    explicit MirelMeter (int numChannels);
    ~MirelMeter() override;

    void setSampleRate (float rate) override;
    void process (const double* in, double* out, int frames) override;
    void process (const float* in, float* out, int frames) override;
    void reset() override;
    int32_t getLatency() override { return 0; }
    /** 0: release time in ms; 1: peak hold in seconds. */
    void setParameter (int index, const float* value) override;
    /** Index 0: fills one MirelMeterLevels per channel and restarts the maxima and over count. */
    void getValue (int index, void* out) override;

    float getAttack() const noexcept { return m_attack; }
    float getRelease() const noexcept { return m_release; }
    float getPeakRelease() const noexcept { return m_peakRelease; }
    uint32_t getHoldSamples() const noexcept { return m_holdSamples; }
    /** 0 for the band up to 60 kHz, 1 above 60 kHz, 2 above 120 kHz, 3 above 240 kHz. */
    int getRateBand() const noexcept { return m_rateBand; }

    /** Frames of silence passed over at rest since construction (every channel together). */
    uint64_t getRestingFrames() const noexcept { return m_restingFrames; }

    /** An all-pass state at or below this magnitude counts as settled. Their output is then below
        1e-96 (the filters are stable; their transients stay within a few orders of magnitude), so
        its square vanishes in double precision long before the smallest float power, and against
        any signal a float can carry (1.4e-45 and up) it lies far below the last bit of a double:
        keeping such a state instead of letting it decay changes no reading. */
    static constexpr double kSettledState = 1e-100;

    /** The half-band interpolator's 16 coefficients (mirror-symmetric over 32 taps). */
    static const float kHalfBand[16];

private:
    struct PowerState
    {
        float envelope = 0.0f, envelopeMax = 0.0f;
        double a[3][4] = {}; // chain A: per section x[n-1], x[n-2], y[n-1], y[n-2]
        double b[4][4] = {}; // chain B: three second-order sections and a first-order one
    };
    struct PeakState
    {
        float history[32] = {}; // ring of the last 32 samples
        int writePos = 0;
        float level = 0.0f, levelMax = 0.0f;
        int32_t overFlag = 0, overCount = 0, holdCounter = 0;
    };

    void recomputePower();
    void recomputePeak();
    void measure (PowerState& p, PeakState& k, double x);
    void followPeak (PeakState& k, float e) const noexcept;
    /** True when one more sample of silence would leave every channel's readings as they are. */
    bool isAtRest() const noexcept;
    /** What `frames` frames of silence do to a meter at rest. */
    void passSilence (int frames) noexcept;

    float m_attack = 1.0f;
    float m_release = 1.0f;
    const float* m_chainA;
    const float* m_chainB;
    int m_rateBand = 0;
    float m_peakRelease = 1.0f;
    uint32_t m_holdSamples = 0;
    std::unique_ptr<PowerState[]> m_power;
    std::unique_ptr<PeakState[]> m_peak;
    float m_sampleRate = 44100.0f;
    float m_releaseTime = 0.0f;
    float m_holdTime = 0.0f;
    uint64_t m_restingFrames = 0;
};
