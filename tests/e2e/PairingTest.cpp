// Pairing that holds against a determined stranger on the home network and hostile web pages
// (tests/e2e/pairing_e2e.py), against the program started by the run command: a flood of
// announcements then a stranger's same code leave the user the choice and pair the remote picked;
// an address that changes hands gives the newcomer nothing; a remote disconnected by the page or
// by a restart is told once and reads nothing, and a page in its browser ends nothing; a page
// through any other name of this computer, or under a rebound name, announces and reads nothing;
// a cover path outside the library gets one answer and nothing is kept; a stranger's taken-back
// announcements stay within the waiting list's bounds. The driver prints one line per check.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Pairing, FloodsRebindingAndAddressesThatChangeHandsPairOnlyTheRemoteTheUserPicked)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/pairing_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the pairing driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
