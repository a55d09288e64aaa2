#include "dsp/MLMEQAudioProcessor.h"
#include "DspTestUtil.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace dsptest;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
/** Records warnings instead of showing them. */
class TestEQ : public MLMEQAudioProcessor
{
public:
    juce::StringArray warnings;

protected:
    void showWarning (const juce::String& title, const juce::String& message) override
    {
        warnings.add (title + "|" + message);
    }
};

CParamValue& param (MLMEQAudioProcessor& eq, int index)
{
    return *eq.getParamSet()->getParam (index);
}

juce::AudioBuffer<float> noise (int channels, int frames, unsigned seed)
{
    juce::AudioBuffer<float> b (channels, frames);
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, u (rng));
    return b;
}

bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

/** Writes a preset file from a processor's live set with the given name and first boost. */
void writePreset (const juce::File& file, const juce::String& name, double boost1)
{
    MLMEQAudioProcessor source;
    source.getParamSet()->setName (name);
    source.getParamSet()->getParam (MLMEQAudioProcessor::boostParam (0))->setValue (boost1);
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (source.getParamSet()->saveToFile (file.getFullPathName()));
}

struct EQFixture : ::testing::Test
{
    void SetUp() override
    {
        MLMEQAudioProcessor::getPresetFolder().deleteRecursively();
        MLMEQAudioProcessor::getMenuPresetFolder().deleteRecursively();
    }
    void TearDown() override { pumpMessageLoop (10); }
};

struct PresetFixture : EQFixture
{
    void SetUp() override
    {
        EQFixture::SetUp();
        const auto folder = MLMEQAudioProcessor::getPresetFolder();
        writePreset (folder.getChildFile ("a.ke2"), "Warm", 2.0);
        writePreset (folder.getChildFile ("sub/b.ke2"), "Bright", -3.0);
        writePreset (folder.getChildFile ("c.ke2"), "Flat", 0.0);
        folder.getChildFile ("broken.ke2").replaceWithText ("this is not a parameter set");
        folder.getChildFile ("ignored.txt").replaceWithText ("<ParamSet/>");
        eq.initialise();
        eq.loadEQPresets();
    }
    TestEQ eq;
};
} // namespace

TEST_F (EQFixture, PresetFolderLivesUnderXdgConfigHome)
{
    const juce::String xdg = std::getenv ("XDG_CONFIG_HOME");
    // Beside the settings file: the program keeps everything of the user's in one folder.
    EXPECT_EQ (MLMEQAudioProcessor::getPresetFolder().getFullPathName(), xdg + "/Harbell/EQ Presets");
    EXPECT_EQ (MLMEQAudioProcessor::getMenuPresetFolder().getFullPathName(), xdg + "/Harbell/EQ Menu Presets");
    const juce::String saved = xdg;
    unsetenv ("XDG_CONFIG_HOME");
    EXPECT_EQ (MLMEQAudioProcessor::getUserApplicationDataFolder().getFullPathName(),
               juce::File ("~/.config").getFullPathName());
    setenv ("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
}

// Presets kept by an earlier version in folders of their own are found where they are and moved
// beside the settings; a preset of the same name already there stays as it is.
TEST_F (EQFixture, PresetsOfTheEarlierFoldersAreMovedBesideTheSettings)
{
    const auto config = MLMEQAudioProcessor::getUserApplicationDataFolder();
    const auto oldPresets = config.getChildFile ("harbell/EQ Presets");
    const auto oldMenu = config.getChildFile ("Riduz Idaved/EQ Presets");
    oldPresets.deleteRecursively();
    oldMenu.deleteRecursively();
    writePreset (oldPresets.getChildFile ("Mine.ke2"), "Mine", 4.0);
    writePreset (oldPresets.getChildFile ("Flat.ke2"), "Old Flat", 1.0);
    writePreset (MLMEQAudioProcessor::getPresetFolder().getChildFile ("Flat.ke2"), "Flat", 0.0);
    writePreset (oldMenu.getChildFile ("MenuPreset1.ke2"), "Menu", 2.0);

    TestEQ eq;
    eq.initialise();
    eq.loadEQPresets();
    juce::StringArray names;
    for (auto& preset : eq.getPresets())
        names.add (preset->getName());
    EXPECT_EQ (names.joinIntoString (","), "Flat,Mine");
    EXPECT_TRUE (MLMEQAudioProcessor::getPresetFolder().getChildFile ("Mine.ke2").existsAsFile());
    EXPECT_FALSE (oldPresets.getChildFile ("Mine.ke2").exists());
    EXPECT_TRUE (oldPresets.getChildFile ("Flat.ke2").existsAsFile()); // not lost: left where it was
    EXPECT_TRUE (MLMEQAudioProcessor::getMenuPresetFolder().getChildFile ("MenuPreset1.ke2").existsAsFile());
    EXPECT_FALSE (oldMenu.exists());
    oldPresets.getParentDirectory().deleteRecursively();
}

TEST_F (EQFixture, IdentityAndFilterTypeNames)
{
    MLMEQAudioProcessor eq;
    EXPECT_EQ (eq.getName(), "Equalizer");
    EXPECT_EQ (eq.getNumParameters(), 24);
    EXPECT_EQ (eq.getParameterText (3), "");
    EXPECT_EQ (eq.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (eq.getNumEngines(), 2);
    const char* names[] = { "None",     "Presence", "Band Pass",    "Band Stop", "Notch",
                            "Hi Shelf", "Lo Shelf", "Hi Pass",      "Lo Pass",   "No DC",
                            "Emph",     "Deemph",   "No DC Deemph", "RIAA",      "DE RIAA" };
    for (int t = 0; t < 15; ++t)
        EXPECT_EQ (MLMEQAudioProcessor::getFilterTypeName (t), names[t]);
    EXPECT_EQ (MLMEQAudioProcessor::getFilterTypeName (15), "");
    EXPECT_EQ (MLMEQAudioProcessor::getFilterTypeName (-1), "");
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kPresetUpdate).getValue(), 0);
}

