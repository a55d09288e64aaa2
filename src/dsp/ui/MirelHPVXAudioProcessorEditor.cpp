/*
 * Shows the headphone virtualizer's panel and assigns ".cef" filters to its four slots. Select
 * clicks and outside preset changes go to selectFilterSlot, which makes a slot current.
 * selectRoomPreset and chooseFilterFile instead replace a slot's file, and call the processor at
 * once only if that slot is the current one. Slots count from 1 in the panel but from 0 in the
 * preset parameter and in calls to the processor. The editor owns the panel and connects it
 * through attach in createPanel.
 */
#include "dsp/ui/MirelHPVXAudioProcessorEditor.h"

#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "core/ParamTables.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelHPVXAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/EditorPrompts.h"

#include <cstdio>

using namespace juce;

File getHPVXFilterFolder()
{
    return MLMEQAudioProcessor::getUserApplicationDataFolder().getChildFile ("Riduz Idaved/HP Presets");
}

namespace
{
bool isUsableFilter (const String& path)
{
    // File expects a full path, so an empty or relative name is turned away before one is
    // constructed.
    return File::isAbsolutePath (path) && FilterFiles::checkFile (File (path), getHPVXFilterFolder(), ".cef").isEmpty();
}
} // namespace

MirelHPVXPanelComponent::MirelHPVXPanelComponent() : FilterSlotPanel (true)
{
    m_title = std::make_unique<Label> ("m_label", "HEADPHONE VIRTUALIZER");
    m_title->setFont (Font ("Helvetica Neue LT Std", 14.0f, Font::plain));
    m_title->setJustificationType (Justification::centredLeft);
    m_title->setEditable (false, false, false);
    m_title->setColour (Label::textColourId, Colours::white);
    addAndMakeVisible (*m_title);
    m_slider->setTooltip ("Gain");

    // Three boxes serve slots 2 to 4, so box i belongs to slot i + 2; slot 1 has none.
    for (auto& box : m_roomPresets)
    {
        box = std::make_unique<ComboBox> ("new combo box");
        box->setEditableText (false);
        box->setJustificationType (Justification::centredLeft);
        box->setTextWhenNothingSelected ({});
        box->setTextWhenNoChoicesAvailable ("(no choices)");
        // Item ids start at 1 because ComboBox uses 0 for "nothing selected"; the name is
        // therefore at id - 1.
        for (int id = 1; id <= 10; ++id)
            box->addItem (kHPVXPresetNames[id - 1], id);
        box->addListener (this);
        addAndMakeVisible (*box);
    }
    setSize (380, 340);
}

MirelHPVXPanelComponent::~MirelHPVXPanelComponent()
{
    // Detached first, so that no box calls back while the panel is being torn down.
    for (auto& box : m_roomPresets)
        box->removeListener (this);
}

// Null until attach has supplied an editor, so callers test the result.
MirelHPVXAudioProcessor* MirelHPVXPanelComponent::processor() const
{
    return m_editor != nullptr ? m_editor->getHPVXProcessor() : nullptr;
}

juce::Value MirelHPVXPanelComponent::sPanelNullValue;

void MirelHPVXPanelComponent::attach (MirelHPVXAudioProcessorEditor* editor, CParamSet* params)
{
    m_editor = editor;
    listenToParameters (params);
    // "Preset" has no control of its own: the select buttons write it through their handlers.
    if (params != nullptr)
        params->linkValue (kPreset, sPanelNullValue);
    m_showAllSlots = false;
    // The panel starts on slot 1 whatever preset was stored before, and overwrites that value with
    // 0.
    setParam (kPreset, 0);
    const double gain1 = paramDouble (gainParam (1));
    if (std::isfinite (gain1))
        m_slider->setValue (gain1, sendNotificationAsync);
    updateGainBoxes();
    updateFilterNames();
    getSelectButton (1)->setToggleState (true, dontSendNotification);
    selectFilterSlot (1);
    // Taken from the application settings, not from the bypass parameter.
    m_onOff->setToggleState (! CAppSettings::getInstance()->getHPEnabled(), dontSendNotification);
    // Called directly because changing m_showAllSlots does not alter the size, so JUCE would not
    // lay the controls out again by itself.
    resized();
}

