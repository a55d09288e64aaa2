#pragma once

#include "dsp/ui/TextBoxSlider.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

class CParamSet;
class FilterGraph;
class MLDragPanelController;
class MLMEQAudioProcessorEditor;
class MirelEQPresetsComponent;

/** The equaliser's four-band control surface: per band a filter-type list and boxes for Order,
    Freq, Boost and Q; the curve panel with its handles; the preset buttons; the on/off switch and
    the save and open buttons. It keeps no equaliser state of its own: every control mirrors one
    value of the live parameter set, user actions write parameters and parameter changes come
    back through value listeners. Message thread only. */
class MLMEQPanelComponent : public juce::Component,
                            public juce::Value::Listener,
                            public juce::ChangeListener,
                            public juce::Button::Listener,
                            public juce::ComboBox::Listener
{
public:
    /** Box kinds, in the order of each band's parameters. */
    enum BoxKind
    {
        kOrder = 0,
        kFreq = 1,
        kBoost = 2,
        kQ = 3
    };

    explicit MLMEQPanelComponent (FilterGraph* graph);
    ~MLMEQPanelComponent() override;

    void attach (MLMEQAudioProcessorEditor* editor, CParamSet* params);
    void setRangesFromParameters();
    void fillFilterTypeLists();
    void setDetailsHidden (bool hidden);

    void valueChanged (juce::Value&) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void comboBoxChanged (juce::ComboBox*) override;
    void buttonClicked (juce::Button*) override;
    void resized() override;
    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override {}

    /** The Value behind a control: 0 the on/off switch, 4..7 Order, 8..11 Freq, 12..15 Boost,
        16..19 Q (bands in order); any other number the class's fallback value. */
    juce::Value& getControlValueObject (int control);
    /** 0/1 for the switch, the box's value for 4..19, else 0. */
    double getControlValue (int control);

    /** Parameter index of band 0..3's box of that kind, or of its filter list. */
    static int boxParam (int band, int kind) { return 5 * band + 1 + kind; }
    static int filterParam (int band) { return 5 * band + 5; }

    TextBoxSlider* getBox (int band, int kind) const { return m_boxes[(size_t) band][(size_t) kind].get(); }
    juce::ComboBox* getFilterList (int band) const { return m_filterLists[(size_t) band].get(); }
    juce::ImageButton* getOnOffSwitch() const { return m_onOff.get(); }
    juce::ImageButton* getSaveButton() const { return m_saveButton.get(); }
    juce::ImageButton* getOpenButton() const { return m_openButton.get(); }
    juce::ImageButton* getHiddenPresetButton (int i) const { return m_hiddenPresets[(size_t) i].get(); }
    MirelEQPresetsComponent* getPresets() const { return m_presets.get(); }
    MLDragPanelController* getDragController() const { return m_dragController.get(); }
    bool areDetailsHidden() const { return m_detailsHidden; }
    bool isShowingControls() const { return m_showControls; }

    // Members nothing in the program calls.
    /** Write "Preset" 6 or 7, switching both hidden preset buttons off first. */
    void selectPreset6();
    void selectPreset7();
    /** The editor's save and open of a user preset file (slot 15), without telling the presets
        component. */
    bool savePresetToFile();
    bool loadUserPresetIntoCustomSlot();
    /** Stores an integer that nothing reads. */
    void setDisplayMode (int mode) { m_displayMode = mode; }
    /** Clears m_showControls and sets a flag that nothing reads. */
    void hideControls();
    void setGraph (FilterGraph*) {}
    void setHighlightedBand (int) {}
    void setCurveColour (juce::Colour) {}

    /** Rounds half away from zero: floor (x + 0.5) for x > 0, else ceil (x - 0.5). */
    static double roundHalfAwayFromZero (double x);

    /** The class's fallback value (see getControlValueObject). One per class, shared by its panels. */
    static juce::Value sPanelNullValue;

private:
    void writeParam (int index, const juce::var& value);

    MLMEQAudioProcessorEditor* m_editor = nullptr;
    CParamSet* m_params = nullptr;
    [[maybe_unused]] FilterGraph* m_graph;
    std::unique_ptr<MLDragPanelController> m_dragController;
    bool m_detailsHidden = false;
    bool m_showControls = false;
    bool m_listening = false;

    std::unique_ptr<MirelEQPresetsComponent> m_presets;
    std::unique_ptr<juce::ImageButton> m_onOff;
    std::array<std::unique_ptr<juce::ComboBox>, 4> m_filterLists;
    std::array<std::unique_ptr<juce::ImageButton>, 2> m_hiddenPresets;
    std::array<std::array<std::unique_ptr<juce::Label>, 4>, 4> m_boxCaptions; // [band][kind]
    std::vector<std::unique_ptr<juce::Label>> m_scaleLabels;
    std::unique_ptr<juce::ImageButton> m_detailsButton, m_saveButton, m_openButton;
    std::unique_ptr<juce::Label> m_customCaption;
    std::array<std::array<std::unique_ptr<TextBoxSlider>, 4>, 4> m_boxes; // [band][kind]
    std::unique_ptr<juce::Viewport> m_viewport;
    std::unique_ptr<juce::Label> m_title;
    std::array<std::unique_ptr<juce::Label>, 4> m_listCaptions;

    juce::Image m_graphImage, m_badgeImage;
    int m_displayMode = 0;
    bool m_controlsHidden = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MLMEQPanelComponent)
};
