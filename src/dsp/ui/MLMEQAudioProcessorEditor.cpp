/*
 * Runs the equaliser's editor window and moves user presets between disk and the live parameters.
 * The constructor builds the panel and attaches it to the parameter set, and from then on the
 * panel's save and open buttons call back into the preset methods here. Saving stamps a name and
 * category on the live set and writes it out. Loading parses the file into a scratch set, then
 * updates the live set and, for a slot in range, the processor's preset, with the current Bypass
 * carried across.
 */
#include "dsp/ui/MLMEQAudioProcessorEditor.h"

#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorPrompts.h"
#include "dsp/ui/MLMEQPanelComponent.h"

using namespace juce;

MLMEQAudioProcessorEditor::MLMEQAudioProcessorEditor (MLMEQAudioProcessor* processor, FilterGraph* graph)
    : CMirelProcessorEditor (processor), m_processor (processor),
      m_params (processor != nullptr ? processor->getParamSet() : nullptr)
{
    setLookAndFeel (&m_skin);
    setSize (1024, 600);
    m_panel = std::make_unique<MLMEQPanelComponent> (graph);
    addAndMakeVisible (*m_panel);
    m_panel->setBounds (0, 0, 832, 576);
    m_panel->attach (this, m_params);
}

MLMEQAudioProcessorEditor::~MLMEQAudioProcessorEditor()
{
    // The panel goes first: its destructor takes its listeners off the parameter set and drops the
    // drag controller, which was given a pointer to this editor. The skin is detached afterwards,
    // before m_skin itself is destroyed.
    m_panel.reset();
    setLookAndFeel (nullptr);
}

void MLMEQAudioProcessorEditor::paint (Graphics& g)
{
    g.fillAll (Colours::black);
    g.drawText ({}, getLocalBounds(), Justification::centred, false);
}

File MLMEQAudioProcessorEditor::getUserPresetFolder()
{
    return File::getSpecialLocation (File::userDocumentsDirectory).getChildFile ("Riduz Idaved/User EQ Presets");
}

bool MLMEQAudioProcessorEditor::savePresetToFile (unsigned int)
{
    return savePresetToFile();
}

bool MLMEQAudioProcessorEditor::savePresetToFile()
{
    const File folder = getUserPresetFolder();
    if (! folder.isDirectory())
        folder.createDirectory();

    const File chosen = EditorPrompts::chooseFileToSave ("Save Preset", folder, "*.ke2");
    if (chosen == File() || m_params == nullptr)
        return false;

    String path = chosen.getFullPathName();
    // A typed name "Warm" becomes "Warm.ke2"; a name that already ends in ".ke2" is left as it is.
    if (path.getLastCharacters (4) != ".ke2")
        path += ".ke2";
    const File file (path);

    // The file carries the name and category; the live set keeps them only once the file is written.
    const auto previousName = m_params->Name;
    const auto previousCategory = m_params->Category;
    m_params->Name = file.getFileNameWithoutExtension();
    m_params->Category = "EQ Presets";
    // Written to a temporary file beside the target and renamed over it, so a failed save keeps
    // the previous file whole.
    if (! m_params->saveToFile (path))
    {
        // The write failed, so the live set gets back the name and category it had before the
        // attempt.
        m_params->Name = previousName;
        m_params->Category = previousCategory;
        EditorPrompts::showWarning ("Error", "Error saving preset.  Can't write to file location: \n" +
                                                 folder.getFullPathName());
        return false;
    }
    return true;
}

bool MLMEQAudioProcessorEditor::loadPresetFromFile (unsigned int slot)
{
    const File folder = getUserPresetFolder();
    if (m_params == nullptr)
        return false;
    // Bypass is read before anything is loaded, because the file's own value would otherwise
    // switch the equaliser on or off.
    auto* bypassValue = m_params->getParam (MLMEQAudioProcessor::kBypass);
    const var bypass = bypassValue != nullptr ? bypassValue->getValue() : var (0);

    const File file = EditorPrompts::chooseFileToOpen ("Select Preset File", folder, "*.ke2");
    if (file == File())
        return false;

    MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return false;
    const String text = decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize());

    // The file is read into a scratch set first: one that is not a preset of the equaliser's
    // shape is refused before a single live value changes.
    CParamSet scratch (m_processor);
    // A file may hold more values than the live set but not fewer, since a shorter one would leave
    // some live parameters unset by the load.
    const bool valid = scratch.fromXml (text).ok() && scratch.getNumValues() >= m_params->getNumValues();
    if (! valid)
    {
        EditorPrompts::showWarning ("Error",
                                    "The selected file is not a valid Preset File: \n" + file.getFullPathName());
        return false;
    }
    m_params->fromXml (text);

    if (m_processor != nullptr && slot < m_processor->getPresets().size())
    {
        // A file without a name inside takes its file name, so the slot is not left nameless.
        if (scratch.getName().isEmpty())
            scratch.setName (file.getFileNameWithoutExtension());
        debugTrace ("loadPresetFromFile EQ Preset Name = %s, Bypass: %d", scratch.getName().toRawUTF8(), (int) bypass);
        // The scratch copy gets the current Bypass too, so that the stored preset agrees with the
        // live set.
        if (auto* b = scratch.getParam (MLMEQAudioProcessor::kBypass))
            b->setValue (bypass);
        m_processor->replacePreset (slot, scratch);
        if (bypassValue != nullptr)
            bypassValue->setValue (bypass);
        if (auto* preset = m_params->getParam (MLMEQAudioProcessor::kPreset))
        {
            // A Value reports a change only when it is given something different. Writing 0 first
            // makes the slot number count as a change even if that slot, say 15, was already
            // selected.
            preset->setValue (0);
            preset->setValue ((int) slot);
        }
    }
    else if (bypassValue != nullptr)
    {
        bypassValue->setValue (bypass);
    }
    return true;
}

bool MLMEQAudioProcessorEditor::loadUserPresetIntoSlot (unsigned int slot)
{
    // The menu preset is written only after a successful load, so a cancelled or refused file
    // leaves it alone.
    const bool loaded = loadPresetFromFile (slot);
    if (loaded && m_processor != nullptr && slot < m_processor->getPresets().size())
        m_processor->saveMenuPreset ((int) slot);
    return loaded;
}