void MirelHPVXPanelComponent::updateFilterNames()
{
    if (m_paramSet == nullptr)
        return;
    static const char* const kTraces[4] = { "Init Filter: %s\n", "Init Filter 2: %s\n", "Init Filter 3: %s\n",
                                            "Init Filter 4: %s\n" };
    for (int k = 1; k <= 4; ++k)
    {
        const String text = paramText (nameParam (k));
        // A slot whose name is not a "cef" path keeps its button text and its room box as they
        // are.
        if (! text.endsWith ("cef"))
            continue;
        std::fprintf (stderr, kTraces[k - 1], text.toRawUTF8());
        const String name = File (text).getFileNameWithoutExtension();
        getNameButton (k)->setButtonText (name);
        // A single digit and a dash at the start of the name choose the room item: "3-Hall" in
        // slot 2 sets the first box to id 3. The notification arrives later through
        // comboBoxChanged, so selectRoomPreset then runs for that slot as well.
        if (k >= 2 && name.length() >= 2 && name[1] == '-' && name[0] >= '1' && name[0] <= '9')
            m_roomPresets[(size_t) k - 2]->setSelectedId (name[0] - '0', sendNotificationAsync);
    }
}

// Makes the slot current even if its file is not usable: the lamp, the preset value and the slider
// follow, and only the call to the processor is left out.
void MirelHPVXPanelComponent::selectFilterSlot (int slot)
{
    if (slot < 1 || slot > 4)
        return;
    lightSlot (slot, true);
    setParam (kPreset, slot - 1);
    const double gain = paramDouble (gainParam (slot));
    if (std::isfinite (gain))
        m_slider->setValue (gain, sendNotificationAsync);
    if (auto* p = processor(); p != nullptr && isUsableFilter (paramText (nameParam (slot))))
        p->selectFilter (slot - 1, false);
}

// Turns a room item into a file named after it in the filter folder and assigns that file to the
// slot. Id 0, a cleared box, is ignored.
void MirelHPVXPanelComponent::selectRoomPreset (int slot, int itemId)
{
    if (slot < 2 || slot > 4 || itemId < 1 || itemId > 10)
        return;
    const String text = kHPVXPresetNames[itemId - 1];
    const File file = getHPVXFilterFolder().getChildFile (text + ".cef");
    std::fprintf (stderr, "New Filter: %s\n", file.getFullPathName().toRawUTF8());
    // A missing file stops here, before the button text or the parameter has changed, so the slot
    // keeps its old filter.
    if (! isUsableFilter (file.getFullPathName()))
        return;
    getNameButton (slot)->setButtonText (text);
    std::fprintf (stderr, "New Filter: %s\n", file.getFullPathName().toRawUTF8());
    setParam (nameParam (slot), file.getFullPathName());
    // Reloads only the current slot: for slot 3 the preset value must be 2. A file given to
    // another slot waits until selectFilterSlot picks that slot.
    if (auto* p = processor(); p != nullptr && presetValue() == slot - 1)
        p->selectFilter (slot - 1, true);
}

void MirelHPVXPanelComponent::chooseFilterFile (int slot)
{
    if (slot < 1 || slot > 4)
        return;
    const File folder = getHPVXFilterFolder();
    const File chosen =
        EditorPrompts::chooseFileToOpen ("Please select your Headphone Preset Filter", folder, "*.cef;");
    if (chosen == File())
        return;
    // The dialog lets the user leave the folder, so location and extension are checked before the
    // slot's name is written.
    const String problem = FilterFiles::checkFile (chosen, folder, ".cef");
    if (problem.isNotEmpty())
    {
        EditorPrompts::showWarning ("Error", "The selected file is not a Headphone Preset Filter: " + problem);
        return;
    }
    setParam (nameParam (slot), chosen.getFullPathName());
    getNameButton (slot)->setButtonText (chosen.getFileNameWithoutExtension());
    std::fprintf (stderr, "New Filter: %s\n", chosen.getFullPathName().toRawUTF8());
    // As in selectRoomPreset, a slot that is not current only has its stored path changed.
    if (auto* p = processor(); p != nullptr && presetValue() == slot - 1)
        p->selectFilter (slot - 1, true);
}

void MirelHPVXPanelComponent::buttonClicked (Button* button)
{
    if (button == m_onOff.get())
    {
        toggleBypass();
        return;
    }
    for (int k = 1; k <= 4; ++k)
        if (button == getSelectButton (k) || button == getNameButton (k))
            selectFilterSlot (k);
}

