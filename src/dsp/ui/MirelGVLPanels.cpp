/*
 * Implements two panels for choosing among four room-correction filter slots. Both build on
 * FilterSlotPanel and share the helpers here for checking, choosing and naming filter files.
 * attach connects a panel to its editor and parameters, fills the controls and selects the stored
 * slot. After that, clicks and outside changes of the preset value lead to selectFilterSlot, which
 * hands a usable file to the processor. The panels number slots differently:
 * MirelGVLPanelComponent2 stores slot - 1 as the preset, MirelGVLPanelComponent stores the slot
 * itself.
 */
#include "dsp/ui/MirelGVLPanels.h"

#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/EditorPrompts.h"
#include "dsp/ui/MirelGVLAudioProcessorEditor.h"

using namespace juce;

File getGVLFilterFolder()
{
    return File::getSpecialLocation (File::userDocumentsDirectory).getChildFile ("GVL Measure/Filters");
}

namespace
{
// Passes a missing editor on as a null processor, so callers need a single test.
MirelGVLAudioProcessor* processorOf (MirelGVLAudioProcessorEditor* editor)
{
    return editor != nullptr ? editor->getGVLProcessor() : nullptr;
}

/** A stored filter path that may be handed to the processor: an existing ".filter" file in the
    filter folder. */
bool isUsableFilter (const String& path)
{
    // The absolute-path test comes first because File expects a full path; an unset name such as
    // "-" stops here.
    return File::isAbsolutePath (path) &&
           FilterFiles::checkFile (File (path), getGVLFilterFolder(), ".filter").isEmpty();
}

// Calls nameButton with slots 1 to 4. A name that does not end in "filter" leaves its button's
// text alone, so a placeholder stays; a path ending in "Hall.filter" shows as "Hall".
void showFilterNames (CParamSet* params, const std::function<TextButton*(int)>& nameButton)
{
    if (params == nullptr)
        return;
    for (int k = 1; k <= 4; ++k)
        if (auto* p = params->getParam (FilterSlotPanel::nameParam (k)))
        {
            const String text = p->toString();
            if (text.endsWith ("filter"))
                nameButton (k)->setButtonText (File (text).getFileNameWithoutExtension());
        }
}
} // namespace

bool chooseGVLFilterFile (CParamSet* params, int slot, TextButton& nameButton)
{
    auto* p = params != nullptr ? params->getParam (FilterSlotPanel::nameParam (slot)) : nullptr;
    if (p == nullptr)
        return false;
    const File folder = getGVLFilterFolder();
    String start = p->toString();
    // "-" stands for a slot without a file, so the dialog then opens in the filter folder.
    if (start == "-")
        start = {};
    const File startAt = File::isAbsolutePath (start) ? File (start) : folder;

    const File chosen = EditorPrompts::chooseFileToOpen ("Please select your GVL Filter", startAt, "*.filter;");
    if (chosen == File())
        return false;
    // The user can browse away from the starting folder in the dialog, so the choice is checked
    // before anything is written.
    const String problem = FilterFiles::checkFile (chosen, folder, ".filter");
    if (problem.isNotEmpty())
    {
        EditorPrompts::showWarning ("Error", "The selected file is not a GVL Filter: " + problem);
        return false;
    }
    // Stores the full path, which isUsableFilter needs later, while the button shows the bare
    // name. The processor is not called here: selectFilterSlot passes the file on when the slot is
    // next selected.
    p->setValue (chosen.getFullPathName());
    nameButton.setButtonText (chosen.getFileNameWithoutExtension());
    return true;
}

//==============================================================================
MirelGVLPanelComponent2::MirelGVLPanelComponent2() : FilterSlotPanel (true)
{
    m_slider->setTooltip ("GVL Gain");
    for (size_t i = 0; i < 4; ++i)
    {
        m_open[i] = std::make_unique<ImageButton> ("new button");
        // With an empty over image, ImageButton goes on drawing the normal one under the pointer.
        m_open[i]->setImages (false, true, true, EditorImages::openButton (false), 1.0f, Colour(), Image(), 1.0f,
                              Colour(), EditorImages::openButton (true), 1.0f, Colour());
        m_open[i]->addListener (this);
        addAndMakeVisible (*m_open[i]);
    }
    // Has to follow the loop, because resized() dereferences the open buttons.
    setSize (340, 340);
}

juce::Value MirelGVLPanelComponent2::sPanelNullValue;

