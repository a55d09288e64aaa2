#include "MLMEQAudioProcessor.h"

#include "core/DebugTrace.h"
#include "core/ParamTables.h"
#include "core/Utf16TextFile.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr int kNumUserBands = 4;
// The engine's parameter of each field of a band: order, freq, boost, q, filter.
constexpr int kEngineField[5] = { 5, 2, 3, 4, 1 };
} // namespace

MLMEQAudioProcessor::MLMEQAudioProcessor() : m_engines (std::make_unique<EngineList>())
{
    m_sampleRate = 44100.0;
    m_numChannels = 2;
    setPlayConfigDetails (2, 2, 44100.0, 512);
    createParameters();
    createEngines (m_sampleRate, m_numChannels);
}

MLMEQAudioProcessor::~MLMEQAudioProcessor() = default;

CMirelError MLMEQAudioProcessor::createParameters()
{
    if (m_paramSet != nullptr)
        return {};
    m_paramSet = new CParamSet (this);
    m_paramSet->setProcessorName (getName());
    const CMirelError result = buildParamSetRanged (*m_paramSet, kEQParamTable);
    if (auto* update = m_paramSet->getParam (kPresetUpdate))
        update->setValue (0);
    return result;
}

void MLMEQAudioProcessor::initialise()
{
    if (m_initialised)
        return;
    m_bypassed = true;
    {
        const CRankedLock::ScopedLockType lock (m_presetsLock);
        m_presets.clear();
    }
    m_initialised = true;
}

double MLMEQAudioProcessor::paramDouble (int index) const
{
    if (m_paramSet == nullptr)
        return 0.0;
    if (auto* v = m_paramSet->getParam (index))
        return (double) v->getValue();
    return 0.0;
}

void MLMEQAudioProcessor::setBypassParam (bool on)
{
    if (auto* v = m_paramSet->getParam (kBypass))
        v->setValue (on ? 1 : 0);
}

void MLMEQAudioProcessor::createEngines (double rate, int numChannels)
{
    const int channels = numChannels < 1 ? 2 : numChannels;
    auto fresh = std::make_unique<EngineList>();
    for (int c = 0; c < channels; ++c)
    {
        auto eq = std::make_unique<MirelEQ> (1);
        eq->reset();
        eq->setSampleRate ((float) rate);
        const float one = 1.0f;
        for (int k = 0; k < kEQNumBands; ++k)
        {
            eq->setParameter (8 * k + 1, &one); // type: presence
            eq->setParameter (8 * k + 4, &one); // Q
            eq->setParameter (8 * k + 5, &one); // order
        }
        fresh->push_back (std::move (eq));
    }
    enginesMade();

    // The bands are read under the list's lock: a change the message thread handles from here on
    // waits for it and then reaches the new engines; one it handled before is in the parameters.
    // (Read before the lock, a change in between went only to the engines about to be freed.)
    const juce::ScopedLock listLock (m_engineListLock);
    for (auto& eq : *fresh)
        applyBandParameters (*eq, rate);
    {
        const juce::SpinLock::ScopedLockType swapLock (m_audioSwapLock);
        std::swap (m_engines, fresh);
    }
    m_engineRate = rate;
    // The old engines are freed here, after the audio thread can no longer reach them.
}

void MLMEQAudioProcessor::applyBandParameters (MirelEQ& eq, double rate) const
{
    if (m_paramSet == nullptr)
        return;
    // Every field of every band, the filter type among them: an engine made for a new device rate
    // sounds as the one it replaces (a shelf left at the engine's default type became a bell).
    for (int band = 0; band < kNumUserBands; ++band)
        for (int field = 0; field < 5; ++field)
        {
            float value = 0.0f;
            if (toEngineValue (field, paramDouble (1 + 5 * band + field), rate, value))
                eq.setParameter (8 * band + kEngineField[field], &value);
        }
}