TEST_F (EQFixture, BypassIsBitExactAndZeroDecibelBandsAreToo)
{
    MLMEQAudioProcessor eq;
    eq.initialise();
    EXPECT_TRUE (eq.isBypassed());
    eq.prepareToPlay (48000, 512);
    juce::MidiBuffer midi;
    const auto reference = noise (2, 4096, 3);
    auto buffer = reference;
    eq.processBlock (buffer, midi);
    EXPECT_TRUE (sameBits (buffer, reference));

    // Bypass off with every band a 0 dB presence: still bit for bit.
    param (eq, MLMEQAudioProcessor::kBypass).setValue (0);
    ASSERT_TRUE (pumpUntil ([&] { return ! eq.isBypassed(); }));
    buffer = reference;
    for (int i = 0; i < 4096; i += 512)
    {
        juce::AudioBuffer<float> part (buffer.getArrayOfWritePointers(), 2, i, 512);
        eq.processBlock (part, midi);
    }
    EXPECT_TRUE (sameBits (buffer, reference));

    // A boost changes the signal.
    param (eq, MLMEQAudioProcessor::boostParam (1)).setValue (4.0);
    pumpMessageLoop (20);
    buffer = reference;
    eq.processBlock (buffer, midi);
    EXPECT_FALSE (sameBits (buffer, reference));
}

TEST_F (EQFixture, BoostIsClampedAndParametersReachEveryEngine)
{
    MLMEQAudioProcessor eq;
    eq.prepareToPlay (44100, 256);
    // The engines start from the parameters' defaults: presences at 20, 1440, 4080 and 12250 Hz,
    // 0 dB, Q 1, order 1.
    const float defaultFrequencies[4] = { 20.0f, 1440.0f, 4080.0f, 12250.0f };
    for (int k = 0; k < 4; ++k)
    {
        const auto b = eq.getEngine (0)->getLiveBand (k);
        EXPECT_EQ (b.type, 1);
        EXPECT_EQ (b.frequency, defaultFrequencies[k]);
        EXPECT_EQ (b.gain, 0.0f);
        EXPECT_EQ (b.q, 1.0f);
        EXPECT_EQ (b.order, 1);
        EXPECT_EQ (b.sampleRate, 44100.0f);
    }
    param (eq, MLMEQAudioProcessor::boostParam (0)).setValue (9.0);
    param (eq, MLMEQAudioProcessor::boostParam (3)).setValue (-12.0);
    param (eq, MLMEQAudioProcessor::freqParam (2)).setValue (5000.0);
    param (eq, MLMEQAudioProcessor::qParam (1)).setValue (3.0);
    param (eq, MLMEQAudioProcessor::orderParam (1)).setValue (3.0);
    param (eq, MLMEQAudioProcessor::filterParam (2)).setValue (8);
    ASSERT_TRUE (pumpUntil ([&] { return eq.getEngine (1)->getLiveBand (2).type == 8; }));
    for (int e = 0; e < 2; ++e)
    {
        EXPECT_EQ (eq.getEngine (e)->getLiveBand (0).gain, 6.0f);
        EXPECT_EQ (eq.getEngine (e)->getLiveBand (3).gain, -6.0f);
        EXPECT_EQ (eq.getEngine (e)->getLiveBand (2).frequency, 5000.0f);
        EXPECT_EQ (eq.getEngine (e)->getLiveBand (1).q, 3.0f);
        EXPECT_EQ (eq.getEngine (e)->getLiveBand (1).order, 3);
    }
    MirelEQSection s[4];
    ASSERT_TRUE (eq.getBandValue (0, s));
    // Band 1 is a 20 Hz presence; the boost arrives clamped to +6 dB.
    EXPECT_NEAR (responseDb (s, 20.0, 44100.0), 6.0, 0.01);
    EXPECT_FALSE (eq.getBandValue (5, s));
}

