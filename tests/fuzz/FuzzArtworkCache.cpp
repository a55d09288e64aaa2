// libFuzzer target: the artwork cache reader ("TavoArtwork.xml" in any encoding the text reader
// takes) and the lookups over the records it kept. A record read from the file is written back
// the same after it is read again, so nothing drifts from one save to the next.
#include "FuzzSupport.h"

#include "importers/VLXArtwork.h"
#include "importers/VLXArtworkManager.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
std::string record (const char* uid, const char* title, const char* album, const char* tidalId)
{
    return std::string ("<VLXArtwork><m_uid>") + uid +
           "</m_uid><m_filepath>/tmp/none.png</m_filepath><m_thumbFilepath>/tmp/none-t.png</m_thumbFilepath>"
           "<m_originalUrl>http://127.0.0.1/a.jpg</m_originalUrl><m_trackTitle>" +
           title + "</m_trackTitle><m_artist>Some &amp; One</m_artist><m_album>" + album +
           "</m_album><m_libraryItemUuid>{00000000-0000-0000-0000-000000000001}</m_libraryItemUuid>"
           "<m_artworkType>1</m_artworkType><m_lastAccessed>1700000000000</m_lastAccessed><m_tidalId>" +
           tidalId + "</m_tidalId></VLXArtwork>";
}

std::vector<std::string> seeds()
{
    const std::string utf8 = "<VLXArtworkManager><XmlVersion>3</XmlVersion>" +
                             record ("{6f1c1d2e-0000-4000-8000-000000000001}", "Track &lt;1&gt;", "Album 2", "") +
                             record ("{6f1c1d2e-0000-4000-8000-000000000002}", "", "Album  10", "12345") +
                             "</VLXArtworkManager>                      ";
    // The form the manager writes: UTF-16 little endian with a byte order mark.
    std::string utf16 = "\xff\xfe";
    for (char c : utf8)
    {
        utf16.push_back (c);
        utf16.push_back ('\0');
    }
    return { utf8, utf16, "<VLXArtworkManager><XmlVersion>2</XmlVersion></VLXArtworkManager>" };
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    // The cache file lives beside the settings file: both inside this run's own folder.
    const std::string home = harbell::fuzz::scratchFolder() + "/home";
    ::mkdir (home.c_str(), 0700);
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    VLXArtworkManager manager;
    const std::string cache = manager.getCacheFilePath ("tavo").toStdString();
    harbell::fuzz::writeFile (cache, data, size);
    manager.loadFromFile ("tavo", nullptr);

    const auto folder = manager.getArtworkFolder ("local");
    for (int i = 0; i < manager.getNumArtworks(); ++i)
    {
        auto* kept = manager.getArtwork (i);
        harbell::fuzz::check (kept != nullptr, "every kept record is there");
        juce::String first;
        kept->toXml (first);
        VLXArtwork again (0, folder);
        again.fromXml (first);
        juce::String second;
        again.toXml (second);
        harbell::fuzz::check (first == second, "a record reads back as it was written", first.toStdString(),
                              second.toStdString());

        manager.findArtwork (kept->m_artworkType, kept->m_trackTitle, kept->m_artist, kept->m_album);
        manager.findArtworkByTidalId (kept->m_tidalId);
        manager.findArtworkByUrl (kept->m_originalUrl);
    }
    manager.stopAndClear();
    return 0;
}
