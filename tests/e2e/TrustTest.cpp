// Who the REST service of the program started by the run command trusts (tests/e2e/trust_e2e.py):
// a client on another host (a network namespace of the test's own, joined by a veth pair) may only
// announce itself; a page under another name of this computer, or in a paired phone's browser,
// changes nothing; a library answer reaches only its asker; cover paths are kept and sent only when they are pictures,
// without ever holding a request; and another web page in a real headless Chromium changes and
// reads nothing. The driver prints one line per check.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

TEST (Trust, StrangersAndOtherPagesChangeNothingAndCoversArePicturesOnly)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR + "/tests/e2e/trust_e2e.py' '" +
                                HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the trust driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