TEST_F (EQFixture, MissingOrEmptyPresetFolderBypasses)
{
    TestEQ eq;
    eq.initialise();
    param (eq, MLMEQAudioProcessor::kBypass).setValue (0);
    pumpUntil ([&] { return ! eq.isBypassed(); });
    eq.loadEQPresets();
    EXPECT_TRUE (eq.isBypassed());
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kBypass).getValue(), 1);
    EXPECT_TRUE (eq.getPresets().empty());

    MLMEQAudioProcessor::getPresetFolder().createDirectory();
    eq.loadEQPresets();
    EXPECT_TRUE (eq.getPresets().empty());
    EXPECT_TRUE (eq.warnings.isEmpty());
}

TEST_F (PresetFixture, LoadsValidPresetsFromTheFolderTreeAndReportsBadOnes)
{
    ASSERT_EQ (eq.getPresets().size(), 3u);
    juce::StringArray names;
    for (const auto& p : eq.getPresets())
        names.add (p->getName());
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (","), "Bright,Flat,Warm");
    ASSERT_EQ (eq.warnings.size(), 1);
    EXPECT_EQ (eq.warnings[0],
               "Error|The selected file is not a valid Preset File: \n" +
                   MLMEQAudioProcessor::getPresetFolder().getChildFile ("broken.ke2").getFullPathName());
    EXPECT_EQ (param (eq, MLMEQAudioProcessor::kPreset).maximum, 3.0);
    // A second load appends again; only initialise empties the list.
    eq.loadEQPresets();
    EXPECT_EQ (eq.getPresets().size(), 6u);
}

TEST_F (PresetFixture, MenuPresetLoadKeepsBypassAndIndicesAreBoundsChecked)
{
    param (eq, MLMEQAudioProcessor::kBypass).setValue (0);
    pumpMessageLoop (20);
    int warm = -1;
    for (int i = 0; i < 3; ++i)
        if (eq.getPresets()[(size_t) i]->getName() == "Warm")
            warm = i;
    ASSERT_GE (warm, 0);
    eq.loadMenuPreset ((unsigned) warm);
    EXPECT_EQ ((double) param (eq, MLMEQAudioProcessor::boostParam (0)).getValue(), 2.0);
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kPreset).getValue(), warm);
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kBypass).getValue(), 0);
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kPresetUpdate).getValue(), 1);
    ASSERT_TRUE (pumpUntil ([&] { return eq.getPresetIndex() == warm; }));

    // Out of range: nothing changes.
    param (eq, MLMEQAudioProcessor::boostParam (0)).setValue (1.5);
    eq.loadMenuPreset (3);
    eq.loadMenuPreset (0xffffffffu);
    EXPECT_EQ ((double) param (eq, MLMEQAudioProcessor::boostParam (0)).getValue(), 1.5);
    for (double bad : { 5.0, -1.0, 3.0, 1e12, std::nan (""), -1e12 })
    {
        param (eq, MLMEQAudioProcessor::kPreset).setValue (bad);
        pumpMessageLoop (10);
        EXPECT_EQ (eq.getPresetIndex(), warm) << bad;
    }
    param (eq, MLMEQAudioProcessor::kPreset).setValue ((warm + 1) % 3);
    ASSERT_TRUE (pumpUntil ([&] { return eq.getPresetIndex() == (warm + 1) % 3; }));
}

