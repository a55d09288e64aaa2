#pragma once

#include "dsp/ui/MirelMeterComponent.h"
#include "dsp/ui/MirelSkins.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class CParamSet;
class MirelMeterAudioProcessor;
class MirelMeterAudioProcessorEditor;

/** What the output-stage panels share: a gain slider that writes "Gain" and the saved main gain,
    two level meters fed from the processor's metering records on the panel's timer, and
    optionally a mute switch for "Gain Bypass". Message thread only. */
class MirelMeterPanelBase : public juce::Component,
                            public juce::Timer,
                            public juce::Value::Listener,
                            public juce::Slider::Listener,
                            public juce::Button::Listener
{
public:
    ~MirelMeterPanelBase() override;

    /** Keeps the three pointers; panels that follow "Gain" register as its listener. */
    virtual void attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                         CParamSet* params);

    void timerCallback() override;
    void valueChanged (juce::Value&) override;
    void sliderValueChanged (juce::Slider*) override;
    void buttonClicked (juce::Button*) override;

    juce::Slider* getGainSlider() const { return m_slider.get(); }
    MirelMeterComponent* getMeter (int i) const { return m_meters[(size_t) i].get(); }
    juce::ImageButton* getMuteSwitch() const { return m_mute.get(); }
    int getMeterMode() const { return m_meterMode; }

protected:
    enum class GainEcho
    {
        none,     ///< does not follow "Gain"
        silent,   ///< follows "Gain" without notifying its slider's listener
        writeBack ///< follows "Gain" and writes the slider's constrained value back
    };

    MirelMeterPanelBase (int meterMode, GainEcho echo);
    /** Builds the slider (range, interval, skew 4 when asked for), added and listened to. */
    void makeSlider (juce::Slider::SliderStyle style, double minimum, double maximum, bool withSkew,
                     juce::Slider::TextEntryBoxPosition box, int boxW, int boxH, const juce::String& tooltip);
    /** Two meters of the given style and ticks; exponent 3. */
    void makeMeters (int style, int ticks1, int ticks2, int tickWidth);
    void makeMuteSwitch();
    void makeSpareControls();

    MirelMeterAudioProcessorEditor* m_editor = nullptr;
    MirelMeterAudioProcessor* m_processor = nullptr;
    CParamSet* m_paramSet = nullptr;
    int m_meterMode;
    GainEcho m_echo;
    bool m_listening = false;
    std::unique_ptr<juce::Slider> m_slider;
    std::unique_ptr<MirelMeterComponent> m_meters[2];
    std::unique_ptr<juce::ImageButton> m_mute;
    std::vector<std::unique_ptr<juce::Component>> m_spares;
};

/** Horizontal gain slider and horizontal meters, 280 x 100; the editor's first panel. */
class MirelMeterPanelComponent : public MirelMeterPanelBase
{
public:
    explicit MirelMeterPanelComponent (int meterMode);
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    MirelLookAndFeelMeter m_lookAndFeel;
};

/** Vertical volume slider beside two vertical meters, 90 x 520: the equaliser window's panel. */
class MirelMeterPanelComponent1 : public MirelMeterPanelBase
{
public:
    explicit MirelMeterPanelComponent1 (int meterMode);
    void attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                 CParamSet* params) override;
    void paint (juce::Graphics&) override {}
    void resized() override;

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;
};

/** Vertical gain slider over a background picture, 198 x 505. */
class MirelMeterPanelComponent2 : public MirelMeterPanelBase
{
public:
    explicit MirelMeterPanelComponent2 (int meterMode);
    /** Also binds "Gain Bypass", which this panel has no switch for, to its fallback value. */
    void attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                 CParamSet* params) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override {}

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;
};

/** Horizontal gain slider, meters and mute switch, 280 x 90. */
class MirelMeterPanelComponent3 : public MirelMeterPanelBase
{
public:
    explicit MirelMeterPanelComponent3 (int meterMode);
    void attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                 CParamSet* params) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;
};
