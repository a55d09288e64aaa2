/*
 * Builds small DDP file sets on disk, byte by byte, and checks what the descriptor, CD text and
 * reader classes make of them, both for well-formed input and for damaged input. The packet
 * builders return strings of exact width, DdpFolder writes them to a temporary folder, and each
 * test then points a class at that folder or at one file in it. DDPReader takes its descriptors in
 * when it is constructed, so every file must be written, or damaged, before that. The CRC and the
 * sample formulas are worked out here on their own, so the expected values do not come from the
 * code under test.
 */
#include "media/DDPReader.h"
#include "media/DDPDescriptors.h"
#include "media/DDPTS.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Bytes = std::string;

/** A fixed-width field: the text cut or padded with blanks. */
Bytes field (const std::string& text, size_t width)
{
    Bytes f = text.substr (0, width);
    // Longer text was already cut by substr, so this only adds blanks on the right: "DA" at width
    // 4 becomes "DA" and two blanks.
    f.resize (width, ' ');
    return f;
}

// Builds the identifier file. The widths add up to 128 bytes, so a field changed in width here
// shifts all those after it, and the level, UPC and user text checks would then read the wrong
// columns.
Bytes ddpidFile()
{
    Bytes b = field ("DDP 2.00", 8) + field ("0123456789012", 13) + field ("00000016", 8) + field ("", 8) +
              field ("", 1) + field ("MASTER", 48) + field ("", 1) + field ("CD", 2) + "1" + "1" + "1" + "0" +
              field ("", 2) + field ("user text", 33);
    return b;
}

// Builds one 128-byte map packet. The named fields sit at fixed offsets: dst at 4, dsl at 14, dss
// at 22, sub at 30, cdm at 38 and dsn at 74. Numbers are written as left-aligned decimal text in 8
// columns, so a value of more than 8 characters, sign included, would be cut.
Bytes mapPacket (const std::string& dst, const std::string& sub, const std::string& cdm, int dss, int dsl,
                 const std::string& dsn)
{
    Bytes p = field ("VVVM", 4) + field (dst, 2) + field ("", 8) + field (std::to_string (dsl), 8) +
              field (std::to_string (dss), 8) + field (sub, 8) + field (cdm, 2) + field ("", 1) + field ("", 1) +
              field ("", 4) + field ("", 4) + field ("", 4) + field ("", 1) + field ("", 2) + field ("", 2) +
              field ("", 12) + field ("", 3) + field (dsn, 17);
    // The fields above fill 91 bytes; the rest of the packet is blank.
    p.resize (128, ' ');
    return p;
}

// Builds one 64-byte PQ packet: track at offset 4, index at 6, then hours, minutes, seconds and
// frames in two digits each, and the ISRC at 20. The track is text, not a number, because the
// lead-out is written as "AA" and some tests need invalid tracks.
Bytes pqPacket (const std::string& track, int index, int h, int m, int s, int f, const std::string& isrc = "")
{
    auto two = [] (int v)
    {
        // Larger than two digits need, so a value above 99 is not cut here but lengthens the
        // packet and trips the size check below.
        char t[8];
        std::snprintf (t, sizeof (t), "%02d", v);
        return std::string (t);
    };
    Bytes p = field ("VVVS", 4) + field (track, 2) + two (index) + two (h) + two (m) + two (s) + two (f) +
              field ("00", 2) + field ("01", 2) + field (isrc, 12) + field ("", 13) + field ("", 19);
    // EXPECT rather than ASSERT, since a GoogleTest ASSERT can only stand in a function that
    // returns void.
    EXPECT_EQ (p.size(), 64u);
    return p;
}

/** The standard set used below: map with the audio image and the PQ stream. */
Bytes standardMap (const std::string& pqName = "PQDESCR", int imageStart = 0)
{
    // 485100 frames are 11 s at 44100 Hz, the position of the lead-out in standardPq().
    return mapPacket ("D0", "", "DA", imageStart, 485100, "IMAGE.DAT") + mapPacket ("S0", "PQ DESCR", "", 0, 0, pqName);
}

/** Two tracks: 1 from 0 to 10 s (index 1 at 2 s), 2 from 10 s to 11 s, lead-out at 11 s. */
Bytes standardPq()
{
    return pqPacket ("01", 0, 0, 0, 0, 0, "ISRC00000001") + pqPacket ("01", 1, 0, 0, 2, 0) +
           pqPacket ("02", 1, 0, 0, 10, 0) + pqPacket ("AA", 1, 0, 0, 11, 0);
}

// Left test signal. The cast wraps the ramp into 16 bits: frame 4681 gives 32767 and frame 4682
// gives 32774, which becomes -32762. The right signal has another slope and sign, so swapped
// channels or a shifted frame show up as wrong values.
int16_t leftAt (int64_t i)
{
    return (int16_t) (i * 7);
}
int16_t rightAt (int64_t i)
{
    return (int16_t) (-(i * 3));
}

