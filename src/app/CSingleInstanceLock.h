#pragma once

#include <juce_core/juce_core.h>

/** Holds the lock that makes the program a single instance per user: an advisory lock on a file
    in the user's own settings folder, so another user's instance never counts. The lock ends
    with the object, or with the process however it ends. A lock file of another user that this
    user may not open (left by a run with sudo) is replaced by one of this user's. */
class CSingleInstanceLock
{
public:
    /** Tries to take the lock on the file (its folder is created when missing). */
    explicit CSingleInstanceLock (const juce::File& lockFile);
    ~CSingleInstanceLock();

    /** True when this object holds the lock; false when another process holds it, or the file
        cannot be opened or locked (then isUsable or isHeldElsewhere tells which). */
    bool isHeld() const noexcept { return m_held; }
    bool isUsable() const noexcept { return m_fd >= 0; }
    /** True only when a running process holds the lock: another instance of this user. A lock
        file that cannot be opened or locked is not one. */
    bool isHeldElsewhere() const noexcept { return m_heldElsewhere; }

    /** The lock file of the current user: harbell.lock beside the settings file. */
    static juce::File getDefaultLockFile();

private:
    int m_fd = -1;
    bool m_held = false;
    bool m_heldElsewhere = false;

    JUCE_DECLARE_NON_COPYABLE (CSingleInstanceLock)
};
