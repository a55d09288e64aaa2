// What every kind of caller may make the program hold, and that a load's memory is given back
// (tests/e2e/bounds_e2e.py), against the program started by the run command: a paired remote's
// 4,000 kept-alive connections leave harbell below 1,024 descriptors and within 64 MB, its page
// answered; once the page disconnects the remote, at most a stranger's 16 of its connections stay;
// its 120 held bodies of 8 MiB cost less than 128 MB; a remote from an 18th address announces itself
// and is listed while 17 addresses hold every stranger's place with slow heads; after each load
// the memory comes back within 64 MB. The driver prints one line per check.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Bounds, EveryCallersConnectionsAndBodiesAreBoundedAndALoadsMemoryIsGivenBack)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/bounds_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the bounds driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
