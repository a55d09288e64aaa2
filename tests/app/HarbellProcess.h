#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

namespace harbell::test
{
/** The harbell program built next to the tests. */
juce::File harbellBinary();

/** The harbell program started as a process group of its own (the embedded browser runs in
    child processes), with its output in a log file and its own HOME. */
class HarbellProcess
{
public:
    HarbellProcess (const juce::File& home, const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& extraEnv = {},
                    const juce::File& program = harbellBinary());
    /** Kills whatever of the group is still there. */
    ~HarbellProcess();

    int pid() const { return m_pid; }
    juce::String log() const { return m_log.loadFileAsString(); }
    bool waitForLog (const juce::String& text, int timeoutMs) const;

    /** Waits for the process to end; its exit code, or -1 on time-out / signal. */
    int waitForExit (int timeoutMs);
    bool isRunning();
    void sendSignal (int signal) const;

    /** Processes of the group that are still alive (zombies waiting for a parent do not count). */
    std::vector<int> livingGroupMembers() const;

    /** Waits until no process of the group is alive, woken by each member's end; false when one is
        still there after `timeoutMs` (the ceiling is for a process that never ends). */
    bool waitForGroupToEnd (int timeoutMs) const;

    /** Where the program and the rest of its group are, for a failure's message: each process's
        command line and state, each thread's name, state, kernel wait channel and system call, and
        each thread's stack when gdb is on the machine (so a start that never logs anything says
        where it stands). */
    juce::String whereItIs() const;

    /** The settings file the program uses under this HOME. */
    juce::File settingsFile() const;

private:
    juce::File m_home, m_log;
    int m_pid = -1;
    bool m_reaped = false;
};
} // namespace harbell::test
