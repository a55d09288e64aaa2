// Finished downloads filed into the music library through the application's filer: the folder
// reported is where the file lies afterwards, and a file the library cannot read is put aside
// under the purchase's name.

#include "app/AppRemoteHostTavo.h"

#include "HarbellTestSupport.h"
#include "SingleFileScanner.h"

#include "library/VLXPlaylistManager.h"

#include <gtest/gtest.h>

namespace
{
/** Tags from the file's name ("artist-album-title.flac"); nothing for a name that holds
    "unreadable". */
harbell::test::SingleFileScanner::Tags tagsFromName (const juce::File& file)
{
    if (file.getFileName().contains ("unreadable"))
        return {};
    juce::StringArray parts;
    parts.addTokens (file.getFileNameWithoutExtension(), "-", "");
    return { { "Artist", parts[0] }, { "Album", parts[1] }, { "Title", parts[2] } };
}
} // namespace

TEST (DownloadFiling, ReportsTheFolderWhereTheFileLies)
{
    const auto folder = harbell::test::makeTempFolder ("filing");
    VLXPlaylistManager library;
    library.setFileScannerFactory ([] { return std::make_unique<harbell::test::SingleFileScanner> (tagsFromName); });

    struct Case
    {
        const char* file;
        bool organise;
        bool filed;
        const char* expectedFolder; // relative to the download folder
        const char* occupied;       // a file already at the expected place, or null
    };
    const std::vector<Case> cases{
        { "Band-Live-Song.flac", true, true, "Band/Live", nullptr },
        { "Band-Live-Other.flac", false, true, "", nullptr },
        { "Band-Live-Taken.flac", true, true, "Band/Live", "Band/Live/Band-Live-Taken.flac" },
        { "show_12_unreadable.flac", true, false, "show", nullptr },
        { "plain-unreadable.flac", true, false, "plain-unreadable", nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        if (c.occupied != nullptr)
        {
            folder.getChildFile (c.occupied).getParentDirectory().createDirectory();
            folder.getChildFile (c.occupied).replaceWithText ("someone else's");
        }
        const auto file = folder.getChildFile (c.file);
        ASSERT_TRUE (file.replaceWithText (juce::String ("bytes of ") + c.file));
        juce::String location;
        EXPECT_EQ (fileDownloadIntoLibrary (library, file.getFullPathName(), location, c.organise, false), c.filed);
        const auto expected =
            juce::String (c.expectedFolder).isEmpty() ? folder : folder.getChildFile (c.expectedFolder);
        EXPECT_EQ (location, expected.getFullPathName());
        // The reported folder holds the file with the downloaded bytes; nothing was replaced.
        bool found = false;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File (location), false, "*.flac"))
            found = found || entry.getFile().loadFileAsString() == juce::String ("bytes of ") + c.file;
        EXPECT_TRUE (found);
        if (c.occupied != nullptr)
        {
            EXPECT_EQ (folder.getChildFile (c.occupied).loadFileAsString(), "someone else's");
        }
    }
}
