// A stranger on another host holding as many connections as it can (tests/e2e/stall_e2e.py): this
// computer's page and a paired remote go on answering within 3 s, playback goes on, the program's
// descriptors stay far from its limit. The driver prints one line per check.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Stall, AStrangerHoldingConnectionsStopsNeitherThePageNorPlayback)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR + "/tests/e2e/stall_e2e.py' '" +
                                HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the stall driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