// Builds raw audio as the reader expects it: 4 bytes per frame, left before right, low byte first.
// Frame 100 has left 700 (0x02BC), so its bytes begin BC 02.
Bytes image (int64_t frames)
{
    Bytes b ((size_t) frames * 4, '\0');
    for (int64_t i = 0; i < frames; ++i)
    {
        // Going through unsigned values keeps the shift and the mask below free of sign extension
        // for negative samples.
        const uint16_t l = (uint16_t) leftAt (i), r = (uint16_t) rightAt (i);
        b[(size_t) i * 4] = (char) (l & 0xFF);
        b[(size_t) i * 4 + 1] = (char) (l >> 8);
        b[(size_t) i * 4 + 2] = (char) (r & 0xFF);
        b[(size_t) i * 4 + 3] = (char) (r >> 8);
    }
    return b;
}

// Scales to the range -1.0 to just under 1.0. Dividing a 16-bit value by a power of two is exact
// in a float, so the tests can compare with EXPECT_EQ instead of a tolerance.
float expectedSample (int16_t v)
{
    return (float) v / 32768.0f;
}

// A temporary folder holding one file set. Its methods are const so that the damage functions of
// the table test can change files through a const reference.
struct DdpFolder
{
    juce::File folder = harbell::test::makeTempFolder ("ddp");

    void write (const std::string& name, const Bytes& bytes) const
    {
        // Written directly: an empty file must exist as an empty file.
        FILE* f = std::fopen (path (name).c_str(), "wb");
        // A failed ASSERT leaves only this function, not the calling test, which goes on without
        // the file.
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (std::fwrite (bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose (f);
    }
    std::string path (const std::string& name) const
    {
        return folder.getChildFile (name).getFullPathName().toStdString();
    }

    // Writes a complete, consistent set. With fewer frames than 485100 the descriptors stay the
    // same and claim more audio than the image holds, which some tests rely on.
    void writeStandard (int64_t imageFrames = 485100) const
    {
        write ("DDPID", ddpidFile());
        write ("DDPMS", standardMap());
        write ("PQDESCR", standardPq());
        write ("IMAGE.DAT", image (imageFrames));
    }
};

/** CRC-16 with polynomial 0x1021, initial value 0, MSB first (CRC-16/XMODEM). */
uint16_t referenceCrc (const uint8_t* data, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit)
        {
            const bool top = (crc & 0x8000) != 0;
            const bool in = ((data[i] >> bit) & 1) != 0;
            crc = (crc << 1) & 0xFFFF;
            // Works bit by bit: the polynomial is applied when the bit shifted out differs from
            // the incoming data bit. Bits above 15 were masked off just before, so crc stays a
            // 16-bit value.
            if (top != in)
                crc ^= 0x1021;
        }
    return (uint16_t) crc;
}

// Builds one 18-byte CD text pack: type, track, sequence, a zero byte, 12 text bytes and the CRC.
// Shorter text is followed by NULs because the pack starts out zeroed, and longer text is cut to
// 12.
Bytes pack (uint8_t type, uint8_t track, uint8_t sequence, const Bytes& text12)
{
    Bytes p (18, '\0');
    p[0] = (char) type;
    p[1] = (char) track;
    p[2] = (char) sequence;
    std::memcpy (&p[4], text12.data(), std::min<size_t> (12, text12.size()));
    // The checksum covers the first 16 bytes and is stored inverted, high byte first. It must come
    // after the header and text are in place.
    const uint16_t crc = (uint16_t) ~referenceCrc (reinterpret_cast<const uint8_t*> (p.data()), 16);
    p[16] = (char) (crc >> 8);
    p[17] = (char) (crc & 0xFF);
    return p;
}

// Builds a size information pack. The text starts at pack byte 4, so the first track, 1, lands in
// byte 5 and the last track in byte 6. The readers are expected to hold lastTrack + 1 entries, one
// for the disc and one per track.
Bytes sizePack (uint8_t lastTrack)
{
    Bytes text (12, '\0');
    text[1] = 1;
    text[2] = (char) lastTrack;
    Bytes p = pack (0x8F, 0, 0, text);
    return p;
}

// Returns the whole file, or an empty string if it cannot be opened, so callers check the size
// before looking at bytes.
Bytes readFileBytes (const std::string& path)
{
    Bytes b;
    if (FILE* f = std::fopen (path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread (buf, 1, sizeof (buf), f)) > 0)
            b.append (buf, n);
        std::fclose (f);
    }
    return b;
}
} // namespace

//==============================================================================
TEST (DdpDescriptors, PqPacketPositionSecondsAndFrames)
{
    DdpFolder set;
    set.write ("PQ", pqPacket ("01", 1, 0, 2, 30, 37));
    PQ pq;
    ASSERT_EQ (pq.ReadFile (set.path ("PQ")), 0);
    ASSERT_EQ (pq.getCount(), 1);
    // Positions count sample frames: 150 s * 44100 + 37 * 588 = 6615000 + 21756. One second has 75
    // CD frames of 588 samples each.
    EXPECT_EQ (pq.getPosition (0), 6636756);
    EXPECT_NEAR (PQ::toSeconds (0, 2, 30, 37), 150.4933, 1e-4);
    // 150 s * 75 + 37 = 11287 CD frames.
    EXPECT_EQ (PQ::toFrames (0, 2, 30, 37), 11287);
    EXPECT_EQ (pq.getTrack (0), 1);
    EXPECT_EQ (pq.getTrack (1), 0); // beyond the last packet
    EXPECT_EQ (pq.getISRC (1), nullptr);
    // Long positions do not wrap: 99 hours is far beyond 32 bits of frames.
    EXPECT_EQ (PQ::toBytes (99, 0, 0, 0), (int64_t) 99 * 635040000);
    set.write ("PQ99", pqPacket ("01", 1, 99, 59, 59, 74));
    ASSERT_EQ (pq.ReadFile (set.path ("PQ99")), 0);
    EXPECT_EQ (pq.getPosition (0), (int64_t) 99 * 158760000 + 59 * 2646000 + 59 * 44100 + 74 * 588);
}

