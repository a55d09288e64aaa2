#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/MirelHPVXAudioProcessor.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace
{
juce::AudioBuffer<float> noise (int channels, int frames, unsigned seed)
{
    juce::AudioBuffer<float> b (channels, frames);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-0.9f, 0.9f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, u (rng));
    return b;
}

bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

/** A value as the settings file holds it, after a save. */
juce::String storedSetting (const juce::String& key)
{
    auto* settings = CAppSettings::getInstance();
    settings->saveIfNeeded();
    if (auto xml = juce::XmlDocument::parse (settings->getUserFile()))
        for (auto* e : xml->getChildIterator())
            if (e->getStringAttribute ("name") == key)
                return e->getStringAttribute ("val");
    return "(missing)";
}

template <typename Processor> void expectTable (Processor& p, const juce::String& notSet, double presetMaximum)
{
    auto* set = p.getParamSet();
    ASSERT_NE (set, nullptr);
    ASSERT_EQ (set->getNumValues(), 11);
    EXPECT_EQ (set->getProcessorName(), p.getName());
    struct Row
    {
        const char* name;
        juce::var value;
        double minimum, maximum;
    };
    const Row rows[] = {
        { "Bypass", 1, 0, 1 },           { "Filter1Name", notSet, 0, 0 },
        { "Filter2Name", notSet, 0, 0 }, { "Filter3Name", notSet, 0, 0 },
        { "Filter4Name", notSet, 0, 0 }, { "Filter1Gain", 0.0, -20, 6 },
        { "Filter2Gain", 0.0, -20, 6 },  { "Filter3Gain", 0.0, -20, 6 },
        { "Filter4Gain", 0.0, -20, 6 },  { "Preset", 0, 1, presetMaximum },
        { "", 0, 1, presetMaximum },
    };
    for (int i = 0; i < 11; ++i)
    {
        auto* v = set->getParam (i);
        EXPECT_EQ (v->getNameLong(), juce::String (rows[i].name)) << i;
        EXPECT_EQ (v->getNameShort(), juce::String (rows[i].name)) << i;
        EXPECT_EQ (CParamValue::typeName (v->getValue()), CParamValue::typeName (rows[i].value)) << i;
        EXPECT_TRUE (v->getValue() == rows[i].value) << i;
        EXPECT_EQ (v->minimum, rows[i].minimum) << i;
        EXPECT_EQ (v->maximum, rows[i].maximum) << i;
    }
    EXPECT_EQ (p.getNumParameters(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE (p.getParameterText (i).isEmpty());
    p.setParameter (5, 1.0f);
    EXPECT_EQ ((double) set->getParam (5)->getValue(), 0.0);
}

template <typename Processor> void expectStateRoundTrip()
{
    Processor a;
    auto* set = a.getParamSet();
    set->getParam (0)->setValue (0);
    set->getParam (2)->setValue ("/home/someone/Filters/Ünïcode Room.filter");
    set->getParam (7)->setValue (-3.5);
    set->getParam (9)->setValue (2);
    set->getParam (10)->setValue (1);
    juce::MemoryBlock state;
    a.getStateInformation (state);

    Processor b;
    b.setStateInformation (state.getData(), (int) state.getSize());
    for (int i = 0; i < 11; ++i)
    {
        EXPECT_TRUE (b.getParamSet()->getParam (i)->getValue() == set->getParam (i)->getValue()) << i;
        EXPECT_EQ (CParamValue::typeName (b.getParamSet()->getParam (i)->getValue()),
                   CParamValue::typeName (set->getParam (i)->getValue()))
            << i;
    }

    // Blocks that are not such a state change nothing.
    Processor c;
    juce::String before;
    c.getParamSet()->toXml (before);
    const char eight[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    c.setStateInformation (eight, 8);
    juce::MemoryBlock wrongMagic (state);
    static_cast<char*> (wrongMagic.getData())[0] ^= 0x55;
    c.setStateInformation (wrongMagic.getData(), (int) wrongMagic.getSize());
    juce::MemoryBlock truncated (state.getData(), 20);
    c.setStateInformation (truncated.getData(), (int) truncated.getSize());
    juce::String after;
    c.getParamSet()->toXml (after);
    EXPECT_EQ (after, before);
}
} // namespace

TEST (RoomCorrectionProcessor, ParameterTableAndStateRoundTrip)
{
    MirelGVLAudioProcessor gvl;
    EXPECT_EQ (gvl.getName(), "MirelGVL");
    expectTable (gvl, "not set", 4);
    expectStateRoundTrip<MirelGVLAudioProcessor>();
    EXPECT_EQ (gvl.loadFilter (0), 0);
    EXPECT_EQ (gvl.loadFilter (3), 0);
    EXPECT_TRUE (gvl.hasEditor());
    std::unique_ptr<MirelGVLAudioProcessor> made (createMirelGVLAudioProcessor());
    EXPECT_NE (made, nullptr);
}

TEST (RoomCorrectionProcessor, PassesAudioUntilInitialisedThenAppliesGainAndClearsExtraOutputs)
{
    // Fresh: every sample untouched, extra outputs too.
    MirelGVLAudioProcessor gvl;
    gvl.setPlayConfigDetails (2, 4, 48000, 64);
    gvl.prepareToPlay (48000, 64);
    auto input = noise (4, 64, 1);
    auto buffer = input;
    juce::MidiBuffer midi;
    gvl.processBlock (buffer, midi);
    EXPECT_TRUE (sameBits (buffer, input));

    // Initialised: gain 1 keeps channels 0 and 1, channels 2 and 3 are cleared.
    gvl.initialise();
    gvl.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (c), input.getReadPointer (c), sizeof (float) * 64), 0);
    for (int c = 2; c < 4; ++c)
        EXPECT_EQ (buffer.getMagnitude (c, 0, 64), 0.0f);
}

