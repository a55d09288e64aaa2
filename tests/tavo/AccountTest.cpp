/*
 * Logs in, reads back and logs out through CTavoAccount against a scripted local mock, and checks
 * what each call leaves behind. A login sends a token request to the path its service word
 * selects; an accepted one puts user, password and service into the shared settings and the user
 * into the download manager, while a refused or unanswered one leaves the settings as they were.
 * The settings, the selected service and the queue file's path are shared between tests, so the
 * set-up writes known values first. Within a test the steps build on each other and must stay in
 * order.
 */
#include "TavoTestSupport.h"
#include "tavo/CTavoAccount.h"

#include <gtest/gtest.h>

using harbell::mocks::TavoServiceMock;
using namespace juce;

namespace
{
// The token word doubles as a marker: the login test searches the captured trace for it.
const char* const kGoodReply = R"({"Response":{"tokenValue":"TOKENSECRET","qzCustomerAuth":{"uid":"5"}}})";
const char* const kRefusal = R"({"Response":{"error":"bad login"}})";
} // namespace

// The account is declared last because it is built from the user, session and downloads above it,
// and so it is also destroyed before them. The stored login "old" is what a login that fails must
// leave in place.
class AccountTest : public TavoServiceFixture
{
protected:
    void SetUp() override
    {
        TavoServiceFixture::SetUp();
        auto& s = *CAppSettings::getInstance();
        s.setLoginUser ("old");
        s.setLoginPassword ("oldpw");
        s.setLoginService ("tavo");
        CDownloadManager::getQueueFilePath().deleteFile();
    }

    CTavoUser m_user;
    CTavoSession m_session;
    CDownloadManager m_downloads;
    CTavoAccount m_account{ m_user, m_session, m_downloads };
};

// The rows share one account and run in order. The last row's unknown word goes to the path that
// the third row selected, and "local" between them must not change that selection.
TEST_F (AccountTest, LoginPerServiceWord)
{
    struct Case
    {
        const char* service;
        const char* path; // where the token request must go; null: no request
        const char* reply;
        int expected;
        const char* storedService; // null: settings unchanged
    };
    const std::vector<Case> cases{
        { "marlo", "/marlo/secureApi.aspx", kGoodReply, 0, "marlo" },
        { "tidal", "/ld/secureApi.aspx", kGoodReply, 0, "tavo" },
        { "brakewell", "/brakewell/secureApi.aspx", kRefusal, 1, nullptr },
        { "local", nullptr, kGoodReply, 1, nullptr },
        { "other", "/brakewell/secureApi.aspx", kGoodReply, 0, "other" }, // keeps the last family selected
    };
    for (const auto& c : cases)
    {
        auto& s = *CAppSettings::getInstance();
        s.setLoginService ("before");
        // All three paths give the row's reply, so a request sent to the wrong one would still
        // return the expected result; the target check below is what tells them apart.
        for (const char* p : { "/ld/secureApi.aspx", "/marlo/secureApi.aspx", "/brakewell/secureApi.aspx" })
            m_mock.script (p, { TavoServiceMock::json (c.reply) });
        // The mock's list of targets grows over the rows, so each row compares with the count
        // before its own login.
        const auto before = m_mock.targets().size();
        String token;
        testing::internal::CaptureStderr();
        const int result = m_account.login ("ann", "pa ss", c.service, token);
        const auto trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ (result, c.expected) << c.service;
        EXPECT_EQ (trace.find ("pa ss"), std::string::npos) << c.service;
        EXPECT_EQ (trace.find ("TOKENSECRET"), std::string::npos) << c.service;
        const auto targets = m_mock.targets();
        if (c.path == nullptr)
            EXPECT_EQ (targets.size(), before) << c.service;
        else
        {
            ASSERT_EQ (targets.size(), before + 1) << c.service;
            EXPECT_EQ (targets.back().rfind (c.path, 0), 0u) << c.service << " " << targets.back();
        }
        if (c.storedService != nullptr)
        {
            EXPECT_EQ (token, "TOKENSECRET");
            EXPECT_EQ (s.getLoginService(), c.storedService);
            EXPECT_EQ (s.getLoginUser(), "ann");
            EXPECT_EQ (s.getLoginPassword(), "pa ss");
            EXPECT_EQ (m_downloads.getUser(), "ann");
        }
        else
            EXPECT_EQ (s.getLoginService(), "before") << c.service;
    }
    selectTavoService ("tavo");
}

TEST_F (AccountTest, UnreachableServiceIsNoReply)
{
    int port = 0;
    {
        // This mock lives just long enough to yield a port; once it is destroyed at the end of the
        // block, nothing of this test listens there.
        TavoServiceMock gone;
        port = std::stoi (gone.base().substr (gone.base().rfind (':') + 1));
    }
    CAppSettings::getInstance()->setTavoSecureApiBase ("http://127.0.0.1:" + String (port));
    String token;
    EXPECT_EQ (m_account.login ("ann", "pw", "tavo", token), CTavoAccount::kLoginNoReply);
    EXPECT_EQ (CAppSettings::getInstance()->getLoginUser(), "old");
}

TEST_F (AccountTest, GetLoginAndLogout)
{
    CTavoAccount::StoredLogin answer;
    m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::json (kRefusal) });
    EXPECT_EQ (m_account.getLogin (answer), 0); // stored credentials answer even when refused
    EXPECT_EQ (answer.user, "old");
    EXPECT_TRUE (answer.token.isEmpty());

    m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::json (kGoodReply) });
    EXPECT_EQ (m_account.getLogin (answer), 0);
    EXPECT_EQ (answer.token, "TOKENSECRET");
    EXPECT_EQ (m_downloads.getUser(), "old");

    // The queue file must exist before the logout, or its absence afterwards would prove nothing.
    String buffer;
    m_downloads.saveToFile (buffer);
    ASSERT_TRUE (CDownloadManager::getQueueFilePath().existsAsFile());
    EXPECT_EQ (m_account.logout(), 0);
    auto& s = *CAppSettings::getInstance();
    EXPECT_TRUE (s.getLoginUser().isEmpty());
    EXPECT_TRUE (s.getLoginPassword().isEmpty());
    EXPECT_TRUE (m_user.m_credentials.getPassword().isEmpty());
    EXPECT_TRUE (m_downloads.getUser().isEmpty());
    EXPECT_FALSE (CDownloadManager::getQueueFilePath().exists());

    const auto before = m_mock.targets().size();
    // Nothing stored: nobody to report (success, empty user and token), and no request.
    EXPECT_EQ (m_account.getLogin (answer), 0);
    // The same answer object still held "old" and the token from the calls above, so getLogin must
    // have emptied both fields.
    EXPECT_TRUE (answer.user.isEmpty());
    EXPECT_TRUE (answer.token.isEmpty());
    EXPECT_EQ (m_mock.targets().size(), before);
}
