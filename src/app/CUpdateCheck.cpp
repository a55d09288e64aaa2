/*
 * Asks a server for a version text, compares build numbers and, if the user agrees, downloads the
 * installer and tells where it is. CUpdateCheck::run drives the steps in order and returns an
 * Outcome at the first one that ends the check; questions go through Prompts and the download
 * through a runner given by the caller, so run itself needs no window. checkForUpdate supplies the
 * real prompts and a CDownloadFileLoader, whose worker thread executes the download while its
 * progress window is up. The loader can also fetch a single address without the version check, by
 * way of startDownload.
 */
#include "app/CUpdateCheck.h"

#include "app/ShellPrompts.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "platform/ChildLauncher.h"

using namespace juce;

namespace
{
const char* const kVersionFilePath = "/harbell/harbell_version_win";
constexpr int kMaxVersionFileBytes = 4096;

/** The version file's text, or empty when there is none to read (or its bytes are not UTF-8). */
String fetchVersionText (const URL& url, int timeoutMs)
{
    auto stream = url.createInputStream (URL::InputStreamOptions (URL::ParameterHandling::inAddress)
                                             .withConnectionTimeoutMs (timeoutMs)
                                             .withNumRedirectsToFollow (5));
    if (stream == nullptr)
        return {};

    // A server that announces no length gives -1 and is refused like an empty file; one above the
    // limit is refused outright rather than cut.
    const auto length = stream->getTotalLength();
    if (length <= 0 || length > kMaxVersionFileBytes)
        return {};

    MemoryBlock bytes ((size_t) length + 1, true);
    const auto read = stream->read (bytes.getData(), (int) length);
    if (read <= 0)
        return {};

    // The server's bytes are outside data: a text is made of them only when they are UTF-8.
    String text;
    // strnlen ends the text at the first zero byte, but never looks past the bytes actually read.
    if (! decodeUtf8Bytes (bytes.getData(), strnlen (static_cast<const char*> (bytes.getData()), (size_t) read), text))
        debugTrace ("Update check: the version file is not UTF-8 text");
    return text;
}

/** The service's web site when the failure message can offer to open it: an HTTPS address. */
String openableWebSite (const String& webSite)
{
    const URL site (webSite.trim());
    return site.getScheme() == "https" && site.getDomain().isNotEmpty() ? site.toString (true) : String();
}
} // namespace

// Takes the digits at the end of the text, after stripping trailing '.', 'e' and 'x' characters.
// "setup_1042.exe" becomes "setup_1042" and gives 1042; "1.4.207" gives 207. A text without such
// digits gives 0, which run never counts as newer than a build number parsed here.
int CUpdateCheck::parseBuildNumber (const String& versionText)
{
    auto text = versionText.trim();
    while (text.isNotEmpty() && String (".ex").containsChar (text.getLastCharacter()))
        text = text.dropLastCharacters (1);

    int start = text.length();
    while (start > 0 && CharacterFunctions::isDigit (text[start - 1]))
        --start;

    const auto digits = text.substring (start);
    // Nine digits are at most 999999999, which fits an int; a tenth could overflow it.
    if (digits.isEmpty() || digits.length() > 9)
        return 0;

    return digits.getIntValue();
}

// Accepts HTTPS to a named host, and plain HTTP only to this machine itself. Other schemes, and an
// address without one, are refused. Both the version address and the installer address are checked
// here before use.
bool CUpdateCheck::isAllowedAddress (const URL& url)
{
    const auto scheme = url.getScheme().toLowerCase();
    if (scheme == "https")
        return url.getDomain().isNotEmpty();

    if (scheme == "http")
    {
        const auto host = url.getDomain().toLowerCase();
        return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
    }
    return false;
}

// Derives the local name from the last part of the address path, without its parameters. Escapes
// are decoded before the name is made legal, so an encoded slash cannot bring in a folder:
// "a%2Fb.exe" becomes "a/b.exe" and then "ab.exe". An address ending in a slash has no name and
// yields File(), which callers treat as a refusal.
File CUpdateCheck::installerFileFor (const URL& url, const File& downloadsFolder)
{
    auto path = url.getSubPath (false);
    const auto name =
        File::createLegalFileName (URL::removeEscapeChars (path.fromLastOccurrenceOf ("/", false, false)));
    if (name.isEmpty() || name == "." || name == ".." || name.containsChar ('/'))
        return {};

    return downloadsFolder.getChildFile (name);
}

