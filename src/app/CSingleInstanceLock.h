#pragma once

#include <juce_core/juce_core.h>

/** Holds the lock that makes the program a single instance per user: an advisory lock on a file
    in the user's own settings folder, so another user's instance never counts. The lock ends
    with the object, or with the process however it ends. */
class CSingleInstanceLock
{
public:
    /** Tries to take the lock on the file (its folder is created when missing). */
    explicit CSingleInstanceLock (const juce::File& lockFile);
    ~CSingleInstanceLock();

    /** True when this object holds the lock; false when another process holds it, or the file
        cannot be opened (then isUsable is false as well). */
    bool isHeld() const noexcept { return m_held; }
    bool isUsable() const noexcept { return m_fd >= 0; }

    /** The lock file of the current user: harbell.lock beside the settings file. */
    static juce::File getDefaultLockFile();

private:
    int m_fd = -1;
    bool m_held = false;

    JUCE_DECLARE_NON_COPYABLE (CSingleInstanceLock)
};
