/*
 * Runs a dial that picks one of up to 16 stored presets and copies it into the live parameter set.
 * A click on a zone, a turn of the knob and an outside change of the preset parameter lead to
 * selectPreset, the first directly and the other two through valueChanged. selectPreset loads the
 * preset and moves the knob, whose callback writes the preset parameter again; the circle ends
 * because a slider set to the value it already has sends nothing. setEditor has to come first,
 * since it supplies the set to listen to and copy into.
 */
#include "dsp/ui/PresetKnobComponent.h"

#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"

#include <cmath>

using namespace juce;

namespace
{
constexpr int kPresetParam = 21;
constexpr int kBypassParam = 22;
constexpr int kPresetUpdateParam = 23;

struct KnobPlace
{
    Rectangle<int> label;
    Justification justification;
    Rectangle<int> click;
};
// The index is the preset number, running clockwise from 0 at the bottom through 4 at the left, 8
// at the top and 12 at the right. Side labels are justified towards the dial.
const KnobPlace kKnobPlaces[16] = {
    { { 134, 286, 60, 16 }, Justification::centred, { 141, 264, 50, 45 } },
    { { 52, 268, 70, 16 }, Justification::centredRight, { 80, 246, 55, 36 } },
    { { 8, 237, 73, 16 }, Justification::centredRight, { 31, 223, 70, 28 } },
    { { 0, 198, 60, 16 }, Justification::centredRight, { 8, 190, 75, 30 } },
    { { -5, 153, 57, 16 }, Justification::centredRight, { 0, 149, 78, 30 } },
    { { 1, 107, 60, 16 }, Justification::centredRight, { 10, 108, 75, 30 } },
    { { 12, 65, 80, 16 }, Justification::centredRight, { 34, 68, 70, 34 } },
    { { 72, 37, 60, 16 }, Justification::centredRight, { 92, 44, 50, 40 } },
    { { 136, 23, 60, 16 }, Justification::centred, { 140, 16, 50, 28 } },
    { { 198, 37, 80, 16 }, Justification::centredLeft, { 192, 32, 72, 22 } },
    { { 241, 65, 60, 16 }, Justification::centredLeft, { 225, 65, 60, 22 } },
    { { 268, 107, 60, 16 }, Justification::centredLeft, { 256, 104, 60, 22 } },
    { { 271, 153, 59, 16 }, Justification::centredLeft, { 264, 152, 60, 22 } },
    { { 262, 198, 62, 16 }, Justification::centredLeft, { 256, 192, 65, 22 } },
    { { 247, 236, 60, 16 }, Justification::centredLeft, { 224, 224, 60, 22 } },
    { { 204, 266, 60, 16 }, Justification::centredLeft, { 197, 262, 60, 22 } },
};
} // namespace

void PresetKnobLookAndFeel::drawRotarySlider (Graphics& g, int x, int y, int width, int height, float, float, float,
                                              Slider& slider)
{
    if (m_knobImage == nullptr || ! m_knobImage->isValid())
        return;
    g.setOpacity (slider.isEnabled() ? 1.0f : 0.3f);
    // The image is read as frames stacked downwards, one per whole slider value and as tall as the
    // drawn area: at height 320, value 3 starts at row 960.
    const int sourceY = (int) ((double) height * slider.getValue());
    g.drawImage (*m_knobImage, x, y, width, height, 0, sourceY, width, height);
}

PresetKnobComponent::PresetKnobComponent()
{
    m_slider = std::make_unique<Slider> ("m_slider");
    m_slider->setSliderStyle (Slider::Rotary);
    m_slider->setTextBoxStyle (Slider::NoTextBox, false, 80, 20);
    m_slider->setColour (Slider::thumbColourId, Colour (228, 66, 130));
    m_slider->setColour (Slider::rotarySliderFillColourId, Colour ((uint8) 255, (uint8) 111, (uint8) 0, (uint8) 127));
    m_slider->setTooltip ("EQ Presets:\nChoose settings for music or specific headphones.");
    m_slider->addListener (this);
    addAndMakeVisible (*m_slider);

    for (int i = 0; i < 16; ++i)
    {
        auto label = std::make_unique<Label> ("m_label", i == 0 ? "Flat" : "0");
        label->setFont (Font ("Arial Unicode MS", 15.0f, Font::plain));
        label->setJustificationType (kKnobPlaces[i].justification);
        label->setEditable (false, false, false);
        label->setColour (Label::textColourId, Colour (171, 171, 171));
        label->setColour (TextEditor::textColourId, Colours::black);
        label->setColour (TextEditor::backgroundColourId, Colours::transparentBlack);
        addAndMakeVisible (*label);
        m_presetLabels[(size_t) i] = std::move (label);
    }
    for (int i = 0; i < 16; ++i)
    {
        // No images are set, so these are unseen click zones. Added after the slider, they lie in
        // front of it and get the mouse first.
        auto button = std::make_unique<ImageButton> ("new button");
        button->addListener (this);
        addAndMakeVisible (*button);
        m_presetButtons[(size_t) i] = std::move (button);
    }

    m_background = EditorImages::dialFace();
    // Calls resized, so the slider, labels and buttons must exist by now.
    setSize (320, 320);
    m_lookAndFeel = std::make_unique<PresetKnobLookAndFeel> (m_small ? 7 : 15);
    m_slider->setRange (0.0, m_small ? 7.0 : 15.0, 1.0);
    m_slider->setLookAndFeel (m_lookAndFeel.get());
    m_presetLabels[0]->setLookAndFeel (m_lookAndFeel.get());
}

