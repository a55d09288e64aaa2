/*
 * Runs the update check against a loopback server and verifies which builds are offered, which
 * downloads are kept and what the user is told. The check reads a version file holding the
 * installer's address, takes the build number from that address, asks through the prompts, then
 * downloads to a folder. The parsing helpers are tested alone first; the fixture then runs the
 * whole check with recording prompts, and the last test goes through checkForUpdate with the
 * program's own settings and message boxes. Installers here are scripts that would leave a marker
 * file, which shows whether one was started.
 */
#include "app/CUpdateCheck.h"
#include "app/ShellPrompts.h"
#include "core/CAppSettings.h"

#include "HarbellTestSupport.h"
#include "UpdateServerMock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using harbell::mocks::UpdateServerMock;

namespace
{
const std::string kVersionPath = "/harbell/harbell_version_win";
// Exactly the smallest size the check accepts: 4000000 bytes pass, while a complete download of
// 3999999 is refused.
constexpr long long kInstallerBytes = 4000000;

/** Records what the check asked and told. */
struct RecordingPrompts : CUpdateCheck::Prompts
{
    // Stays true unless a test declines, so by default a run goes on from the offer to the
    // download.
    bool answerOffer = true;
    int offers = 0, failures = 0, downloads = 0;
    juce::File told;

    bool offerDownload() override
    {
        ++offers;
        return answerOffer;
    }
    bool downloadFailed (const juce::String&) override
    {
        ++failures;
        return false;
    }
    void downloaded (const juce::File& installer) override
    {
        ++downloads;
        told = installer;
    }
};

/** An "installer" that, were it ever run, would leave a marker file behind. */
std::string makeInstaller (const juce::File& marker, long long size)
{
    std::string body = "#!/bin/sh\ntouch '" + marker.getFullPathName().toStdString() + "'\nexit 0\n";
    // Pads the script to the wanted size with '#' characters. They follow the exit line and form a
    // shell comment, so the script would still work if it were run. The size must not be below the
    // script's own length, or resize would cut it.
    body.resize ((size_t) size, '#');
    return body;
}

// Gives each test its own temporary folder, server and prompts, with the running build set to 232,
// so that 233 is the first build that counts as newer. SetUp can ask the server for its address
// because the member is constructed before SetUp runs.
class UpdateCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = harbell::test::makeTempFolder ("update");
        config.serverBase = server.base();
        config.downloadsFolder = folder.getChildFile ("Downloads");
        config.ownBuild = 232;
        marker = folder.getChildFile ("installer-ran");
    }

    // The second value is the length to announce; -1 announces none that differs from the bytes
    // sent.
    void serveVersion (const std::string& text) { server.setFile (kVersionPath, { text, -1 }); }

    std::string installerUrl (const std::string& name) const { return server.base() + "/dl/" + name; }

    // Counts what a run left behind. The first search skips hidden entries, so a second one adds
    // the dot files; a temporary file with such a name would otherwise go unnoticed. A folder that
    // was never created counts as 0.
    int filesInDownloads() const
    {
        return config.downloadsFolder.isDirectory()
                   ? config.downloadsFolder.getNumberOfChildFiles (
                         juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*") +
                         config.downloadsFolder.getNumberOfChildFiles (juce::File::findFiles, ".*")
                   : 0;
    }

    UpdateServerMock server;
    juce::File folder, marker;
    CUpdateCheck::Config config;
    RecordingPrompts prompts;
};
} // namespace

