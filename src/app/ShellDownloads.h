#pragma once

class CDownloadManager;

/** What the shell needs of the purchases' downloads when the user quits: are any running, and
    stop them. The program answers through the remote manager's download queue; tests hand the
    application one of their own. Message thread. */
class IShellDownloads
{
public:
    virtual ~IShellDownloads() = default;
    virtual bool areDownloadsRunning() const = 0;
    /** Stops every download; unfinished files stay resumable for the next start. */
    virtual void stopDownloads() = 0;
};

/** The shell's downloads over a download queue (not owned). */
class CDownloadManagerShellDownloads : public IShellDownloads
{
public:
    explicit CDownloadManagerShellDownloads (CDownloadManager& manager) : m_manager (manager) {}

    bool areDownloadsRunning() const override;
    void stopDownloads() override;

private:
    CDownloadManager& m_manager;
};
