// How the program takes the virtual display's number from the run command's pipe.

#include "app/DisplayHandOver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace
{
/** Keeps DISPLAY and the hand-over variable as they were around each case. */
class DisplayHandOverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* d = std::getenv ("DISPLAY"))
            savedDisplay = d;
        ::setenv ("DISPLAY", ":untouched", 1);
    }
    void TearDown() override
    {
        ::unsetenv ("HARBELL_DISPLAY_FD");
        if (savedDisplay.empty())
            ::unsetenv ("DISPLAY");
        else
            ::setenv ("DISPLAY", savedDisplay.c_str(), 1);
    }
    std::string savedDisplay;
};

bool isOpen (int fd)
{
    return ::fcntl (fd, F_GETFD) != -1 || errno != EBADF;
}
} // namespace

TEST_F (DisplayHandOverTest, TheNumberWrittenToThePipeBecomesTheDisplay)
{
    struct Case
    {
        const char* written; // nullptr: nothing written, the writer stays open
        bool closeWriter;
        DisplayHandOver expected;
        const char* display;
    };
    const Case cases[] = {
        { "7\n", false, DisplayHandOver::taken, ":7" },
        { "12\n", true, DisplayHandOver::taken, ":12" },
        { "", true, DisplayHandOver::failed, ":untouched" },          // the server ended first
        { "3", true, DisplayHandOver::failed, ":untouched" },         // no end of line
        { "7; rm x\n", true, DisplayHandOver::failed, ":untouched" }, // not a number
        { nullptr, false, DisplayHandOver::failed, ":untouched" },    // nothing comes: time-out
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.written != nullptr ? c.written : "(nothing)");
        ::setenv ("DISPLAY", ":untouched", 1);
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        const std::string text = c.written != nullptr ? c.written : "";
        ASSERT_EQ (::write (fds[1], text.data(), text.size()), (ssize_t) text.size());
        if (c.closeWriter)
            ::close (fds[1]);
        ::setenv ("HARBELL_DISPLAY_FD", std::to_string (fds[0]).c_str(), 1);

        EXPECT_EQ (takeDisplayFromRunCommand (200), c.expected);
        EXPECT_STREQ (std::getenv ("DISPLAY"), c.display);
        // Neither the variable nor the descriptor reaches a process started later.
        EXPECT_EQ (std::getenv ("HARBELL_DISPLAY_FD"), nullptr);
        EXPECT_FALSE (isOpen (fds[0]));
        if (! c.closeWriter)
            ::close (fds[1]);
    }
}

TEST_F (DisplayHandOverTest, WithoutTheVariableNothingChanges)
{
    ::unsetenv ("HARBELL_DISPLAY_FD");
    EXPECT_EQ (takeDisplayFromRunCommand (200), DisplayHandOver::notAsked);
    EXPECT_STREQ (std::getenv ("DISPLAY"), ":untouched");

    for (const char* bad : { "", "x", "-1", "3x" })
    {
        ::setenv ("HARBELL_DISPLAY_FD", bad, 1);
        EXPECT_EQ (takeDisplayFromRunCommand (200), DisplayHandOver::failed) << bad;
        EXPECT_STREQ (std::getenv ("DISPLAY"), ":untouched") << bad;
        EXPECT_EQ (std::getenv ("HARBELL_DISPLAY_FD"), nullptr) << bad;
    }
}