TEST (RoomCorrectionProcessor, GainRampOnAKnownSignal)
{
    MirelGVLAudioProcessor gvl;
    gvl.setPlayConfigDetails (2, 2, 48000, 4);
    gvl.initialise();
    gvl.setRamp (0.0f, 0.5f, 0.1f, 10.0f);
    juce::MidiBuffer midi;

    // Two passes of four steps per block: the first block applies 0.8, the second ends the ramp
    // on 0.5, the third applies the static gain (1: untouched).
    const float expected[] = { 0.8f, 0.5f, 1.0f };
    for (float gain : expected)
    {
        juce::AudioBuffer<float> buffer (2, 4);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4; ++i)
                buffer.setSample (c, i, 0.25f * (float) (i + 1) * (c == 0 ? 1.0f : -1.0f));
        gvl.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR (buffer.getSample (c, i), 0.25f * (float) (i + 1) * (c == 0 ? 1.0f : -1.0f) * gain, 1e-6)
                    << "gain " << gain;
    }

    // A static gain other than 1 applies to both channels.
    gvl.setGain (0.5);
    juce::AudioBuffer<float> buffer (2, 4);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 3, -1.0f);
    gvl.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 0), 0.5f);
    EXPECT_EQ (buffer.getSample (1, 3), -0.5f);
}

TEST (HeadphoneProcessor, ParameterTableStateAndUntouchedAudio)
{
    MirelHPVXAudioProcessor hp;
    EXPECT_EQ (hp.getName(), "MirelHPVX");
    expectTable (hp, "", 3);
    expectStateRoundTrip<MirelHPVXAudioProcessor>();
    EXPECT_TRUE (hp.hasEditor());

    for (int channels : { 1, 2, 6 })
    {
        auto input = noise (channels, 256, (unsigned) channels);
        auto buffer = input;
        juce::MidiBuffer midi;
        hp.processBlock (buffer, midi);
        EXPECT_TRUE (sameBits (buffer, input));
    }
    std::unique_ptr<MirelHPVXAudioProcessor> made (createMirelHPVXAudioProcessor());
    EXPECT_NE (made, nullptr);
}

TEST (HeadphoneProcessor, SelectFilterCopiesTheSlotOnlyWhenAskedAgain)
{
    MirelHPVXAudioProcessor hp;
    auto* set = hp.getParamSet();
    set->getParam (1)->setValue ("/data/HP Presets/1-Acapella_Triolon.cef");
    set->getParam (5)->setValue (-6.0);
    EXPECT_EQ (hp.selectFilter (0, false), 0);
    EXPECT_EQ (hp.getFilterName(), "/data/HP Presets/1-Acapella_Triolon.cef");
    EXPECT_NEAR (hp.getGain(), 0.501187, 1e-6);
    EXPECT_EQ (hp.getFilterTrim(), 0.0);
    EXPECT_EQ (hp.getCurrentFilter(), 0);

    set->getParam (5)->setValue (0.0);
    hp.selectFilter (0, false); // the same slot again: nothing is read
    EXPECT_NEAR (hp.getGain(), 0.501187, 1e-6);
    hp.selectFilter (0, true);
    EXPECT_NEAR (hp.getGain(), 1.0, 1e-12);

    for (int bad : { 4, -1 })
    {
        EXPECT_EQ (hp.selectFilter (bad, true), 0);
        EXPECT_EQ (hp.getCurrentFilter(), 0);
    }

    // A gain that is not a number leaves the gain as it was.
    set->getParam (6)->setValue (std::numeric_limits<double>::quiet_NaN());
    hp.selectFilter (1, true);
    EXPECT_NEAR (hp.getGain(), 1.0, 1e-12);
    EXPECT_EQ (hp.getCurrentFilter(), 1);
}

TEST (HeadphoneProcessor, PrepareLimitsChannelsAndInitialiseClearsEveryTime)
{
    MirelHPVXAudioProcessor hp;
    hp.setPlayConfigDetails (10, 10, 48000, 256);
    hp.fillChannelBuffers (7);
    hp.prepareToPlay (48000, 256);
    EXPECT_EQ (hp.getNumChannels(), 8);
    EXPECT_TRUE (hp.channelBuffersAreClear (8));

    auto* settings = CAppSettings::getInstance();
    hp.getParamSet()->getParam (5)->setValue (-6.0);
    hp.selectFilter (0, true);
    for (int round = 0; round < 2; ++round)
    {
        settings->setHPEnabled (true);
        hp.fillChannelBuffers (9);
        hp.initialise();
        EXPECT_TRUE (hp.channelBuffersAreClear (8)) << round;
        EXPECT_EQ (storedSetting ("kHPEnabled"), "0") << round;
    }
    // The gain was set once, by the first call; the second left the selected slot's gain alone.
    EXPECT_NEAR (hp.getGain(), 1.0, 1e-12);
    EXPECT_TRUE (hp.isBypassed());
}