TEST (DdpDescriptors, TrackListsFromPqPackets)
{
    // The fields expected of one TrackInfo, with times in seconds. Index points carry only a
    // start; an end of 0.0 also marks a track whose end is not known.
    struct Expect
    {
        bool isIndex;
        int number;
        double start, end, pregap;
        int pregapFrames;
    };
    // With an index 0 packet the track starts there, and the distance to index 1 is its pre-gap: 2
    // s, or 150 CD frames, in the first case. A track ends where the next one or the lead-out
    // starts. Index points above 1 become entries of their own but do not end the track, so track
    // 1 in the second case still runs to 180 s.
    const struct
    {
        const char* name;
        Bytes pq;
        std::vector<Expect> tracks;
    } cases[] = {
        { "pre-gap and lead-out",
          pqPacket ("01", 0, 0, 0, 0, 0) + pqPacket ("01", 1, 0, 0, 2, 0) + pqPacket ("02", 1, 0, 3, 0, 0) +
              pqPacket ("AA", 1, 0, 5, 0, 0),
          { { false, 1, 0.0, 180.0, 2.0, 150 }, { false, 2, 180.0, 300.0, 0.0, 0 } } },
        { "index points",
          pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("01", 2, 0, 1, 0, 0) + pqPacket ("01", 3, 0, 2, 0, 0) +
              pqPacket ("AA", 1, 0, 3, 0, 0),
          { { false, 1, 0.0, 180.0, 0.0, 0 }, { true, 2, 60.0, 0.0, 0.0, 0 }, { true, 3, 120.0, 0.0, 0.0, 0 } } },
        { "no lead-out: the last track has no end",
          pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("02", 1, 0, 1, 0, 0),
          { { false, 1, 0.0, 60.0, 0.0, 0 }, { false, 2, 60.0, 0.0, 0.0, 0 } } },
        { "track 0 is skipped",
          pqPacket ("00", 1, 0, 0, 0, 0) + pqPacket ("01", 1, 0, 0, 2, 0) + pqPacket ("AA", 1, 0, 1, 0, 0),
          { { false, 1, 2.0, 60.0, 0.0, 0 } } },
        { "packets after the lead-out are ignored",
          pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("AA", 1, 0, 1, 0, 0) + pqPacket ("02", 1, 0, 2, 0, 0),
          { { false, 1, 0.0, 60.0, 0.0, 0 } } },
    };
    for (const auto& c : cases)
    {
        DdpFolder set;
        set.write ("PQ", c.pq);
        PQ pq;
        ASSERT_EQ (pq.ReadFile (set.path ("PQ")), 0) << c.name;
        std::vector<TrackInfo*> tracks{ new TrackInfo() }; // old entries are deleted
        pq.makeTrackList (tracks);
        ASSERT_EQ (tracks.size(), c.tracks.size()) << c.name;
        for (size_t i = 0; i < tracks.size(); ++i)
        {
            const Expect& e = c.tracks[i];
            EXPECT_EQ (tracks[i]->m_isIndex, e.isIndex) << c.name << " " << i;
            EXPECT_EQ (tracks[i]->m_number, e.number) << c.name << " " << i;
            EXPECT_DOUBLE_EQ (tracks[i]->m_start, e.start) << c.name << " " << i;
            EXPECT_DOUBLE_EQ (tracks[i]->m_end, e.end) << c.name << " " << i;
            EXPECT_DOUBLE_EQ (tracks[i]->m_pregap, e.pregap) << c.name << " " << i;
            EXPECT_EQ (tracks[i]->m_pregapFrames, e.pregapFrames) << c.name << " " << i;
        }
        // makeTrackList leaves the new entries to the caller, who has to delete them.
        for (auto* t : tracks)
            delete t;
    }
}

