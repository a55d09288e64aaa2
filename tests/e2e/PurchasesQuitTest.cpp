// The purchases service seen from outside: the page's first questions before anyone signed in, and
// a quit while a login waits for a service that does not answer.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"
#include "TavoServiceMock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <sys/wait.h>

using harbell::mocks::TavoServiceMock;
using namespace harbell::e2e;

namespace
{
/** A GET on the program's REST service: its status and body. */
std::pair<int, juce::String> restGet (const juce::String& base, const juce::String& path, int timeoutMs = 20000)
{
    int statusCode = 0;
    auto stream = juce::URL (base + path)
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (timeoutMs)
                                              .withStatusCode (&statusCode));
    return { statusCode, stream != nullptr ? stream->readEntireStreamAsString() : juce::String() };
}

/** A settings file that points the purchases service at the mock. */
void pointSettingsAt (const juce::File& home, const TavoServiceMock& mock)
{
    const auto settings = home.getChildFile (".config/Harbell/harbell.settings");
    settings.getParentDirectory().createDirectory();
    const juce::String base (mock.base());
    juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (const auto& [key, value] : { std::pair<juce::String, juce::String> ("kTavoSecureApiBase", base + "/ld"),
                                      { "kTavoDownloadBase", base },
                                      { "kServiceClientId", "CLIENTID000000000000000001" },
                                      { "kServiceDeveloperKey", "devkey000000000000000001" },
                                      { "kDownloadQueueSalt", "SALT0000000001" } })
        text << "  <VALUE name=\"" << key << "\" val=\"" << value << "\"/>\n";
    text << "</PROPERTIES>\n";
    ASSERT_TRUE (settings.replaceWithText (text));
}
} // namespace

TEST (Purchases, NoLoginIsAnAnswerAndAQuitGivesASlowLoginUp)
{
    TavoServiceMock mock;
    // The service accepts the login and answers only after 45 s: far longer than any quit may
    // take, and within the request's own minute, so a quit that waited for the login would see it
    // answered.
    auto slow = TavoServiceMock::json (R"({"Response":{"tokenValue":"T","qzCustomerAuth":{"uid":"5"}}})");
    slow.delayMs = 45000;
    mock.script ("/ld/secureApi.aspx", { slow });

    const auto home = harbell::test::makeTempFolder ("home-purchases");
    pointSettingsAt (home, mock);
    auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };

    ASSERT_TRUE (waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 240000))
        << run.log.loadFileAsString();
    ASSERT_TRUE (waitForText (run.log, "Start-up complete", 240000)) << run.log.loadFileAsString();
    const auto base = run.log.loadFileAsString()
                          .fromFirstOccurrenceOf ("run: REST service listening on ", false, false)
                          .upToFirstOccurrenceOf ("\n", false, false)
                          .upToFirstOccurrenceOf (" ", false, false)
                          .trim();

    // Nobody signed in yet: the stored login is an answer with no user, not an error.
    const int port = base.fromLastOccurrenceOf (":", false, false).getIntValue();
    const auto stored = restGet (base, asTheUser (port, "getLogin"));
    EXPECT_EQ (stored.first, 200) << stored.second;
    EXPECT_EQ (juce::JSON::parse (stored.second)["username"].toString(), "") << stored.second;

    auto login =
        std::async (std::launch::async, [&]
                    { return restGet (base, asTheUser (port, "login?username=ann&password=pw&which=tavo"), 150000); });
    for (int waited = 0; waited < 30000 && mock.count ("/ld/secureApi.aspx") == 0; waited += 50)
        juce::Thread::sleep (50);
    ASSERT_EQ (mock.count ("/ld/secureApi.aspx"), 1);

    // The quit gives the login up instead of waiting for the service's answer: the program hung
    // up while the service still held it back. The ceiling is for a quit that hangs altogether.
    const int status = stopRunCommand (run, 120000);
    ASSERT_NE (status, -1) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Shutdown complete")) << run.log.loadFileAsString();
    for (int waited = 0; waited < 30000 && mock.clientLeftBeforeTheAnswer() == 0; waited += 50)
        juce::Thread::sleep (50);
    EXPECT_EQ (mock.clientLeftBeforeTheAnswer(), 1) << "the quit waited for the login's answer\n"
                                                    << run.log.loadFileAsString();
    ASSERT_EQ (login.wait_for (std::chrono::seconds (30)), std::future_status::ready);
    EXPECT_NE (login.get().first, 200);
}