TEST (UpdateCheckParsing, BuildNumberIsTheTrimmedTextsTrailingPositiveNumber)
{
    struct Case
    {
        const char* text;
        int build;
    };
    // A result of 0 means that no build number was found. The ".msi" name gives 0 because only the
    // ending made of '.', 'e' and 'x' is stripped, so the text does not end in a digit. In
    // "h-500.exe" the dash is a separator and not a sign.
    const Case cases[] = {
        { "https://updates.example/harbell/harbell_233.exe", 233 },
        { "https://updates.example/harbell/harbell_232.exe", 232 },
        { "https://updates.example/harbell/harbell_233.exe\r\n", 233 }, // line break trimmed
        { "  https://u.example/h_240.exe  ", 240 },
        { "https://u.example/h_233.exe.exe", 233 }, // a trailing run of '.', 'e', 'x'
        { "https://u.example/h-500.exe", 500 },     // never negative
        { "https://u.example/h_233.msi", 0 },
        { "https://u.example/h.exe", 0 },
        { "https://u.example/h_99999999999.exe", 0 }, // too long to be a build number
        { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CUpdateCheck::parseBuildNumber (c.text), c.build) << c.text;
}

TEST (UpdateCheckParsing, OnlyHttpsOrLoopbackHttpAddressesAreUsed)
{
    struct Case
    {
        const char* url;
        bool allowed;
    };
    // The last address begins like a loopback number but is an ordinary host name, so the host
    // must not be judged by its first characters.
    const Case cases[] = {
        { "https://updates.example/harbell", true },
        { "http://updates.example/harbell", false },
        { "http://127.0.0.1:8080/x", true },
        { "http://localhost:8080/x", true },
        { "ftp://updates.example/x", false },
        { "file:///etc/passwd", false },
        { "updates.example/x", false },
        { "http://127.0.0.2.example/x", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CUpdateCheck::isAllowedAddress (juce::URL (c.url)), c.allowed) << c.url;
}

TEST (UpdateCheckParsing, InstallerFileNameIsALegalNameInsideTheDownloadsFolder)
{
    const auto downloads = harbell::test::makeTempFolder ("dl");
    // The query is not part of the name: "?x=1" is dropped and harbell_233.exe remains.
    EXPECT_EQ (CUpdateCheck::installerFileFor (juce::URL ("https://u.example/dl/harbell_233.exe?x=1"), downloads),
               downloads.getChildFile ("harbell_233.exe"));

    // %2F decodes to a slash, so this last part would read "../../evil_233.exe" and climb two
    // folders up if it were used as a path. The exact replacement name is left open; what counts
    // is that the file lies directly in the folder.
    const auto escaped =
        CUpdateCheck::installerFileFor (juce::URL ("https://u.example/dl/..%2F..%2Fevil_233.exe"), downloads);
    EXPECT_EQ (escaped.getParentDirectory(), downloads);
    EXPECT_FALSE (escaped.getFileName().containsChar ('/'));

    // With nothing after the last slash, or only "..", there is no usable name, and an empty File
    // reports that.
    EXPECT_EQ (CUpdateCheck::installerFileFor (juce::URL ("https://u.example/"), downloads), juce::File());
    EXPECT_EQ (CUpdateCheck::installerFileFor (juce::URL ("https://u.example/dl/.."), downloads), juce::File());
}

TEST_F (UpdateCheckTest, NewerBuildIsOfferedAndDownloadedButNeverRun)
{
    const auto name = std::string ("harbell_233.exe");
    // The line break is part of the test: it must be trimmed before the address is used for the
    // build number and the download.
    serveVersion (installerUrl (name) + "\n");
    server.setFile ("/dl/" + name, { makeInstaller (marker, kInstallerBytes), -1 });

    juce::File installer;
    EXPECT_EQ (CUpdateCheck::run (config, prompts, &installer), CUpdateCheck::Outcome::downloaded);

    EXPECT_EQ (prompts.offers, 1);
    EXPECT_EQ (prompts.downloads, 1);
    EXPECT_EQ (installer, config.downloadsFolder.getChildFile (name));
    EXPECT_EQ (prompts.told, installer);
    EXPECT_EQ (installer.getSize(), kInstallerBytes);
    EXPECT_EQ (filesInDownloads(), 1); // no temporary file left beside it

    struct stat info
    {
    };
    ASSERT_EQ (::stat (installer.getFullPathName().toRawUTF8(), &info), 0);
    // 0111 covers the execute bits of owner, group and others.
    EXPECT_EQ (info.st_mode & 0111, 0u) << "the download must not be made executable";
    // A started script would need a moment to create the marker, so the check for it comes after a
    // wait.
    harbell::test::pumpMessageLoop (200);
    EXPECT_FALSE (marker.exists()) << "the downloaded installer was run";
}

TEST_F (UpdateCheckTest, SameOrOlderBuildIsNotOffered)
{
    // 232 is the running build itself: an equal number is not newer.
    for (const char* build : { "232", "231", "1" })
    {
        serveVersion (installerUrl (std::string ("harbell_") + build + ".exe"));
        EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::notNewer) << build;
    }
    EXPECT_EQ (prompts.offers, 0);
    EXPECT_EQ (filesInDownloads(), 0);
}

TEST_F (UpdateCheckTest, TruncatedOrShortDownloadIsRefusedAndRemoved)
{
    struct Case
    {
        const char* what;
        long long sent;
        long long announced;
    };
    // The first two send less than they announce, 1000000 and 3999999 of 4000000 bytes, so the
    // mismatch gives them away. The third announces nothing different, so only the minimum size
    // can refuse it.
    const Case cases[] = {
        { "connection closed after a quarter", kInstallerBytes / 4, kInstallerBytes },
        { "one byte missing", kInstallerBytes - 1, kInstallerBytes },
        { "complete but below the installer minimum", kInstallerBytes - 1, -1 },
    };

    serveVersion (installerUrl ("harbell_240.exe"));
    for (const auto& c : cases)
    {
        server.setFile ("/dl/harbell_240.exe", { makeInstaller (marker, c.sent), c.announced });
        // Starts the counters again from zero, so that each case is held to exactly one failure
        // and no download.
        prompts = {};
        EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::downloadFailed) << c.what;
        EXPECT_EQ (prompts.failures, 1) << c.what;
        EXPECT_EQ (prompts.downloads, 0) << c.what;
        EXPECT_EQ (filesInDownloads(), 0) << c.what << ": a partial file was left";
    }
    EXPECT_FALSE (marker.exists());
}