void MirelGVLPanelComponent2::attach (MirelGVLAudioProcessorEditor* editor, CParamSet* params)
{
    // Set before selectFilterSlot runs below, which reaches the processor through it.
    m_editor = editor;
    listenToParameters (params);
    // "Preset" has no control of its own: the select buttons write it through their handlers.
    if (params != nullptr)
        params->linkValue (kPreset, sPanelNullValue);
    updateGainBoxes();
    updateFilterNames();

    const int preset = presetValue();
    // The stored preset counts from 0: a value of 2 selects slot 3. Outside 0 to 3 no slot is
    // selected here.
    if (preset >= 0 && preset <= 3)
    {
        getSelectButton (preset + 1)->setToggleState (true, dontSendNotification);
        selectFilterSlot (preset + 1);
    }
    // Writes the bypass value back as a whole number, so 0.7 becomes 0; the button is on when the
    // result is 0.
    const int b = (int) paramDouble (kBypass);
    setParam (kBypass, b);
    m_onOff->setToggleState (b == 0, dontSendNotification);
}

void MirelGVLPanelComponent2::updateFilterNames()
{
    showFilterNames (m_paramSet, [this] (int k) { return getNameButton (k); });
}

// Lights the slot, loads its filter, then records the choice in the parameter and the settings.
// The choice is recorded even if the slot has no usable file, so an empty slot can be selected;
// the processor is then simply not asked to load.
void MirelGVLPanelComponent2::selectFilterSlot (int slot)
{
    if (slot < 1 || slot > 4)
        return;
    lightSlot (slot, true);
    if (auto* processor = processorOf (m_editor); processor != nullptr && isUsableFilter (paramText (nameParam (slot))))
        processor->loadFilter (slot - 1);
    setParam (kPreset, slot - 1);
    CAppSettings::getInstance()->setGVLPreset (slot - 1);
    // Brings the shared slider to this slot's gain; a gain that is not finite leaves the slider
    // where it was.
    const double gain = paramDouble (gainParam (slot));
    if (std::isfinite (gain))
        m_slider->setValue (gain, sendNotificationAsync);
}

// The slot must be 1 to 4, as buttonClicked guarantees: the name button is dereferenced before the
// helper can check anything.
void MirelGVLPanelComponent2::chooseFilterFile (int slot)
{
    chooseGVLFilterFile (m_paramSet, slot, *getNameButton (slot));
}

void MirelGVLPanelComponent2::buttonClicked (Button* button)
{
    if (button == m_onOff.get())
    {
        toggleBypass();
        return;
    }
    for (int k = 1; k <= 4; ++k)
    {
        // The select and name buttons do the same here; only the open button starts the dialog.
        if (button == getSelectButton (k) || button == getNameButton (k))
            selectFilterSlot (k);
        else if (button == getOpenButton (k))
            chooseFilterFile (k);
    }
}

void MirelGVLPanelComponent2::changeListenerCallback (ChangeBroadcaster* source)
{
    // slotOfGainBox gives 0 for a source that is not one of the gain boxes.
    if (const int slot = slotOfGainBox (source); slot != 0)
        gainBoxChanged (slot, nullptr);
}

void MirelGVLPanelComponent2::valueChanged (Value& value)
{
    if (echoParameter (value))
        return;
    // A negative result means there is no preset change to act on. Otherwise 1 is added to get the
    // slot, so 0 selects slot 1.
    if (const int preset = presetChangeIn (value, 0, 3); preset >= 0)
        selectFilterSlot (preset + 1);
}

void MirelGVLPanelComponent2::resized()
{
    m_onOff->setBounds (42, 30, 80, 20);
    m_slider->setBounds (30, 70, 270, 21);
    // The tops differ so that controls of different heights line up: in row 1 the gain box is
    // centred at 122 + 10 = 132 and the open button at 117 + 16 = 133.
    const int selectY[4] = { 119, 159, 199, 239 };
    const int nameY[4] = { 119, 159, 199, 237 };
    const int gainY[4] = { 122, 162, 202, 242 };
    const int openY[4] = { 117, 157, 197, 237 };
    for (int k = 1; k <= 4; ++k)
    {
        getSelectButton (k)->setBounds (20, selectY[k - 1], 28, 28);
        getNameButton (k)->setBounds (59, nameY[k - 1], 160, 26);
        getGainBox (k)->setBounds (227, gainY[k - 1], 38, 20);
        getOpenButton (k)->setBounds (273, openY[k - 1], 32, 32);
    }
}

void MirelGVLPanelComponent2::paint (Graphics& g)
{
    g.drawImageAt (EditorImages::panelBackground (320, 20), 10, 100);
    g.drawImageWithin (EditorImages::badge(), 10, 290, 100, 35, RectanglePlacement::centred);
}

