#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class CParamSet;
class MLMEQAudioProcessor;
class MLMEQAudioProcessorEditor;
class MLDragPanelComponent;

/** Owns the equaliser's curve panel, maps frequency and boost to panel coordinates and back,
    turns handle drags into writes of the band's Freq and Boost (Q with Alt) and moves the handles
    when those parameters change elsewhere. Message thread only. */
class MLDragPanelController : public juce::Value::Listener, public juce::MouseListener
{
public:
    MLDragPanelController (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet);
    ~MLDragPanelController() override;

    /** Listens to parameters 1..20 (Freq, Boost, Order, Q, Filter of each band). */
    void listenToParameters();
    /** Places the panel and creates the four handles at their bands' frequency and boost. */
    void setPanelBounds (double width, double height, double x, double y);
    MLDragPanelComponent* getPanel() const { return m_panel.get(); }
    CParamSet* getParamSet() const { return m_paramSet; }
    /** The equaliser behind the editor, or null. */
    MLMEQAudioProcessor* getProcessor() const;

    double frequencyToX (double hz) const;
    double xToFrequency (double x);
    double boostToY (double dB);
    double yToBoost (double y) const;
    double yToWidth (double y) const;

    void handleDrag (int index, double x, double y, const juce::MouseEvent& event);
    void valueChanged (juce::Value& value) override;

private:
    CParamSet* m_paramSet;
    MLMEQAudioProcessorEditor* m_editor;
    std::unique_ptr<MLDragPanelComponent> m_panel;
    double m_width = 0.0;
    double m_height = 0.0;
    double m_x = 0.0;
    double m_y = 0.0;
    bool m_listening = false;

    JUCE_DECLARE_NON_COPYABLE (MLDragPanelController)
};

/** The visible curve panel: the background, one response curve per band and their dashed sum,
    and the four draggable handles. */
class MLDragPanelComponent : public juce::Component, public juce::Button::Listener
{
public:
    explicit MLDragPanelComponent (MLDragPanelController* controller);
    ~MLDragPanelComponent() override;

    void addHandle (int index, double x, double y);
    void setHandleX (int index, double x);
    void setHandleY (int index, double y);
    juce::ImageButton* getHandle (int index) const;
    int getNumHandles() const { return (int) m_handles.size(); }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override {}

    /** The response of band 0..3 in dB at each curve point (empty without a processor). */
    std::vector<float> computeBandCurve (int band) const;
    /** The same into curve, reusing its storage; false (curve left empty) without a processor. */
    bool computeBandCurve (int band, std::vector<float>& curve) const;
    int getNumPoints() const { return m_numPoints; }
    float getPointX (int i) const { return m_pointX[(size_t) i]; }

private:
    CParamSet* m_paramSet;
    MLDragPanelController* m_controller;
    std::vector<std::unique_ptr<juce::ImageButton>> m_handles;
    juce::ComponentDragger m_dragger;
    juce::ComponentBoundsConstrainer m_constrainer;
    juce::Image m_background;
    int m_numPoints = 156;
    std::vector<float> m_pointX, m_pointCos, m_pointNegSin;
    // Scratch curves of paint, kept so that a repaint (each drag step) allocates nothing.
    std::vector<float> m_paintCurve, m_paintSum;

    JUCE_DECLARE_NON_COPYABLE (MLDragPanelComponent)
};
