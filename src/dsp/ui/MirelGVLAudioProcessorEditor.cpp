/*
 * Hosts one of two room-correction panels and moves the live parameter set to and from ".cxp"
 * files. createPanel replaces the current panel and attaches the new one to this editor and to the
 * parameter set. Saving writes the live set under the chosen name; loading goes the other way
 * through a scratch set, so the live set and the preset slot change only after the file has passed
 * the checks. Both file methods work in the folder given by getPresetFolder.
 */
#include "dsp/ui/MirelGVLAudioProcessorEditor.h"

#include "core/CParamSet.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/ui/EditorPrompts.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"
#include "dsp/ui/MirelGVLPanels.h"

using namespace juce;

MirelGVLAudioProcessorEditor::MirelGVLAudioProcessorEditor (MirelGVLAudioProcessor& processor)
    : CMirelProcessorEditor (&processor), m_processor (&processor), m_paramSet (processor.getParamSet())
{
    setSize (450, 450);
}

MirelGVLAudioProcessorEditor::~MirelGVLAudioProcessorEditor()
{
    // Members are destroyed in reverse order of declaration, so without these resets m_lookAndFeel
    // would go before the panels.
    m_panel.reset();
    m_panel2.reset();
}

void MirelGVLAudioProcessorEditor::paint (Graphics& g)
{
    g.setColour (Colours::black);
    g.setFont (15.0f);
    g.drawText ({}, getLocalBounds(), Justification::centred, true);
}

// Deletes the old panel first, so pointers taken earlier from getFullPanel or getCompactPanel are
// invalid after this call. At most one of the two panels exists at a time.
bool MirelGVLAudioProcessorEditor::createPanel (int panelMode)
{
    m_panel.reset();
    m_panel2.reset();
    m_panelMode = panelMode;
    if (panelMode != 0)
    {
        m_panel2 = std::make_unique<MirelGVLPanelComponent2>();
        addAndMakeVisible (*m_panel2);
        m_panel2->attach (this, m_paramSet);
        setSize (340, 340);
    }
    else
    {
        m_panel = std::make_unique<MirelGVLPanelComponent>();
        addAndMakeVisible (*m_panel);
        m_panel->attach (this, m_paramSet);
        setSize (450, 140);
    }
    return true;
}

File MirelGVLAudioProcessorEditor::getPresetFolder()
{
    // The equaliser's user presets folder.
    return MLMEQAudioProcessorEditor::getUserPresetFolder();
}

bool MirelGVLAudioProcessorEditor::savePresetToFile()
{
    const File folder = getPresetFolder();
    if (! folder.isDirectory())
        folder.createDirectory();

    const File chosen = EditorPrompts::chooseFileToSave ("Save Preset", folder, "*.cxp");
    if (chosen == File() || m_paramSet == nullptr)
        return false;

    String path = chosen.getFullPathName();
    // The comparison is case sensitive: "Hall" and "Hall.CXP" both get ".cxp" added, while
    // "Hall.cxp" stays as it is.
    const String ext = path.length() > 4 ? path.getLastCharacters (4) : String();
    const String name = chosen.getFileNameWithoutExtension();
    if (ext != ".cxp")
        path += ".cxp";
    const File file (path);
    // Tested after the extension is added, so the path checked is the path written.
    if (! FilterFiles::isInsideFolder (file, folder))
    {
        EditorPrompts::showWarning ("Error", "Error saving preset.  Can't write to file location: \n" + path);
        return false;
    }

    // Kept so that a failed save can put the live set's name and category back; after a successful
    // one the new values stay.
    const String oldName = m_paramSet->Name, oldCategory = m_paramSet->Category;
    m_paramSet->Name = name;
    m_paramSet->Category = "EQ Presets";
    // Through a temporary file renamed over the old one: a failed save keeps the old file whole.
    if (! m_paramSet->saveToFile (path))
    {
        m_paramSet->Name = oldName;
        m_paramSet->Category = oldCategory;
        EditorPrompts::showWarning ("Error", "Error saving preset.  Can't write to file location: \n" +
                                                 folder.getFullPathName());
        return false;
    }
    return true;
}

bool MirelGVLAudioProcessorEditor::loadPresetFromFile (int slot)
{
    const File folder = getPresetFolder();
    const File chosen = EditorPrompts::chooseFileToOpen ("Select Preset File", folder, "*.cxp");
    if (chosen == File() || m_paramSet == nullptr)
        return false;

    const String problem = FilterFiles::checkFile (chosen, folder, ".cxp");
    MemoryBlock bytes;
    // An empty problem text means the check passed, and only then is the file read.
    if (problem.isNotEmpty() || ! chosen.loadFileAsData (bytes))
    {
        EditorPrompts::showWarning ("Error", "The selected file is not a valid Preset File: \n" + chosen.getFileName());
        return false;
    }
    const String text = decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize());

    // Read into a scratch set first: only a room-correction preset of the full shape reaches the
    // live settings.
    CParamSet scratch (m_processor);
    const auto root = parseXmlText (text, true);
    // The null test must come first. The processor name turns away presets of other modules, and
    // the count turns away a set with a different number of values from the live one.
    const bool valid = root != nullptr && getXmlChildText ("ProcessorName", root.get()) == m_processor->getName() &&
                       scratch.fromXml (text).ok() && scratch.getNumValues() == m_paramSet->getNumValues();
    if (! valid)
    {
        EditorPrompts::showWarning ("Error", "The selected file is not a valid Preset File: \n" + chosen.getFileName());
        return false;
    }
    // The result is not tested, as the scratch set has already accepted the same text.
    m_paramSet->fromXml (text);

    auto& slots = m_processor->getPresetSlots();
    // A slot that is out of range or empty skips the copy only; the live settings are loaded by
    // now and the method still returns true.
    if (slot >= 0 && slot < (int) slots.size() && slots[(size_t) slot] != nullptr)
    {
        if (scratch.getName().isEmpty())
            scratch.setName (chosen.getFileNameWithoutExtension());
        scratch.copyTo (slots[(size_t) slot]);
        if (auto* preset = m_paramSet->getParam (MirelGVLAudioProcessor::kPreset))
            preset->setValue (slot);
    }
    return true;
}

// Selects the slot whatever the load returned: after a cancelled dialog the slot is selected with
// the contents it had.
void MirelGVLAudioProcessorEditor::loadPresetIntoSlot (int slot)
{
    loadPresetFromFile (slot);
    if (slot >= 0 && slot < (int) m_processor->getPresetSlots().size())
        m_processor->selectPreset (slot);
}
