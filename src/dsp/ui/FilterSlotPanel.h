#pragma once

#include "dsp/ui/MirelSkins.h"
#include "dsp/ui/TextBoxSlider.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class CParamSet;

/** What the room-correction and headphone panels share: four filter slots (select button, name
    button, gain box), an optional gain slider for the selected slot and an on/off button, over a
    parameter set laid out as 0 "Bypass", 1..4 filter paths, 5..8 slot gains, 9 "Preset", 10 spare.
    Message thread only. */
class FilterSlotPanel : public juce::Component,
                        public juce::Value::Listener,
                        public juce::ChangeListener,
                        public juce::Button::Listener,
                        public juce::Slider::Listener
{
public:
    static constexpr int kBypass = 0;
    static constexpr int kPreset = 9;
    static constexpr int kSpare = 10;
    static int nameParam (int slot) { return slot; }     ///< slot 1..4
    static int gainParam (int slot) { return 4 + slot; } ///< slot 1..4

    ~FilterSlotPanel() override;

    /** Each slot's gain box takes its parameter's range (interval 0.5, one decimal) and value. */
    void updateGainBoxes();
    /** "Bypass" becomes (Bypass == 0). */
    void toggleBypass();

    juce::ImageButton* getOnOffButton() const { return m_onOff.get(); }
    juce::Slider* getGainSlider() const { return m_slider.get(); }
    juce::ImageButton* getSelectButton (int slot) const { return m_select[(size_t) slot - 1].get(); }
    juce::TextButton* getNameButton (int slot) const { return m_name[(size_t) slot - 1].get(); }
    TextBoxSlider* getGainBox (int slot) const { return m_gain[(size_t) slot - 1].get(); }

    static juce::Colour selectedColour() { return juce::Colour (97, 176, 225); }
    static juce::Colour unselectedColour() { return juce::Colour (174, 174, 174); }

protected:
    explicit FilterSlotPanel (bool withSlider);

    /** Registers for parameters 0 and 5..9. */
    void listenToParameters (CParamSet* params);
    int presetValue() const;
    juce::String paramText (int index) const;
    double paramDouble (int index) const;
    void setParam (int index, const juce::var& value);
    /** Select button `slot` on and the others off; `slot` and its gain box in blue, the others grey. */
    void lightSlot (int slot, bool colourGainBoxes);

    /** The compact form's slider: the selected slot's gain box and gain follow; the spare value
        is set to 1. */
    void sliderMoved();
    /** The compact form's gain boxes: box 1 writes only while slot 1 is selected; boxes 2..4
        always write, and the slider follows the selected one. */
    void gainBoxChanged (int slot, const char* traceFormat);
    /** Bypass and gains echo into the controls; the slider follows the selected slot's gain. */
    bool echoParameter (juce::Value& value);

    /** When `value` is "Preset" holding a whole number in first..last, that number; else -1. */
    int presetChangeIn (juce::Value& value, int first, int last) const;
    /** The slot (1..4) of a gain box sending a change message, or 0. */
    int slotOfGainBox (juce::ChangeBroadcaster* source) const;

    void sliderValueChanged (juce::Slider* slider) override;

    CParamSet* m_paramSet = nullptr;
    bool m_listening = false;
    MirelLookAndFeelGVL m_lookAndFeel;
    std::unique_ptr<juce::ImageButton> m_onOff;
    std::unique_ptr<juce::Slider> m_slider;
    std::array<std::unique_ptr<juce::ImageButton>, 4> m_select;
    std::array<std::unique_ptr<juce::TextButton>, 4> m_name;
    std::array<std::unique_ptr<TextBoxSlider>, 4> m_gain;
};

/** Checks of filter and preset file names that come from a file chooser, a stored setting or a
    remote peer: the file must be an existing regular file with the expected extension inside its
    folder once links and ".." are resolved. */
namespace FilterFiles
{
/** Empty when the file is acceptable; otherwise the reason, for the user. */
juce::String checkFile (const juce::File& file, const juce::File& folder, const juce::String& extension);
bool isInsideFolder (const juce::File& file, const juce::File& folder);
} // namespace FilterFiles
