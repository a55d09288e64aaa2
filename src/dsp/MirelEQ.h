#pragma once

#include "DSPplugin.h"
#include "MirelEQDesign.h"

#include <atomic>
#include <memory>

/** The four-band filter engine of the equaliser. Parameters reach the running filter without
    clicks: every 32-frame block at most one band is examined; continuous parameters glide
    towards their targets at fixed rates (with the filter state transformed when coefficients
    change), and a change of type, order or sample rate fades the band out to a straight wire,
    swaps the design and fades it back in. Sections run as two-state state-space filters in
    double precision.

    Threads: setParameter and setSampleRate come from the message thread while process runs on
    the audio thread. Every live parameter is a single atomic 32-bit store, read by the audio
    thread only at the start of a band visit; a band torn between two updates is corrected at
    the next visit. Designs on the audio thread use the engine's own scratch; getValue designs
    with scratch of its own, so the two threads never share one. */
class MirelEQ : public DSPplugin
{
public:
    /** Band mode while parameters reach the running filter. */
    enum BandMode : int16_t
    {
        kSteady = 0,
        kGliding = 1,
        kFadingOut = 2,
        kFadingIn = 3
    };

    explicit MirelEQ (int numChannels);
    ~MirelEQ() override;

    void setSampleRate (float rate) override;
    void process (const double* in, double* out, int frames) override;
    void process (const float* in, float* out, int frames) override;
    void reset() override;
    int32_t getLatency() override { return 0; }
    /** 0: all bands off; 8k+1..8k+8 for band k: type, frequency, gain, q, order, ripple,
        stop band, band on. Indices below 0 or above 32 are ignored. */
    void setParameter (int index, const float* value) override;
    /** For band 0..3: designs the live band and copies its four MirelEQSection to `out`.
        When the design fails, four inactive (flat) sections are reported. */
    void getValue (int band, void* out) override;

    /** The live settings of a band (what the next visit will aim for). */
    MirelEQBand getLiveBand (int band) const;
    /** Read-outs of the running state, for tests; call only while process is not running. */
    int getBandMode (int channel, int band) const;
    MirelEQBand getAppliedBand (int channel, int band) const;
    const MirelEQStateSection* getCurrentSections (int channel, int band) const;
    double getState (int channel, int band, int section, int which) const;

    /** State transformation used when a section's coefficients change from `from` to `to`,
        with `lastInput` the last sample that entered the section. */
    static void transformState (const MirelEQStateSection& from, const MirelEQStateSection& to, double& s1, double& s2,
                                double lastInput);

private:
    struct LiveBand
    {
        std::atomic<float> sampleRate{ 44100.0f };
        std::atomic<int32_t> type{ 0 };
        std::atomic<float> frequency{ 1000.0f };
        std::atomic<float> gain{ 0.0f };
        std::atomic<float> q{ 1.07f };
        std::atomic<int32_t> order{ 1 };
        std::atomic<float> ripple{ -0.1f };
        std::atomic<float> stopband{ -60.0f };
    };

    struct BandState
    {
        MirelEQBand applied;
        MirelEQStateSection previous[kEQSectionsPerBand];
        MirelEQStateSection current[kEQSectionsPerBand];
        double s1[kEQSectionsPerBand]{};
        double s2[kEQSectionsPerBand]{};
        double lastInput[kEQSectionsPerBand]{};
        int16_t mode = kSteady;
    };

    struct ChannelState
    {
        BandState band[kEQNumBands];
        int16_t nextBand = 0;
    };

    struct GlideSteps
    {
        float freqUp, freqDown, qUp, qDown, gainStep, rippleStep, stopStep;
    };

    MirelEQBand snapshot (int band) const;
    void updateBandType (int band);
    GlideSteps glideSteps() const;
    void updateCoefficients (ChannelState& ch);
    void filterChannel (ChannelState& ch, double* buffer, int frames);

    LiveBand m_bands[kEQNumBands];
    std::atomic<int32_t> m_requestedType[kEQNumBands];
    std::atomic<int32_t> m_bandOff[kEQNumBands];
    std::atomic<int32_t> m_allOff{ 0 };

    std::atomic<float> m_freqUp{ 1.0f }, m_freqDown{ 1.0f }, m_qUp{ 1.0f }, m_qDown{ 1.0f };
    std::atomic<float> m_gainStep{ 0.0f }, m_rippleStep{ 0.0f }, m_stopStep{ 0.0f };

    std::unique_ptr<ChannelState[]> m_channelState;
    std::unique_ptr<MirelEQDesign::Scratch> m_scratch; // audio thread only
};