TEST_F (PresetFixture, MenuPresetSaveWritesNumberedFileForExistingSlotsAndTheNextOne)
{
    param (eq, MLMEQAudioProcessor::boostParam (2)).setValue (-4.5);
    EXPECT_TRUE (eq.saveMenuPreset (2));
    const auto file = MLMEQAudioProcessor::getMenuPresetFolder().getChildFile ("MenuPreset3.ke2");
    ASSERT_TRUE (file.existsAsFile());
    CParamSet readBack (static_cast<CMirelProcessor*> (nullptr));
    ASSERT_TRUE (readBack.fromXml (file.loadFileAsString()).ok());
    ASSERT_EQ (readBack.getNumValues(), 24);
    EXPECT_EQ ((double) readBack.getParam (MLMEQAudioProcessor::boostParam (2))->getValue(), -4.5);

    // The slot equal to the preset count (3) is the next one and is written; beyond it nothing.
    EXPECT_TRUE (eq.saveMenuPreset (3));
    EXPECT_TRUE (MLMEQAudioProcessor::getMenuPresetFolder().getChildFile ("MenuPreset4.ke2").existsAsFile());
    for (int bad : { -1, 4, 5, 1000 })
        EXPECT_FALSE (eq.saveMenuPreset (bad)) << bad;
    EXPECT_EQ (MLMEQAudioProcessor::getMenuPresetFolder().findChildFiles (juce::File::findFiles, false).size(), 2);
}

TEST_F (PresetFixture, PrepareReappliesTheSelectedPresetsBandsAndKeepsBypass)
{
    eq.loadMenuPreset (0);
    ASSERT_TRUE (pumpUntil ([&] { return eq.getPresetIndex() == 0; }));
    param (eq, MLMEQAudioProcessor::boostParam (1)).setValue (5.0);
    param (eq, MLMEQAudioProcessor::kBypass).setValue (1);
    pumpMessageLoop (20);
    eq.prepareToPlay (96000, 256); // new engines start from defaults, then get the bands again
    EXPECT_EQ (eq.getEngine (0)->getLiveBand (1).gain, 5.0f);
    EXPECT_EQ (eq.getEngine (1)->getLiveBand (1).gain, 5.0f);
    EXPECT_EQ (eq.getEngine (0)->getLiveBand (0).sampleRate, 96000.0f);
    EXPECT_EQ ((int) param (eq, MLMEQAudioProcessor::kBypass).getValue(), 1);
}

TEST_F (EQFixture, EveryBandSoundsAndShowsTheSameAfterTheDeviceReopensAtAnotherRate)
{
    // Shelves, a pass and a notch: a reopen at another rate (a track at another rate, up-sampling
    // switched) keeps every field of every band, in the engines and in the curve the editor draws.
    struct Band
    {
        int type;
        double frequency, boost, q, order;
    };
    const Band bands[4] = {
        { 6, 60.0, 4.5, 0.7, 2 }, { 5, 3000.0, -3.0, 0.9, 1 }, { 4, 1000.0, 0.0, 8.0, 1 }, { 8, 5000.0, 0.0, 0.71, 4 }
    };
    MLMEQAudioProcessor eq;
    eq.prepareToPlay (44100, 512);
    for (int b = 0; b < 4; ++b)
    {
        param (eq, MLMEQAudioProcessor::filterParam (b)).setValue (bands[b].type);
        param (eq, MLMEQAudioProcessor::freqParam (b)).setValue (bands[b].frequency);
        param (eq, MLMEQAudioProcessor::boostParam (b)).setValue (bands[b].boost);
        param (eq, MLMEQAudioProcessor::qParam (b)).setValue (bands[b].q);
        param (eq, MLMEQAudioProcessor::orderParam (b)).setValue (bands[b].order);
    }
    ASSERT_TRUE (pumpUntil ([&] { return eq.getEngine (1)->getLiveBand (3).order == 4; }));
    MirelEQSection before[4][4];
    for (int b = 0; b < 4; ++b)
        ASSERT_TRUE (eq.getBandValue ((unsigned) b, before[b]));

    eq.prepareToPlay (48000, 512);
    for (int e = 0; e < eq.getNumEngines(); ++e)
        for (int b = 0; b < 4; ++b)
        {
            const auto live = eq.getEngine (e)->getLiveBand (b);
            EXPECT_EQ (live.type, bands[b].type) << "engine " << e << " band " << b;
            EXPECT_EQ (live.frequency, (float) bands[b].frequency) << "engine " << e << " band " << b;
            EXPECT_EQ (live.gain, (float) bands[b].boost) << "engine " << e << " band " << b;
            EXPECT_EQ (live.q, (float) bands[b].q) << "engine " << e << " band " << b;
            EXPECT_EQ (live.order, (int) bands[b].order) << "engine " << e << " band " << b;
            EXPECT_EQ (live.sampleRate, 48000.0f);
        }
    // A notch's depth at its centre is below what anyone hears: compared down to -40 dB.
    for (int b = 0; b < 4; ++b)
    {
        MirelEQSection after[4];
        ASSERT_TRUE (eq.getBandValue ((unsigned) b, after));
        for (double f : { bands[b].frequency / 2, bands[b].frequency, bands[b].frequency * 2 })
            if (f <= 6000.0)
                EXPECT_NEAR (std::max (-40.0, responseDb (after, f, 48000.0)),
                             std::max (-40.0, responseDb (before[b], f, 44100.0)), 0.25)
                    << "band " << b << " at " << f << " Hz";
    }
}