// Returns true only when the whole file is in place under its final name; otherwise reason says
// what stopped it. The thread is asked only whether to stop, and may be null when the download
// runs on the caller's own thread.
bool CUpdateCheck::download (const URL& url, const File& destination, int64 minimumBytes, Thread* thread,
                             String& reason)
{
    if (! isAllowedAddress (url))
    {
        reason = "refused address";
        return false;
    }

    if (thread != nullptr && thread->threadShouldExit())
    {
        reason = "cancelled";
        return false;
    }

    auto stream = url.createInputStream (URL::InputStreamOptions (URL::ParameterHandling::inAddress)
                                             .withConnectionTimeoutMs (10000)
                                             .withNumRedirectsToFollow (5));
    if (stream == nullptr)
    {
        reason = "no connection";
        return false;
    }

    const int64 expected = stream->getTotalLength();
    // The length must be known beforehand, because the finished download is checked against it.
    // The second test still refuses zero and unknown lengths when the minimum is zero or less.
    if (expected < minimumBytes || expected <= 0)
    {
        reason = "announced length " + String (expected) + " below the installer minimum";
        return false;
    }

    if (! destination.getParentDirectory().createDirectory())
    {
        reason = "cannot create " + destination.getParentDirectory().getFullPathName();
        return false;
    }

    // Data goes to a temporary file beside the destination, which is deleted when this object goes
    // out of scope. An early return therefore leaves no partial installer and does not touch an
    // earlier download of the same name.
    TemporaryFile temp (destination, TemporaryFile::useHiddenFile);
    int64 received = 0;
    {
        // The inner block closes the output before the rename below; on an early return, too, the
        // file is closed before temp deletes it.
        FileOutputStream out (temp.getFile(), 32768);
        if (! out.openedOk())
        {
            reason = "cannot write " + temp.getFile().getFullPathName();
            return false;
        }

        HeapBlock<char> buffer (65536);
        for (;;)
        {
            // Cancellation is noticed between blocks, so a read that is waiting for data delays
            // it.
            if (thread != nullptr && thread->threadShouldExit())
            {
                reason = "cancelled";
                return false;
            }

            const int n = stream->read (buffer.get(), 65536);
            // Both the end of the data and a read error end the loop; the comparison with the
            // announced length afterwards tells them apart.
            if (n <= 0)
                break;

            received += n;
            // The count is tested first, so a block that exceeds the announced length is not
            // written.
            if (received > expected || ! out.write (buffer.get(), (size_t) n))
            {
                reason = received > expected ? "more data than announced" : "write failed";
                return false;
            }
        }

        // Writes are buffered, so a full disk may show only here, after each write call has
        // reported success.
        out.flush();
        if (out.getStatus().failed())
        {
            reason = "write failed";
            return false;
        }
    }

    if (received != expected)
    {
        reason = "incomplete: " + String (received) + " of " + String (expected) + " bytes";
        return false;
    }

    if (! temp.overwriteTargetFileWithTemporary())
    {
        reason = "cannot rename to " + destination.getFullPathName();
        return false;
    }
    return true;
}

// runDownload must not return before the job has finished, since the job refers to local variables
// here and its result is read straight afterwards. When runDownload is empty, the job runs
// directly on this thread.
CUpdateCheck::Outcome CUpdateCheck::run (const Config& config, Prompts& prompts, File* installer,
                                         const std::function<void (std::function<void (Thread*)>)>& runDownload)
{
    if (config.serverBase.isEmpty())
        return Outcome::noCheck;

    // Trailing slashes are trimmed because the path constant brings its own.
    const URL versionUrl (config.serverBase.trimCharactersAtEnd ("/") + kVersionFilePath);
    if (! isAllowedAddress (versionUrl))
    {
        debugTrace ("Update check: refused server address %s", config.serverBase.toRawUTF8());
        return Outcome::noCheck;
    }

    const auto text = fetchVersionText (versionUrl, config.versionTimeoutMs).trim();
    if (text.isEmpty())
        return Outcome::noAnswer;

    const int remoteBuild = parseBuildNumber (text);
    debugTrace ("Update check: server build %d, ours %d", remoteBuild, config.ownBuild);
    // An equal build is not newer, and neither is a text without a readable number.
    if (remoteBuild <= config.ownBuild)
        return Outcome::notNewer;

    if (! prompts.offerDownload())
        return Outcome::declined;

    // The version text serves twice: it is the installer's address, and the build number was read
    // from its end.
    const URL installerUrl (text);
    const auto destination = installerFileFor (installerUrl, config.downloadsFolder);

    bool ok = false;
    // This reason stands when the job is never started; download replaces it on each of its
    // failures.
    String reason ("refused address or file name");
    if (destination != File() && isAllowedAddress (installerUrl))
    {
        auto job = [&] (Thread* thread)
        { ok = download (installerUrl, destination, config.minimumInstallerBytes, thread, reason); };
        if (runDownload)
            runDownload (job);
        else
            job (nullptr);
    }

    if (! ok)
    {
        debugTrace ("Update check: download failed (%s)", reason.toRawUTF8());
        // Without a site to open the message names none and asks nothing.
        const auto site = openableWebSite (config.webSite);
        // The prompt comes first in the condition, so the user hears of the failure even when
        // there is no site to open.
        if (prompts.downloadFailed (site) && site.isNotEmpty())
            ChildLauncher::openWithDesktop (site.toStdString());
        return Outcome::downloadFailed;
    }

    if (installer != nullptr)
        *installer = destination;
    prompts.downloaded (destination);
    return Outcome::downloaded;
}

