/*
 * Turns mouse gestures and typed text into a constrained number shown as the label's text.
 * Dragging, the wheel, Alt-click and text entry all pass through setValue, which constrains the
 * input and stores it in m_value. A drag also keeps m_dragValue, an unsnapped accumulator, so that
 * small moves add up between grid steps. Drags and ended text edits then send a change message.
 */
#include "dsp/ui/TextBoxSlider.h"

#include <cmath>
#include <cstdlib>

using namespace juce;

TextBoxSlider::TextBoxSlider (const String& componentName) : Label (componentName, "0")
{
    setRepaintsOnMouseActivity (true);
    setEditable (false, false, false);
    setEnabled (true);
}

// The grid starts at the minimum, not at zero: with minimum 1 and interval 2, 3.9 gives 1 + 2 *
// floor (1.95) = 3. An empty range yields the minimum.
double TextBoxSlider::constrain (double value) const
{
    if (value <= m_minimum || m_maximum <= m_minimum)
        return m_minimum;
    if (value >= m_maximum)
        return m_maximum;
    if (m_interval > 0.0)
        return m_minimum + m_interval * std::floor ((value - m_minimum) / m_interval + 0.5);
    return value;
}

void TextBoxSlider::setValue (double newValue, bool updateText, bool synchronous, bool)
{
    if (! std::isfinite (newValue))
        return;
    const double result = constrain (newValue);
    if (result == m_value)
        return;

    hideEditor (true);
    m_value = result;
    if (updateText)
        setText (getTextFromValue (m_value), synchronous ? sendNotificationSync : sendNotificationAsync);
    repaint();
}

void TextBoxSlider::setRange (double minimum, double maximum, double interval)
{
    m_minimum = minimum;
    m_maximum = maximum;
    m_interval = interval;
    m_numDecimalPlaces = 7;
    if (interval != 0.0)
    {
        // Intervals under 1e-7 scale to 0, which no count of decimals describes: keep 7.
        int v = std::abs ((int) (interval * 10000000.0));
        // Each trailing zero is a decimal not needed: 0.5 scales to 5000000, loses six zeros and
        // leaves one decimal.
        while (v != 0 && v % 10 == 0)
        {
            --m_numDecimalPlaces;
            v /= 10;
        }
    }
    setValue (m_value, false, false, false);
    // setValue returns early when the value is unchanged, so the text is rewritten here for the
    // new decimals.
    setText (getTextFromValue (m_value), dontSendNotification);
}

String TextBoxSlider::getTextFromValue (double value) const
{
    if (m_numDecimalPlaces > 0)
        return String (value, m_numDecimalPlaces);
    return String (roundToInt (value));
}

double TextBoxSlider::getValueFromText (const String& text)
{
    return text.trimStart().initialSectionContainingOnly ("0123456789.-").getDoubleValue();
}

// Quadratic in the move, plus half a step: over 0 to 127 with interval 1, one pixel gives 0.5, ten
// about 1.93, and 66 or more about 63.97.
double TextBoxSlider::dragIncrement (int dy, bool shift) const
{
    const double d = (double) jlimit (-66, 66, dy);
    // Without this, a purely horizontal move would still lower the value by half a step.
    if (d == 0.0)
        return 0.0;
    const double step = shift ? m_interval * 10.0 : m_interval;
    double t = d * d - 2.0;
    if (t <= 0.0)
        t = 0.0;
    const double inc = (m_maximum - m_minimum) * (t * 0.5) * (1.0 / 4356.0) + step * 0.5;
    return dy < 0 ? inc : -inc;
}

void TextBoxSlider::mouseDown (const MouseEvent& e)
{
    if (! canEdit())
        return;
    hideEditor (true);
    m_lastMouseX = e.x;
    m_lastMouseY = e.y;
    if (e.mods.isAltDown())
    {
        m_dragValue = 0.0;
        // Any value other than the reset value makes the reset refresh the text.
        m_value = 0.1;
        setValue (m_resetValue, true, false, true);
        repaint();
    }
    else
    {
        m_dragValue = m_value;
    }
}

void TextBoxSlider::mouseDrag (const MouseEvent& e)
{
    if (! canEdit())
        return;
    m_dragValue += dragIncrement (e.y - m_lastMouseY, e.mods.isShiftDown());
    // Keeps a drag past either end from piling up overshoot that would have to be dragged back
    // first.
    m_dragValue = jlimit (m_minimum, m_maximum, m_dragValue);
    setValue (m_dragValue, true, false);
    m_lastMouseX = e.x;
    m_lastMouseY = e.y;
    sendChangeMessage();
}

void TextBoxSlider::mouseDoubleClick (const MouseEvent&)
{
    showEditor();
}

void TextBoxSlider::mouseWheelMove (const MouseEvent& e, const MouseWheelDetails& wheel)
{
    if (! canEdit() || ModifierKeys::currentModifiers.isAnyMouseButtonDown())
        return;
    // The wheel's direction picks the way; a wheel event without movement changes nothing.
    const float delta = std::abs (wheel.deltaY) >= std::abs (wheel.deltaX) ? wheel.deltaY : wheel.deltaX;
    if (delta == 0.0f)
        return;
    hideEditor (false);
    const double step = e.mods.isShiftDown() ? m_interval : m_interval * 10.0;
    setValue (m_value + (delta > 0.0f ? step : -step), true, true);
}

void TextBoxSlider::parseText()
{
    setValue (getValueFromText (getText (false)), true, true);
}

void TextBoxSlider::textEditorTextChanged (TextEditor&)
{
    // While the field or its editor has the focus, half-typed text is left alone until the edit
    // ends.
    if (! hasKeyboardFocus (true))
        parseText();
}

void TextBoxSlider::endEditing (bool discard, bool parseAlways)
{
    // Comes before parseText, which reads the label's own text: closing the editor is what commits
    // or discards the typed text.
    hideEditor (discard);
    if (parseAlways || ! hasKeyboardFocus (true))
        parseText();
    if (hasKeyboardFocus (true))
    {
        grabKeyboardFocus();
        setText (getTextFromValue (m_value), dontSendNotification);
    }
    sendChangeMessage();
}

void TextBoxSlider::textEditorReturnKeyPressed (TextEditor&)
{
    endEditing (false, true);
}

void TextBoxSlider::textEditorEscapeKeyPressed (TextEditor&)
{
    endEditing (true, false);
}

void TextBoxSlider::textEditorFocusLost (TextEditor&)
{
    endEditing (false, false);
}
