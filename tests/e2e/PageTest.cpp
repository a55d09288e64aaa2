// The program's page driven in a real headless Chromium (Selenium, tests/e2e/page_e2e.py) against
// harbell started by the run command, with a second harbell running beside it: every view and
// control of the page (library, playback heard in the capture, transport and modes, equaliser,
// playlists edited and played in their order, output and options, purchases and downloads against
// a stand-in purchases service), its layout at three window sizes, a restart of the program under
// the open page, and a console free of errors. The driver prints one line per check and keeps
// screenshots in build/test-artifacts/e2e. A second driver follows adding and rescanning folders.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Page, AUserDrivesThePlayerFromThePageInARealBrowser)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR + "/tests/e2e/page_e2e.py' '" +
                                HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the page driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}

// Adding and rescanning music from the page (tests/e2e/library_folders_e2e.py): the add answered
// while the program's chooser is open, the rescan of every folder added, its refusal in words.
TEST (Page, AddingAndRescanningFoldersFromThePage)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/library_folders_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" +
                                HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}

// With processing bypassed the output is at full scale: the page's volume and mute show that they
// are not applied (tests/e2e/bypass_volume_e2e.py).
TEST (Page, WithBypassOnThePageShowsTheVolumeIsNotApplied)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/bypass_volume_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR +
                                "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}

// The page while the library and the program change under it (tests/e2e/page_follow_e2e.py): tracks
// whose file is gone, views that follow a remote's edits and a rescan, the remove dialog's word on
// playlists, the file's own rate in the footer, an origin refused told from a key refused, and the
// program found again on another port of its range.
TEST (Page, ThePageFollowsTheLibraryAndTheProgram)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/page_follow_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR +
                                "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