PresetKnobComponent::~PresetKnobComponent()
{
    // The set is not owned and must still exist at this point.
    if (m_paramSet != nullptr)
        m_paramSet->removeValueListener (kPresetParam, this);
    // The slider and the first label refer to the skin without owning it, so they are detached and
    // destroyed before it goes.
    m_slider->setLookAndFeel (nullptr);
    m_presetLabels[0]->setLookAndFeel (nullptr);
    m_slider.reset();
    for (auto& l : m_presetLabels)
        l.reset();
    for (auto& b : m_presetButtons)
        b.reset();
    m_lookAndFeel.reset();
}

int PresetKnobComponent::numStoredPresets() const
{
    auto* processor = m_editor != nullptr ? m_editor->getEQProcessor() : nullptr;
    // Zero without an editor or processor, so code that has checked an index against this count
    // may use both pointers.
    return processor != nullptr ? (int) processor->getPresets().size() : 0;
}

void PresetKnobComponent::setEditor (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet)
{
    m_editor = editor;
    m_paramSet = paramSet;
    if (m_paramSet == nullptr)
        return;
    // Registered before the preset is set to 0 below, so that this change can reach valueChanged.
    m_paramSet->addValueListener (kPresetParam, this);
    auto* preset = m_paramSet->getParam (kPresetParam);
    const int n = numStoredPresets();
    if (preset != nullptr)
    {
        const int maximum = (int) preset->maximum;
        for (int i = 0; i < maximum && i < n; ++i)
            setPresetLabel (i, m_editor->getEQProcessor()->getPresets()[(size_t) i]->getName());
        if (n >= 1)
            preset->setValue (0);
    }
    m_slider->setValue (0.0, sendNotificationAsync);
}

void PresetKnobComponent::selectPreset (double index)
{
    // Casting a NaN or an infinity to int is undefined.
    if (! std::isfinite (index))
        return;
    const int k = (int) index;
    auto* processor = m_editor != nullptr ? m_editor->getEQProcessor() : nullptr;
    if (processor != nullptr && m_paramSet != nullptr && k >= 0 && k < numStoredPresets())
    {
        CParamSet* stored = processor->getPresets()[(size_t) k].get();
        // The stored set gets its own index and the live bypass state before the copy, so that
        // loading a preset brings in neither an old index nor a different bypass.
        if (auto* p = stored->getParam (kPresetParam))
            p->setValue (k);
        if (auto* b = stored->getParam (kBypassParam))
            if (auto* live = m_paramSet->getParam (kBypassParam))
                b->setValue ((bool) live->getValue());
        m_paramSet->copyFrom (stored);
    }
    // Reached for an index without a stored preset too: the knob moves, but nothing is loaded.
    m_slider->setValue (index, sendNotificationAsync);
}

void PresetKnobComponent::setPresetLabel (int index, const String& name)
{
    debugTrace ("setPresetLabel: name %d = %s", index, name.toRawUTF8());
    const int n = numStoredPresets();
    // The index has to fit both the 16 labels and the stored presets.
    if (n >= 1 && index >= 0 && index <= 15 && index < n)
        m_presetLabels[(size_t) index]->setText (name, dontSendNotification);
}

void PresetKnobComponent::setActive (bool active)
{
    m_active = active;
    m_slider->setEnabled (active);
    repaint();
}

void PresetKnobComponent::paint (Graphics& g)
{
    g.setOpacity (m_active ? 1.0f : 0.3f);
    g.drawImage (m_background, 0, 0, 320, 320, 0, 0, m_background.getWidth(), m_background.getHeight());
}

void PresetKnobComponent::resized()
{
    m_slider->setBounds (4, 4, m_small ? 160 : 320, m_small ? 160 : 320);
    for (int i = 0; i < 16; ++i)
    {
        m_presetLabels[(size_t) i]->setBounds (kKnobPlaces[i].label);
        m_presetButtons[(size_t) i]->setBounds (kKnobPlaces[i].click);
    }
}

void PresetKnobComponent::sliderValueChanged (Slider* slider)
{
    if (slider != m_slider.get() || m_paramSet == nullptr)
        return;
    const double v = slider->getValue();
    debugTrace ("sliderValueChanged: newValue = %g", v);
    auto* bypass = m_paramSet->getParam (kBypassParam);
    // Read before the preset is written and put back afterwards, in case that write changes the
    // bypass before it returns.
    const bool b = bypass != nullptr && (bool) bypass->getValue();
    if (auto* p = m_paramSet->getParam (kPresetParam))
        p->setValue (v);
    if (bypass != nullptr)
        bypass->setValue (b);
    // Written last, when preset and bypass already have their values.
    if (auto* p = m_paramSet->getParam (kPresetUpdateParam))
        p->setValue (1);
}

void PresetKnobComponent::buttonClicked (Button* button)
{
    for (int i = 0; i < 16; ++i)
        if (m_presetButtons[(size_t) i].get() == button)
        {
            selectPreset (i);
            return;
        }
}

void PresetKnobComponent::valueChanged (Value& value)
{
    if (m_paramSet == nullptr)
        return;
    auto* preset = m_paramSet->getParam (kPresetParam);
    // The Value passed in can be a different object on the same source, so sources are compared
    // and not addresses.
    if (preset == nullptr || ! preset->refersToSameSourceAs (value))
        return;
    const double v = (double) value.getValue();
    if (! std::isfinite (v) || v < 0.0)
        return;
    selectPreset (v);
    // An asynchronous notification delays the callback but not the value, so getValue already
    // gives the new position. It differs from v when the slider had to clamp: 20 becomes 15 at
    // most, and no label is renamed.
    if (v == m_slider->getValue() && m_paramSet->getName().isNotEmpty())
        setPresetLabel ((int) v, m_paramSet->getName());
}
