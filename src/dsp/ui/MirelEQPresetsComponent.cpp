/*
 * Runs a grid of sixteen lamp buttons that load the equaliser's stored presets. A click, a change
 * of the preset parameter and the initial sync in setEditor all end in selectPreset, which loads
 * the preset, moves the lit lamp and stores the index in the settings. m_currentPreset ties these
 * paths together: each calls selectPreset only when the new index differs from it, so a selection
 * that comes back as a callback is not handled twice. Until setEditor supplies an editor, a click
 * moves the lamp and the setting but loads nothing.
 */
#include "dsp/ui/MirelEQPresetsComponent.h"

#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/EditorValues.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"

#include <cmath>

using namespace juce;

namespace
{
constexpr int kPresetParam = 21;

struct Place
{
    int buttonX, buttonY, labelX, labelY, labelH;
};
// Entry i is in column i / 8 and row i % 8, with 40 pixels between button rows: i = 10 gives
// column 1, row 2, so x is 177 and y is 45 + 2 * 40 = 125.
const Place kPlaces[16] = {
    { 15, 45, 50, 51, 16 },     { 15, 85, 50, 91, 16 },     { 15, 125, 50, 131, 16 },   { 15, 165, 50, 171, 16 },
    { 15, 205, 50, 212, 15 },   { 15, 245, 50, 251, 16 },   { 15, 285, 50, 291, 16 },   { 15, 325, 50, 331, 16 },
    { 177, 45, 216, 51, 16 },   { 177, 85, 216, 91, 16 },   { 177, 125, 216, 131, 16 }, { 177, 165, 216, 171, 16 },
    { 177, 205, 216, 212, 15 }, { 177, 245, 216, 251, 16 }, { 177, 285, 216, 291, 16 }, { 177, 325, 216, 332, 16 },
};
} // namespace

MirelEQPresetsComponent::MirelEQPresetsComponent()
{
    const Image off = EditorImages::lampButton (false);
    const Image lit = EditorImages::lampButton (true);
    for (int i = 0; i < kNumButtons; ++i)
    {
        auto button = std::make_unique<ImageButton> ("new button");
        // ImageButton draws its down image while toggled on, so passing the lit image there keeps
        // the chosen lamp lit.
        button->setImages (false, true, true, off, 1.0f, Colour(), lit, 0.989f, Colour(), lit, 1.0f, Colour());
        button->setClickingTogglesState (true);
        button->addListener (this);
        addAndMakeVisible (*button);
        m_presetButtons[(size_t) i] = std::move (button);

        auto label = std::make_unique<Label> ("m_label", i == 0 ? "Flat" : i == 15 ? "Custom" : "EQUALIZER");
        label->setFont (Font ("Helvetica Neue LT Std", 14.0f, Font::plain));
        label->setJustificationType (Justification::centredLeft);
        label->setEditable (false, false, false);
        label->setColour (Label::textColourId, Colours::white);
        label->setColour (TextEditor::textColourId, Colours::black);
        label->setColour (TextEditor::backgroundColourId, Colours::transparentBlack);
        addAndMakeVisible (*label);
        m_presetLabels[(size_t) i] = std::move (label);
    }
    // Comes last because it triggers resized(), which dereferences every button and label.
    setSize (340, 520);
}

MirelEQPresetsComponent::~MirelEQPresetsComponent()
{
    if (m_paramSet != nullptr)
        m_paramSet->removeValueListener (kPresetParam, this);
}

void MirelEQPresetsComponent::resized()
{
    for (int i = 0; i < kNumButtons; ++i)
    {
        const auto& p = kPlaces[i];
        m_presetButtons[(size_t) i]->setBounds (p.buttonX, p.buttonY, 28, 28);
        m_presetLabels[(size_t) i]->setBounds (p.labelX, p.labelY, 120, p.labelH);
    }
}

