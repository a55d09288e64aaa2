#pragma once

#include "media/DDPDescriptors.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/*  CD-TEXT of a DDP file set: album and track titles and performers. Entry 0 is the disc,
    entry k the k-th track.

    DDPTS reads them from the set's property-list text file "TS" (one <dict> per entry with
    the keys "DRCDTextTitleKey" and "DRCDTextPerformerKey"). BinTS reads and writes the pack
    form ("CDTEXT.BIN", "cd_text.cdt"): 18-byte packs (type, track, sequence, character
    position, 12 bytes of text, inverted CRC-16/CCITT high byte first).

    Hostile files are answered with an error code, never a crash: lookups stay inside the
    text and pack regions, and files larger than kCdTextMaxFileBytes are format errors.     */

constexpr long kCdTextMaxFileBytes = 1 << 20;

/** The text entries of a disc. */
class DDPTS
{
public:
    static constexpr int kTextSize = 255; // a text keeps at most 254 characters

    struct Entry
    {
        char title[kTextSize] = {};
        char performer[kTextSize] = {};
    };

    DDPTS() = default;
    virtual ~DDPTS() = default;

    /** 0 (also after a parse problem), 12 cannot open, 13 shorter than 10 bytes or too large. */
    int ReadFile (const std::string& path);
    /** Writing the property-list form is not provided on this platform: asserts, returns 0. */
    int WriteFile (const std::string& path);

    /** Copies the texts into the disc record and, in order, the track entries (index-point
        entries are skipped). */
    void fillTrackInfo (TrackInfo& disc, std::vector<TrackInfo*>& tracks) const;

    int getCount() const { return m_entries.getCount(); }
    const char* getTitle (int index) const;
    const char* getPerformer (int index) const;
    /** Appends an entry; texts are cut to 254 characters. */
    void addEntry (const char* title, const char* performer);
    void clear() { m_entries.clear (true); }

    int m_trackCount = 0;

private:
    void parse (const std::string& text, const std::string& path);

    PtrList<Entry> m_entries;
};

/** CD-TEXT packs, read into or written from a DDPTS. */
class BinTS
{
public:
    static constexpr int kPackSize = 18;

    explicit BinTS (DDPTS* texts);
    virtual ~BinTS();
    BinTS (const BinTS&) = delete;
    BinTS& operator= (const BinTS&) = delete;

    /** Appends one text entry per block: 0, 12 cannot open, 1 no memory, 9 short read,
        13 packs out of order or file too large. */
    int ReadFile (const std::string& path);
    /** Writes the titles, the performers and the size information: 0, 12 cannot open,
        10 for an unsupported text type, or the system error of a failed write. */
    int WriteFile (const std::string& path);

    /** CRC-16 (polynomial 0x1021, initial value 0, MSB first) of bytes 0..15 of a pack. */
    static uint16_t packCrc (const uint8_t* pack);

private:
    int writeTexts (int type);
    int writeText (int type, int track, const char* text);
    int writePack();
    int writeSizeInformation();

    struct Slot
    {
        char* text = nullptr;
        int count = 0;
    };
    Slot m_slots[16];
    DDPTS* m_texts;
    int m_sequence = 0;
    int m_charPosition = 0;
    int m_filled = 0;
    FILE* m_file = nullptr;
    uint8_t m_pack[kPackSize] = {};
};
