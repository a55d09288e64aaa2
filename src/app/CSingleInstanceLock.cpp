#include "app/CSingleInstanceLock.h"

#include "core/CAppSettings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CSingleInstanceLock::CSingleInstanceLock (const juce::File& lockFile)
{
    lockFile.getParentDirectory().createDirectory();
    m_fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;

    m_held = ::flock (m_fd, LOCK_EX | LOCK_NB) == 0;
    if (m_held)
    {
        // The holder's process id, for a person looking at the file; nothing reads it.
        const auto pid = juce::String ((int) ::getpid()) + "\n";
        if (::ftruncate (m_fd, 0) == 0)
            (void) ! ::write (m_fd, pid.toRawUTF8(), pid.getNumBytesAsUTF8());
    }
}

CSingleInstanceLock::~CSingleInstanceLock()
{
    if (m_fd >= 0)
    {
        if (m_held)
            ::flock (m_fd, LOCK_UN);
        ::close (m_fd);
    }
}

juce::File CSingleInstanceLock::getDefaultLockFile()
{
    return CAppSettings::getDefaultUserFile().getSiblingFile ("harbell.lock");
}
