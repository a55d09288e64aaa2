#include "app/ShellDownloads.h"

#include "tavo/CDownloadManager.h"

bool CDownloadManagerShellDownloads::areDownloadsRunning() const
{
    return m_manager.getNumRunningDownloads() != 0;
}

void CDownloadManagerShellDownloads::stopDownloads()
{
    // The queue's own shutdown: the threads end, partial files are kept to resume from, and the
    // queue file is saved with them.
    m_manager.shutdown();
}
