/*
 * Draws the editors' pictures in code and hands them out through JUCE's image cache. The image
 * functions pass a key, a pixel size and a drawing lambda to cached(), which runs the lambda only
 * when the cache holds nothing under that key. Whatever changes a drawing, such as a state, a band
 * or a size, must therefore change its key too. Offsets 1 to 13, 20 to 23, 30, 31 and the range
 * for panels above 1000 are taken. A returned Image shares its pixels with the cached one, so
 * drawing into it would alter the picture for later callers.
 */
#include "dsp/ui/EditorImages.h"

using namespace juce;

namespace
{
// A hit returns before w, h and draw are used, so a key used twice would bring back the wrong
// picture at the wrong size.
template <typename Draw> Image cached (int64 key, int w, int h, Draw&& draw)
{
    Image image = ImageCache::getFromHashCode (key);
    if (image.isValid())
        return image;
    // The last argument clears the pixels to transparent, which leaves the area outside round
    // shapes see-through.
    image = Image (Image::ARGB, w, h, true);
    {
        // The inner block destroys the Graphics before the image is cached, so drawing has ended
        // by the time it is shared.
        Graphics g (image);
        draw (g, (float) w, (float) h);
    }
    ImageCache::addImageToCache (image, key);
    return image;
}

// Keys well away from anything JUCE derives from file hashes.
constexpr int64 kKeyBase = 0x4d4c4544494d4700LL;

void drawLamp (Graphics& g, float w, float h, Colour centre)
{
    // At 96 pixels the inset is 11.52, so the dark disc is 72.96 wide. The inner disc starts at
    // 1.6 insets and loses 3.2 in width, twice as much, which keeps it centred at 59.1 wide.
    const float inset = w * 0.12f;
    g.setColour (Colour (0xff1a1a1a));
    g.fillEllipse (inset, inset, w - 2 * inset, h - 2 * inset);
    // The radial gradient starts slightly above the middle and is 0.45 h long, 43.2 pixels at 96.
    // The inner disc ends before that, so its rim does not reach the full dark colour.
    g.setGradientFill (ColourGradient (centre, w * 0.5f, h * 0.45f, centre.darker (0.8f), w * 0.5f, h * 0.9f, true));
    g.fillEllipse (inset * 1.6f, inset * 1.6f, w - 3.2f * inset, h - 3.2f * inset);
    g.setColour (Colours::white.withAlpha (0.8f));
    g.drawEllipse (inset, inset, w - 2 * inset, h - 2 * inset, 3.0f);
}
} // namespace

Image EditorImages::onOffSwitch (bool on)
{
    return cached (kKeyBase + (on ? 1 : 2), 240, 60,
                   [on] (Graphics& g, float w, float h)
                   {
                       g.setColour (Colour (0xff202020));
                       g.fillRoundedRectangle (2, 2, w - 4, h - 4, h * 0.45f);
                       g.setColour (on ? Colour (0xff60b0e0) : Colour (0xff505050));
                       // The slider fills one half with a 6 pixel margin: at 240 wide it covers
                       // 120 to 234 when on and 6 to 120 when off. The word goes in the half left
                       // free.
                       g.fillRoundedRectangle (on ? w * 0.5f : 6.0f, 6.0f, w * 0.5f - 6.0f, h - 12.0f, h * 0.4f);
                       g.setColour (Colours::white);
                       g.setFont (Font (h * 0.5f, Font::bold));
                       g.drawText (on ? "ON" : "OFF",
                                   on ? Rectangle<float> (8, 0, w * 0.5f - 8, h)
                                      : Rectangle<float> (w * 0.5f, 0, w * 0.5f - 8, h),
                                   Justification::centred);
                   });
}

Image EditorImages::lampButton (bool lit)
{
    // Lit and unlit need separate keys although the same routine draws both, because the colour is
    // part of the cached pixels.
    return cached (kKeyBase + (lit ? 3 : 4), 96, 96,
                   [lit] (Graphics& g, float w, float h)
                   { drawLamp (g, w, h, lit ? Colour (0xff60d0ff) : Colour (0xff707070)); });
}