CUpdateCheck::Config CUpdateCheck::makeDefaultConfig()
{
    Config config;
    auto* settings = CAppSettings::getInstance();
    config.serverBase = settings->getUpdateServerBase();
    config.webSite = settings->getServiceWebSite();
    // Parsed by the same function as the server's text, so the two numbers compare like with like.
    config.ownBuild = parseBuildNumber (JUCE_APPLICATION_VERSION_STRING);
    config.downloadsFolder = File::getSpecialLocation (File::userHomeDirectory).getChildFile ("Downloads");
    return config;
}

//==============================================================================
namespace
{
/** The program's questions and messages for the check. */
struct ShellUpdatePrompts : CUpdateCheck::Prompts
{
    bool offerDownload() override
    {
        return ShellPrompts::askOkCancel (ShellPrompts::Icon::info, "Software Update",
                                          "A newer version is available. Click OK to download.");
    }

    bool downloadFailed (const String& webSite) override
    {
        // False here means there is nothing to open, not that the user declined.
        if (webSite.isEmpty())
        {
            ShellPrompts::showMessage (ShellPrompts::Icon::info, "Software Update", "Download did not succeed.");
            return false;
        }
        return ShellPrompts::askOkCancel (ShellPrompts::Icon::info, "Software Update",
                                          "Download did not succeed. Please visit " + webSite + " for installer.");
    }

    void downloaded (const File& installer) override
    {
        // Nothing downloaded is ever run: the user is told where the installer is.
        ShellPrompts::showMessage (ShellPrompts::Icon::info, "Software Update",
                                   "Installer is located in your Downloads Folder.  Please run the new version in "
                                   "your Downloads Folder.\n" +
                                       installer.getFullPathName());
    }
};
} // namespace

void* checkForUpdate (void*)
{
    ShellUpdatePrompts prompts;
    CUpdateCheck::run (CUpdateCheck::makeDefaultConfig(), prompts, nullptr,
                       [] (std::function<void (Thread*)> job)
                       {
                           CDownloadFileLoader loader ("Downloading...", false, false, 30000, {}, nullptr);
                           // Blocks until the worker thread ends, which keeps the loader and
                           // everything the job refers to alive for the whole download.
                           loader.runJob (std::move (job));
                       });
    return nullptr;
}

void scheduleUpdateCheck()
{
    // Called from another thread, this waits until the check has run, prompts and download
    // included; on the message thread it runs at once. The caller must not hold anything the
    // message thread needs.
    MessageManager::getInstance()->callFunctionOnMessageThread (&checkForUpdate, nullptr);
}

//==============================================================================
CDownloadFileLoader::CDownloadFileLoader (const String& title, bool hasProgressBar, bool hasCancelButton,
                                          int cancellingTimeOutMs, const String& cancelButtonText,
                                          Component* componentToCentreAround)
    : ThreadWithProgressWindow (title, hasProgressBar, hasCancelButton, cancellingTimeOutMs, cancelButtonText,
                                componentToCentreAround)
{
}

void CDownloadFileLoader::runJob (std::function<void (Thread*)> job)
{
    m_job = std::move (job);
    runThread (Thread::Priority::normal);
}

void CDownloadFileLoader::prepareDownload (const String& url, const File& downloadsFolder)
{
    m_url = url;
    // Stays -1 unless the download succeeds, which sets it to 0.
    m_result = -1;
    const auto folder = downloadsFolder != File() ? downloadsFolder : CUpdateCheck::makeDefaultConfig().downloadsFolder;
    m_destination = CUpdateCheck::installerFileFor (URL (m_url), folder);
    // Clears a job left by runJob, which run would otherwise execute instead of this download.
    m_job = nullptr;
}

bool CDownloadFileLoader::startDownload (const String& url, const File& downloadsFolder)
{
    prepareDownload (url, downloadsFolder);
    runThread (Thread::Priority::normal);
    // Says only that the run is over; whether the file arrived is recorded in m_result.
    return true;
}

// Runs on the worker thread. A job set by runJob takes precedence; otherwise the address from
// prepareDownload is fetched, passing this thread so that cancelling the window can stop it.
void CDownloadFileLoader::run()
{
    if (m_job)
    {
        m_job (this);
        return;
    }
    if (threadShouldExit() || m_destination == File())
        return;
    String reason;
    if (CUpdateCheck::download (URL (m_url), m_destination, CUpdateCheck::Config().minimumInstallerBytes, this, reason))
        m_result = 0;
    else
        debugTrace ("Download of %s failed: %s", m_url.toRawUTF8(), reason.toRawUTF8());
}