void MirelEQPresetsComponent::setEditor (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet)
{
    m_editor = editor;
    m_paramSet = paramSet;
    if (m_paramSet == nullptr)
        return;
    m_paramSet->addValueListener (kPresetParam, this);

    auto* preset = m_paramSet->getParam (kPresetParam);
    auto* processor = m_editor != nullptr ? m_editor->getEQProcessor() : nullptr;
    if (preset == nullptr)
        return;

    const int maximum = wholeNumberOf (preset->maximum);
    // A maximum of 0 asks the processor to load its presets; for 1 to 16 the labels are filled
    // instead, stopping at the end of the preset list if that is shorter.
    if (maximum == 0)
    {
        if (processor != nullptr)
            processor->loadEQPresets();
    }
    else if (maximum >= 1 && maximum <= 16 && processor != nullptr)
    {
        const auto& presets = processor->getPresets();
        for (int i = 0; i < maximum && i < (int) presets.size(); ++i)
            setPresetLabel (i, presets[(size_t) i]->getName());
    }

    // Counted only now, since loadEQPresets may just have run.
    const int n = processor != nullptr ? (int) processor->getPresets().size() : 0;
    if (n >= 1)
    {
        int k = CAppSettings::getInstance()->getEQPreset();
        // A remembered index beyond the list falls back to the first preset: with n = 10, a stored
        // 12 becomes 0.
        if (k < 0 || k >= n)
            k = 0;
        preset->setValue (k);
    }

    // Read from the parameter rather than from k, because with no presets there is no k and the
    // value the parameter already holds decides.
    const var current = preset->getValue();
    const double v = (double) current;
    if (std::isfinite (v) && wholeNumberOf (v) != m_currentPreset)
        selectPreset (wholeNumberOf (v));
}

// An index without a stored preset loads nothing, yet it still becomes the current one and is
// saved. Outside 0 to 15 all the lamps go dark.
void MirelEQPresetsComponent::selectPreset (int index)
{
    auto* processor = m_editor != nullptr ? m_editor->getEQProcessor() : nullptr;
    if (processor != nullptr && index >= 0 && index < (int) processor->getPresets().size())
    {
        processor->loadMenuPreset ((unsigned int) index);
        setPresetLabel (index, processor->getPresets()[(size_t) index]->getName());
    }
    m_currentPreset = index;
    // Silent, since a notification would come back through buttonClicked.
    for (auto& button : m_presetButtons)
        button->setToggleState (false, dontSendNotification);
    if (index >= 0 && index < kNumButtons)
        m_presetButtons[(size_t) index]->setToggleState (true, dontSendNotification);

    auto* settings = CAppSettings::getInstance();
    settings->setEQPreset (index);
    settings->saveIfNeeded();
}

void MirelEQPresetsComponent::setPresetLabel (int index, const String& name)
{
    // selectPreset can pass an index above 15 when the processor has more presets than there are
    // labels.
    if (index < 0 || index >= kNumButtons)
        return;
    m_presetLabels[(size_t) index]->setText (name, dontSendNotification);
}

void MirelEQPresetsComponent::buttonClicked (Button* button)
{
    for (int i = 0; i < kNumButtons; ++i)
        if (m_presetButtons[(size_t) i].get() == button)
        {
            if (i != m_currentPreset)
                selectPreset (i);
            return;
        }
}

void MirelEQPresetsComponent::valueChanged (Value& value)
{
    if (m_paramSet == nullptr)
        return;
    auto* preset = m_paramSet->getParam (kPresetParam);
    // Compared by source, so a callback from another Value is ignored even if it holds the same
    // number.
    if (preset == nullptr || ! preset->refersToSameSourceAs (value))
        return;
    const double v = (double) value.getValue();
    // NaN and infinity have no whole number to select, so they are dropped before the conversion.
    if (std::isfinite (v) && wholeNumberOf (v) != m_currentPreset)
        selectPreset (wholeNumberOf (v));
}

void MirelEQPresetsComponent::changeListenerCallback (ChangeBroadcaster*)
{
    // Registered with no broadcaster: the Preset value is all it would read.
}