//==============================================================================
MirelGVLPanelComponent::MirelGVLPanelComponent() : FilterSlotPanel (false)
{
    m_title = std::make_unique<Label> ("m_label", "ROOM CORRECTION");
    m_title->setFont (Font ("Helvetica Neue LT Std", 14.0f, Font::plain));
    m_title->setJustificationType (Justification::centredLeft);
    m_title->setColour (Label::textColourId, Colours::white);
    addAndMakeVisible (*m_title);
    // Placeholder that remains until showFilterNames finds a filter path for the slot.
    for (int k = 1; k <= 4; ++k)
        getNameButton (k)->setButtonText ("click-to-set");
    setSize (340, 110);
}

juce::Value MirelGVLPanelComponent::sPanelNullValue;

void MirelGVLPanelComponent::attach (MirelGVLAudioProcessorEditor* editor, CParamSet* params)
{
    m_editor = editor;
    listenToParameters (params);
    if (params != nullptr)
        params->linkValue (kPreset, sPanelNullValue);
    updateGainBoxes();
    updateFilterNames();

    const int preset = presetValue();
    // The preset is the slot number itself here, so 2 selects slot 2 and 0 selects none.
    if (preset >= 1 && preset <= 4)
    {
        getSelectButton (preset)->setToggleState (true, dontSendNotification);
        selectFilterSlot (preset);
    }
    const int b = (int) paramDouble (kBypass);
    setParam (kBypass, b);
    m_onOff->setToggleState (b == 0, dontSendNotification);
}

void MirelGVLPanelComponent::updateFilterNames()
{
    showFilterNames (m_paramSet, [this] (int k) { return getNameButton (k); });
}

void MirelGVLPanelComponent::selectFilterSlot (int slot)
{
    if (slot < 1 || slot > 4)
        return;
    // Slot 4 is placed outside the panel, so selecting it only turns the three visible lamps off.
    if (slot <= 3)
    {
        lightSlot (slot, false);
    }
    else
    {
        for (int k = 1; k <= 3; ++k)
            getSelectButton (k)->setToggleState (false, dontSendNotification);
    }
    auto* processor = processorOf (m_editor);
    // Unlike in MirelGVLPanelComponent2, the preset is written only when the file is usable.
    // Without one the lamp moves, but the parameter keeps its former value.
    if (processor != nullptr && isUsableFilter (paramText (nameParam (slot))))
    {
        processor->loadFilter (slot);
        setParam (kPreset, slot);
    }
}

void MirelGVLPanelComponent::chooseFilterFile (int slot)
{
    chooseGVLFilterFile (m_paramSet, slot, *getNameButton (slot));
}

void MirelGVLPanelComponent::buttonClicked (Button* button)
{
    if (button == m_onOff.get())
    {
        toggleBypass();
        return;
    }
    for (int k = 1; k <= 4; ++k)
    {
        if (button == getSelectButton (k))
            selectFilterSlot (k);
        else if (button == getNameButton (k))
            chooseFilterFile (k);
    }
}

void MirelGVLPanelComponent::changeListenerCallback (ChangeBroadcaster* source)
{
    // Slot 4 lies outside this panel: its box's changes are not taken.
    if (const int slot = slotOfGainBox (source); slot >= 1 && slot <= 3)
        setParam (gainParam (slot), getGainBox (slot)->m_value);
}

void MirelGVLPanelComponent::valueChanged (Value& value)
{
    if (echoParameter (value))
        return;
    // Accepts 1 to 3, the visible slots, and uses the value as the slot without an offset.
    if (const int preset = presetChangeIn (value, 1, 3); preset >= 0)
        selectFilterSlot (preset);
}

void MirelGVLPanelComponent::resized()
{
    m_title->setBounds (116, 1, 140, 16);
    m_onOff->setBounds (8, -3, 80, 20);
    // The loop covers four slots, so the fourth gets bounds too; at x = -1170 it lies far left of
    // the visible area.
    const int selectX[4] = { 13, 129, 242, -1170 };
    const int gainX[4] = { 63, 178, 286, -1170 };
    const int nameX[4] = { 10, 126, 240, -1170 };
    for (int k = 1; k <= 4; ++k)
    {
        getSelectButton (k)->setBounds (selectX[k - 1], 29, 28, 28);
        getGainBox (k)->setBounds (gainX[k - 1], 32, 38, 20);
        getNameButton (k)->setBounds (nameX[k - 1], 66, 95, 18);
    }
}

void MirelGVLPanelComponent::paint (Graphics& g)
{
    // Backgrounds start at x = 4, 118 and 232. Each is 108 wide, which leaves gaps of 6 and ends
    // the last at 340.
    for (int i = 0; i < 3; ++i)
        g.drawImageAt (EditorImages::panelBackground (108, 80), 4 + 114 * i, 22);
}