namespace
{
/** An equaliser that, while armed, changes a band once the engines for a new rate are made and
    before they take the old ones' place (the thread that reopens the device is held there until
    the message thread has handled the change), and counts the band changes it handled. */
class ReopenedEQ : public MLMEQAudioProcessor
{
public:
    std::function<void()> atEnginesMade;
    std::atomic<int> bandChangesHandled{ 0 };

    void parameterChanged (int id, juce::Value& value) override
    {
        MLMEQAudioProcessor::parameterChanged (id, value);
        if (id >= 1 && id <= 20)
            ++bandChangesHandled;
    }

protected:
    void enginesMade() override
    {
        if (auto change = std::exchange (atEnginesMade, nullptr))
            change();
    }
};
} // namespace

TEST_F (EQFixture, ABandChangedAroundADeviceReopenReachesTheNewEngines)
{
    // The device reopens from 44.1 kHz at 96 kHz while band 1's frequency is set to 21.9 kHz
    // (above what 44.1 kHz takes, 21.609 kHz) and band 2's boost to 5 dB: just before the reopen,
    // while the new engines are being made, or just after. The engines in place afterwards have
    // both at the new rate.
    enum class Moment
    {
        before,
        whileTheEnginesAreMade,
        after
    };
    for (const auto moment : { Moment::before, Moment::whileTheEnginesAreMade, Moment::after })
    {
        SCOPED_TRACE ((int) moment);
        ReopenedEQ eq;
        eq.prepareToPlay (44100, 256);
        const auto change = [&eq]
        {
            const int handled = eq.bandChangesHandled.load();
            param (eq, MLMEQAudioProcessor::freqParam (0)).setValue (21900.0);
            param (eq, MLMEQAudioProcessor::boostParam (1)).setValue (5.0);
            return handled + 2;
        };
        const auto reopen = [&eq] { eq.prepareToPlay (96000, 256); };

        if (moment == Moment::before)
        {
            const int handled = change();
            ASSERT_TRUE (pumpUntil ([&] { return eq.bandChangesHandled.load() >= handled; }));
            reopen();
        }
        else if (moment == Moment::after)
        {
            reopen();
            const int handled = change();
            ASSERT_TRUE (pumpUntil ([&] { return eq.bandChangesHandled.load() >= handled; }));
        }
        else
        {
            // The reopen runs on a thread of its own, as the device's does; this thread is the
            // message thread, which handles the change while the reopen waits at that moment.
            std::atomic<int> handled{ -1 };
            std::atomic<bool> reopened{ false };
            juce::WaitableEvent changeHandled;
            eq.atEnginesMade = [&]
            {
                handled = change();
                changeHandled.wait (60000); // a ceiling for a message thread that never comes
            };
            std::thread device (
                [&]
                {
                    reopen();
                    reopened = true;
                });
            const bool seen = pumpUntil (
                [&]
                {
                    if (handled.load() >= 0 && eq.bandChangesHandled.load() >= handled.load())
                        changeHandled.signal();
                    return reopened.load();
                },
                60000);
            device.join();
            ASSERT_TRUE (seen);
        }

        ASSERT_EQ (eq.getNumEngines(), 2);
        for (int e = 0; e < eq.getNumEngines(); ++e)
        {
            EXPECT_EQ (eq.getEngine (e)->getLiveBand (0).sampleRate, 96000.0f);
            EXPECT_EQ (eq.getEngine (e)->getLiveBand (0).frequency, 21900.0f) << "engine " << e;
            EXPECT_EQ (eq.getEngine (e)->getLiveBand (1).gain, 5.0f) << "engine " << e;
        }
    }
}

