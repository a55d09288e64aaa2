#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A small numeric field used in place of a slider: one number shown as a label's text, changed
    by dragging up or down over it, by the mouse wheel, or by double-clicking and typing. Values
    are clamped into the range and snapped to the interval's grid; Alt-click restores the reset
    value. User edits end with a change message; the owner then reads m_value. Writes from the
    owner (setValue) send no change message. Message thread only. */
class TextBoxSlider : public juce::Label, public juce::ChangeBroadcaster
{
public:
    explicit TextBoxSlider (const juce::String& componentName);
    ~TextBoxSlider() override = default;

    /** Stores the range, derives the decimals from the interval, re-constrains the value and
        shows it without notification. */
    void setRange (double minimum, double maximum, double interval);
    /** Constrains and stores the value; the text is updated when asked for. A value that is not a
        finite number is refused. Sends no change message. */
    void setValue (double newValue, bool updateText, bool synchronous, bool flag = false);

    juce::String getTextFromValue (double value) const;
    /** The leading run of "0123456789.-" after leading white space, read as a number. */
    static double getValueFromText (const juce::String& text);
    /** The constraint rule: clamp into the range, then snap to the interval's grid. */
    double constrain (double value) const;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override {}
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    /** The drag law: how far the accumulator moves for a vertical move of dy pixels (up is
        negative dy and a positive result). */
    double dragIncrement (int dy, bool shift) const;

    double m_value = 0.0;
    double m_minimum = 0.0;
    double m_maximum = 127.0;
    double m_interval = 1.0;
    double m_resetValue = 0.0;
    double m_dragValue = 0.0;
    int m_numDecimalPlaces = 0;
    int m_lastMouseX = 0;
    int m_lastMouseY = 0;

protected:
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;
    void textEditorFocusLost (juce::TextEditor&) override;

private:
    bool canEdit() const { return isEnabled() && m_maximum > m_minimum; }
    void parseText();
    void endEditing (bool discard, bool parseAlways);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextBoxSlider)
};
