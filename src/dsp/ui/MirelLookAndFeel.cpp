/*
 * Paints JUCE controls, menus, window title bars, tooltips, table headers and progress bars in one
 * dark style. The constructor loads a colour table into the look-and-feel object, and the drawing
 * methods read it back through findColour, on the object itself or on the control, where a
 * control's own colour wins; other colours are literals in the methods. JUCE calls these methods
 * while it paints or lays out a component. The mutable inputs kept here are the colours and the
 * two text-button fields, which are read afresh at each paint.
 */
#include "dsp/ui/MirelLookAndFeel.h"

using namespace juce;

// The alpha is the top byte of argb, so 0x80808080 is a half-transparent grey and 0x00000000
// paints nothing. The size has to match the declaration in the class: rows left out would be
// zero-filled and registered under id 0.
const MirelLookAndFeel::ColourRow MirelLookAndFeel::kColourTable[78] = {
    { 0x1000100, 0xffbbbbbb }, { 0x1000101, 0xff666666 }, { 0x1000103, 0xffffffff }, { 0x1000102, 0xffffffff },
    { 0x1000d00, 0xffbbbbbb }, { 0x1000c00, 0x80808080 }, { 0x1006501, 0xff000000 }, { 0x1000200, 0xff202020 },
    { 0x1000201, 0xffffffff }, { 0x1000202, 0xffffffff }, { 0x1000203, 0xff000000 }, { 0x1000205, 0x00000000 },
    { 0x1000206, 0xffbbbbbb }, { 0x1000207, 0x00000000 }, { 0x1000280, 0x00000000 }, { 0x1000281, 0xffffffff },
    { 0x1000282, 0x00000000 }, { 0x1000300, 0x00000000 }, { 0x1000400, 0xffffffff }, { 0x1000401, 0xff808080 },
    { 0x1000501, 0x4c000000 }, { 0x1000500, 0x00000000 }, { 0x1000502, 0x80ffffff }, { 0x1000700, 0xff202020 },
    { 0x1000600, 0xffffffff }, { 0x1000601, 0xff000000 }, { 0x1000800, 0xffffffff }, { 0x1000900, 0x99666666 },
    { 0x1000a00, 0xffffffff }, { 0x1000b00, 0xff202020 }, { 0x1000e00, 0x99000000 }, { 0x1002800, 0xff202020 },
    { 0x1002810, 0x80808080 }, { 0x1002820, 0xffffffff }, { 0x1001200, 0x00000000 }, { 0x1001300, 0xff60b0e0 },
    { 0x1001310, 0x7fffffff }, { 0x1001311, 0x7f0000ff }, { 0x1001312, 0x66000000 }, { 0x1001400, 0xff000000 },
    { 0x1001500, 0xffffffff }, { 0x1001600, 0xff404040 }, { 0x1001700, 0x80808080 }, { 0x1005700, 0xff777777 },
    { 0x1001800, 0xff000000 }, { 0x1001810, 0xffffffff }, { 0x1001900, 0xff404040 }, { 0x1001a00, 0xff9cf435 },
    { 0x1001820, 0xff404040 }, { 0x1001b00, 0xff404040 }, { 0x1001c00, 0xffffffff }, { 0x1001c10, 0xceffffff },
    { 0x1005800, 0x00000000 }, { 0x1005801, 0xff777777 }, { 0x1005812, 0x80000000 }, { 0x1005814, 0x90000000 },
    { 0x1003200, 0xfff6f8f9 }, { 0x1003210, 0x4c000000 }, { 0x1003220, 0x4c0000ff }, { 0x1003230, 0x800000ff },
    { 0x1003240, 0xff000000 }, { 0x1003250, 0xffff0000 }, { 0x1001f00, 0xcc606060 }, { 0x1005400, 0x66000000 },
    { 0x1005410, 0xff000000 }, { 0x1000540, 0xff404040 }, { 0x1000541, 0xff000000 }, { 0x1000440, 0x66dddddd },
    { 0x1000441, 0x99111111 }, { 0x1004500, 0xffffffff }, { 0x1004502, 0xff404040 }, { 0x1004503, 0xff000000 },
    { 0x1007000, 0xffe5e5e5 }, { 0x1007001, 0xff000000 }, { 0x100ad00, 0x00000000 }, { 0x100ad01, 0xff000000 },
    { 0x1004100, 0xffffffff }, { 0x1000850, 0xff000000 },
};