TEST_F (EQFixture, StateRoundTrip)
{
    MLMEQAudioProcessor a, b;
    param (a, MLMEQAudioProcessor::freqParam (3)).setValue (7777.5);
    param (a, MLMEQAudioProcessor::filterParam (0)).setValue (6);
    juce::MemoryBlock state;
    a.getStateInformation (state);
    b.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ ((double) param (b, MLMEQAudioProcessor::freqParam (3)).getValue(), 7777.5);
    EXPECT_EQ ((int) param (b, MLMEQAudioProcessor::filterParam (0)).getValue(), 6);
}

TEST_F (EQFixture, EnginesAreNeverUsedAfterARebuildFreesThem)
{
    MLMEQAudioProcessor eq;
    eq.prepareToPlay (48000, 256);
    param (eq, MLMEQAudioProcessor::kBypass).setValue (0);
    ASSERT_TRUE (pumpUntil ([&] { return ! eq.isBypassed(); }));
    std::atomic<bool> stop{ false };
    std::atomic<int> blocks{ 0 }, badBlocks{ 0 };
    std::atomic<float> loudest{ 0.0f };
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                buffer.clear();
                buffer.setSample (0, 0, 1.0f);
                eq.processBlock (buffer, midi);
                // An impulse on the left only, through bands of at most 6 dB: finite and small (about
                // 1.05 here), and nothing on the right.
                const auto range = buffer.findMinMax (0, 0, 256);
                const float peak = std::max (-range.getStart(), range.getEnd());
                if (! std::isfinite (peak) || peak >= 16.0f || buffer.getMagnitude (1, 0, 256) != 0.0f)
                    ++badBlocks;
                if (peak > loudest.load())
                    loudest = peak;
                ++blocks;
            }
        });
    for (int i = 0; i < 300; ++i)
    {
        eq.prepareToPlay (i % 2 ? 44100.0 : 96000.0, 256);
        param (eq, MLMEQAudioProcessor::boostParam (i % 4)).setValue ((double) (i % 13) - 6.0);
        pumpMessageLoop (1);
    }
    stop = true;
    audio.join();
    EXPECT_GT (blocks.load(), 0);
    EXPECT_EQ (badBlocks.load(), 0) << "of " << blocks.load() << " blocks; the loudest sample " << loudest.load();
}

TEST_F (EQFixture, APresetFileWithBytesThatAreNotUtf8LoadsWithReplacementCharacters)
{
    const auto file = MLMEQAudioProcessor::getPresetFolder().getChildFile ("odd.ke2");
    writePreset (file, "Warm", 2.0);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    std::string text (static_cast<const char*> (bytes.getData()), bytes.getSize());
    const auto at = text.find ("Warm");
    ASSERT_NE (at, std::string::npos);
    text[at + 1] = '\xff';
    ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

    TestEQ eq;
    eq.initialise();
    eq.loadEQPresets();
    ASSERT_EQ (eq.getPresets().size(), 1u);
    EXPECT_EQ (eq.getPresets()[0]->getName(), juce::String::fromUTF8 ("W\xef\xbf\xbdrm"));
}

namespace
{
const juce::File kShippedPresets (HARBELL_SHIPPED_EQ_PRESETS);

/** A preset's whole response at a frequency: its four bands as the processor hands them to the
    engine (limited to what the engine accepts), designed as the engine designs them. */
double presetResponseDb (const CParamSet& preset, double hz)
{
    constexpr double rate = 44100.0;
    double total = 0.0;
    for (int band = 0; band < 4; ++band)
    {
        MirelEQBand b;
        b.sampleRate = (float) rate;
        float v = 0.0f;
        const auto field = [&] (int index, int kind)
        {
            EXPECT_TRUE (MLMEQAudioProcessor::toEngineValue (kind, preset.getParam (index)->getValue(), rate, v));
            return v;
        };
        b.order = (int) field (MLMEQAudioProcessor::orderParam (band), 0);
        b.frequency = field (MLMEQAudioProcessor::freqParam (band), 1);
        b.gain = field (MLMEQAudioProcessor::boostParam (band), 2);
        b.q = field (MLMEQAudioProcessor::qParam (band), 3);
        b.type = (int) field (MLMEQAudioProcessor::filterParam (band), 4);
        MirelEQSection s[kEQSectionsPerBand];
        MirelEQDesign::Scratch scratch;
        if (! MirelEQDesign::designBand (b, s, nullptr, scratch))
            return std::nan ("");
        total += responseDb (s, hz, rate);
    }
    return total;
}
} // namespace

