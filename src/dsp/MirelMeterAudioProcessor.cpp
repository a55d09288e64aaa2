/*
 * Applies gain, mute, clipping and PCM processing to the audio and publishes meter readings per
 * channel. Parameter changes arrive in parameterChanged and valueChanged, which turn them into
 * atomics and flags that processBlock reads. The per-channel objects live in one list behind a
 * spin lock: it is built outside the lock and swapped in, and the audio callback only tries the
 * lock, so it does not wait. The EQ and file player parameter sets are handed in from elsewhere
 * and listened to, because their bypass and DSD values decide whether audio is processed here.
 */
#include "MirelMeterAudioProcessor.h"

#include "dsp/ui/MirelMeterAudioProcessorEditor.h"

#include "core/ParamTables.h"

#include <cmath>

// As a float this lies just below kClipThreshold, so a sample already clipped is not caught again.
const float MirelMeterAudioProcessor::kClipLevel = 0.944060862f;

namespace
{
constexpr double kClipThreshold = 0.9440608762859234;

/** dB to linear for the meters; minus infinity (silence) and NaN give 0. */
float dbToLinear (float db)
{
    // The negated test makes NaN fail along with minus infinity. Otherwise -6.02 dB gives about
    // 0.5.
    if (! (db > -1000.0f))
        return 0.0f;
    return (float) std::pow (10.0, db * 0.05);
}

float floorDb (float db)
{
    // NaN fails the comparison and gives the floor.
    return db > MirelMeterAudioProcessor::kMeterFloorDb ? db : MirelMeterAudioProcessor::kMeterFloorDb;
}
} // namespace

// The list starts empty rather than null, so the methods can use *m_channels before prepareToPlay
// has run.
MirelMeterAudioProcessor::MirelMeterAudioProcessor() : m_channels (std::make_unique<ChannelList>())
{
    m_sampleRate = 44100.0;
    setPlayConfigDetails (2, 2, 44100.0, 512);
    createParameters();
}

MirelMeterAudioProcessor::~MirelMeterAudioProcessor()
{
    // Listeners are taken off in the destructor so that no parameter set is left holding a pointer
    // to this object.
    if (m_eqParams != nullptr)
        m_eqParams->removeValueListener (kEQBypass, this);
    if (m_playerParams != nullptr)
    {
        m_playerParams->removeValueListener (kPlayerDsd, this);
        m_playerParams->removeValueListener (kPlayerBypassMode, this);
    }
    if (m_paramSet != nullptr)
        m_paramSet->removeValueListener (kGainBypass, this);
}

CMirelError MirelMeterAudioProcessor::createParameters()
{
    // Returning early also keeps the gain bypass listener from being added twice.
    if (m_paramSet != nullptr)
        return {};
    m_paramSet = new CParamSet (this);
    const CMirelError result = buildParamSetPlain (*m_paramSet, kMeterParamTable);
    m_paramSet->addValueListener (kGainBypass, this);
    return result;
}

void MirelMeterAudioProcessor::initialise()
{
    if (m_initialised)
        return;
    m_initialised = true;
}

void MirelMeterAudioProcessor::setEQParamSet (CParamSet* eq)
{
    // Leave the old set before the pointer is replaced, or its listener could no longer be
    // removed. Passing null just detaches.
    if (m_eqParams != nullptr)
        m_eqParams->removeValueListener (kEQBypass, this);
    m_eqParams = eq;
    if (m_eqParams != nullptr)
        m_eqParams->addValueListener (kEQBypass, this);
}

void MirelMeterAudioProcessor::setFilePlayerParamSet (CParamSet* player)
{
    // Same order as in setEQParamSet, for the two player values that valueChanged reacts to.
    if (m_playerParams != nullptr)
    {
        m_playerParams->removeValueListener (kPlayerDsd, this);
        m_playerParams->removeValueListener (kPlayerBypassMode, this);
    }
    m_playerParams = player;
    if (m_playerParams != nullptr)
    {
        m_playerParams->addValueListener (kPlayerDsd, this);
        m_playerParams->addValueListener (kPlayerBypassMode, this);
    }
}

float MirelMeterAudioProcessor::paramFloat (int index) const
{
    // A missing set or parameter reads as 0.
    if (m_paramSet == nullptr)
        return 0.0f;
    if (auto* v = m_paramSet->getParam (index))
        return (float) (double) v->getValue();
    return 0.0f;
}

