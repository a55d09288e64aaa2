// libFuzzer target: the CD-TEXT readers of a DDP file set, the pack form (BinTS, "CDTEXT.BIN")
// and the property-list text form (DDPTS, "TS"). Whatever entries a file gives, writing them as
// packs and reading those back gives the same entries.
//
// The first byte picks the form (even: packs, odd: text); the rest is the file.
#include "FuzzSupport.h"

#include "media/DDPTS.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
std::string packsFor (const std::vector<std::pair<std::string, std::string>>& entries)
{
    DDPTS texts;
    for (const auto& [title, performer] : entries)
        texts.addEntry (title.c_str(), performer.c_str());
    BinTS packs (&texts);
    const std::string path = harbell::fuzz::scratchFolder() + "/seed-packs.bin";
    packs.WriteFile (path);
    const auto bytes = harbell::fuzz::readFile (path);
    ::unlink (path.c_str());
    return bytes;
}

std::vector<std::string> seeds()
{
    const std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                             "<dict><key>DRCDTextTitleKey</key><string>Album</string>"
                             "<key>DRCDTextPerformerKey</key><string>Band</string></dict>"
                             "<dict><key>DRCDTextPerformerKey</key><string>Singer</string>"
                             "<key>DRCDTextTitleKey</key><string>First track</string></dict>"
                             "<dict><key>DRCDTextTitleKey</key><string></string></dict>"
                             "</array></plist>";
    return {
        std::string (1, '\x00') +
            packsFor ({ { "Album", "Band" }, { "First track", "Singer" }, { "A title longer than one pack", "" } }),
        std::string (1, '\x00') + packsFor ({ { "", "" } }),
        "\x01" + text,
    };
}

void expectSameEntries (const DDPTS& a, const DDPTS& b, int count)
{
    for (int i = 0; i < count; ++i)
    {
        harbell::fuzz::check (std::strcmp (a.getTitle (i), b.getTitle (i)) == 0, "a title survives the packs");
        harbell::fuzz::check (std::strcmp (a.getPerformer (i), b.getPerformer (i)) == 0,
                              "a performer survives the packs");
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool textForm = (data[0] & 1) != 0;
    const std::string input = harbell::fuzz::scratchFolder() + "/input";
    harbell::fuzz::writeFile (input, data + 1, size - 1);

    DDPTS texts;
    if (textForm)
    {
        if (texts.ReadFile (input) != 0)
            return 0;
    }
    else
    {
        BinTS packs (&texts);
        if (packs.ReadFile (input) != 0)
            return 0;
    }

    for (int i = 0; i < texts.getCount(); ++i)
    {
        harbell::fuzz::check (texts.getTitle (i) != nullptr && std::strlen (texts.getTitle (i)) < DDPTS::kTextSize,
                              "a title fits its field");
        harbell::fuzz::check (texts.getPerformer (i) != nullptr &&
                                  std::strlen (texts.getPerformer (i)) < DDPTS::kTextSize,
                              "a performer fits its field");
    }

    // The pack writer numbers at most 99 tracks after the disc entry; an empty set still reads
    // back as one empty disc entry.
    const int count = texts.getCount();
    if (count == 0)
        return 0;
    const std::string output = harbell::fuzz::scratchFolder() + "/packs.bin";
    {
        BinTS writer (&texts);
        harbell::fuzz::check (writer.WriteFile (output) == 0, "the entries are written as packs");
    }
    DDPTS again;
    {
        BinTS reader (&again);
        harbell::fuzz::check (reader.ReadFile (output) == 0, "written packs read back");
    }
    const int expected = std::min (count, 100);
    harbell::fuzz::check (again.getCount() == expected, "written packs give back every entry");
    expectSameEntries (texts, again, expected);
    return 0;
}