TEST_F (EQFixture, ShippedPresetsLoadAsTheEditorSavesThemFlatFirstAndEachCurveAsNamed)
{
    ASSERT_GE (MLMEQAudioProcessor::installShippedPresets (kShippedPresets), 5);
    TestEQ eq;
    eq.initialise();
    eq.prepareToPlay (44100.0, 512);
    eq.loadEQPresets();
    EXPECT_TRUE (eq.warnings.isEmpty()) << eq.warnings.joinIntoString ("\n");
    const auto shipped = kShippedPresets.findChildFiles (juce::File::findFiles, false, "*.ke2");
    ASSERT_EQ (eq.getPresets().size(), (size_t) shipped.size());

    // Each is a whole equaliser set, written as the editor writes a preset, with a name of its own
    // and every value within its parameter's range.
    juce::StringArray names;
    for (size_t i = 0; i < eq.getPresets().size(); ++i)
    {
        const auto& preset = *eq.getPresets()[i];
        EXPECT_TRUE (preset.getName().isNotEmpty()) << i;
        EXPECT_FALSE (names.contains (preset.getName())) << preset.getName();
        names.add (preset.getName());
        ASSERT_EQ (preset.getNumValues(), eq.getParamSet()->getNumValues()) << preset.getName();
        for (int band = 0; band < 4; ++band)
            for (int index : { MLMEQAudioProcessor::orderParam (band), MLMEQAudioProcessor::freqParam (band),
                               MLMEQAudioProcessor::boostParam (band), MLMEQAudioProcessor::qParam (band),
                               MLMEQAudioProcessor::filterParam (band) })
            {
                const double v = preset.getParam (index)->getValue();
                const auto* live = eq.getParamSet()->getParam (index);
                EXPECT_GE (v, (double) live->minimum) << preset.getName() << " " << live->getNameLong();
                EXPECT_LE (v, (double) live->maximum) << preset.getName() << " " << live->getNameLong();
            }
    }
    // The file form is the editor's: its category, the equaliser's processor name, and one value
    // per parameter in the parameter's place, with its names and the type of its value.
    for (const auto& file :
         MLMEQAudioProcessor::getPresetFolder().findChildFiles (juce::File::findFiles, false, "*.ke2"))
    {
        const auto root = juce::XmlDocument::parse (file);
        ASSERT_NE (root, nullptr) << file.getFileName();
        EXPECT_EQ (root->getTagName(), "ParamSet");
        EXPECT_EQ (root->getChildElementAllSubText ("Category", {}), "EQ Presets") << file.getFileName();
        EXPECT_EQ (root->getChildElementAllSubText ("ProcessorName", {}), eq.getParamSet()->getProcessorName());
        int position = 0;
        for (auto* value : root->getChildWithTagNameIterator ("ParamValue"))
        {
            const auto* live = eq.getParamSet()->getParam (position);
            ASSERT_NE (live, nullptr) << file.getFileName() << ": more values than parameters";
            EXPECT_EQ (value->getChildElementAllSubText ("Id", {}).getIntValue(), position);
            EXPECT_EQ (value->getChildElementAllSubText ("NameLong", {}), live->getNameLong());
            EXPECT_EQ (value->getChildElementAllSubText ("NameShort", {}), live->getNameShort());
            EXPECT_EQ (value->getChildElementAllSubText ("Type", {}), CParamValue::typeName (live->getValue()))
                << file.getFileName() << " " << live->getNameLong();
            ++position;
        }
        EXPECT_EQ (position, eq.getParamSet()->getNumValues()) << file.getFileName();
    }
    // The settings' default preset number is 0: the flat curve, so turning the equaliser on
    // changes nothing until a curve is chosen.
    EXPECT_EQ (names[0], "Flat");

    struct Expectation
    {
        const char* name;
        double hz, lowDb, highDb;
    };
    const Expectation curves[] = {
        { "Flat", 30.0, -0.01, 0.01 },        { "Flat", 1000.0, -0.01, 0.01 },
        { "Flat", 15000.0, -0.01, 0.01 },     { "Bass Boost", 40.0, 4.0, 5.5 },
        { "Bass Boost", 5000.0, -0.5, 0.5 },  { "Treble Boost", 15000.0, 3.0, 4.5 },
        { "Treble Boost", 100.0, -0.5, 0.5 }, { "Loudness", 40.0, 3.0, 4.5 },
        { "Loudness", 16000.0, 2.0, 3.5 },    { "Loudness", 1000.0, -1.0, 1.0 },
        { "Vocal", 3000.0, 2.0, 4.5 },        { "Vocal", 40.0, -2.5, -1.0 },
        { "Warm", 60.0, 1.0, 2.5 },           { "Warm", 15000.0, -3.5, -2.0 },
        { "Bass Cut", 40.0, -5.5, -4.0 },     { "Bass Cut", 3000.0, -0.5, 0.5 },
    };
    for (const auto& c : curves)
    {
        const int index = names.indexOf (c.name);
        ASSERT_GE (index, 0) << c.name;
        const double db = presetResponseDb (*eq.getPresets()[(size_t) index], c.hz);
        EXPECT_GE (db, c.lowDb) << c.name << " at " << c.hz << " Hz";
        EXPECT_LE (db, c.highDb) << c.name << " at " << c.hz << " Hz";
    }
}