TEST (DdpDescriptors, FileSizesAndMissingFiles)
{
    DdpFolder set;
    // Two packets and 2 stray bytes: the incomplete rest is ignored. The next two files are one
    // byte short of a single PQ packet and a single map packet, so they hold nothing usable.
    set.write ("PQ130", pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("AA", 1, 0, 1, 0, 0) + "xy");
    set.write ("PQ63", pqPacket ("01", 1, 0, 0, 0, 0).substr (0, 63));
    set.write ("MS127", Bytes (127, ' '));
    set.write ("ID5", "DDP 2");
    set.write ("BIG", Bytes ((size_t) kDdpMaxDescriptorBytes + 64, ' '));

    // ReadFile returns 0 on success, 12 for a file that is not there and 13 for a size it does not
    // accept, below one packet or above the limit.
    PQ pq;
    EXPECT_EQ (pq.ReadFile (set.path ("PQ130")), 0);
    EXPECT_EQ (pq.getCount(), 2);
    EXPECT_EQ (pq.getHighestTrack(), PQ::kLeadOut);
    EXPECT_EQ (pq.ReadFile (set.path ("PQ63")), 13);
    EXPECT_EQ (pq.ReadFile (set.path ("BIG")), 13);
    EXPECT_EQ (pq.ReadFile (set.path ("missing")), 12);

    DDPMS map;
    EXPECT_EQ (map.ReadFile (set.path ("MS127")), 13);
    EXPECT_EQ (map.ReadFile (set.path ("BIG")), 13);
    EXPECT_EQ (map.ReadFile (set.path ("missing")), 12);

    DDPID id;
    // Unlike the PQ stream and the map, an identifier that is too short gives the same 12 as a
    // missing one.
    EXPECT_EQ (id.ReadFile (set.path ("ID5")), 12);
    EXPECT_EQ (id.ReadFile (set.path ("missing")), 12);
    set.write ("DDPID", ddpidFile());
    ASSERT_EQ (id.ReadFile (set.path ("DDPID")), 0);
    EXPECT_STREQ (id.getLevel(), "DDP 2.00");
    EXPECT_STREQ (id.getUpcEan(), "0123456789012");
    // Fields keep their trailing blanks, so the text is compared at its full 33 characters.
    EXPECT_STREQ (id.getField (DDPID::kText13), field ("user text", 33).c_str());
}

TEST (DdpDescriptors, MapPacketsAndHelpers)
{
    DdpFolder set;
    set.write ("DDPMS", standardMap ("PQ1", 588));
    DDPMS map;
    ASSERT_EQ (map.ReadFile (set.path ("DDPMS")), 0);
    ASSERT_EQ (map.getCount(), 2);
    EXPECT_STREQ (map.getDST (0), "D0");
    EXPECT_STREQ (map.getSUB (1), "PQ DESCR");
    EXPECT_EQ (ddpNumber (map.getDSS (0)), 588);
    // An index past the last packet gives a null pointer, not an empty string.
    EXPECT_EQ (map.getDSN (2), nullptr);

    int samples = 0;
    // The function returns seconds and hands the sample count back through its last argument.
    // 44100 is exactly 75 * 588, so one second stays as it is. Position 1000.5 lies between 588
    // and 1176: the flag true picks the upper multiple and false the lower.
    EXPECT_DOUBLE_EQ (PQ::snapToSamples (1.0, 588, true, samples), 1.0);
    EXPECT_EQ (samples, 44100);
    PQ::snapToSamples (1000.5 / 44100.0, 588, true, samples);
    EXPECT_EQ (samples, 1176);
    PQ::snapToSamples (1000.5 / 44100.0, 588, false, samples);
    EXPECT_EQ (samples, 588);

    set.write ("PQ", pqPacket ("01", 1, 0, 0, 2, 5, "ISRC1") + pqPacket ("AA", 1, 0, 1, 0, 0));
    PQ pq;
    ASSERT_EQ (pq.ReadFile (set.path ("PQ")), 0);
    FILE* out = std::tmpfile();
    ASSERT_NE (out, nullptr);
    EXPECT_EQ (pq.printInfo (out), 2);
    // C requires a repositioning call between writing to a stream and reading from it; this one
    // also goes back to the start.
    std::rewind (out);
    char text[512] = {};
    const size_t n = std::fread (text, 1, sizeof (text) - 1, out);
    std::fclose (out);
    const std::string printed (text, n);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // output. Numbers print without leading zeros.
    EXPECT_EQ (printed.rfind ("PQ Information\n\n    VVVS 1 1 0 0 2 5 00 01 " + field ("ISRC1", 12) + " ", 0), 0u)
        << printed;
    // The lead-out track "AA" is read as hexadecimal and prints as 170.
    EXPECT_NE (printed.find ("\n    VVVS 170 1 0 1 0 0 "), std::string::npos) << printed;
}

//==============================================================================
TEST (DdpCdText, PropertyListEntries)
{
    const std::string long300 (300, 'x');
    DdpFolder set;
    set.write ("TS", "<plist><array><dict><key>DRCDTextTitleKey</key><string>Album</string>"
                     "<key>DRCDTextPerformerKey</key><string>Band</string></dict>"
                     "<dict><key>DRCDTextTitleKey</key><string>" +
                         long300 + "</string></dict></array></plist>");
    DDPTS ts;
    ASSERT_EQ (ts.ReadFile (set.path ("TS")), 0);
    ASSERT_EQ (ts.getCount(), 2);
    EXPECT_STREQ (ts.getTitle (0), "Album");
    EXPECT_STREQ (ts.getPerformer (0), "Band");
    // An entry keeps at most 254 characters of the 300, and TrackInfo further below keeps 79 of
    // those.
    EXPECT_EQ (std::string (ts.getTitle (1)), std::string (254, 'x'));
    EXPECT_STREQ (ts.getPerformer (1), "");
    EXPECT_EQ (ts.getTitle (2), nullptr);

    // Entry 0 goes to the disc and the later ones to the tracks in order. The index point uses up
    // no entry, so entry 1 goes to tracks[1]; nothing is left for tracks[2], whose name stays
    // empty.
    TrackInfo disc;
    std::vector<TrackInfo*> tracks{ new TrackInfo(), new TrackInfo(), new TrackInfo() };
    tracks[0]->m_isIndex = true; // index points take no text
    ts.fillTrackInfo (disc, tracks);
    EXPECT_STREQ (disc.m_name, "Album");
    EXPECT_STREQ (disc.m_performer, "Band");
    EXPECT_STREQ (tracks[0]->m_name, "");
    EXPECT_EQ (std::string (tracks[1]->m_name), std::string (79, 'x'));
    EXPECT_STREQ (tracks[2]->m_name, "");
    for (auto* t : tracks)
        delete t;
}

