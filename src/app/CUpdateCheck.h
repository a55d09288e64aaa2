#pragma once

#include <atomic>

#include <juce_gui_basics/juce_gui_basics.h>

/** The software-update check. The update server's version file (at "/harbell/harbell_version_win"
    under the configured base) holds the newest installer's address, which ends with its build
    number. A newer build than the program's is offered; on OK the installer is downloaded into the
    user's Downloads folder and the user is told where it is. The program never runs a downloaded
    file. Only HTTPS addresses are used (plain HTTP only to the loopback host, for local servers). */
class CUpdateCheck
{
public:
    /** What the check asks and tells the user. */
    struct Prompts
    {
        virtual ~Prompts() = default;
        /** "A newer version is available. Click OK to download."; true for OK. */
        virtual bool offerDownload() = 0;
        /** The download failed; true when the user wants the web site opened. The site is empty
            when there is none that can be opened (none configured, or not HTTPS): the user is
            then only told. */
        virtual bool downloadFailed (const juce::String& webSite) = 0;
        /** The installer is complete at this file. */
        virtual void downloaded (const juce::File& installer) = 0;
    };

    struct Config
    {
        juce::String serverBase; ///< scheme and host, no trailing slash; empty: no check
        juce::String webSite;    ///< offered after a failed download; may be empty
        int ownBuild = 232;      ///< the program's own build number
        juce::File downloadsFolder;
        juce::int64 minimumInstallerBytes = 4000000;
        int versionTimeoutMs = 1000;
    };

    enum class Outcome
    {
        noCheck,        ///< no server configured, or a refused address
        noAnswer,       ///< no version file (unreachable, empty, unknown length)
        notNewer,       ///< nothing newer to offer
        declined,       ///< the user did not want it
        downloadFailed, ///< refused address, transfer error, short or incomplete file
        downloaded      ///< complete installer in the Downloads folder
    };

    /** The whole check. The download runs through runDownload, which calls the given job on a
        worker thread (the program: behind a modal progress window) and returns when it is done. */
    static Outcome run (const Config& config, Prompts& prompts, juce::File* installer = nullptr,
                        const std::function<void (std::function<void (juce::Thread*)>)>& runDownload = {});

    /** The build number at the end of a version text: the text trimmed, a trailing run of '.',
        'e' and 'x' dropped, then the trailing decimal digits. 0 when there are none (or too many
        to be a build number); never negative. */
    static int parseBuildNumber (const juce::String& versionText);

    /** https, or http to the loopback host (127.0.0.1, ::1, localhost). */
    static bool isAllowedAddress (const juce::URL& url);

    /** The installer's file in the folder: the URL's last path segment made a legal file name;
        an invalid file when no usable name remains. */
    static juce::File installerFileFor (const juce::URL& url, const juce::File& downloadsFolder);

    /** Streams the URL into a temporary file beside the destination and renames it to the
        destination only when the whole announced length arrived and is at least the minimum.
        A partial file is removed. False with a reason otherwise. */
    static bool download (const juce::URL& url, const juce::File& destination, juce::int64 minimumBytes,
                          juce::Thread* thread, juce::String& reason);

    /** The program's configuration: the settings' update server and web site, the Downloads folder
        in the user's home folder. */
    static Config makeDefaultConfig();
};

/** Runs the check on the message thread (at once when called there) and returns when it is over. */
void scheduleUpdateCheck();
void* checkForUpdate (void*);

/** The installer download behind a modal progress window titled "Downloading...". */
class CDownloadFileLoader : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CDownloadFileLoader (const juce::String& title, bool hasProgressBar, bool hasCancelButton, int cancellingTimeOutMs,
                         const juce::String& cancelButtonText, juce::Component* componentToCentreAround);
    ~CDownloadFileLoader() override = default;

    /** Runs the job on this thread behind the progress window; returns when it has ended. */
    void runJob (std::function<void (juce::Thread*)> job);
    /** Stores the installer's URL and downloads it into the folder (the user's Downloads folder
        when none is given) on this thread behind the progress window; returns when it has ended.
        Always true: getResult says how it went. */
    bool startDownload (const juce::String& url, const juce::File& downloadsFolder = {});
    /** The first half of startDownload: stores the URL and the destination, result -1. The thread
        then downloads when started (startDownload runs it behind the window). */
    void prepareDownload (const juce::String& url, const juce::File& downloadsFolder = {});
    void run() override;

    const juce::String& getUrl() const { return m_url; }
    /** 0 once a complete installer is in the folder; -1 until then and after a failure. */
    int getResult() const { return m_result.load(); }
    /** Where the download went (or was to go). */
    const juce::File& getDestination() const { return m_destination; }

private:
    std::function<void (juce::Thread*)> m_job;
    juce::String m_url;
    juce::File m_destination;
    std::atomic<int> m_result{ -1 };
};
