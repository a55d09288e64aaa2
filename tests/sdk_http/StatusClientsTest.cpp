// Who a status poll belongs to: a stranger at another address that sends a paired remote's token or
// code, or the page's own key, or cycles a hundred names, takes nothing from the page or the remote:
// each is still told every change, only what changed, and its disconnection. Three addresses of
// this machine's loopback range stand for three hosts.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace velora::test;

namespace
{
const std::string kStranger = "127.0.0.2";
const std::string kTablet = "127.0.0.3";
const std::string kPhone = "127.0.0.4";

std::string tokenOf (const std::string& body)
{
    std::smatch m;
    return std::regex_search (body, m, std::regex ("\"token\":\"([^\"]*)\"")) ? m[1].str() : std::string();
}

bool has (const HttpReply& reply, const std::string& text)
{
    return reply.body.find (text) != std::string::npos;
}

class SdkStatusClients : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHostProcess>();
        ASSERT_TRUE (m_host->running()) << m_host->output();
        port = m_host->port();
    }
    void TearDown() override { EXPECT_TRUE (m_host->stop()) << m_host->output(); }

    // A remote announced from its own address and accepted by the host: its token.
    std::string pairFrom (const std::string& address, int code)
    {
        const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Tablet&version=1";
        httpGetFrom (address, port, announce);
        m_host->command ("authenticate " + std::to_string (code));
        return tokenOf (httpGetFrom (address, port, announce).body);
    }

    std::unique_ptr<TestHostProcess> m_host;
    int port = 0;
};

TEST_F (SdkStatusClients, AStrangerTakesNothingFromThePageOrAPairedRemote)
{
    const std::string token = pairFrom (kTablet, 4321);
    ASSERT_FALSE (token.empty());
    const std::string phoneToken = pairFrom (kPhone, 5678);
    ASSERT_FALSE (phoneToken.empty());
    m_host->command ("eqstate 1"); // the whole state holds an equaliser section

    const std::string page = "/status?client=page-1";
    const std::string remote = "/status?token=" + token;
    ASSERT_EQ (httpGet (port, page).status, 200);
    ASSERT_EQ (httpGetFrom (kTablet, port, remote).status, 200);

    // A change, then a stranger names the remote by its token and its code, and the page by its key.
    m_host->command ("volume 40");
    for (const std::string& target : { remote, std::string ("/status?code=4321"), page })
        EXPECT_NE (httpGetFrom (kStranger, port, target).status, 0) << target;

    // The change is still due to both (and only the change: neither is taken for a new client).
    HttpReply reply = httpGet (port, page);
    EXPECT_EQ (reply.status, 200) << "the page's change went to the stranger";
    EXPECT_TRUE (has (reply, "\"volumelevel\":40")) << reply.body;
    EXPECT_TRUE (has (reply, "\"equalizer\":{}")) << reply.body;
    reply = httpGetFrom (kTablet, port, remote);
    EXPECT_EQ (reply.status, 200) << "the remote's change went to the stranger";
    EXPECT_TRUE (has (reply, "\"volumelevel\":40")) << reply.body;
    EXPECT_TRUE (has (reply, "\"equalizer\":{}")) << reply.body;

    // The stranger cycles a hundred names of its own.
    std::vector<std::future<HttpReply>> flood;
    for (int i = 0; i < 100; ++i)
        flood.push_back (
            std::async (std::launch::async, [this, i]
                        { return httpGetFrom (kStranger, port, "/status?client=name-" + std::to_string (i)); }));
    for (auto& poll : flood)
        EXPECT_NE (poll.get().status, 0);

    // The page and both remotes are still known: told the next changes, and only those, and each
    // remote its disconnection, the phone too, which was not polling when it happened.
    m_host->command ("volume 41");
    m_host->command ("disconnect 4321");
    m_host->command ("disconnect 5678");
    reply = httpGet (port, page);
    EXPECT_EQ (reply.status, 200);
    EXPECT_TRUE (has (reply, "\"volumelevel\":41")) << reply.body;
    EXPECT_TRUE (has (reply, "\"equalizer\":{}")) << "the page was forgotten: " << reply.body;
    // A disconnection is that remote's own news (the page sees it in the pairing list).
    EXPECT_FALSE (has (reply, "\"disconnect\":{\"fromremote\"")) << reply.body;
    reply = httpGetFrom (kTablet, port, remote);
    EXPECT_EQ (reply.status, 200);
    EXPECT_TRUE (has (reply, "\"equalizer\":{}")) << "the remote was forgotten: " << reply.body;
    EXPECT_TRUE (has (reply, "\"disconnect\":{\"fromremote\"")) << reply.body;
    reply = httpGetFrom (kPhone, port, "/status?token=" + phoneToken);
    EXPECT_EQ (reply.status, 200);
    EXPECT_TRUE (has (reply, "\"disconnect\":{\"fromremote\"")) << reply.body;
}
} // namespace