TEST (DdpCdText, HostilePropertyListsGiveErrorsNotCrashes)
{
    // The number of entries follows the title keys, not the dictionaries: three keys without any
    // dictionary give three entries. A value that is never closed still counts as an entry. The
    // noise string passes its length of 36 explicitly, because a plain literal would end at its
    // first NUL.
    const struct
    {
        const char* name;
        std::string text;
        int result;
        int entries;
    } cases[] = {
        { "too short", "<dict>", 13, 0 },
        { "value without its end", "<dict>DRCDTextTitleKey<string>never closed", 0, 1 },
        { "key in the next dictionary only", "<dict></dict><dict>DRCDTextTitleKey<string>t</string></dict>", 0, 1 },
        { "more keys than dictionaries", "DRCDTextTitleKey DRCDTextTitleKey DRCDTextTitleKey <string>a</string>", 0,
          3 },
        { "binary noise", std::string ("\0\xff\x01<dict>\0DRCDTextTitleKey\0<string>\0", 36), 0, 1 },
        { "too large", std::string ((size_t) kCdTextMaxFileBytes + 1, 'a'), 13, 0 },
    };
    for (const auto& c : cases)
    {
        DdpFolder set;
        set.write ("TS", c.text);
        DDPTS ts;
        EXPECT_EQ (ts.ReadFile (set.path ("TS")), c.result) << c.name;
        EXPECT_EQ (ts.getCount(), c.entries) << c.name;
    }
    // Many entries parse in linear time: 20000 dictionaries.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "<dict>DRCDTextTitleKey<string>t" + std::to_string (i) + "</string></dict>";
    DdpFolder set;
    set.write ("TS", many);
    DDPTS ts;
    EXPECT_EQ (ts.ReadFile (set.path ("TS")), 0);
    EXPECT_EQ (ts.getCount(), 20000);
    EXPECT_STREQ (ts.getTitle (0), "t0");
    EXPECT_STREQ (ts.getTitle (5), "t5"); // entry k > 0 is looked up after the (k + 1)-th <dict>
    DDPTS missing;
    EXPECT_EQ (missing.ReadFile (set.path ("nothing")), 12);
}

TEST (DdpCdText, PackFilesRead)
{
    DdpFolder set;
    // 37 bytes: two packs and one stray byte.
    set.write ("two", pack (0x80, 0, 0, "ABCDEFGHIJKL") + pack (0x80, 0, 1, std::string ("MNO\0", 4)) + "z");
    // Types out of order.
    set.write ("order", pack (0x80, 0, 0, std::string (12, '\0')) + pack (0x81, 0, 1, std::string (12, '\0')) +
                            pack (0x80, 0, 2, std::string (12, '\0')));
    // Three titles in two packs, then size information naming track 2 as the last.
    set.write ("three", pack (0x80, 0, 0, std::string ("Disc\0One\0Thr", 12)) +
                            pack (0x80, 2, 1, std::string ("ee\0", 3)) + sizePack (2) + pack (0x8F, 1, 3, "") +
                            pack (0x8F, 2, 4, ""));

    // BinTS parses packs into the DDPTS it is given. The first text fills its pack without a NUL
    // and so goes on into the second, giving one title of 15 characters. The stray 37th byte is
    // ignored.
    DDPTS two;
    BinTS readTwo (&two);
    ASSERT_EQ (readTwo.ReadFile (set.path ("two")), 0);
    ASSERT_EQ (two.getCount(), 1);
    EXPECT_STREQ (two.getTitle (0), "ABCDEFGHIJKLMNO");

    DDPTS order;
    BinTS readOrder (&order);
    // A title pack (0x80) after a performer pack (0x81) breaks the order of types, and the whole
    // file is refused with no entries kept.
    EXPECT_EQ (readOrder.ReadFile (set.path ("order")), 13);
    EXPECT_EQ (order.getCount(), 0);

    DDPTS three;
    BinTS readThree (&three);
    ASSERT_EQ (readThree.ReadFile (set.path ("three")), 0);
    // The first pack holds "Disc", "One" and the start "Thr"; the second continues with "ee". Each
    // NUL moves on to the next entry, and size information for last track 2 means three entries.
    ASSERT_EQ (three.getCount(), 3);
    EXPECT_STREQ (three.getTitle (0), "Disc");
    EXPECT_STREQ (three.getTitle (1), "One");
    EXPECT_STREQ (three.getTitle (2), "Three");
    // Without performer packs every performer is an empty string, not a null pointer.
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ (three.getPerformer (i), "");

    BinTS missing (&three);
    EXPECT_EQ (missing.ReadFile (set.path ("nothing")), 12);
}