Image EditorImages::saveButton (bool hover)
{
    return cached (kKeyBase + (hover ? 5 : 6), 96, 96,
                   [hover] (Graphics& g, float w, float h)
                   {
                       g.setColour (hover ? Colours::white : Colour (0xffc0c0c0));
                       g.drawRoundedRectangle (10, 10, w - 20, h - 20, 10, 5);
                       Path arrow;
                       // The arrow's tip is at the line's second point, so this one points down,
                       // from 0.2 h to 0.72 h.
                       arrow.addArrow (Line<float> (w * 0.5f, h * 0.2f, w * 0.5f, h * 0.72f), 12, 36, 24);
                       g.fillPath (arrow);
                   });
}

Image EditorImages::openButton (bool hover)
{
    return cached (kKeyBase + (hover ? 7 : 8), 96, 96,
                   [hover] (Graphics& g, float w, float h)
                   {
                       g.setColour (hover ? Colours::white : Colour (0xffc0c0c0));
                       Path folder;
                       folder.startNewSubPath (w * 0.12f, h * 0.25f);
                       folder.lineTo (w * 0.42f, h * 0.25f);
                       folder.lineTo (w * 0.5f, h * 0.35f);
                       folder.lineTo (w * 0.88f, h * 0.35f);
                       folder.lineTo (w * 0.88f, h * 0.8f);
                       folder.lineTo (w * 0.12f, h * 0.8f);
                       // Closing the outline adds the left edge; without it the stroked folder
                       // would stay open there.
                       folder.closeSubPath();
                       g.strokePath (folder, PathStrokeType (5.0f));
                   });
}

Image EditorImages::detailsButton (bool pressed)
{
    return cached (kKeyBase + (pressed ? 9 : 10), 96, 96,
                   [pressed] (Graphics& g, float w, float h)
                   { drawLamp (g, w, h, pressed ? Colour (0xffffd060) : Colour (0xff606060)); });
}

Image EditorImages::eqGraph()
{
    return cached (kKeyBase + 11, 1113, 526,
                   [] (Graphics& g, float w, float h)
                   {
                       g.fillAll (Colour (0xff161616));
                       g.setColour (Colour (0xff3a3a3a));
                       for (int i = 1; i < 10; ++i)
                           g.drawHorizontalLine (roundToInt (h * (float) i / 10.0f), 0.0f, w);
                       for (int i = 1; i < 12; ++i)
                           g.drawVerticalLine (roundToInt (w * (float) i / 12.0f), 0.0f, h);
                       g.setColour (Colour (0xff6a6a6a));
                       g.drawHorizontalLine (roundToInt (h * 0.5f), 0.0f, w);
                       g.drawRect (0.0f, 0.0f, w, h, 3.0f);
                   });
}

Image EditorImages::dragPanelBackground()
{
    return cached (kKeyBase + 12, 1100, 510,
                   [] (Graphics& g, float w, float h)
                   {
                       g.fillAll (Colour (0xff202428));
                       g.setColour (Colour (0xff383e44));
                       for (int i = 1; i < 16; ++i)
                           g.drawHorizontalLine (roundToInt (h * (float) i / 16.0f), 0.0f, w);
                       for (int i = 1; i < 10; ++i)
                           g.drawVerticalLine (roundToInt (w * (float) i / 10.0f), 0.0f, h);
                       g.setColour (Colour (0xff707880));
                       g.drawHorizontalLine (roundToInt (h * 0.5f), 0.0f, w);
                   });
}

Image EditorImages::badge()
{
    return cached (kKeyBase + 13, 112, 43,
                   [] (Graphics& g, float w, float h)
                   {
                       g.setColour (Colour (0xff60b0e0));
                       // Inset by 1 with a stroke of 2, the outline reaches exactly to the image
                       // edge without being cut.
                       g.drawRoundedRectangle (1, 1, w - 2, h - 2, 6, 2);
                       g.setFont (Font (h * 0.5f, Font::bold));
                       g.drawText ("HARBELL", Rectangle<float> (0, 0, w, h), Justification::centred);
                   });
}