MirelLookAndFeel::MirelLookAndFeel()
{
    // The base constructor has already run, so these rows replace its defaults and an id without a
    // row keeps the inherited colour. If an id appeared twice, the later row would win.
    for (const auto& row : kColourTable)
        setColour (row.id, Colour (row.argb));
}

Font MirelLookAndFeel::getMenuFont()
{
    // Popup menus, menu-bar items and window titles share this font. A change of size also alters
    // the item widths measured in getMenuBarItemWidth and the icon size in the title bar.
    return Font ("Arial Unicode MS", 16.0f, Font::bold);
}

void MirelLookAndFeel::drawButtonText (Graphics& g, TextButton& button, bool, bool)
{
    // With drawButtonBackground empty, this text is the whole button. Mouse state is ignored, so
    // toggling and disabling are what change its look.
    const Font font (getTextButtonFont (button, button.getHeight()));
    g.setFont (font);
    g.setColour (button.findColour (button.getToggleState() ? TextButton::textColourOnId : TextButton::textColourOffId)
                     .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));

    // The indents follow the button's shape, and a side joined to a neighbour gets a smaller one.
    // For a 100 x 30 button with a 15-high font, yIndent is min(4, 9) = 4, cornerSize 15 and
    // fontHeight 9; a free side gets min(9, 2 + 7) = 9, a joined side min(9, 2 + 3) = 5.
    const int yIndent = jmin (4, button.proportionOfHeight (0.3f));
    const int cornerSize = jmin (button.getWidth(), button.getHeight()) / 2;
    const int fontHeight = roundToInt (font.getHeight() * 0.6f);
    const int leftIndent = jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));

    // A nonzero textLeftIndent moves the text box but leaves its width as computed from the
    // indents above. Text that doesn't fit ends in an ellipsis.
    g.drawText (button.getButtonText(), textLeftIndent != 0 ? textLeftIndent : leftIndent, yIndent,
                button.getWidth() - leftIndent - rightIndent, button.getHeight() - yIndent * 2,
                Justification (textJustification), true);
}

// The lamp sits in a square as wide as the button is high, at the left edge unless the text
// carries a marker.
void MirelLookAndFeel::drawToggleButton (Graphics& g, ToggleButton& button, bool, bool)
{
    auto text = button.getButtonText();
    const int width = button.getWidth();
    const int height = button.getHeight();
    int lampX = 0;
    int textX = height + 4;
    // The marker travels inside the button's text and has to come first, in exactly this case. Its
    // 12 characters are cut off before drawing; the lamp then goes to the right edge with the text
    // to its left.
    const bool lampOnLeftOfText = text.startsWith ("[drawonleft]");
    if (lampOnLeftOfText)
    {
        text = text.substring (12);
        lampX = width - height;
    }

    // These colours stay for a disabled button, so its lamp looks the same whether it is on or
    // off.
    Colour edge (0xff000000), centre (0xff808080);
    if (button.isEnabled())
    {
        edge = button.getToggleState() ? Colour (0xff002000) : Colour (0xff000000);
        centre = button.getToggleState() ? Colour (0xff40ff40) : Colour (0xffd3d3d3);
    }

    // The radial gradient reaches beyond the lamp, so the rim doesn't get the full edge colour. At
    // height 24 the gradient runs 10 pixels from (12, 12) to y = 22, while the circle has a radius
    // of 7.
    g.setGradientFill (ColourGradient (centre, (float) (lampX + height / 2), (float) (height / 2), edge,
                                       (float) (lampX + height / 2), (float) (height - 2), true));
    g.fillEllipse ((float) (lampX + 5), 5.0f, (float) (height - 10), (float) (height - 10));

    const Font font (jmin (15.0f, (float) height * 0.78f));
    g.setFont (font);
    g.setColour (Colours::white.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));
    // Places the text so that it ends 4 pixels before the lamp's square. With width 120, height 24
    // and text 50 wide, textX is 42 and the text ends at 92, the lamp square starting at 96. It
    // needs the text without its marker and the font used for drawing.
    if (lampOnLeftOfText)
        textX = width - height - font.getStringWidth (text) - 4;

    g.drawFittedText (text, textX, 0, width - textX - 2, height, Justification::centredLeft, 10);
}