TEST (DdpCdText, HostilePackFilesStayInsideTheirTexts)
{
    // The entry count comes from the last track in the size information: 255 gives 256 entries and
    // 5 gives 6, even with no text at all. Without size information there is one entry, also for
    // an empty file.
    const struct
    {
        const char* name;
        Bytes bytes;
        int result;
        int entries;
    } cases[] = {
        { "texts without any NUL and 255 blocks claimed",
          pack (0x80, 0, 0, std::string (12, 'T')) + pack (0x81, 0, 1, std::string (12, 'P')) + sizePack (255), 0,
          256 },
        { "size information only", sizePack (5), 0, 6 },
        { "empty file", "", 0, 1 },
        { "too large", Bytes ((size_t) kCdTextMaxFileBytes + 18, '\x80'), 13, 0 },
        { "low pack types first", pack (0x10, 0, 0, "abc") + pack (0x80, 0, 1, std::string ("Z\0", 2)), 0, 1 },
    };
    for (const auto& c : cases)
    {
        DdpFolder set;
        set.write ("packs", c.bytes);
        DDPTS ts;
        BinTS packs (&ts);
        EXPECT_EQ (packs.ReadFile (set.path ("packs")), c.result) << c.name;
        EXPECT_EQ (ts.getCount(), c.entries) << c.name;
        for (int i = 0; i < ts.getCount(); ++i)
        {
            // No case supplies more than one 12-byte pack of a type, so a longer string would mean
            // that reading ran past the text. For the refused file there are no entries and the
            // loop does not run.
            EXPECT_LE (std::strlen (ts.getTitle (i)), 12u) << c.name;
            EXPECT_LE (std::strlen (ts.getPerformer (i)), 12u) << c.name;
        }
    }
}

TEST (DdpCdText, PackFilesWrittenAndReadBack)
{
    DdpFolder set;
    {
        DDPTS one;
        one.addEntry ("ABC", "");
        BinTS writer (&one);
        ASSERT_EQ (writer.WriteFile (set.path ("abc")), 0);
        const Bytes b = readFileBytes (set.path ("abc"));
        ASSERT_GE (b.size(), 18u);
        // Title pack, track 0, sequence 0, then the text from byte 4 on, filled up with NULs.
        const uint8_t expectedHead[16] = { 0x80, 0, 0, 0, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0 };
        EXPECT_EQ (std::memcmp (b.data(), expectedHead, 16), 0);
        const uint16_t crc = (uint16_t) ~referenceCrc (expectedHead, 16);
        EXPECT_EQ ((uint8_t) b[16], crc >> 8);
        EXPECT_EQ ((uint8_t) b[17], crc & 0xFF);
    }

    DDPTS texts;
    // 25 characters need at least three packs of 12, so reading back also covers texts that
    // continue over packs.
    texts.addEntry ("A Rather Long Album Title", "The Performers");
    texts.addEntry ("First", "Solo Artist With A Long Name");
    texts.addEntry ("Second", "");
    BinTS writer (&texts);
    ASSERT_EQ (writer.WriteFile (set.path ("cdtext.bin")), 0);

    const Bytes b = readFileBytes (set.path ("cdtext.bin"));
    ASSERT_EQ (b.size() % 18, 0u);
    for (size_t i = 0; i < b.size() / 18; ++i)
    {
        const auto* p = reinterpret_cast<const uint8_t*> (b.data() + i * 18);
        // The sequence number runs on through all pack types and does not restart with each type.
        EXPECT_EQ (p[2], i) << "sequence of pack " << i;
        const uint16_t crc = (uint16_t) ~referenceCrc (p, 16);
        EXPECT_EQ (p[16], crc >> 8);
        EXPECT_EQ (p[17], crc & 0xFF);
    }
    // The size information counts every pack type and ends the file.
    const auto* size0 = reinterpret_cast<const uint8_t*> (b.data() + b.size() - 54);
    EXPECT_EQ (size0[0], 0x8F);
    EXPECT_EQ (size0[6], 2); // last track
    // Bytes 8 and 9 count the title and performer packs. As only these two types carry text here,
    // together they make up all packs but the three of size information.
    EXPECT_EQ (size0[8] + size0[9], (int) b.size() / 18 - 3);
    EXPECT_EQ (b[b.size() - 18 + 8], 9); // English

    DDPTS back;
    BinTS reader (&back);
    ASSERT_EQ (reader.ReadFile (set.path ("cdtext.bin")), 0);
    ASSERT_EQ (back.getCount(), 3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_STREQ (back.getTitle (i), texts.getTitle (i));
        EXPECT_STREQ (back.getPerformer (i), texts.getPerformer (i));
    }
    BinTS cannot (&texts);
    EXPECT_EQ (cannot.WriteFile (set.path ("no/such/folder/x.bin")), 12);
}