TEST_F (UpdateCheckTest, DeclinedOfferDownloadsNothing)
{
    serveVersion (installerUrl ("harbell_300.exe"));
    server.setFile ("/dl/harbell_300.exe", { makeInstaller (marker, kInstallerBytes), -1 });
    prompts.answerOffer = false;

    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::declined);
    EXPECT_EQ (filesInDownloads(), 0);
    // The installer is ready on the server, so fetching it before the user agreed would show up as
    // a second path in this list.
    for (const auto& path : server.requests())
        EXPECT_EQ (path, kVersionPath);
}

TEST_F (UpdateCheckTest, InstallerOnAPlainHttpHostIsRefused)
{
    // Build 300 is newer than 232, so the run gets past the version comparison and ends at the
    // installer's address.
    serveVersion ("http://updates.example/dl/harbell_300.exe");
    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::downloadFailed);
    EXPECT_EQ (prompts.failures, 1);
    EXPECT_EQ (filesInDownloads(), 0);
}

TEST_F (UpdateCheckTest, NoServerOrNoVersionFileEndsQuietly)
{
    config.serverBase = {};
    // noCheck means that the server address is empty or not allowed; noAnswer, further down, means
    // that an allowed server gave no usable version text.
    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::noCheck);

    config.serverBase = "http://updates.example"; // plain HTTP off the loopback host
    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::noCheck);

    config.serverBase = server.base(); // no version file: 404
    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::noAnswer);

    serveVersion ("");
    EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::noAnswer);
    EXPECT_EQ (prompts.offers, 0);
}

