#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The pictures of the editors and panels, drawn once on first use and kept in JUCE's image
    cache (the processors' editors live below the application, which holds the program's PNG
    resources, so they draw their own at the sizes their layouts expect). */
namespace EditorImages
{
/** The equaliser's on/off switch, 240 x 60. */
juce::Image onOffSwitch (bool on);
/** A round lamp button, 96 x 96: unlit or lit. */
juce::Image lampButton (bool lit);
/** The save (arrow down into a tray) and open (folder) buttons, 96 x 96. */
juce::Image saveButton (bool hover);
juce::Image openButton (bool hover);
/** The Show Details button, 96 x 96. */
juce::Image detailsButton (bool pressed);
/** The grid behind the equaliser's curves, 1113 x 526. */
juce::Image eqGraph();
/** The curve panel's own background, 1100 x 510. */
juce::Image dragPanelBackground();
/** The maker's badge, 112 x 43. */
juce::Image badge();
/** A curve handle of band 0..3, 36 x 36. */
juce::Image bandHandle (int band);
/** The preset knob's dial face, 196 x 196. */
juce::Image dialFace();
/** A back arrow, 69 x 36. */
juce::Image backArrow();
/** A dark panel background of the given size (output stage and room-correction panels). */
juce::Image panelBackground (int width, int height);
/** The colours of the four bands' curves: red, yellow, green, blue. */
juce::Colour bandCurveColour (int band);
} // namespace EditorImages