//==============================================================================
TEST (DdpReader, ReadsTracksFromAFileSet)
{
    DdpFolder set;
    set.writeStandard();
    set.write ("TS", "<dict>DRCDTextTitleKey<string>Disc</string>DRCDTextPerformerKey<string>Us</string></dict>"
                     "<dict>DRCDTextTitleKey<string>Opening</string></dict>"
                     "<dict>DRCDTextTitleKey<string>Closing</string></dict>");
    DDPReader reader (set.folder);
    EXPECT_EQ (reader.getFormatName(), juce::String ("DDP"));
    // The rate stays 0 and readSamples refuses at the end of this test: audio is fetched by track
    // through readTrack, not through the general JUCE reader calls.
    EXPECT_EQ (reader.sampleRate, 0.0);
    EXPECT_STREQ (reader.getIdentifier().getLevel(), "DDP 2.00");
    // The name is returned with its padding, all 17 columns of the map field.
    EXPECT_EQ (reader.getImageName(), field ("IMAGE.DAT", 17));
    ASSERT_EQ (reader.getNumTracks(), 2);
    // The length includes the pre-gap: the track runs from 0 to 10 s although index 1 is at 2 s.
    EXPECT_DOUBLE_EQ (reader.getTrack (0)->getLength(), 10.0);
    EXPECT_DOUBLE_EQ (reader.getTrack (0)->m_pregap, 2.0);
    EXPECT_STREQ (reader.getTrack (0)->m_isrc, "ISRC00000001");
    EXPECT_STREQ (reader.getDisc().m_name, "Disc");
    EXPECT_STREQ (reader.getTrack (0)->m_name, "Opening");
    EXPECT_STREQ (reader.getTrack (1)->m_name, "Closing");

    juce::AudioSampleBuffer buffer (2, 441000);
    ASSERT_EQ (reader.readTrack (0, buffer, 0, 441000), 441000);
    for (int i : { 0, 1, 12287, 12288, 440999 })
    {
        EXPECT_EQ (buffer.getSample (0, i), expectedSample (leftAt (i))) << i;
        EXPECT_EQ (buffer.getSample (1, i), expectedSample (rightAt (i))) << i;
    }
    // Reading stops at the end of the track, not of the image: 441000 - 440950 leaves 50 frames.
    // The last of these, buffer index 49, is image frame 440999.
    EXPECT_EQ (reader.readTrack (0, buffer, 440950, 100), 50);
    EXPECT_EQ (buffer.getSample (0, 49), expectedSample (leftAt (440999)));
    ASSERT_EQ (reader.readTrack (1, buffer, 10, 100), 100);
    // Start frames count from the start of the track: track 2 begins at 10 s, frame 441000, so its
    // frame 10 is image frame 441010.
    EXPECT_EQ (buffer.getSample (0, 0), expectedSample (leftAt (441010)));
    EXPECT_EQ (reader.readTrack (2, buffer, 0, 100), 0);

    int* channels[2] = {};
    EXPECT_FALSE (reader.readSamples (channels, 2, 0, 0, 10));
}

TEST (DdpReader, SamplesAndOffsets)
{
    DdpFolder set;
    set.write ("DDPID", ddpidFile());
    set.write ("DDPMS", standardMap ("PQ   ", 2)); // name with blanks after it; image starts 2 frames in
    set.write ("PQ", pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("AA", 1, 0, 0, 1, 0));
    // Two silent frames to be skipped, then two with the extreme values: FF 7F is 32767 and 00 80
    // is -32768, with the channels swapped in the second frame. The explicit lengths keep the
    // embedded NULs.
    const Bytes frames = std::string ("\0\0\0\0\0\0\0\0", 8) + std::string ("\xff\x7f\x00\x80\x00\x80\xff\x7f", 8);
    set.write ("IMAGE.DAT", frames);
    DDPReader reader (set.folder);
    ASSERT_EQ (reader.getNumTracks(), 1);
    EXPECT_EQ (reader.getImageStart(), 2);
    juce::AudioSampleBuffer buffer (2, 10);
    // The PQ stream claims one second, but past the 2-frame start the image holds only 2 frames,
    // so 2 are returned.
    ASSERT_EQ (reader.readTrack (0, buffer, 0, 10), 2);
    EXPECT_EQ (buffer.getSample (0, 0), 32767.0f / 32768.0f);
    EXPECT_EQ (buffer.getSample (1, 0), -1.0f);
    EXPECT_EQ (buffer.getSample (0, 1), -1.0f);
    EXPECT_EQ (buffer.getSample (1, 1), 32767.0f / 32768.0f);
}