TEST_F (UpdateCheckTest, AVersionFileThatIsNotUtf8TextIsNoAnswer)
{
    // Each text is broken differently: 0xff occurs nowhere in UTF-8, 0xc0 0xaf is an overlong form
    // of '/', and 0xc3 at the end lacks its second byte. All carry build 999, so a lenient reader
    // that skipped the bad bytes would make an offer.
    const std::string texts[] = {
        installerUrl ("harbell_\xff_999.exe"),
        installerUrl ("harbell_\xc0\xaf_999.exe"),
        installerUrl ("harbell_999.exe") + "\xc3",
    };
    for (const auto& text : texts)
    {
        serveVersion (text);
        prompts = {};
        EXPECT_EQ (CUpdateCheck::run (config, prompts), CUpdateCheck::Outcome::noAnswer) << text;
        EXPECT_EQ (prompts.offers, 0) << text;
    }
}

namespace
{
/** Answers the program's own update boxes: OK to the offer, Cancel to the rest. */
struct AnsweringShellPrompts : ShellPrompts::Handler
{
    void showMessage (ShellPrompts::Icon, const juce::String& title, const juce::String& text) override
    {
        told.add (title + "|" + text);
    }
    bool askOkCancel (ShellPrompts::Icon, const juce::String& title, const juce::String& text) override
    {
        asked.add (title + "|" + text);
        // Only the offer begins with these words. The failure box therefore gets Cancel, and the
        // web site it names is not accepted.
        return text.startsWith ("A newer version");
    }
    juce::StringArray told, asked;
};
} // namespace

// The program's failure box: the web site is named and offered only when there is one that can be
// opened; otherwise the user is told the download failed, and nothing is asked.
TEST_F (UpdateCheckTest, TheFailureMessageOffersOnlyAWebSiteThatCanBeOpened)
{
    struct Case
    {
        const char* site;
        const char* told;
        const char* asked;
    };
    // A null in the last column means that no question follows the offer and the failure is merely
    // told; a null in the middle one means the reverse.
    const Case cases[] = {
        { "", "Software Update|Download did not succeed.", nullptr },
        { "http://plain.example", "Software Update|Download did not succeed.", nullptr },
        { "https://site.example", nullptr,
          "Software Update|Download did not succeed. Please visit https://site.example for installer." },
    };
    // The settings and the prompts are the program's own: put back as they were at the end.
    struct Restore
    {
        // Declared first because the two saved values are read through it, and members are
        // initialised in declaration order.
        CAppSettings& settings = *CAppSettings::getInstance();
        const juce::String oldServer = settings.getUpdateServerBase(), oldSite = settings.getServiceWebSite();
        ~Restore()
        {
            // Being in a destructor, this also runs when an ASSERT below leaves the test early.
            // Without it the program would keep a pointer to the local handler.
            ShellPrompts::setHandler (nullptr);
            settings.setUpdateServerBase (oldServer);
            settings.setServiceWebSite (oldSite);
        }
    } restore;
    restore.settings.setUpdateServerBase (server.base());
    // The installer's address is refused, so the download fails at once.
    serveVersion ("http://updates.example/dl/harbell_300.exe");
    AnsweringShellPrompts shell;
    ShellPrompts::setHandler (&shell);
    for (const auto& c : cases)
    {
        shell.told.clear();
        shell.asked.clear();
        restore.settings.setServiceWebSite (c.site);
        checkForUpdate (nullptr);
        // Two questions when the site can be opened, the offer and the failure box, otherwise the
        // offer alone. This is an ASSERT because the entries are indexed right after it.
        ASSERT_EQ (shell.asked.size(), c.asked != nullptr ? 2 : 1)
            << c.site << ": " << shell.asked.joinIntoString (", ");
        EXPECT_TRUE (shell.asked[0].startsWith ("Software Update|A newer version")) << c.site;
        if (c.asked != nullptr)
            EXPECT_EQ (shell.asked[1], c.asked) << c.site;
        // Joining the list also catches a surplus message: the result must be the one expected
        // text, or empty when the failure was put as a question.
        EXPECT_EQ (shell.told.joinIntoString (", "), c.told != nullptr ? c.told : "") << c.site;
    }
}
