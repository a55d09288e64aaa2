// The run command started with no display: it must bring harbell up under Xvfb, say where the
// REST service is, and end cleanly with every process it started when asked to quit.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace harbell::e2e;

TEST (RunCommand, StartsHeadlessSaysWhereTheServiceIsAndQuitsCleanly)
{
    const auto home = harbell::test::makeTempFolder ("home");
    auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);

    // Whatever the test's outcome, nothing it started outlives it.
    struct GroupKiller
    {
        pid_t group;
        ~GroupKiller() { killGroup (group); }
    } killer{ run.pid };

    ASSERT_TRUE (waitForText (run.log, "Start-up complete", 240000)) << run.log.loadFileAsString();
    EXPECT_TRUE (waitForText (run.log, "run: no display; harbell runs under Xvfb", 1000));
    ASSERT_TRUE (waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 40000))
        << run.log.loadFileAsString();

    // The address the run command gave answers HTTP.
    const auto text = run.log.loadFileAsString();
    const juce::URL service (text.fromFirstOccurrenceOf ("run: REST service listening on ", false, false)
                                 .upToFirstOccurrenceOf (" ", false, false) +
                             "heartbeat");
    int statusCode = 0;
    auto stream = service.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                 .withConnectionTimeoutMs (3000)
                                                 .withStatusCode (&statusCode));
    EXPECT_GT (statusCode, 0) << service.toString (false);
    stream.reset();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Home page: file://"));

    const int status = stopRunCommand (run);
    ASSERT_NE (status, -1) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Shutdown complete")) << run.log.loadFileAsString();

    EXPECT_TRUE (waitForGroupToEnd (run.pid, 10000)) << "processes left behind by the run command";

    // The service was shut down with the program: nothing the run command started still holds its
    // port. (Another harbell on the machine, a parallel test's, may have taken the freed port since.)
    const int port = service.getPort();
    ASSERT_GT (port, 0);
    for (const auto holder : processesListeningOn (port))
        EXPECT_NE (processGroupOf (holder), run.pid)
            << "the REST service still answers after the quit (process " << holder << ")";
}