void MLMEQAudioProcessor::sendBandField (int band, int field, double value)
{
    // The engines and the rate they were made for are read together: a value is limited by the
    // rate of the engines it goes to.
    const juce::ScopedLock listLock (m_engineListLock);
    float f = 0.0f;
    if (! toEngineValue (field, value, m_engineRate, f))
        return;
    for (auto& eq : *m_engines)
        eq->setParameter (8 * band + kEngineField[field], &f);
}

void MLMEQAudioProcessor::parameterChanged (int id, juce::Value& value)
{
    const double v = (double) value.getValue();
    // Values come from panels, preset files and remote peers: what is not a finite number is
    // refused whichever parameter it was written to.
    if (! std::isfinite (v))
    {
        debugTrace ("Equalizer parameter %d refused: not a finite number", id);
        return;
    }
    if (id >= 1 && id <= 5 * kNumUserBands)
        sendBandField ((id - 1) / 5, (id - 1) % 5, v);
    else if (id == kPreset)
    {
        // Only an index naming a loaded preset selects it; negative, fractional garbage, NaN or
        // out-of-range values are ignored.
        if (std::isfinite (v) && v >= 0.0 && v < (double) m_presets.size())
        {
            const int index = (int) v;
            if (index != m_presetIndex)
                m_presetIndex = index;
        }
    }
    else if (id == kBypass)
    {
        m_bypassed = v != 0.0;
    }
    sendChangeMessage();
}

void MLMEQAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    m_sampleRate = sampleRate;
    m_blockSize = samplesPerBlock;
    m_numChannels = getTotalNumInputChannels();
    createEngines (sampleRate, m_numChannels);
}

void MLMEQAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (m_bypassed.load())
        return;

    const juce::SpinLock::ScopedTryLockType lock (m_audioSwapLock);
    if (! lock.isLocked())
        return; // engines are being replaced this instant

    const int inputs = std::min (getTotalNumInputChannels(), buffer.getNumChannels());
    const int frames = buffer.getNumSamples();
    const int n = std::min (inputs, (int) m_engines->size());
    for (int c = 0; c < n; ++c)
    {
        float* data = buffer.getWritePointer (c);
        (*m_engines)[(size_t) c]->process (data, data, frames);
    }
    for (int c = inputs; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, frames);
}

void MLMEQAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    getParamSetState (destData);
}

void MLMEQAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    setParamSetState (data, sizeInBytes);
}

bool MLMEQAudioProcessor::toEngineValue (int field, double value, double sampleRate, float& out)
{
    if (! std::isfinite (value))
        return false;
    switch (field)
    {
        case 0:
            out = (float) juce::jlimit (1, 4, (int) std::lround (juce::jlimit (-1.0e6, 1.0e6, value)));
            return true;
        case 1:
        {
            const double top = sampleRate > 0.0 ? std::min (22000.0, 0.49 * sampleRate) : 22000.0;
            out = (float) juce::jlimit (15.0, std::max (15.0, top), value);
            return true;
        }
        case 2:
            out = (float) juce::jlimit (-6.0, 6.0, value);
            return true;
        case 3:
            out = (float) juce::jlimit (0.5, 100.0, value);
            return true;
        case 4:
            out = (float) juce::jlimit (0, kEQNumFilterTypes - 1, (int) juce::jlimit (-1.0e6, 1.0e6, value));
            return true;
        default:
            return false;
    }
}

juce::AudioProcessorEditor* MLMEQAudioProcessor::createEditor()
{
    return new MLMEQAudioProcessorEditor (this);
}

juce::String MLMEQAudioProcessor::getFilterTypeName (int type)
{
    static const char* const kNames[kEQNumFilterTypes] = { "None",         "Presence", "Band Pass", "Band Stop",
                                                           "Notch",        "Hi Shelf", "Lo Shelf",  "Hi Pass",
                                                           "Lo Pass",      "No DC",    "Emph",      "Deemph",
                                                           "No DC Deemph", "RIAA",     "DE RIAA" };
    return type >= 0 && type < kEQNumFilterTypes ? juce::String (kNames[type]) : juce::String();
}

bool MLMEQAudioProcessor::getBandValue (unsigned int band, MirelEQSection* out)
{
    const juce::ScopedLock listLock (m_engineListLock);
    if (band > 4 || m_engines->empty() || out == nullptr)
        return false;
    m_engines->front()->getValue ((int) band, out);
    return band < (unsigned int) kEQNumBands;
}