template <typename Fn> void MirelMeterAudioProcessor::forEachPCM (Fn&& fn)
{
    // Held for the whole loop, so fn must not call anything that takes m_channelLock: the spin
    // lock is not re-entrant.
    const juce::SpinLock::ScopedLockType lock (m_channelLock);
    for (auto& ch : *m_channels)
        fn (*ch.pcm);
}

void MirelMeterAudioProcessor::swapChannels (std::unique_ptr<ChannelList> fresh)
{
    {
        const juce::SpinLock::ScopedLockType lock (m_channelLock);
        // After the swap, fresh owns the previous list, and the lock is held only for the exchange
        // of pointers.
        std::swap (m_channels, fresh);
        m_preparedChannels = (int) m_channels->size();
    }
    // The old objects die here, out of the audio thread's reach.
}

void MirelMeterAudioProcessor::releaseChannels()
{
    // With an empty list, processBlock returns before it touches the buffer.
    swapChannels (std::make_unique<ChannelList>());
}

void MirelMeterAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    m_sampleRate = sampleRate;
    m_blockSize = samplesPerBlock;

    // Current settings are read up front because new PCM objects know nothing of changes that
    // parameterChanged passed to the old ones.
    const float bits = paramFloat (kBitDepth);
    const float type = paramFloat (kDitherType);
    const float frequency = paramFloat (kDitherFrequency);
    const float release = paramFloat (kDitherRelease);
    m_ditherTypeInt = (int32_t) type;

    const int channels = getTotalNumInputChannels();
    auto fresh = std::make_unique<ChannelList>();
    fresh->resize ((size_t) std::max (0, channels));
    // Every channel gets its own one-channel meter and PCM object, which lets processBlock work in
    // place on JUCE's separate channel buffers without interleaving.
    for (auto& ch : *fresh)
    {
        ch.levels = std::make_unique<meteringData>();
        ch.meter = std::make_unique<MirelMeter> (1);
        ch.meter->setSampleRate ((float) sampleRate);
        ch.meterLevels = MirelMeterLevels{};
        ch.pcm = std::make_unique<MirelPCM> (1);
        const float zero = 0.0f, one = 1.0f;
        // Indices 4, 8, 6 and 3 match those used in parameterChanged; a change to one place needs
        // the other.
        ch.pcm->setParameter (4, &type);
        ch.pcm->setParameter (8, &frequency);
        ch.pcm->setParameter (6, &release);
        ch.pcm->setParameter (3, &bits);
        ch.pcm->setParameter (1, &zero);
        ch.pcm->setParameter (5, &one);
    }
    m_numChannels = channels;
    // Goes live only when complete, so the audio callback sees either the old list or the finished
    // new one.
    swapChannels (std::move (fresh));
}

void MirelMeterAudioProcessor::releaseResources()
{
    const juce::SpinLock::ScopedLockType lock (m_channelLock);
    // The objects stay in place; only the displayed levels drop, because no further block will
    // bring them down.
    for (auto& ch : *m_channels)
    {
        ch.levels->peakLevel.store (0.0f);
        ch.meterLevels.rmsDb = kMeterFloorDb;
        ch.meterLevels.peakDb = kMeterFloorDb;
    }
}

void MirelMeterAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int inputs = std::min (getTotalNumInputChannels(), buffer.getNumChannels());
    const int frames = buffer.getNumSamples();
    // Bypass leaves the buffer exactly as it came, including channels beyond the inputs.
    if (m_bypassed.load() || m_playerBypass.load() != 0)
        return;

    // If another thread holds the lock, this block still gets mute, gain and clipping but skips
    // PCM processing and metering; the previous readings stay.
    const juce::SpinLock::ScopedTryLockType lock (m_channelLock);
    const bool haveChannels = lock.isLocked() && ! m_channels->empty() && (int) m_channels->size() >= inputs;
    if (lock.isLocked() && ! haveChannels)
        return; // nothing prepared for this many channels: leave the buffer untouched

    m_inProcess = true;
    const double gain = m_gain.load();
    const bool altered = m_signalAltered.load();

    // Mute takes precedence over gain. The cleared buffer still goes through the meter, so the
    // readings follow the silence.
    if (m_mute.load())
        buffer.clear();
    else if (gain != 1.0)
        buffer.applyGain ((float) gain);

    // Runs after the gain, so it limits what the gain stage leaves: 0.95 becomes about 0.94406 and
    // -0.95 the negative of that.
    if (altered)
    {
        for (int c = 0; c < inputs; ++c)
        {
            float* d = buffer.getWritePointer (c);
            for (int i = 0; i < frames; ++i)
            {
                if (d[i] > kClipThreshold)
                    d[i] = kClipLevel;
                else if (d[i] < -kClipThreshold)
                    d[i] = -kClipLevel;
            }
        }
    }

    if (haveChannels)
    {
        const bool paused = m_playerParams != nullptr && m_playerParams->getParam (kPlayerPlayState) != nullptr &&
                            (int) m_playerParams->getParam (kPlayerPlayState)->getValue() == 3;
        for (int c = 0; c < inputs; ++c)
        {
            Channel& ch = (*m_channels)[(size_t) c];
            float* d = buffer.getWritePointer (c);
            // With a gain of exactly 1 and no alteration the samples pass through unchanged.
            if (altered || gain != 1.0)
                ch.pcm->process (d, d, frames);
            // Last in the chain, so the readings describe the signal as it leaves.
            ch.meter->process (d, d, frames);
            MirelMeterLevels read;
            // Reading restarts the maxima, so each published value covers a single block.
            ch.meter->getValue (0, &read);
            const float peak = dbToLinear (read.peakDb);
            ch.meterLevels.rmsDb = floorDb (read.rmsDb);
            ch.meterLevels.peakDb = floorDb (read.peakDb);
            ch.meterLevels.overs = read.overs;
            // A play state of 3 shows a zero peak level, while meterLevels keeps the measured
            // values.
            ch.levels->peakLevel.store (paused ? 0.0f : peak);
        }
    }

    // Output channels without an input may hold leftover data, so they are silenced.
    for (int c = inputs; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, frames);
    m_inProcess = false;
}

void MirelMeterAudioProcessor::updateSignalAltered()
{
    const double gain = m_gain.load();
    // True when unmuted gain differs from 1, when the EQ is not bypassed, or when dither is on
    // with a gain other than 1, muted or not. Gain 1 with the EQ bypassed gives false, which turns
    // off clipping and PCM processing.
    m_signalAltered = (! m_mute.load() && gain != 1.0) || ! m_eqBypassSaved || (m_ditherTypeInt != 0 && gain != 1.0);
}

void MirelMeterAudioProcessor::parameterChanged (int id, juce::Value& value)
{
    const double v = (double) value.getValue();
    switch (id)
    {
        case kGain:
            // Gain is in decibels, as every control and the remotes' volume scale give it (a remote's
            // level 50 is -22.9 dB and is heard 22.9 dB below level 100). Values outside the
            // parameter's range -144..0 are held at its ends and a value that is not a number is
            // ignored, so the gain never becomes infinite or undefined.
            if (! std::isnan (v))
            {
                const double db = juce::jlimit (-144.0, 0.0, std::isinf (v) ? (v < 0 ? -144.0 : 0.0) : v);
                // -20 dB gives 0.1, and 0 dB gives exactly 1.0, which the exact comparisons with
                // 1.0 rely on. The lower end, -144 dB, is about 6.3e-8 rather than 0.
                m_gain = std::pow (10.0, db * 0.05);
            }
            break;
        case kDitherType:
        {
            const float f = (float) v;
            forEachPCM ([f] (MirelPCM& p) { p.setParameter (4, &f); });
            // Converting NaN or infinity to an integer is undefined, so those count as dither off.
            m_ditherTypeInt = std::isfinite (v) ? (int32_t) v : 0;
            if (m_ditherTypeInt != 0 && m_gain.load() != 1.0)
                m_signalAltered = true;
            break;
        }
        case kDitherFrequency:
        {
            const float f = (float) v;
            forEachPCM ([f] (MirelPCM& p) { p.setParameter (8, &f); });
            break;
        }
        case kDitherRelease:
        {
            const float f = (float) v;
            forEachPCM ([f] (MirelPCM& p) { p.setParameter (6, &f); });
            break;
        }
        case kBitDepth:
        {
            const float f = (float) v;
            forEachPCM ([f] (MirelPCM& p) { p.setParameter (3, &f); });
            break;
        }
        default:
            break;
    }
    // Sent for unhandled ids too. JUCE delivers it later on the message thread, so listeners do
    // not run inside this call.
    sendChangeMessage();
}

