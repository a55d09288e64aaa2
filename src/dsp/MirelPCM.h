#pragma once

#include "DSPplugin.h"

#include <cstdint>
#include <memory>

/** The values the caller sets on the word-length engine. */
struct MirelPCMSettings
{
    float gainDb = 1.0f;            ///< gain applied before quantising
    float sampleRate = 44100.0f;    ///< Hz
    int32_t ditherBits = 24;        ///< reference word length of the dither level with noise shaping
    int32_t outputBits = 24;        ///< target word length
    int32_t ditherType = 0;         ///< 0 none, 1 rectangular, 2 triangular, 3 shaping, 4 rectangular + shaping
    int32_t rounding = 1;           ///< nonzero: round to the target grid and clip
    float releaseTime = 0.0f;       ///< seconds of silence before the dither fades
    int32_t seedPerChannel = 0;     ///< nonzero: channel c takes seed c
    float shapeFrequency = 9000.0f; ///< Hz, design frequency of the noise shaper
};

/** Values derived from the settings. */
struct MirelPCMRun
{
    float scale = 1.0f;
    float lsb = 1.0f;
    float ditherAmp = 1.0f;
    float shapeA0 = -1.2504582405090332f;
    float shapeA1 = -0.4646167755126953f;
    float shapeB0 = 2.6446421146392822f;
    float shapeB1 = -0.5353832244873047f;
    uint32_t flags = 0;
    int32_t holdSamples = 0;
    float decay = 0.0f;

    static constexpr uint32_t kGenerator1 = 1u, kGenerator2 = 2u, kShaping = 4u, kRounding = 8u;
};

/** Reduces samples to a chosen word length: gain, dither (rectangular from one generator,
    triangular from two), optional second-order error shaping, rounding to the target grid and
    clipping. Dither is gated off after the input has been silent for the release time. */
class MirelPCM : public DSPplugin
{
public:
    static const uint32_t kSeeds[8];

    explicit MirelPCM (int numChannels);
    ~MirelPCM() override;

    void setSampleRate (float rate) override;
    void process (const double* in, double* out, int frames) override;
    void process (const float* in, float* out, int frames) override;
    void reset() override;
    int32_t getLatency() override { return 0; }
    /** 0 off, 1 gain dB, 2 dither bits, 3 output bits, 4 dither type, 5 rounding, 6 release ms,
        7 re-seed, 8 shaper frequency. */
    void setParameter (int index, const float* value) override;
    void getValue (int index, void* out) override;

    const MirelPCMSettings& getSettings() const noexcept { return m_settings; }
    const MirelPCMRun& getRun() const noexcept { return m_run; }
    uint32_t getSeed1 (int channel) const { return m_channels[(size_t) channel].seed1; }
    float getDitherGain (int channel) const { return m_channels[(size_t) channel].ditherGain; }

    /** One step of generator 1 (Park-Miller, multiplier 16807); returns v. */
    static uint32_t nextGenerator1 (uint32_t& seed1);
    /** One step of generator 2 (the same multiplier on a state in bits 12..30); returns v. */
    static uint32_t nextGenerator2 (uint32_t& seed2);

    /** Noise-shaper design. The shaped error leaves the quantiser through the noise transfer
        function (1 + P0 z^-1 + P1 z^-2) / (1 + P2 z^-1 + P3 z^-2), whose zero pair sits on the
        unit circle near the design frequency and whose gain at half the sample rate is 16. */
    static void designShaper (double frequency, double sampleRate, double& P0, double& P1, double& P2, double& P3);

private:
    struct ChannelState
    {
        double err0 = 0.0, err1 = 0.0;
        uint32_t seed1 = 0, seed2 = 4096;
        int32_t holdCounter = 0;
        float ditherGain = 0.0f;
    };

    void recompute();
    void reseed();

    MirelPCMSettings m_settings;
    int32_t m_off = 0;
    int32_t m_requestedType = 0;
    int32_t m_requestedRounding = 1;
    MirelPCMRun m_run;
    std::unique_ptr<ChannelState[]> m_channels;
};
