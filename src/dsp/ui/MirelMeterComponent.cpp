/*
 * Shows a level as a coloured bar or a needle with peak hold. setLevel stores the new target and
 * may raise the displayed level, but does not draw; the timer takes that level through hold and
 * fall and asks for the repaint, and paint then uncovers the matching part of an image made
 * beforehand. That image comes from renderImage by way of setMeterBounds, so until setMeterBounds
 * has run a meter shows nothing but its background.
 */
#include "dsp/ui/MirelMeterComponent.h"

#include <cmath>

using namespace juce;

MirelMeterComponent::MirelMeterComponent (int kind, int segments, int separator, Colour c1, Colour c2, Colour c3,
                                          Colour background, float split)
    : m_kind (kind), m_segments (segments), m_separator (separator),
      m_split (split), m_colours{ c1, c2, c3, background }
{
    setName ("Meter Component");
    startTimer (m_intervalMs);
}

MirelMeterComponent::~MirelMeterComponent()
{
    stopTimer();
}

void MirelMeterComponent::setMeterBounds (int x, int y, int w, int h)
{
    setBounds (x, y, w, h);
    renderImage();
}

void MirelMeterComponent::setLevel (float level)
{
    // A NaN would pass through the clamp into m_current, and the next fall would leave m_displayed
    // NaN for good, since no later level compares greater than it.
    if (! std::isfinite (level))
        return;
    float x = jlimit (0.0f, 1.0f, level);
    // The root spreads out low levels: with m_skew 3, a level of 0.125 is shown at 0.5.
    if (m_skew != 1.0f && x > 0.0f)
        x = std::pow (x, 1.0f / m_skew);
    if (x > m_displayed)
    {
        m_displayed = x;
        m_holdCounter = m_holdTicks;
        m_needsRepaint = true;
    }
    m_current = x;
}

void MirelMeterComponent::timerCallback()
{
    if (m_holdCounter > 0)
    {
        --m_holdCounter;
    }
    else
    {
        // From a peak of 1 towards 0 this gives 0.907, then about 0.823. After 48 such ticks the
        // gap is below 0.01, the display snaps to the target and the repaints stop.
        m_displayed = (m_displayed - m_current) * m_fall + m_current;
        if (std::abs (m_displayed - m_current) > 0.01f)
        {
            m_needsRepaint = true;
        }
        else if (m_displayed != m_current)
        {
            m_displayed = m_current;
            m_needsRepaint = true;
        }
    }

    if (m_needsRepaint)
    {
        m_needsRepaint = false;
        repaint();
    }
}

float MirelMeterComponent::getDrawnFraction() const
{
    // With 10 segments, 0.57 becomes floor (5.7) / 10 = 0.5. Zero segments mean a continuous bar.
    if (m_segments > 0)
        return std::floor (m_displayed * (float) m_segments) / (float) m_segments;
    return m_displayed;
}

Colour MirelMeterComponent::colourAt (float position) const
{
    // The first colour up to the split, the second to halfway between the split and the end,
    // the third beyond.
    if (position < m_split)
        return m_colours[0];
    if (position < m_split + (1.0f - m_split) * 0.5f)
        return m_colours[1];
    return m_colours[2];
}

void MirelMeterComponent::renderImage()
{
    const int w = getWidth();
    const int h = getHeight();
    // Without an image paint stops after the background. A positive size also keeps the radius
    // above zero for the division further down.
    if (w <= 0 || h <= 0)
    {
        m_image = {};
        return;
    }

    m_image = Image (Image::ARGB, w, h, true);
    Graphics g (m_image);
    const int segments = m_kind == kArc && m_segments == 0 ? 8 : m_segments;

    if (m_kind == kVertical || m_kind == kHorizontal)
    {
        const int length = m_kind == kVertical ? h : w;
        for (int i = 0; i < length; ++i)
        {
            // Position 0 is the bottom of a vertical bar and the left of a horizontal one.
            g.setColour (colourAt ((float) i / (float) length));
            if (m_kind == kVertical)
                g.fillRect (0, h - 1 - i, w, 1);
            else
                g.fillRect (i, 0, 1, h);
        }
        if (segments > 0 && m_separator > 0)
        {
            g.setColour (m_colours[3]);
            // Starts at 1, so no line lies on the ends of the bar. With 375 pixels and 48 segments
            // the first line is at 7.8, rounded to 8.
            for (int s = 1; s < segments; ++s)
            {
                const int at = roundToInt ((float) length * (float) s / (float) segments);
                if (m_kind == kVertical)
                    g.fillRect (0, h - at, w, m_separator);
                else
                    g.fillRect (at, 0, m_separator, h);
            }
        }
        return;
    }

    // The arc gauge: 0.1 to 0.9 of the upper half circle, left to right, in steps of 0.02.
    const float cx = (float) w * 0.5f;
    const float cy = (float) h * 0.9f;
    const float radius = jmin ((float) w * 0.45f, (float) h * 0.8f);
    const float thickness = jmax (2.0f, radius * 0.15f);
    auto pointAt = [&] (float t)
    {
        // t = 0 is the left end of the half circle, 0.5 its top and 1 the right end; the sine is
        // subtracted because y grows downwards.
        const float angle = MathConstants<float>::pi * (1.0f - t);
        return Point<float> (cx + radius * std::cos (angle), cy - radius * std::sin (angle));
    };
    // The small margin keeps rounding in the summed t from adding one more sliver at 0.9.
    for (float t = 0.1f; t < 0.9f - 1.0e-4f; t += 0.02f)
    {
        const float fraction = (t - 0.1f) / 0.8f;
        g.setColour (colourAt (fraction));
        g.drawLine (Line<float> (pointAt (t), pointAt (jmin (0.9f, t + 0.02f))), thickness);
    }
    g.setColour (m_colours[3]);
    for (int s = 1; s < segments; ++s)
    {
        const float t = 0.1f + 0.8f * (float) s / (float) segments;
        const auto outer = pointAt (t);
        const auto towardsCentre = (Point<float> (cx, cy) - outer) * (thickness / radius);
        g.drawLine (Line<float> (outer - towardsCentre, outer + towardsCentre), (float) jmax (1, m_separator));
    }
}

void MirelMeterComponent::paint (Graphics& g)
{
    g.fillAll (m_colours[3]);
    if (! m_image.isValid())
        return;

    const int w = getWidth();
    const int h = getHeight();
    const float fraction = getDrawnFraction();
    if (m_kind == kVertical)
    {
        const int lit = (int) ((float) h * fraction);
        // Source and target rectangles are equal, so the colours stay in place as the bar grows:
        // 180 pixels at fraction 0.5 uncover rows 90 to 179.
        if (lit > 0)
            g.drawImage (m_image, 0, h - lit, w, lit, 0, h - lit, w, lit);
    }
    else if (m_kind == kHorizontal)
    {
        const int lit = (int) ((float) w * fraction);
        if (lit > 0)
            g.drawImage (m_image, 0, 0, lit, h, 0, 0, lit, h);
    }
    else
    {
        g.drawImageAt (m_image, 0, 0);
        // The needle shows the displayed level along the gauge.
        const float angle = MathConstants<float>::pi * (1.0f - (0.1f + 0.8f * m_displayed));
        const float cx = (float) w * 0.5f;
        const float cy = (float) h * 0.9f;
        const float radius = jmin ((float) w * 0.45f, (float) h * 0.8f);
        g.setColour (Colours::white);
        g.drawLine (cx, cy, cx + radius * std::cos (angle), cy - radius * std::sin (angle), 1.5f);
    }
}
