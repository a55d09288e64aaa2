// What a stranger's request bodies cost and how the program quits under load
// (tests/e2e/door_e2e.py), against the program started by the run command: 128 bodies of
// 8,000,000 bytes held by a stranger's 8 addresses leave harbell's memory within 64 MB and its page
// answered; SIGTERM ends harbell within a ceiling while idle, under a paired remote's large POSTs
// and under reads, and its closing does not wait where no handler is kept busy on purpose. The
// driver prints one line per check, and the quit times.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Door, AStrangersHeldBodiesCostNoMemoryAndTheQuitWaitsForNothing)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR + "/tests/e2e/door_e2e.py' '" +
                                HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the door driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
