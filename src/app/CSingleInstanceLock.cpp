#include "app/CSingleInstanceLock.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
int openLockFile (const juce::String& path)
{
    return ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}
} // namespace

CSingleInstanceLock::CSingleInstanceLock (const juce::File& lockFile)
{
    const auto path = lockFile.getFullPathName();
    lockFile.getParentDirectory().createDirectory();
    m_fd = openLockFile (path);
    if (m_fd < 0 && (errno == EACCES || errno == EPERM))
    {
        // A lock file this user may not open was left by a run as another user (a start with
        // sudo, say); that run's lock is not this user's. It is replaced by one of our own.
        if (::unlink (path.toRawUTF8()) == 0)
            m_fd = openLockFile (path);
    }
    if (m_fd < 0)
    {
        debugTrace ("The lock file %s cannot be opened (%s): no check for another instance", path.toRawUTF8(),
                    std::strerror (errno));
        return;
    }

    if (::flock (m_fd, LOCK_EX | LOCK_NB) != 0)
    {
        // Only a lock that a running process holds means another instance; a file system
        // without locks does not.
        m_heldElsewhere = errno == EWOULDBLOCK;
        if (! m_heldElsewhere)
            debugTrace ("The lock file %s cannot be locked (%s): no check for another instance", path.toRawUTF8(),
                        std::strerror (errno));
        return;
    }
    m_held = true;
    // The holder's process id, for a person looking at the file; nothing reads it.
    const auto pid = juce::String ((int) ::getpid()) + "\n";
    if (::ftruncate (m_fd, 0) == 0)
        (void) ! ::write (m_fd, pid.toRawUTF8(), pid.getNumBytesAsUTF8());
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