void MirelLookAndFeel::drawPopupMenuBackground (Graphics& g, int width, int height)
{
    g.fillAll (findColour (PopupMenu::backgroundColourId));
    g.setColour (findColour (PopupMenu::textColourId).withAlpha (0.6f));
    g.drawRect (0, 0, width, height);
}

void MirelLookAndFeel::drawMenuBarBackground (Graphics& g, int, int, bool, MenuBarComponent& menuBar)
{
    g.fillAll (Colour (menuBar.isEnabled() ? 0xff303030 : 0xff202020));
}

int MirelLookAndFeel::getMenuBarItemWidth (MenuBarComponent& menuBar, int itemIndex, const String& itemText)
{
    // Adding the bar's height leaves half of it free on either side of the centred text, 10 pixels
    // each in a 20-high bar. The font must be the one drawMenuBarItem uses, or the text would no
    // longer match its space.
    return getMenuBarFont (menuBar, itemIndex, itemText).getStringWidth (itemText) + menuBar.getHeight();
}

void MirelLookAndFeel::drawMenuBarItem (Graphics& g, int width, int height, int itemIndex, const String& itemText,
                                        bool isMouseOverItem, bool isMenuOpen, bool, MenuBarComponent& menuBar)
{
    // Disabled is tested first so that a disabled bar shows no highlight under the mouse.
    if (! menuBar.isEnabled())
    {
        g.setColour (menuBar.findColour (PopupMenu::textColourId).withMultipliedAlpha (0.5f));
    }
    else if (isMenuOpen || isMouseOverItem)
    {
        g.fillAll (menuBar.findColour (PopupMenu::highlightedBackgroundColourId));
        g.setColour (menuBar.findColour (PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (menuBar.findColour (PopupMenu::textColourId));
    }

    g.setFont (getMenuBarFont (menuBar, itemIndex, itemText));
    g.drawFittedText (itemText, 0, 0, width, height, Justification::centred, 1);
}

void MirelLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height, float sliderPos,
                                         float minSliderPos, float maxSliderPos, Slider::SliderStyle style,
                                         Slider& slider)
{
    // The order is back to front: the fill covers the whole area, the inherited track goes over it
    // and the thumb comes last.
    g.fillAll (slider.findColour (Slider::backgroundColourId));
    drawLinearSliderBackground (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
    drawLinearSliderThumb (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void MirelLookAndFeel::drawLinearSliderThumb (Graphics& g, int x, int y, int width, int height, float sliderPos,
                                              float minSliderPos, float maxSliderPos, Slider::SliderStyle style,
                                              Slider& slider)
{
    // The radius is fixed, so thumbs are 18 pixels across whatever the slider's size. Styles that
    // match none of the branches below get no thumb.
    const float radius = 9.0f;
    const float outline = slider.isEnabled() ? 0.8f : 0.3f;
    const Colour knob (kKnobColour);
    const Colour sphere (0xff0b6986);

    if (style == Slider::LinearHorizontal || style == Slider::LinearVertical)
    {
        // The sphere is placed by its top-left corner, hence the subtracted radius. A horizontal
        // slider with sliderPos 50, y 0 and height 20 gives kx 41 and ky 1, which centres the
        // sphere on (50, 10).
        const float kx =
            style == Slider::LinearVertical ? (float) x + (float) width * 0.5f - radius : sliderPos - radius;
        const float ky =
            style == Slider::LinearVertical ? sliderPos - radius : (float) y + (float) height * 0.5f - radius;
        drawGlassSphere (g, kx, ky, radius * 2.0f, sphere, outline);
        return;
    }

    // Draws the middle thumb of the three-value styles. The next test is a separate if, not an
    // else, because these styles also need the two end pointers.
    if (style == Slider::ThreeValueVertical)
        drawGlassSphere (g, (float) x + (float) width * 0.5f - radius, sliderPos - radius, radius * 2.0f, knob,
                         outline);
    else if (style == Slider::ThreeValueHorizontal)
        drawGlassSphere (g, sliderPos - radius, (float) y + (float) height * 0.5f - radius, radius * 2.0f, knob,
                         outline);

    if (style == Slider::TwoValueVertical || style == Slider::ThreeValueVertical)
    {
        const float sr = jmin (radius, (float) width * 0.4f);
        // The minimum pointer lies left of the centre line and the maximum pointer right of it, so
        // they can pass without covering each other. With x 0 and width 40 they start at 2 and 20,
        // each 18 wide. The last argument turns the pointer in quarter turns; 1 and 3 face
        // opposite ways.
        drawGlassPointer (g, jmax (0.0f, (float) x + (float) width * 0.5f - radius * 2.0f), minSliderPos - radius,
                          radius * 2.0f, knob, outline, 1);
        drawGlassPointer (g, jmin ((float) x + (float) width - radius * 2.0f, (float) x + (float) width * 0.5f),
                          maxSliderPos - sr, radius * 2.0f, knob, outline, 3);
    }
    else if (style == Slider::TwoValueHorizontal || style == Slider::ThreeValueHorizontal)
    {
        const float sr = jmin (radius, (float) height * 0.4f);
        // The same arrangement turned on its side: minimum above the centre line, maximum below
        // it.
        drawGlassPointer (g, minSliderPos - sr, jmax (0.0f, (float) y + (float) height * 0.5f - radius * 2.0f),
                          radius * 2.0f, knob, outline, 2);
        drawGlassPointer (g, maxSliderPos - radius,
                          jmin ((float) y + (float) height - radius * 2.0f, (float) y + (float) height * 0.5f),
                          radius * 2.0f, knob, outline, 4);
    }
}

void MirelLookAndFeel::drawDocumentWindowTitleBar (DocumentWindow& window, Graphics& g, int w, int h, int titleSpaceX,
                                                   int titleSpaceW, const Image* icon, bool drawTitleTextOnLeft)
{
    const bool active = window.isActiveWindow();

    // The window's own background colour forms the middle of the gradient, so windows with
    // different backgrounds get different title bars.
    ColourGradient gradient (Colour (0xff202020), 0.0f, 0.0f, Colour (0xff404040), 0.0f, (float) h, false);
    gradient.addColour (0.5, window.getBackgroundColour());
    g.setGradientFill (gradient);
    g.fillAll();

    const Font font (getMenuFont());
    g.setFont (font);
    int textW = font.getStringWidth (window.getName());
    int iconW = 0, iconH = 0;
    // The height test prevents a division by zero and leaves iconW at 0, which skips the drawing
    // below. The icon is scaled to the font height with 4 pixels added to its width: 32 x 32 at
    // height 16 gives 32 * 16 / 32 + 4 = 20.
    if (icon != nullptr && icon->getHeight() > 0)
    {
        iconH = (int) font.getHeight();
        iconW = icon->getWidth() * iconH / icon->getHeight() + 4;
    }

    // From here textW covers icon and title together. They are centred in the whole bar, then
    // pushed back into the title space: with w 400, textW 120, titleSpaceX 4 and titleSpaceW 250,
    // textX is 140, but 260 passes the limit of 254, so it becomes 134.
    textW = jmin (titleSpaceW, textW + iconW);
    int textX = drawTitleTextOnLeft ? titleSpaceX : jmax (titleSpaceX, (w - textW) / 2);
    if (textX + textW > titleSpaceX + titleSpaceW)
        textX = titleSpaceX + titleSpaceW - textW;

    if (icon != nullptr && iconW > 0)
    {
        g.setOpacity (active ? 1.0f : 0.6f);
        g.drawImageWithin (*icon, textX, (h - iconH) / 2, iconW, iconH, RectanglePlacement::centred, false);
        textX += iconW;
        textW -= iconW;
    }

    // A colour set on this object takes precedence over one set on the window. The contrast colour
    // is the last resort, and the only one of the three that dims with an inactive window.
    if (isColourSpecified (DocumentWindow::textColourId))
        g.setColour (findColour (DocumentWindow::textColourId));
    else if (window.isColourSpecified (DocumentWindow::textColourId))
        g.setColour (window.findColour (DocumentWindow::textColourId));
    else
        g.setColour (window.getBackgroundColour().contrasting (active ? 0.85f : 0.6f));

    g.drawText (window.getName(), textX, 0, textW, h, Justification::centredLeft, true);
}

void MirelLookAndFeel::positionDocumentWindowButtons (DocumentWindow&, int titleBarX, int titleBarY, int titleBarW,
                                                      int titleBarH, Button* minimiseButton, Button* maximiseButton,
                                                      Button* closeButton, bool positionTitleBarButtonsOnLeft)
{
    // A 32-high bar gives buttons 28 wide, the first starting 35 pixels from the right end or 4
    // from the left.
    const int buttonW = titleBarH - titleBarH / 8;
    int x = positionTitleBarButtonsOnLeft ? titleBarX + 4 : titleBarX + titleBarW - buttonW - buttonW / 4;
    const int step = positionTitleBarButtonsOnLeft ? buttonW : -buttonW;

    // Moves the shared x on after each button it places. A null button takes no space, so the next
    // one closes the gap.
    auto place = [&] (Button* b)
    {
        if (b != nullptr)
        {
            b->setBounds (x, titleBarY, buttonW, titleBarH);
            x += step;
        }
    };

    // Close is placed first and so is outermost on either side. From the edge inwards the left
    // layout continues with minimise, maximise, and the right one with maximise, minimise.
    place (closeButton);
    if (positionTitleBarButtonsOnLeft)
    {
        place (minimiseButton);
        place (maximiseButton);
    }
    else
    {
        place (maximiseButton);
        place (minimiseButton);
    }
}

void MirelLookAndFeel::drawTooltip (Graphics& g, const String& text, int width, int height)
{
    g.fillAll (Colour (0xff303030));
    g.setColour (findColour (TooltipWindow::outlineColourId));
    g.drawRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 3.0f, 1.0f);

    AttributedString s;
    s.setJustification (Justification::centred);
    s.append (text, Font (13.0f, Font::bold), findColour (TooltipWindow::textColourId));
    TextLayout layout;
    // Wraps at 400 pixels with lines of similar length. The width and height are settled before
    // this call, so a larger font here would not enlarge the tip.
    layout.createLayoutWithBalancedLineLengths (s, 400.0f);
    layout.draw (g, Rectangle<float> ((float) width, (float) height));
}

void MirelLookAndFeel::drawTableHeaderBackground (Graphics& g, TableHeaderComponent& header)
{
    g.fillAll (Colour (0xff808080));
    g.setColour (Colours::black);
    // Counts visible columns only and draws a one-pixel divider at the right edge of each; with no
    // columns the loop does not run.
    for (int i = header.getNumColumns (true); --i >= 0;)
        g.fillRect (header.getColumnPosition (i).getRight() - 1, 0, 1, header.getHeight() - 1);
}

// Fixes the text colour to white and leaves the rest to drawHeaderColumn, which a derived skin can
// call with another colour.
void MirelLookAndFeel::drawTableHeaderColumn (Graphics& g, TableHeaderComponent&, const String& columnName, int,
                                              int width, int height, bool isMouseOver, bool isMouseDown,
                                              int columnFlags)
{
    drawHeaderColumn (g, columnName, width, height, isMouseOver, isMouseDown, columnFlags, Colours::white);
}

void MirelLookAndFeel::drawHeaderColumn (Graphics& g, const String& columnName, int width, int height, bool isMouseOver,
                                         bool isMouseDown, int columnFlags, Colour textColour)
{
    // Pressed wins over hover, with the same grey at a higher opacity.
    if (isMouseDown)
        g.fillAll (Colour (0x88bbbbbb));
    else if (isMouseOver)
        g.fillAll (Colour (0x55bbbbbb));

    int rightOfText = width - 4;
    if ((columnFlags & (TableHeaderComponent::sortedForwards | TableHeaderComponent::sortedBackwards)) != 0)
    {
        // Swapping top and bottom flips the arrow. At width 100 and height 20, sortedForwards
        // gives top 7 and bottom 13, so the tip points up; backwards exchanges them. The arrow
        // starts at x = 96 - 12.5 = 83.5, and rightOfText drops to 83 so that the name stays clear
        // of it.
        const float top = (float) height * ((columnFlags & TableHeaderComponent::sortedForwards) != 0 ? 0.35f : 0.65f);
        const float bottom = (float) height - top;
        const float w = (float) height * 0.5f;
        const float x = (float) rightOfText - w * 1.25f;
        rightOfText = (int) x;

        Path arrow;
        arrow.addTriangle (x, bottom, x + w * 0.5f, top, x + w, bottom);
        g.setColour (Colour (0x99000000));
        g.fillPath (arrow);
    }

    g.setColour (textColour);
    g.setFont (Font ((float) height * 0.85f));
    g.drawFittedText (columnName, 4, 0, rightOfText - 4, height, Justification::centredLeft, 1);
}

void MirelLookAndFeel::drawProgressBar (Graphics& g, ProgressBar& bar, int width, int height, double progress,
                                        const String& textToShow)
{
    const Colour background (bar.findColour (ProgressBar::backgroundColourId));
    const Colour foreground (bar.findColour (ProgressBar::foregroundColourId));
    g.fillAll (background);

    // A progress outside 0 to 1, or NaN, means that the amount is unknown and selects the moving
    // stripes.
    if (progress >= 0.0 && progress <= 1.0)
    {
        // The two pixels taken off leave a margin around the glass shape: width 202 at progress
        // 0.25 fills 50.
        const float filled = jlimit (0.0f, (float) width - 2.0f, (float) (progress * (width - 2)));
        ColourGradient gradient (background, 0.0f, 0.0f, background, 0.0f, (float) height, false);
        gradient.addColour (0.5, foreground);
        g.setGradientFill (gradient);
        g.fillRect (0, 0, (int) filled, height);
        drawGlassLozenge (g, 1.0f, 1.0f, filled, (float) (height - 2), foreground, 0.5f, 0.0f, true, true, true, true);
    }
    else
    {
        const int stripe = height * 2;
        // The clock alone drives the animation, so no state is kept between paints. The stripes
        // shift left one pixel per 15 ms; at height 20 the pattern repeats after 40 pixels, or 600
        // ms.
        const int offset = stripe > 0 ? (int) ((Time::getMillisecondCounter() / 15) % (juce::uint32) stripe) : 0;

        Path p;
        // Each stripe is half a period wide and leans at 45 degrees, its bottom edge lying one
        // height left of its top edge. Running one period past the width keeps the slanted right
        // end covered.
        for (float x = (float) -offset; x < (float) (width + stripe); x += (float) stripe)
            p.addQuadrilateral (x, 0.0f, x + (float) stripe * 0.5f, 0.0f, x, (float) height, x - (float) stripe * 0.5f,
                                (float) height);

        if (width > 0 && height > 0)
        {
            // The glass bar is drawn once at full width and then used as the fill for the stripes,
            // so they look like cut-outs of one continuous bar.
            Image im (Image::ARGB, width, height, true);
            {
                // The inner scope ends g2 before im is used as a fill, so that drawing into the
                // image is finished by then.
                Graphics g2 (im);
                drawGlassLozenge (g2, 1.0f, 1.0f, (float) (width - 2), (float) (height - 2), foreground, 0.5f, 0.0f,
                                  true, true, true, true);
            }
            g.setTiledImageFill (im, 0, 0, 0.85f);
            g.fillPath (p);
        }
    }

    if (textToShow.isNotEmpty())
    {
        // The text can lie across both filled and empty parts, so its colour is chosen to stand
        // out from both.
        g.setColour (Colour::contrasting (background, foreground));
        g.setFont ((float) height * 0.6f);
        g.drawText (textToShow, 0, 0, width, height, Justification::centred, false);
    }
}