Colour EditorImages::bandCurveColour (int band)
{
    static const Colour colours[4] = { Colour (255, 38, 0), Colour (202, 200, 0), Colour (0, 209, 0),
                                       Colour (62, 171, 255) };
    // Out-of-range bands take the nearest colour: -1 gives red and 7 gives blue.
    return colours[jlimit (0, 3, band)];
}

Image EditorImages::bandHandle (int band)
{
    // The band is limited before it enters the key. Otherwise band 10 would give offset 30, which
    // belongs to the dial face.
    const int b = jlimit (0, 3, band);
    return cached (kKeyBase + 20 + b, 36, 36,
                   [b] (Graphics& g, float w, float h)
                   {
                       g.setColour (bandCurveColour (b));
                       g.fillEllipse (2, 2, w - 4, h - 4);
                       g.setColour (Colours::white);
                       g.drawEllipse (2, 2, w - 4, h - 4, 3);
                       g.setColour (Colours::black);
                       g.setFont (Font (h * 0.6f, Font::bold));
                       g.drawText (String (b + 1), Rectangle<float> (0, 0, w, h), Justification::centred);
                   });
}

Image EditorImages::dialFace()
{
    return cached (kKeyBase + 30, 196, 196,
                   [] (Graphics& g, float w, float h)
                   {
                       g.setColour (Colour (0xff252525));
                       g.fillEllipse (w * 0.22f, h * 0.22f, w * 0.56f, h * 0.56f);
                       g.setColour (Colour (0xff8a8a8a));
                       g.drawEllipse (w * 0.22f, h * 0.22f, w * 0.56f, h * 0.56f, 2.0f);
                       for (int i = 0; i < 16; ++i)
                       {
                           // Index 0 at the bottom centre, clockwise.
                           const float angle = MathConstants<float>::pi * (0.5f + (float) i / 8.0f);
                           // Since y grows downward, index 0 has angle pi / 2 and sine 1, which is
                           // the bottom; 4 is left, 8 top and 12 right. Ticks run from 0.30 to
                           // 0.34 of the size, just outside the disc's radius of 0.28.
                           const float c = std::cos (angle), s = std::sin (angle);
                           g.drawLine (w * 0.5f + c * w * 0.3f, h * 0.5f + s * h * 0.3f, w * 0.5f + c * w * 0.34f,
                                       h * 0.5f + s * h * 0.34f, 2.0f);
                       }
                   });
}

Image EditorImages::backArrow()
{
    return cached (kKeyBase + 31, 69, 36,
                   [] (Graphics& g, float w, float h)
                   {
                       g.setColour (Colours::white);
                       Path arrow;
                       // The line runs from right to left, so the head is at the left end.
                       arrow.addArrow (Line<float> (w * 0.8f, h * 0.5f, w * 0.15f, h * 0.5f), 5, 18, 16);
                       g.fillPath (arrow);
                   });
}

Image EditorImages::panelBackground (int width, int height)
{
    // Width and height are packed into the key, so 300 x 200 gives offset 1000 + 3000000 + 200.
    // Heights must stay below 10000: 1 x 10200 and 2 x 200 would both give 21200.
    return cached (kKeyBase + 1000 + (int64) width * 10000 + height, width, height,
                   [] (Graphics& g, float w, float h)
                   {
                       // The gradient runs straight down over the full height, and the corners
                       // outside the rounded rectangle stay transparent.
                       g.setGradientFill (ColourGradient (Colour (0xff303438), 0, 0, Colour (0xff101214), 0, h, false));
                       g.fillRoundedRectangle (0, 0, w, h, 8.0f);
                       g.setColour (Colour (0xff505860));
                       g.drawRoundedRectangle (1, 1, w - 2, h - 2, 8.0f, 1.5f);
                   });
}