int MLMEQAudioProcessor::getNumEngines() const
{
    return (int) m_engines->size();
}

MirelEQ* MLMEQAudioProcessor::getEngine (int index) const
{
    return index >= 0 && index < (int) m_engines->size() ? (*m_engines)[(size_t) index].get() : nullptr;
}

juce::File MLMEQAudioProcessor::getUserApplicationDataFolder()
{
    const char* xdg = std::getenv ("XDG_CONFIG_HOME");
    if (xdg != nullptr && juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File ("~/.config");
}

juce::File MLMEQAudioProcessor::getPresetFolder()
{
    return juce::File (getUserApplicationDataFolder().getFullPathName() + "/Harbell/EQ Presets");
}

juce::File MLMEQAudioProcessor::getMenuPresetFolder()
{
    return juce::File (getUserApplicationDataFolder().getFullPathName() + "/Harbell/EQ Menu Presets");
}

namespace
{
// Moves the presets that earlier versions kept in folders of their own into the preset folders
// beside the settings file (a file whose name is already there stays where it is); how many moved.
int adoptPresetsOfEarlierFolders()
{
    // Earlier versions kept the presets in folders of their own beside the settings' folder.
    const auto config = MLMEQAudioProcessor::getUserApplicationDataFolder();
    const std::pair<juce::File, juce::File> moves[] = {
        { config.getChildFile ("harbell/EQ Presets"), MLMEQAudioProcessor::getPresetFolder() },
        { config.getChildFile ("Riduz Idaved/EQ Presets"), MLMEQAudioProcessor::getMenuPresetFolder() },
    };
    int moved = 0;
    for (const auto& [from, to] : moves)
    {
        if (! from.isDirectory())
            continue;
        for (const auto& file : from.findChildFiles (juce::File::findFiles, true, "*.ke2"))
        {
            const auto target = to.getChildFile (file.getRelativePathFrom (from));
            // A preset of the same name in the new folder is the newer one; the old file stays.
            if (target.exists() || ! target.getParentDirectory().createDirectory().wasOk())
                continue;
            if (file.moveFileTo (target))
                ++moved;
            else
                debugTrace ("EQ presets: cannot move %s", file.getFullPathName().toRawUTF8());
        }
        // The old folders go once nothing is left in them (the parent only when it is empty too).
        if (from.findChildFiles (juce::File::findFiles, true).isEmpty())
        {
            from.deleteRecursively();
            if (from.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0)
                from.getParentDirectory().deleteFile();
        }
    }
    return moved;
}
} // namespace

int MLMEQAudioProcessor::installShippedPresets (const juce::File& shippedFolder)
{
    adoptPresetsOfEarlierFolders();
    const juce::File folder = getPresetFolder();
    // The user's folder with any preset in it is the user's: shipped presets are added only to a
    // folder that has none, so one the user deleted does not come back.
    if (! folder.findChildFiles (juce::File::findFiles, true, "*.ke2").isEmpty())
        return 0;
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
    {
        debugTrace ("EQ presets: cannot create %s", folder.getFullPathName().toRawUTF8());
        return 0;
    }
    int written = 0;
    for (const auto& shipped : shippedFolder.findChildFiles (juce::File::findFiles, false, "*.ke2"))
    {
        const auto target = folder.getChildFile (shipped.getFileName());
        if (target.exists())
            continue;
        if (shipped.copyFileTo (target))
            ++written;
        else
            debugTrace ("EQ presets: cannot write %s", target.getFullPathName().toRawUTF8());
    }
    return written;
}

void MLMEQAudioProcessor::loadEQPresets()
{
    adoptPresetsOfEarlierFolders();
    const juce::File folder = getPresetFolder();
    if (! folder.isDirectory())
    {
        debugTrace ("EQ Preset Folder Not Found = %s", folder.getFullPathName().toRawUTF8());
        setBypassParam (true);
        m_bypassed = true;
        return;
    }

    auto files = folder.findChildFiles (juce::File::findFiles, true, "*.ke2");
    // A preset's number is its place in the list, and the number is what the settings keep: the
    // list is in path order, so the same files give the same numbers at every start.
    std::sort (files.begin(), files.end(),
               [] (const juce::File& a, const juce::File& b)
               { return a.getFullPathName().compareNatural (b.getFullPathName()) < 0; });
    if (files.isEmpty())
    {
        std::fprintf (stderr, "load EQPresets: no presets found\n");
        setBypassParam (true);
        m_bypassed = true;
    }

    for (const auto& file : files)
    {
        // Preset files come from anywhere: bytes that are not UTF-8 are decoded with a check.
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const juce::String text = decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize());
        auto preset = std::make_unique<CParamSet> (this);
        if (! preset->fromXml (text).ok())
        {
            showWarning ("Error", "The selected file is not a valid Preset File: \n" + file.getFullPathName());
            continue;
        }
        const CRankedLock::ScopedLockType lock (m_presetsLock);
        m_presets.push_back (std::move (preset));
    }

    if (auto* p = m_paramSet->getParam (kPreset))
        p->maximum = (double) m_presets.size();
}

