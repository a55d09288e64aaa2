#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A level bar (vertical, horizontal or arc gauge) drawn from a pre-rendered image up to the
    displayed level. The display rises at once, holds a peak for m_holdTicks timer ticks and then
    falls by (1 - m_fall) of the distance per tick, independently of how the level is measured.
    Message thread only. */
class MirelMeterComponent : public juce::Component, public juce::Timer
{
public:
    enum Kind
    {
        kVertical = 0,
        kHorizontal = 1,
        kArc = 2
    };

    MirelMeterComponent (int kind, int segments, int separator, juce::Colour c1, juce::Colour c2, juce::Colour c3,
                         juce::Colour background, float split);
    ~MirelMeterComponent() override;

    /** Sets the bounds and renders the meter image for them. */
    void setMeterBounds (int x, int y, int w, int h);
    /** The level to show, 0..1 (clamped); shown as level^(1/m_skew). */
    void setLevel (float level);

    void paint (juce::Graphics&) override;
    void timerCallback() override;

    /** The fraction of the length drawn: the displayed level, rounded down to whole segments. */
    float getDrawnFraction() const;
    float getDisplayed() const { return m_displayed; }
    float getCurrent() const { return m_current; }
    const juce::Image& getMeterImage() const { return m_image; }

    int m_kind;
    int m_segments;
    int m_separator;
    float m_split;
    juce::Colour m_colours[4];
    float m_skew = 1.0f;
    float m_displayed = 0.0f;
    float m_current = 0.0f;
    int m_holdTicks = 4;
    int m_holdCounter = 0;
    float m_fall = 0.907f;
    int m_intervalMs = 60;
    bool m_needsRepaint = true;

private:
    void renderImage();
    juce::Colour colourAt (float position) const;

    juce::Image m_image;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelMeterComponent)
};
