#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class CParamSet;
class MLMEQAudioProcessorEditor;

/** The preset knob's skin: draws the knob from a vertical film strip of frames when one is
    given (frame k shows position k); without a strip the knob draws nothing and the dial face
    shows alone. */
class PresetKnobLookAndFeel : public juce::LookAndFeel_V1
{
public:
    explicit PresetKnobLookAndFeel (int numFrames) : m_numFrames (numFrames) {}

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override
    {
        return juce::LookAndFeel_V1::getTypefaceForFont (font);
    }
    juce::Font getLabelFont (juce::Label&) override { return juce::Font (12.0f); }
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

    juce::Image* m_knobImage = nullptr;
    int m_numFrames;
};

/** A dial selector for the equaliser's stored presets: a rotary knob with sixteen preset names
    around it; turning the knob or clicking a name selects that preset. */
class PresetKnobComponent : public juce::Component,
                            public juce::Value::Listener,
                            public juce::Slider::Listener,
                            public juce::Button::Listener
{
public:
    PresetKnobComponent();
    ~PresetKnobComponent() override;

    void setEditor (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet);
    void selectPreset (double index);
    void selectPreset (int index) { selectPreset ((double) index); }
    void setPresetLabel (int index, const juce::String& name);
    double getValue() const { return m_slider->getValue(); }
    void setActive (bool active);
    bool isActive() const { return m_active; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void valueChanged (juce::Value&) override;
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override {}
    void sliderDragEnded (juce::Slider*) override {}
    void buttonClicked (juce::Button*) override;

    juce::Slider* getSlider() const { return m_slider.get(); }
    juce::Label* getLabel (int i) const { return m_presetLabels[(size_t) i].get(); }
    juce::ImageButton* getButton (int i) const { return m_presetButtons[(size_t) i].get(); }

private:
    int numStoredPresets() const;

    std::unique_ptr<PresetKnobLookAndFeel> m_lookAndFeel;
    bool m_active = true;
    bool m_small = false;
    MLMEQAudioProcessorEditor* m_editor = nullptr;
    CParamSet* m_paramSet = nullptr;
    std::unique_ptr<juce::Slider> m_slider;
    std::array<std::unique_ptr<juce::Label>, 16> m_presetLabels;
    std::array<std::unique_ptr<juce::ImageButton>, 16> m_presetButtons;
    juce::Image m_background;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetKnobComponent)
};