int MLMEQAudioProcessor::getPresetCount() const
{
    const CRankedLock::ScopedLockType lock (m_presetsLock);
    return (int) m_presets.size();
}

bool MLMEQAudioProcessor::copyPreset (int index, PresetCopy& out) const
{
    const CRankedLock::ScopedLockType lock (m_presetsLock);
    if (index < 0 || index >= (int) m_presets.size() || m_presets[(size_t) index] == nullptr)
        return false;
    const auto& preset = *m_presets[(size_t) index];
    out.name = preset.getName();
    out.values.assign ((size_t) preset.getNumValues(), 0.0);
    for (int i = 0; i < preset.getNumValues(); ++i)
        if (auto* v = preset.getParam (i))
            out.values[(size_t) i] = (double) v->getValue();
    return true;
}

bool MLMEQAudioProcessor::replacePreset (size_t index, const CParamSet& source)
{
    const CRankedLock::ScopedLockType lock (m_presetsLock);
    if (index >= m_presets.size() || m_presets[index] == nullptr)
        return false;
    return source.copyTo (m_presets[index].get());
}

void MLMEQAudioProcessor::loadMenuPreset (unsigned int index)
{
    if (index >= m_presets.size())
        return;
    CParamSet* preset = m_presets[index].get();
    const double bypass = paramDouble (kBypass);
    m_paramSet->copyFrom (preset);
    if (auto* p = m_paramSet->getParam (kPreset))
    {
        p->setValue ((int) index);
        p->maximum = (double) m_presets.size();
    }
    if (auto* p = m_paramSet->getParam (kBypass))
        p->setValue ((int) bypass);
    if (auto* p = m_paramSet->getParam (kPresetUpdate))
        p->setValue (1);
    debugTrace ("loadMenuPreset EQ Preset Name = %s, Bypass: %d", preset->getName().toRawUTF8(), (int) bypass);
}

bool MLMEQAudioProcessor::saveMenuPreset (int index)
{
    // A slot one past the loaded presets may be saved too (the next menu entry); nothing further.
    if (index < 0 || index > (int) m_presets.size())
        return false;

    const juce::File folder = getMenuPresetFolder();
    const juce::File file (folder.getFullPathName() + "/MenuPreset" + juce::String (index + 1) + ".ke2");
    if (! folder.isDirectory())
        folder.createDirectory();
    // saveToFile writes a temporary file and renames it over the old one, so a failed save keeps
    // the previous preset.
    if (! m_paramSet->saveToFile (file.getFullPathName()))
    {
        showWarning ("Error", {});
        return false;
    }
    return true;
}

void MLMEQAudioProcessor::showWarning (const juce::String& title, const juce::String& message)
{
    debugTrace ("%s: %s", title.toRawUTF8(), message.toRawUTF8());
    juce::MessageManager::callAsync (
        [title, message]
        { juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message); });
}
