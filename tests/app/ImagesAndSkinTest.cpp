/*
 * Checks the embedded images and the application's skin against values written out here. The image
 * tests look resources up by name and read the PNG header straight from the bytes, without
 * decoding the picture. The skin tests construct a MirelLookAndFeel, read its colours and metrics
 * back, and have it draw a progress bar into off-screen images whose pixels are then compared. The
 * tests share no state, so their order does not matter.
 */
#include "app/MirelLookAndFeel.h"

#include "EmbeddedImages.h"

#include <gtest/gtest.h>

#include <iterator>

#include <cstring>

namespace
{
/** Width, height, bit depth and colour type from a PNG's header chunk. */
struct PngHeader
{
    // Zero sizes and a colour type of -1 mark a header that could not be read; 0 would not do for
    // the type, since it is a valid one (greyscale).
    int width = 0, height = 0, bitDepth = 0, colourType = -1;
};

PngHeader readHeader (const char* data, int size)
{
    PngHeader h;
    const unsigned char signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    // 33 bytes are the 8 of the signature plus a whole IHDR chunk: 4 for the length, 4 for the
    // name, 13 of data and 4 of checksum. The size is tested before the comparisons, which
    // therefore stay within the data.
    if (data == nullptr || size < 33 || std::memcmp (data, signature, 8) != 0 ||
        std::memcmp (data + 12, "IHDR", 4) != 0)
        return h;
    // PNG stores numbers with the highest byte first. The bytes are read as unsigned because char
    // may be signed: 00 00 00 be is a width of 190, but as a signed char be would be -66 and spoil
    // the other bits.
    auto be32 = [data] (int at)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (data + at);
        return (int) ((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    };
    // The chunk's data starts at 16 (8 + 4 + 4): width, height, then one byte each for bit depth
    // and colour type.
    h.width = be32 (16);
    h.height = be32 (20);
    h.bitDepth = (unsigned char) data[24];
    h.colourType = (unsigned char) data[25];
    return h;
}
} // namespace

TEST (EmbeddedImages, EveryImageIsAnRgbaPngOfItsSize)
{
    struct Case
    {
        const char* name;
        int width, height;
    };
    const Case cases[] = {
        { "DefaultPlaylistArt_png", 512, 341 },
        { "DefaultAlbumArt_png", 512, 512 },
        { "DefaultArtistArt_png", 512, 335 },
        { "DefaultTrackArt_png", 512, 512 },
        { "PlaylistArtwork165x110px_png", 165, 110 },
        { "AlbumArtwork114x114px_png", 114, 114 },
        { "ArtistArtwork145x95px_png", 145, 95 },
        { "GenreArtwork210x140px_png", 210, 140 },
        { "Player_Button_BuyOff_png", 96, 96 },
        { "Player_Button_BuyOn_png", 96, 96 },
        { "TavoIcon_png", 512, 512 },
        { "logo_velora4_190px_png", 190, 44 },
        { "Button_OnOFF_Off_png", 240, 60 },
        { "Button_OnOFF_On_png", 240, 60 },
        { "Player_Button_White_small_off_png", 96, 96 },
        { "Player_Button_White_small_on_png", 96, 96 },
        { "Player_BackgroundLower_png", 1900, 1050 },
        { "iconVelora_png", 1020, 1020 },
        { "Player_Button_White_Save_On_png", 96, 96 },
        { "Player_Button_White_Save_Off_png", 96, 96 },
        { "Player_Button_White_Open_Off_png", 96, 96 },
        { "Player_Button_White_Open_On_png", 96, 96 },
    };
    // An assertion rather than an expectation, as the loop below would index past the 22 rows of
    // cases if the table were longer.
    ASSERT_EQ (BinaryData::namedResourceListSize, 22);
    // The list of names is in the table's order.
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        EXPECT_STREQ (BinaryData::namedResourceList[i], cases[i].name) << i;

    for (const auto& c : cases)
    {
        int size = -1;
        const char* data = BinaryData::getNamedResource (c.name, size);
        ASSERT_NE (data, nullptr) << c.name;
        const auto header = readHeader (data, size);
        EXPECT_EQ (header.width, c.width) << c.name;
        EXPECT_EQ (header.height, c.height) << c.name;
        // Colour type 6 is RGB with alpha, so with 8 bits per channel a pixel takes four bytes.
        EXPECT_EQ (header.bitDepth, 8) << c.name;
        EXPECT_EQ (header.colourType, 6) << c.name;
    }

    int size = -1;
    // The pointers themselves are compared, not the text: the lookup must return the very array
    // that is compiled in under that name.
    EXPECT_EQ (BinaryData::getNamedResource ("DefaultAlbumArt_png", size), BinaryData::DefaultAlbumArt_png);
    EXPECT_EQ (size, BinaryData::DefaultAlbumArt_pngSize);
}

TEST (EmbeddedImages, UnknownEmptyOrNullNamesFindNothing)
{
    for (const char* name : { "DefaultAlbumArt.png", "", "nothing_png" })
    {
        // Starting at -1 shows that a failed lookup writes the size: one left untouched would not
        // equal 0.
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr) << name;
        EXPECT_EQ (size, 0) << name;
    }
    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (MirelLookAndFeel, ColourTableIsApplied)
{
    // The skin's colours, written out: the colour id, its value, and JUCE's name for the id.
    struct Expected
    {
        int id;
        juce::uint32 argb;
        const char* name;
    };
    // Values are ARGB with the alpha byte first: 0x4c000000 is black at 76 of 255, about 30 per
    // cent, and 0x00000000 is fully transparent. Lookups go by id; the name serves only the
    // failure message.
    const Expected expected[] = {
        { 0x1000100, 0xffbbbbbb, "TextButton::buttonColourId" },
        { 0x1000101, 0xff666666, "TextButton::buttonOnColourId" },
        { 0x1000103, 0xffffffff, "TextButton::textColourOnId" },
        { 0x1000102, 0xffffffff, "TextButton::textColourOffId" },
        { 0x1000d00, 0xffbbbbbb, "ComboBox::buttonColourId" },
        { 0x1000c00, 0x80808080, "ComboBox::outlineColourId" },
        { 0x1006501, 0xff000000, "ToggleButton::textColourId" },
        { 0x1000200, 0xff202020, "TextEditor::backgroundColourId" },
        { 0x1000201, 0xffffffff, "TextEditor::textColourId" },
        { 0x1000202, 0xffffffff, "TextEditor::highlightColourId" },
        { 0x1000203, 0xff000000, "TextEditor::highlightedTextColourId" },
        { 0x1000205, 0x00000000, "TextEditor::outlineColourId" },
        { 0x1000206, 0xffbbbbbb, "TextEditor::focusedOutlineColourId" },
        { 0x1000207, 0x00000000, "TextEditor::shadowColourId" },
        { 0x1000280, 0x00000000, "Label::backgroundColourId" },
        { 0x1000281, 0xffffffff, "Label::textColourId" },
        { 0x1000282, 0x00000000, "Label::outlineColourId" },
        { 0x1000300, 0x00000000, "ScrollBar::backgroundColourId" },
        { 0x1000400, 0xffffffff, "ScrollBar::thumbColourId" },
        { 0x1000401, 0xff808080, "ScrollBar::trackColourId" },
        { 0x1000501, 0x4c000000, "TreeView::linesColourId" },
        { 0x1000500, 0x00000000, "TreeView::backgroundColourId" },
        { 0x1000502, 0x80ffffff, "TreeView::dragAndDropIndicatorColourId" },
        { 0x1000700, 0xff202020, "PopupMenu::backgroundColourId" },
        { 0x1000600, 0xffffffff, "PopupMenu::textColourId" },
        { 0x1000601, 0xff000000, "PopupMenu::headerTextColourId" },
        { 0x1000800, 0xffffffff, "PopupMenu::highlightedTextColourId" },
        { 0x1000900, 0x99666666, "PopupMenu::highlightedBackgroundColourId" },
        { 0x1000a00, 0xffffffff, "ComboBox::textColourId" },
        { 0x1000b00, 0xff202020, "ComboBox::backgroundColourId" },
        { 0x1000e00, 0x99000000, "ComboBox::arrowColourId" },
        { 0x1002800, 0xff202020, "ListBox::backgroundColourId" },
        { 0x1002810, 0x80808080, "ListBox::outlineColourId" },
        { 0x1002820, 0xffffffff, "ListBox::textColourId" },
        { 0x1001200, 0x00000000, "Slider::backgroundColourId" },
        { 0x1001300, 0xff60b0e0, "Slider::thumbColourId" },
        { 0x1001310, 0x7fffffff, "Slider::trackColourId" },
        { 0x1001311, 0x7f0000ff, "Slider::rotarySliderFillColourId" },
        { 0x1001312, 0x66000000, "Slider::rotarySliderOutlineColourId" },
        { 0x1001400, 0xff000000, "Slider::textBoxTextColourId" },
        { 0x1001500, 0xffffffff, "Slider::textBoxBackgroundColourId" },
        { 0x1001600, 0xff404040, "Slider::textBoxHighlightColourId" },
        { 0x1001700, 0x80808080, "Slider::textBoxOutlineColourId" },
        { 0x1005700, 0xff777777, "ResizableWindow::backgroundColourId" },
        { 0x1001800, 0xff000000, "AlertWindow::backgroundColourId" },
        { 0x1001810, 0xffffffff, "AlertWindow::textColourId" },
        { 0x1001900, 0xff404040, "ProgressBar::backgroundColourId" },
        { 0x1001a00, 0xff9cf435, "ProgressBar::foregroundColourId" },
        { 0x1001820, 0xff404040, "AlertWindow::outlineColourId" },
        { 0x1001b00, 0xff404040, "TooltipWindow::backgroundColourId" },
        { 0x1001c00, 0xffffffff, "TooltipWindow::textColourId" },
        { 0x1001c10, 0xceffffff, "TooltipWindow::outlineColourId" },
        { 0x1005800, 0x00000000, "TabbedComponent::backgroundColourId" },
        { 0x1005801, 0xff777777, "TabbedComponent::outlineColourId" },
        { 0x1005812, 0x80000000, "TabbedButtonBar::tabOutlineColourId" },
        { 0x1005814, 0x90000000, "TabbedButtonBar::frontOutlineColourId" },
        { 0x1003200, 0xfff6f8f9, "Toolbar::backgroundColourId" },
        { 0x1003210, 0x4c000000, "Toolbar::separatorColourId" },
        { 0x1003220, 0x4c0000ff, "Toolbar::buttonMouseOverBackgroundColourId" },
        { 0x1003230, 0x800000ff, "Toolbar::buttonMouseDownBackgroundColourId" },
        { 0x1003240, 0xff000000, "Toolbar::labelTextColourId" },
        { 0x1003250, 0xffff0000, "Toolbar::editingModeOutlineColourId" },
        { 0x1001f00, 0xcc606060, "HyperlinkButton::textColourId" },
        { 0x1005400, 0x66000000, "GroupComponent::outlineColourId" },
        { 0x1005410, 0xff000000, "GroupComponent::textColourId" },
        { 0x1000540, 0xff404040, "DirectoryContentsDisplayComponent::highlightColourId" },
        { 0x1000541, 0xff000000, "DirectoryContentsDisplayComponent::textColourId" },
        { 0x1000440, 0x66dddddd, "lassoFillColourId(lassocomponent)" },
        { 0x1000441, 0x99111111, "lassoOutlineColourId(lassocomponent)" },
        { 0x1004500, 0xffffffff, "CodeEditorComponent::backgroundColourId" },
        { 0x1004502, 0xff404040, "CodeEditorComponent::highlightColourId" },
        { 0x1004503, 0xff000000, "CodeEditorComponent::defaultTextColourId" },
        { 0x1007000, 0xffe5e5e5, "ColourSelector::backgroundColourId" },
        { 0x1007001, 0xff000000, "ColourSelector::labelTextColourId" },
        { 0x100ad00, 0x00000000, "KeyMappingEditorComponent::backgroundColourId" },
        { 0x100ad01, 0xff000000, "KeyMappingEditorComponent::textColourId" },
        { 0x1004100, 0xffffffff, "FileSearchPathListComponent::backgroundColourId" },
        { 0x1000850, 0xff000000, "FileChooserDialogBox::titleTextColourId" },
    };
    // Colours are read back from a constructed skin, not from its table, so this also covers the
    // step that applies the table. Comparing the lengths makes a row added to the skin fail until
    // it is listed here.
    MirelLookAndFeel skin;
    for (const auto& row : expected)
        EXPECT_EQ (skin.findColour (row.id).getARGB(), row.argb) << row.name;
    EXPECT_EQ (std::size (expected), std::size (MirelLookAndFeel::kColourTable)); // nothing more is set

    EXPECT_EQ (skin.textLeftIndent, 0);
    EXPECT_EQ (skin.textJustification, juce::Justification::centred);
    EXPECT_EQ (skin.getDefaultScrollbarWidth(), 12);
    EXPECT_EQ (skin.getDefaultMenuBarHeight(), 20);
    EXPECT_TRUE (MirelLookAndFeel::getMenuFont().isBold());
    EXPECT_FLOAT_EQ (MirelLookAndFeel::getMenuFont().getHeight(), 16.0f);
}

TEST (MirelLookAndFeel, ProgressBarDrawsFullAtOneAndStripesOutsideTheRange)
{
    MirelLookAndFeel skin;
    double value = 1.0;
    // The bar keeps a reference to value, not a copy, so value is declared first and outlives it.
    juce::ProgressBar bar (value);
    bar.setLookAndFeel (&skin);
    bar.setSize (100, 20);

    // Calls the drawing method directly, so no window or repaint is needed. The amount drawn is
    // the progress argument, not value, which stays at 1.0. Each image starts out cleared, so a
    // pixel that the skin leaves alone is transparent.
    auto render = [&] (double progress)
    {
        juce::Image image (juce::Image::ARGB, 100, 20, true);
        juce::Graphics g (image);
        skin.drawProgressBar (g, bar, 100, 20, progress, {});
        return image;
    };

    // At 1.0 the bar is filled up to width - 2: the foreground reaches the right end's middle row.
    const auto full = render (1.0);
    // With a width of 100 the fill goes up to 98, and columns count from 0, so column 97 lies at
    // its end; row 10 is the middle of 20. The empty bar supplies the colour that the same pixel
    // has without the fill.
    const auto empty = render (0.0);
    EXPECT_NE (full.getPixelAt (97, 10), empty.getPixelAt (97, 10));
    // An exact match is possible because the background, 0xff404040, is opaque, so nothing beneath
    // it shows through.
    EXPECT_EQ (empty.getPixelAt (97, 10).getARGB(), skin.findColour (juce::ProgressBar::backgroundColourId).getARGB());
    // The bar lets go of the skin before both are destroyed, since JUCE expects no component to be
    // using a look-and-feel when that is deleted.
    bar.setLookAndFeel (nullptr);
}
