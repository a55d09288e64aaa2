#include "platform/ChildLauncher.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace
{
/** PATH set to a folder of its own (then the usual one) while it lives. */
struct PathWith
{
    explicit PathWith (const juce::File& folder)
    {
        if (const char* old = std::getenv ("PATH"))
            saved = old;
        const auto path = folder.getFullPathName().toStdString() + ":" + saved;
        ::setenv ("PATH", path.c_str(), 1);
    }
    ~PathWith() { ::setenv ("PATH", saved.c_str(), 1); }
    std::string saved;
};

/** A script named as a program: it writes each argument it got on a line of its own into out. */
void makeRecorder (const juce::File& folder, const juce::String& name, const juce::File& out)
{
    const auto script = folder.getChildFile (name);
    ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                             out.getFullPathName() + "'\n",
                                         false, false, "\n"));
    ASSERT_TRUE (script.setExecutePermission (true));
}
} // namespace

TEST (ChildLauncher, ArgumentsReachTheChildAsTheyAreWithNoShellBetween)
{
    // A folder's name with a shell's special characters, as "show file" hands it to the file
    // manager: through a shell it would run the command inside it.
    const auto folder = harbell::test::makeTempFolder ("launcher");
    const auto out = folder.getChildFile ("args.txt");
    const auto ran = folder.getChildFile ("ran");
    makeRecorder (folder, "xdg-open", out);
    const PathWith path (folder);
    const juce::String target = folder.getFullPathName() + "/My \"Music\" $(touch " + ran.getFullPathName() +
                                ") `touch " + ran.getFullPathName() + "` & more";

    ASSERT_TRUE (ChildLauncher::openWithDesktop (target.toStdString()));
    // The script's line is whole once it ends in its line end; a shell that ran the command inside
    // the argument would have run it before the line was written.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return out.loadFileAsString().endsWith ("\n"); }));
    EXPECT_EQ (out.loadFileAsString(), target + "\n");
    EXPECT_FALSE (ran.exists()) << "a shell ran the command inside the argument";
}

TEST (ChildLauncher, AProgramThatCannotBeStartedIsReportedWithItsReason)
{
    int error = 0;
    EXPECT_EQ (ChildLauncher::start ({ "/nonexistent/harbell-no-such-program" }, &error), -1);
    EXPECT_EQ (error, ENOENT);
    EXPECT_EQ (ChildLauncher::start ({}, &error), -1);
    EXPECT_EQ (error, EINVAL);
}

TEST (ChildLauncher, AChildGetsTheOpenFileLimitTheProgramStartedWithNotTheRaisedOne)
{
    // The REST service raises the program's soft limit of open files to the hard one (it holds a
    // connection per descriptor); a child program that uses select() breaks with descriptors
    // numbered 1024 and above, so children get the limit the program started with.
    rlimit files{};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 600)
        GTEST_SKIP() << "the hard limit leaves no room to tell the two apart";
    const rlimit before = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &files), 0);
    ChildLauncher::setChildOpenFileLimit (512);
    const auto folder = harbell::test::makeTempFolder ("launcher-limit");
    const auto out = folder.getChildFile ("limit.txt");
    ASSERT_GT (ChildLauncher::start ({ "/bin/sh", "-c", "ulimit -Sn > '" + out.getFullPathName().toStdString() + "'" }),
               0);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return out.existsAsFile() && out.loadFileAsString().isNotEmpty(); }));
    EXPECT_EQ (out.loadFileAsString().trim(), "512");
    ::setrlimit (RLIMIT_NOFILE, &before);
}
