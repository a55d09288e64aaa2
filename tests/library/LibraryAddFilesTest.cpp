// Adding one file: a file the scanner reads is filed (and moved into artist/album folders when
// asked); any other file is put aside in a folder beside it named after its name's prefix, never
// over another file and never out of its own folder.
#include "LibraryTestSupport.h"
#include "SingleFileScanner.h"

#include <gtest/gtest.h>

namespace
{
using harbell::test::SingleFileScanner;

// ".flac" files read as "Band" / "Live"; nothing else reads.
SingleFileScanner::Tags flacTags (const juce::File& file)
{
    if (file.getFileExtension() != ".flac")
        return {};
    return { { "Artist", "Band" }, { "Album", "Live" }, { "Title", file.getFileNameWithoutExtension() } };
}

juce::File writeFile (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text);
    return file;
}

bool libraryHoldsFile (VLXPlaylistManager& manager, const juce::String& path)
{
    return manager.withTree (
        [&]
        {
            auto* tracks = manager.findTrackListByPlaylistId (40);
            if (tracks == nullptr)
                return false;
            for (auto& track : tracks->m_tracks)
                if (track->File == path)
                    return true;
            return false;
        });
}
} // namespace

TEST (LibraryAddFiles, FilesReadableFilesAndPutsOthersAsideSafely)
{
    struct Case
    {
        const char* name;
        const char* file; // relative to the download folder
        bool buildFolders;
        const char* occupied; // a file already there (relative), or null
        bool result;
        const char* folder; // the folder reported (relative; null: left empty)
        const char* lies;   // where the file's bytes are afterwards (relative)
        bool filed;
    };
    const Case cases[] = {
        { "filedIntoFolders", "show_d1t01.flac", true, nullptr, true, "Band/Live", "Band/Live/show_d1t01.flac", true },
        { "filedWhereItIs", "show_d1t02.flac", false, nullptr, true, nullptr, "show_d1t02.flac", true },
        { "filedBesideATakenName", "show_d1t03.flac", true, "Band/Live/show_d1t03.flac", true, "Band/Live",
          "Band/Live/show_d1t03 2.flac", true },
        { "prefixBeforeTheFirstUnderscore", "show_info_1.txt", false, nullptr, true, "show", "show/show_info_1.txt",
          false },
        { "noUnderscoreTakesTheWholeName", "booklet.pdf", false, nullptr, true, "booklet", "booklet/booklet.pdf",
          false },
        { "leadingUnderscoreTakesTheWholeName", "_extra.txt", false, nullptr, true, "_extra", "_extra/_extra.txt",
          false },
        { "alreadyInSuchAFolderGoesDeeper", "show/show_2.txt", false, nullptr, true, "show/show",
          "show/show/show_2.txt", false },
        { "takenNameIsNotReplaced", "show_cover.jpg", false, "show/show_cover.jpg", true, "show",
          "show/show_cover 2.jpg", false },
        { "dotDotPrefixIsRefused", ".._up.txt", false, nullptr, false, nullptr, ".._up.txt", false },
        { "dotPrefixIsRefused", "._here.txt", false, nullptr, false, nullptr, "._here.txt", false },
        { "prefixNamesAFile", "notes_1.txt", false, "notes", false, nullptr, "notes_1.txt", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto root = libtest::useFreshConfigFolder().getChildFile ("case");
        const auto downloads = root.getChildFile ("downloads");
        const auto source = writeFile (downloads.getChildFile (c.file), juce::String ("bytes of ") + c.file);
        if (c.occupied != nullptr)
            writeFile (downloads.getChildFile (c.occupied), "someone else's");

        VLXPlaylistManager manager;
        manager.setFileScannerFactory ([] { return std::make_unique<SingleFileScanner> (flacTags); });
        juce::String folder;
        EXPECT_EQ (manager.addFilesToLibrary (source.getFullPathName(), folder, c.buildFolders, false), c.result);

        EXPECT_EQ (folder, c.folder != nullptr ? downloads.getChildFile (c.folder).getFullPathName() : juce::String());
        const auto lies = downloads.getChildFile (c.lies);
        EXPECT_EQ (lies.loadFileAsString(), juce::String ("bytes of ") + c.file);
        EXPECT_EQ (source.existsAsFile(), lies == source);
        if (c.occupied != nullptr)
        {
            EXPECT_EQ (downloads.getChildFile (c.occupied).loadFileAsString(), "someone else's");
        }
        EXPECT_EQ (libraryHoldsFile (manager, lies.getFullPathName()), c.filed);
        // Nothing was made outside the download folder.
        EXPECT_EQ (root.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);

        // Done either way: not busy, the change flags raised, the status telling the outcome.
        EXPECT_FALSE (manager.m_busy.load());
        EXPECT_TRUE (manager.m_tracksChanged.load());
        EXPECT_EQ (manager.m_libraryModified.load(), 1);
        if (c.result)
            EXPECT_EQ (manager.getStatusText(), "Complete");
        else
        {
            // Which file, and why; the progress query tells it too, not "Complete".
            EXPECT_TRUE (manager.getStatusText().startsWith ("Nothing was added: " + source.getFullPathName() + " is"))
                << manager.getStatusText();
            juce::String text;
            EXPECT_EQ (manager.getProgress (text), 100.0f);
            EXPECT_EQ (text, manager.getStatusText());
        }
    }
}

// A folder named like the prefix that is a link elsewhere is not followed: the file stays.
TEST (LibraryAddFiles, LinkNamedLikeThePrefixIsNotFollowed)
{
    const auto root = libtest::useFreshConfigFolder();
    const auto downloads = root.getChildFile ("downloads");
    const auto elsewhere = root.getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_TRUE (downloads.createDirectory());
    ASSERT_TRUE (elsewhere.createSymbolicLink (downloads.getChildFile ("show"), true));
    const auto source = writeFile (downloads.getChildFile ("show_info.txt"), "info");

    VLXPlaylistManager manager;
    manager.setFileScannerFactory ([] { return std::make_unique<SingleFileScanner> (flacTags); });
    juce::String folder;
    EXPECT_FALSE (manager.addFilesToLibrary (source.getFullPathName(), folder, false, false));
    EXPECT_TRUE (folder.isEmpty());
    EXPECT_EQ (source.loadFileAsString(), "info");
    EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

// Adding what is not there ends with which path and why, also through the progress query (it
// ended with "Complete" and a bare "The file could not be added"); the next addition that works
// leaves no trace of it.
TEST (LibraryAddFiles, AMissingFolderOrFileSaysWhichAndWhy)
{
    const auto root = libtest::useFreshConfigFolder().getChildFile ("case");
    VLXPlaylistManager manager;
    manager.setFileScannerFactory ([] { return std::make_unique<SingleFileScanner> (flacTags); });
    const auto missing = root.getChildFile ("no such folder");
    juce::String folder, text;

    EXPECT_FALSE (manager.addFolderToLibrary (missing.getFullPathName(), folder, false, false, nullptr));
    EXPECT_FALSE (manager.isBusy());
    EXPECT_EQ (manager.getProgress (text), 100.0f);
    EXPECT_EQ (text, "Nothing was added: the folder " + missing.getFullPathName() + " does not exist");
    EXPECT_EQ (manager.getProgress (text), 100.0f); // it stands until the next job
    EXPECT_TRUE (text.contains ("does not exist"));

    const auto missingFile = missing.getChildFile ("song_1.flac");
    EXPECT_FALSE (manager.addFilesToLibrary (missingFile.getFullPathName(), folder, false, false));
    EXPECT_EQ (manager.getProgress (text), 100.0f);
    EXPECT_EQ (text, "Nothing was added: " + missingFile.getFullPathName() + " does not exist");

    const auto song = writeFile (root.getChildFile ("song_1.flac"), "bytes");
    EXPECT_TRUE (manager.addFilesToLibrary (song.getFullPathName(), folder, false, false));
    EXPECT_EQ (manager.getStatusText(), "Complete");
    manager.getProgress (text);
    EXPECT_FALSE (text.contains ("Nothing was added")) << text;
    manager.shutdown ("all", false);
}
