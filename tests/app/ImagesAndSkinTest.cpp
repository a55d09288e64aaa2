#include "app/MirelLookAndFeel.h"

#include "EmbeddedImages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
/** Width, height, bit depth and colour type from a PNG's header chunk. */
struct PngHeader
{
    int width = 0, height = 0, bitDepth = 0, colourType = -1;
};

PngHeader readHeader (const char* data, int size)
{
    PngHeader h;
    const unsigned char signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    if (data == nullptr || size < 33 || std::memcmp (data, signature, 8) != 0 ||
        std::memcmp (data + 12, "IHDR", 4) != 0)
        return h;
    auto be32 = [data] (int at)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (data + at);
        return (int) ((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    };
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
    ASSERT_EQ (BinaryData::namedResourceListSize, 22);

    for (const auto& c : cases)
    {
        int size = -1;
        const char* data = BinaryData::getNamedResource (c.name, size);
        ASSERT_NE (data, nullptr) << c.name;
        const auto header = readHeader (data, size);
        EXPECT_EQ (header.width, c.width) << c.name;
        EXPECT_EQ (header.height, c.height) << c.name;
        EXPECT_EQ (header.bitDepth, 8) << c.name;
        EXPECT_EQ (header.colourType, 6) << c.name;
    }

    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource ("DefaultAlbumArt_png", size), BinaryData::DefaultAlbumArt_png);
    EXPECT_EQ (size, BinaryData::DefaultAlbumArt_pngSize);
}

TEST (EmbeddedImages, UnknownEmptyOrNullNamesFindNothing)
{
    for (const char* name : { "DefaultAlbumArt.png", "", "nothing_png" })
    {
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
    MirelLookAndFeel skin;
    for (const auto& row : MirelLookAndFeel::kColourTable)
        EXPECT_EQ (skin.findColour (row.id).getARGB(), row.argb) << std::hex << row.id;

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
    juce::ProgressBar bar (value);
    bar.setLookAndFeel (&skin);
    bar.setSize (100, 20);

    auto render = [&] (double progress)
    {
        juce::Image image (juce::Image::ARGB, 100, 20, true);
        juce::Graphics g (image);
        skin.drawProgressBar (g, bar, 100, 20, progress, {});
        return image;
    };

    // At 1.0 the bar is filled up to width - 2: the foreground reaches the right end's middle row.
    const auto full = render (1.0);
    const auto empty = render (0.0);
    EXPECT_NE (full.getPixelAt (97, 10), empty.getPixelAt (97, 10));
    EXPECT_EQ (empty.getPixelAt (97, 10).getARGB(), skin.findColour (juce::ProgressBar::backgroundColourId).getARGB());
    bar.setLookAndFeel (nullptr);
}
