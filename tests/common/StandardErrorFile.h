#pragma once

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace harbell::test
{
/** While it lives, standard error (the descriptor, so stdio and direct writes alike) goes to a
    file of its own that can be read at any time: a test can read what its own calls wrote, or wait
    for a line another thread writes after the test's call returned. Writers never block on it. */
class StandardErrorFile
{
public:
    StandardErrorFile()
    {
        std::fflush (stderr);
        m_fd = ::open (m_file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (m_fd >= 0)
        {
            m_saved = ::dup (STDERR_FILENO);
            ::dup2 (m_fd, STDERR_FILENO);
        }
        else
            ADD_FAILURE() << "standard error could not be sent to " << m_file.getFullPathName();
    }

    ~StandardErrorFile()
    {
        std::fflush (stderr);
        if (m_saved >= 0)
        {
            ::dup2 (m_saved, STDERR_FILENO);
            ::close (m_saved);
        }
        if (m_fd >= 0)
            ::close (m_fd);
        m_file.deleteFile();
    }

    StandardErrorFile (const StandardErrorFile&) = delete;
    StandardErrorFile& operator= (const StandardErrorFile&) = delete;

    /** Everything written so far. */
    std::string text() const
    {
        std::fflush (stderr);
        return m_file.loadFileAsString().toStdString();
    }

    /** Pumps the message loop until the text holds the line or timeoutMs passed; the text then. */
    std::string waitFor (const std::string& line, int timeoutMs) const
    {
        pumpUntil ([&] { return text().find (line) != std::string::npos; }, timeoutMs);
        return text();
    }

private:
    juce::File m_file = makeTempFolder ("stderr").getChildFile ("stderr.txt");
    int m_fd = -1;
    int m_saved = -1;
};

/** Runs the function with standard error sent to a file, and returns what it wrote. */
template <typename Fn> std::string captureStandardError (Fn&& fn)
{
    const StandardErrorFile file;
    fn();
    return file.text();
}
} // namespace harbell::test