TEST_F (EQFixture, ShippedPresetsGoOnlyIntoAFolderWithoutPresetsAndNeverReplaceAFile)
{
    const auto folder = MLMEQAudioProcessor::getPresetFolder();
    const auto shipped = kShippedPresets.findChildFiles (juce::File::findFiles, false, "*.ke2");
    ASSERT_FALSE (shipped.isEmpty());

    // Missing folder: made and filled; a second start adds nothing and keeps the user's edit.
    ASSERT_FALSE (folder.exists());
    EXPECT_EQ (MLMEQAudioProcessor::installShippedPresets (kShippedPresets), shipped.size());
    const auto flat = folder.getChildFile (shipped[0].getFileName());
    ASSERT_TRUE (flat.replaceWithText (flat.loadFileAsString().replace ("<Name>Flat</Name>", "<Name>Mine</Name>")));
    const auto edited = flat.loadFileAsString();
    EXPECT_EQ (MLMEQAudioProcessor::installShippedPresets (kShippedPresets), 0);
    EXPECT_EQ (flat.loadFileAsString(), edited);

    // A folder that holds the user's own presets (here in a subfolder) gets none of ours, also
    // when the user deleted some of them.
    ASSERT_TRUE (folder.deleteRecursively());
    const auto own = folder.getChildFile ("mine/Own.ke2");
    writePreset (own, "Own", 1.0);
    const auto ownText = own.loadFileAsString();
    EXPECT_EQ (MLMEQAudioProcessor::installShippedPresets (kShippedPresets), 0);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, true, "*.ke2").size(), 1);
    EXPECT_EQ (own.loadFileAsString(), ownText);

    // An empty folder, or one with other files only, is filled; the other files stay.
    ASSERT_TRUE (folder.deleteRecursively());
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ASSERT_TRUE (folder.getChildFile ("notes.txt").replaceWithText ("mine"));
    EXPECT_EQ (MLMEQAudioProcessor::installShippedPresets (kShippedPresets), shipped.size());
    EXPECT_EQ (folder.getChildFile ("notes.txt").loadFileAsString(), "mine");

    // Nothing shipped (a build without the data): nothing happens.
    ASSERT_TRUE (folder.deleteRecursively());
    EXPECT_EQ (MLMEQAudioProcessor::installShippedPresets (folder.getSiblingFile ("nothing here")), 0);
}

TEST_F (EQFixture, PresetNumbersAreTheSameAtEveryLoad)
{
    // The settings keep a preset by its number: files listed in any order give the same numbers.
    const auto folder = MLMEQAudioProcessor::getPresetFolder();
    const char* names[] = { "b", "a", "10 c", "2 d", "sub/e" };
    for (auto* name : names)
        writePreset (folder.getChildFile (juce::String (name) + ".ke2"), name, 0.0);
    TestEQ eq;
    eq.initialise();
    eq.loadEQPresets();
    juce::StringArray loaded;
    for (const auto& p : eq.getPresets())
        loaded.add (p->getName());
    EXPECT_EQ (loaded.joinIntoString (","), "2 d,10 c,a,b,sub/e");
}