void MirelHPVXPanelComponent::comboBoxChanged (ComboBox* box)
{
    for (int i = 0; i < 3; ++i)
        if (box == m_roomPresets[(size_t) i].get())
            selectRoomPreset (i + 2, box->getSelectedId());
}

void MirelHPVXPanelComponent::changeListenerCallback (ChangeBroadcaster* source)
{
    static const char* const kTraces[4] = { "slider_Gain1 Val = %f", "slider_Gain2 Val = %f", "slider_Gain3 Val = %f",
                                            "slider_Gain3 Val = %f" };
    // The test for 0 also protects the table: a source that is not a gain box would index kTraces
    // at -1.
    if (const int slot = slotOfGainBox (source); slot != 0)
        gainBoxChanged (slot, kTraces[slot - 1]);
}

void MirelHPVXPanelComponent::valueChanged (Value& value)
{
    if (echoParameter (value))
        return;
    // The range 0 to 3 covers all four slots; a negative result means there is nothing to select.
    if (const int preset = presetChangeIn (value, 0, 3); preset >= 0)
        selectFilterSlot (preset + 1);
}

void MirelHPVXPanelComponent::resized()
{
    m_title->setBounds (150, 36, 145, 16);
    m_onOff->setBounds (42, 32, 80, 20);
    m_slider->setBounds (30, 71, 272, 21);
    getSelectButton (1)->setBounds (20, 119, 28, 28);
    getSelectButton (2)->setBounds (20, 159, 28, 28);
    getSelectButton (3)->setBounds (20, 199, 28, 28);
    // Slot 4's buttons, and the room boxes below, lie left of the panel in both layouts.
    getSelectButton (4)->setBounds (-508, 251, 28, 28);
    getNameButton (1)->setBounds (62, 118, 140, 26);
    getNameButton (2)->setBounds (59, 159, 140, 26);
    getNameButton (3)->setBounds (59, 199, 140, 26);
    getNameButton (4)->setBounds (-469, 251, 140, 26);
    const int gainY[4] = { 122, 162, 202, 242 };
    for (int k = 1; k <= 4; ++k)
        getGainBox (k)->setBounds (215, gainY[k - 1], 38, 20);
    for (int i = 0; i < 3; ++i)
        m_roomPresets[(size_t) i]->setBounds (-266, 172 + 40 * i, 28, 24);

    if (! m_showAllSlots)
    {
        // Only slot 1's row is shown: the other rows move outside the panel.
        getNameButton (2)->setBounds (-1244, 159, 140, 26);
        getNameButton (3)->setBounds (-1244, 199, 140, 26);
        for (int k = 2; k <= 4; ++k)
        {
            // The x values stay negative for each k: the largest, at k = 4, are -760 for the
            // select button and -460 for the gain box, so nothing reaches the visible area.
            getSelectButton (k)->setBounds (-1000 + 60 * k, 119 + 40 * (k - 1), 28, 28);
            getGainBox (k)->setBounds (-700 + 60 * k, gainY[k - 1], 38, 20);
        }
    }
}

void MirelHPVXPanelComponent::paint (Graphics& g)
{
    g.drawImageWithin (EditorImages::badge(), 110, 285, 50, 50, RectanglePlacement::centred);
}

//==============================================================================
MirelHPVXAudioProcessorEditor::MirelHPVXAudioProcessorEditor (MirelHPVXAudioProcessor& processor)
    : CMirelProcessorEditor (&processor), m_processor (&processor), m_paramSet (processor.getParamSet())
{
    setSize (450, 450);
}

MirelHPVXAudioProcessorEditor::~MirelHPVXAudioProcessorEditor()
{
    // The panel holds a plain pointer to this editor, so it is deleted while the editor is still
    // whole.
    m_panel.reset();
}

void MirelHPVXAudioProcessorEditor::paint (Graphics& g)
{
    g.setColour (Colours::black);
    g.setFont (15.0f);
    g.drawText ({}, getLocalBounds(), Justification::centred, true);
}

// Builds the same panel for every value and only records the value in m_panelMode. The previous
// panel is deleted first, so pointers to it are invalid afterwards.
bool MirelHPVXAudioProcessorEditor::createPanel (int value)
{
    m_panel.reset();
    m_panelMode = value;
    m_panel = std::make_unique<MirelHPVXPanelComponent>();
    addAndMakeVisible (*m_panel);
    // Needed before the panel can reach the processor or the parameters; it also selects slot 1.
    m_panel->attach (this, m_paramSet);
    setSize (450, 140);
    return true;
}
