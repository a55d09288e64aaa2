// Long texts and searches from a stranger against the program started by the run command
// (tests/e2e/longtext_e2e.py): values of megabytes are refused at once, names that are not text
// make nothing, and meanwhile this machine's page (its status poll and the heartbeat) is answered
// within 3 s and the device keeps playing (harbell's processor time is shown). The driver prints
// one line per check.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (LongText, AStrangersLongValuesAndSearchesLeaveThisMachinesPageAnswered)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/longtext_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the long-text driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