TEST (DdpReader, HostileFileSetsGiveNoTracksOrBoundedReads)
{
    const float untouched = 9.0f;
    // One damaged set: damage changes the standard files before the reader opens them, then one
    // read is made and its frame count compared.
    struct Case
    {
        const char* name;
        std::function<void (const DdpFolder&)> damage;
        int tracks;
        int track; // read this track
        int64_t start;
        int frames; // asking for this many
        int channels;
        int bufferFrames;
        int expectFrames;
    };
    // A read is bounded by the track, the image and the buffer. Without a lead-out, track 2 runs
    // to the image's end: 441000 + 44000 = 485000, leaving 100 of 485100 frames. An end before the
    // start is treated the same way, so the track from 10 s still gives its 1000 frames. Bad image
    // starts leave the track list intact but give no audio.
    const Case cases[] = {
        { "no PQ stream in the map",
          [] (const DdpFolder& s) { s.write ("DDPMS", mapPacket ("D0", "", "DA", 0, 0, "IMAGE.DAT")); }, 0, 0, 0, 10, 2,
          10, 0 },
        { "PQ name leaves the folder", [] (const DdpFolder& s) { s.write ("DDPMS", standardMap ("../PQDESCR")); }, 0, 0,
          0, 10, 2, 10, 0 },
        { "PQ file missing", [] (const DdpFolder& s) { s.folder.getChildFile ("PQDESCR").deleteFile(); }, 0, 0, 0, 10,
          2, 10, 0 },
        { "map missing", [] (const DdpFolder& s) { s.folder.getChildFile ("DDPMS").deleteFile(); }, 0, 0, 0, 10, 2, 10,
          0 },
        { "identifier empty", [] (const DdpFolder& s) { s.write ("DDPID", ""); }, 0, 0, 0, 10, 2, 10, 0 },
        { "image missing", [] (const DdpFolder& s) { s.folder.getChildFile ("IMAGE.DAT").deleteFile(); }, 2, 0, 0, 10,
          2, 10, 0 },
        { "image shorter than the PQ claims", [] (const DdpFolder& s) { s.write ("IMAGE.DAT", image (1000)); }, 2, 0,
          990, 100, 2, 100, 10 },
        { "track 2 starts past the image", [] (const DdpFolder& s) { s.write ("IMAGE.DAT", image (1000)); }, 2, 1, 0,
          100, 2, 100, 0 },
        { "no lead-out: the last track runs to the image's end",
          [] (const DdpFolder& s)
          { s.write ("PQDESCR", pqPacket ("01", 1, 0, 0, 0, 0) + pqPacket ("02", 1, 0, 0, 10, 0)); },
          2, 1, 44000, 1000, 2, 1000, 100 },
        { "end before start",
          [] (const DdpFolder& s)
          { s.write ("PQDESCR", pqPacket ("01", 1, 0, 0, 10, 0) + pqPacket ("AA", 1, 0, 0, 5, 0)); },
          1, 0, 0, 1000, 2, 1000, 1000 },
        { "image start far beyond the image",
          [] (const DdpFolder& s) { s.write ("DDPMS", standardMap ("PQDESCR", 99999999)); }, 2, 0, 0, 10, 2, 10, 0 },
        { "negative image start", [] (const DdpFolder& s) { s.write ("DDPMS", standardMap ("PQDESCR", -5000000)); }, 2,
          0, 0, 10, 2, 10, 0 },
        { "buffer shorter than asked", [] (const DdpFolder&) {}, 2, 0, 0, 1000, 2, 100, 100 },
        { "one-channel buffer", [] (const DdpFolder&) {}, 2, 0, 0, 10, 1, 10, 0 },
        { "negative start frame", [] (const DdpFolder&) {}, 2, 0, -5, 10, 2, 10, 0 },
        { "garbage PQ numbers",
          [] (const DdpFolder& s) { s.write ("PQDESCR", pqPacket ("x1", 1, 0, 0, 0, 0) + Bytes (64, '\xff')); }, 0, 0,
          0, 10, 2, 10, 0 },
    };
    for (const auto& c : cases)
    {
        DdpFolder set;
        set.writeStandard (485100);
        c.damage (set);
        DDPReader reader (set.folder);
        EXPECT_EQ (reader.getNumTracks(), c.tracks) << c.name;
        juce::AudioSampleBuffer buffer (c.channels, c.bufferFrames);
        buffer.clear();
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.bufferFrames; ++i)
                buffer.setSample (ch, i, untouched);
#if JUCE_DEBUG
        if (c.channels < 2)
            continue; // asserts by design in debug builds
#endif
        EXPECT_EQ (reader.readTrack (c.track, buffer, c.start, c.frames), c.expectFrames) << c.name;
        // The first frame after the expected ones must still hold the marker. The size condition
        // keeps that index inside the buffer.
        if (c.channels >= 2 && c.expectFrames < c.bufferFrames)
        {
            EXPECT_EQ (buffer.getSample (0, c.expectFrames), untouched) << c.name;
        }
    }
}

TEST (DdpReader, CdTextPacksWithoutATextFile)
{
    DdpFolder set;
    // A short image is enough, since the track list comes from the PQ stream and not from the
    // audio.
    set.writeStandard (1000);
    set.write ("CDTEXT.BIN", pack (0x80, 0, 0, std::string ("Disc\0", 5)) + sizePack (0));
    DDPReader reader (set.folder);
    EXPECT_EQ (reader.getNumTracks(), 2);
    // The packs are checked, but the text file is not written on this platform, so no names.
    EXPECT_STREQ (reader.getDisc().m_name, "");
    // A missing pack file gives -100 here, not the 12 that BinTS::ReadFile returns.
    EXPECT_EQ (reader.convertCdTextPacks (set.path ("missing.bin"), set.path ("TS")), -100);
}
