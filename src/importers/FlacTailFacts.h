#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** How far into its announced length a FLAC file's data reaches, from its STREAMINFO and the frame
    headers in its last bytes alone (no decoding): a file cut short (a copy or download that
    stopped) opens with the length its header announces and holds far less. Every frame header in
    the tail that is whole, passes its CRC-8 and agrees with STREAMINFO counts; the furthest one
    reached is taken, so a header found by chance inside audio data can only make the file look
    whole, never cut. No answer where the bytes do not tell (no STREAMINFO, no length announced, no
    frame header in the tail). */
struct FlacTailFacts
{
    juce::int64 announcedSamples = 0;
    /** The samples up to the end of the last frame whose header the file holds. */
    juce::int64 heldSamples = 0;

    /** The bytes of the file's end that are looked through. */
    static constexpr int kTailBytes = 64 * 1024;

    static std::optional<FlacTailFacts> read (juce::InputStream& stream);
};
