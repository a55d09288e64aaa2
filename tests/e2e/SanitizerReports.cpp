// In a sanitizer build, every harbell a test started writes its reports into one folder
// (sanitizerEnvironment): once all tests ran, each report found there fails the run and is shown.
// A harbell that a test killed, or whose race report came without a crash, is caught this way too.
// The options also go into this process's environment, for a harbell that a test starts through
// another program (the page driver).

#include "HarbellProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
/** Whether a sanitizer's log holds more than the symbolizer's own notices, which it prints while it
    matches a stack against the suppressions, where a suppressed report prints nothing else: that a
    name was too long for its buffer (the HTTP library's task continuations carry very long
    template names), and that the symbolizer could not be read (it is a child in the run's process
    group, which a test may end while a process is still matching a stack: a loaded run's log held
    that line alone). A report has lines of its own, symbolized or not. Any other line is a report. */
bool holdsAReport (const juce::String& log)
{
    juce::StringArray lines;
    lines.addLines (log);
    for (const auto& line : lines)
        if (line.trim().isNotEmpty() && ! line.endsWith ("WARNING: Symbolizer buffer too small") &&
            ! line.contains ("WARNING: Can't read from symbolizer at fd "))
            return true;
    return false;
}

class SanitizerReports : public ::testing::Environment
{
public:
    void SetUp() override
    {
        for (const auto& entry : harbell::e2e::sanitizerEnvironment())
        {
            const auto equals = entry.find ('=');
            ::setenv (entry.substr (0, equals).c_str(), entry.substr (equals + 1).c_str(), 1);
        }
    }

    void TearDown() override
    {
        const auto folder = harbell::e2e::sanitizerReportFolder();
        if (! folder.isDirectory())
            return;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            if (holdsAReport (entry.getFile().loadFileAsString()))
                ADD_FAILURE() << "a harbell started by the tests reported (" << entry.getFile().getFileName() << "):\n"
                              << entry.getFile().loadFileAsString();
        folder.deleteRecursively();
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment (new SanitizerReports);
} // namespace
