/*
 * Paints buttons, table headers and progress bars with simple gradients and supplies colours for
 * the inherited drawing. JUCE calls the draw methods while painting components that use this skin;
 * they keep no state between calls and work from their arguments and the components' colours. The
 * constructor's entries replace earlier ones for the same ids, while a colour set on a component
 * itself still wins in findColour.
 */
#include "dsp/ui/MirelSkins.h"

using namespace juce;

MirelEQ_2_LookAndFeel::MirelEQ_2_LookAndFeel()
{
    // The main skin's table with the editor's own twelve colours.
    setColour (TextButton::textColourOnId, Colour (0xff000000));
    setColour (TextButton::textColourOffId, Colour (0xff000000));
    // The values are ARGB with alpha first: 0x80 is about half opaque, 0x38 about 22 percent.
    setColour (TextEditor::outlineColourId, Colour (0x80808080));
    setColour (TextEditor::shadowColourId, Colour (0x38000000));
    setColour (PopupMenu::highlightedBackgroundColourId, Colour (0x99444444));
    setColour (Slider::thumbColourId, Colour (0xffbbbbbb));
    setColour (AlertWindow::backgroundColourId, Colour (0xffededed));
    setColour (AlertWindow::textColourId, Colour (0xff000000));
    setColour (AlertWindow::outlineColourId, Colour (0xff666666));
    setColour (TooltipWindow::backgroundColourId, Colour (0xffeeeebb));
    setColour (TooltipWindow::textColourId, Colour (0xff000000));
    setColour (TooltipWindow::outlineColourId, Colour (0x4c000000));
}

Colour MirelEQ_2_LookAndFeel::buttonEdgeColour (bool mouseOver, bool buttonDown)
{
    Colour edge (0xff606060);
    // darker (0.4f) divides each channel by 1.4, so 96 becomes about 68 in one state and about 48
    // in both.
    if (buttonDown)
        edge = edge.darker (0.4f);
    if (mouseOver)
        edge = edge.darker (0.4f);
    return edge;
}

void MirelEQ_2_LookAndFeel::drawButtonBackground (Graphics& g, Button& button, const Colour&, bool mouseOver,
                                                  bool buttonDown)
{
    const Colour edge = buttonEdgeColour (mouseOver, buttonDown);
    const float h = (float) button.getHeight();
    // Edge colour at top and bottom, light grey halfway; the background colour passed in is
    // ignored.
    ColourGradient gradient (edge, 0.0f, 0.0f, edge, 0.0f, h, false);
    gradient.addColour (0.5, Colour (0xffc0c0c0));
    g.setGradientFill (gradient);
    g.fillAll();
    g.setColour (Colour (0xff303030));
    g.drawRect (0, 0, button.getWidth(), button.getHeight(), 1);
}

void MirelEQ_2_LookAndFeel::drawTableHeaderBackground (Graphics& g, TableHeaderComponent& header)
{
    const int w = header.getWidth();
    const int h = header.getHeight();
    g.fillAll (Colour (0xffffffff));
    g.setGradientFill (ColourGradient (Colour (0xffe0e0e0), 0.0f, (float) h * 0.5f, Colour (0xfff8f8f8), 0.0f,
                                       (float) (h - 1), false));
    g.fillRect (0, h / 2, w, h);
    g.setColour (Colour (0x33000000));
    g.fillRect (0, h - 1, w, 1);
    // The index counts visible columns. The lines stop one pixel short so that the translucent
    // colour is not laid twice over the bottom line.
    for (int i = header.getNumColumns (true); --i >= 0;)
        g.fillRect (header.getColumnPosition (i).getRight() - 1, 0, 1, h - 1);
}

void MirelEQ_2_LookAndFeel::drawTableHeaderColumn (Graphics& g, TableHeaderComponent&, const String& columnName, int,
                                                   int width, int height, bool isMouseOver, bool isMouseDown,
                                                   int columnFlags)
{
    drawHeaderColumn (g, columnName, width, height, isMouseOver, isMouseDown, columnFlags, Colour (0xff000000));
}

void MirelEQ_2_LookAndFeel::drawProgressBar (Graphics& g, ProgressBar& bar, int width, int height, double progress,
                                             const String& textToShow)
{
    const Colour background (bar.findColour (ProgressBar::backgroundColourId));
    const Colour foreground (bar.findColour (ProgressBar::foregroundColourId));
    g.fillAll (background);

    // Outside 0 to 1 nothing is filled, leaving background and text. At 200 pixels wide, 0.5 fills
    // 99 pixels and 1.0 fills 198.
    if (progress >= 0.0 && progress <= 1.0)
    {
        const int filled = (int) jlimit (0.0, (double) width - 2.0, progress * (width - 2));
        ColourGradient gradient (background, 0.0f, 0.0f, background, 0.0f, (float) height, false);
        gradient.addColour (0.5, foreground);
        g.setGradientFill (gradient);
        g.fillRect (0, 0, filled, height);
    }

    if (textToShow.isNotEmpty())
    {
        // The text can cross both the filled and the empty part, so its colour has to stand out
        // from both.
        g.setColour (Colour::contrasting (background, foreground));
        g.setFont ((float) height * 0.6f);
        g.drawText (textToShow, 0, 0, width, height, Justification::centred, false);
    }
}