void MirelMeterAudioProcessor::setGainBypass (int value)
{
    // Goes through the parameter so that its other listeners see the change; m_mute follows in
    // valueChanged.
    if (auto* p = m_paramSet->getParam (kGainBypass))
        p->setValue (value);
}

void MirelMeterAudioProcessor::valueChanged (juce::Value& v)
{
    // Listeners receive a Value object, not an id, so the source is found by comparing it with
    // each watched parameter.
    CParamValue* eqBypass = m_eqParams != nullptr ? m_eqParams->getParam (kEQBypass) : nullptr;
    CParamValue* gainBypass = m_paramSet->getParam (kGainBypass);
    CParamValue* playerBypassMode = m_playerParams != nullptr ? m_playerParams->getParam (kPlayerBypassMode) : nullptr;
    CParamValue* playerDsd = m_playerParams != nullptr ? m_playerParams->getParam (kPlayerDsd) : nullptr;

    if (eqBypass != nullptr && v.refersToSameSourceAs (eqBypass->getValueObject()))
    {
        // While the player bypass is on, the EQ value is the one forced below, and saving it would
        // lose the user's setting.
        if (m_playerBypass.load() == 0)
            m_eqBypassSaved = (bool) eqBypass->getValue();
        if (! m_eqBypassSaved)
            m_signalAltered = true;
    }
    else if (gainBypass != nullptr && v.refersToSameSourceAs (gainBypass->getValueObject()))
    {
        m_mute = (bool) gainBypass->getValue();
    }

    if (playerBypassMode != nullptr && v.refersToSameSourceAs (playerBypassMode->getValueObject()))
    {
        const int a = (int) playerBypassMode->getValue();
        setGainBypass (a);
        // Set before the EQ value is written, so a notification from that write already sees the
        // new mode and leaves the saved setting alone.
        m_playerBypass = a != 0 ? 1 : 0;
        if (a != 0)
        {
            // processBlock returns early from now on and would leave the last peaks standing.
            const juce::SpinLock::ScopedLockType lock (m_channelLock);
            for (auto& ch : *m_channels)
                ch.levels->peakLevel.store (0.0f);
        }
        if (eqBypass != nullptr)
        {
            // With the EQ bypass at 0, mode 1 saves false and sets the bypass to 1; going back to
            // mode 0 writes 0 again.
            if (a == 0)
                eqBypass->setValue (m_eqBypassSaved ? 1 : 0);
            else
            {
                m_eqBypassSaved = (bool) eqBypass->getValue();
                eqBypass->setValue (a);
            }
        }
    }

    if (playerDsd != nullptr && v.refersToSameSourceAs (playerDsd->getValueObject()))
    {
        const int a = (int) playerDsd->getValue();
        setGainBypass (a);
        // Rebuild the per-channel objects; the swap lock keeps the audio thread off the old
        // ones, so no waiting on a running block is needed.
        m_bypassed = true;
        // Takes m_channelLock itself, so it must be called without holding it.
        prepareToPlay (m_sampleRate, getBlockSize());
        // Processing resumes only if the DSD value is 0.
        m_bypassed = a != 0;
    }

    // Runs last, because the branches above change the mute and EQ state it combines.
    updateSignalAltered();
}

const meteringData* MirelMeterAudioProcessor::getMeteringData (int channel) const
{
    // Guards the lookup only. The channel list keeps ownership, so the pointer is good until the
    // next swap, such as a prepareToPlay; fetch it again after that.
    const juce::SpinLock::ScopedLockType lock (m_channelLock);
    return channel >= 0 && channel < (int) m_channels->size() ? (*m_channels)[(size_t) channel].levels.get() : nullptr;
}

float MirelMeterAudioProcessor::getPeakLevel (int channel) const
{
    const juce::SpinLock::ScopedLockType lock (m_channelLock);
    return channel >= 0 && channel < (int) m_channels->size() ? (*m_channels)[(size_t) channel].levels->peakLevel.load()
                                                              : 0.0f;
}

MirelMeterLevels MirelMeterAudioProcessor::getMeterLevels (int channel) const
{
    // Returns a copy made under the lock, so the three fields come from the same block.
    const juce::SpinLock::ScopedLockType lock (m_channelLock);
    return channel >= 0 && channel < (int) m_channels->size() ? (*m_channels)[(size_t) channel].meterLevels
                                                              : MirelMeterLevels{};
}

juce::AudioProcessorEditor* MirelMeterAudioProcessor::createEditor()
{
    return new MirelMeterAudioProcessorEditor (this);
}
