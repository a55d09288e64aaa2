// Every kind of caller holds its connections within a share of its own, decided at the accept from
// the address and again at each head from the caller: a paired remote's address, this computer (with
// a reserve only its page keeps) and strangers (a share per address and one for all, shared fairly
// between addresses); the bodies in flight have one budget for every caller together, of which one
// address holds a share; and once a pairing ends, the remote's connections are a stranger's.

#include "ConnectionTestSupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace velora::test;

class SdkConnectionShares : public SdkConnectionLimits
{
protected:
    // A connection beyond its share is ended as it is accepted: it never gets an answer.
    void expectEndedAtTheAccept (const char* from, const std::string& target, const std::string& what)
    {
        Client beyond (port, from);
        ASSERT_TRUE (beyond.connected());
        EXPECT_EQ (beyond.get (target), 0) << what << " was answered";
        EXPECT_TRUE (beyond.endedWithin (std::chrono::seconds (10))) << what << " stayed open";
    }

    // A connection whose request's caller finds no room in its share is answered 503, told when to
    // ask again, and ended; the test goes on once the service has let go of it.
    void expectToldToComeBack (const char* from, const std::string& target, const std::string& what)
    {
        const std::size_t before = connections();
        {
            Client told (port, from);
            ASSERT_TRUE (told.connected());
            EXPECT_EQ (told.get (target), 503) << what;
            EXPECT_NE (told.head.find ("Retry-After: "), std::string::npos) << what << ": " << told.head;
            EXPECT_TRUE (told.endedWithin (std::chrono::seconds (10))) << what << " stayed open";
        }
        EXPECT_TRUE (waitUntilConnections (before)) << what << ": the service kept its connection";
    }

    std::size_t connections() { return service->m_door->connectionCount(); }
    // A connection whose answer its client has read waits for its next request again (and may give
    // way, in the order connections began to wait) only once the service's write completed, which
    // may come after the read: the door's count at the address tells when.
    bool waitUntilWaitingAt (const char* address, std::size_t count)
    {
        return waitFor ([&] { return service->m_door->waitingCountAt (address) == count; }, std::chrono::seconds (30));
    }
    bool waitUntilConnections (std::size_t count)
    {
        return waitFor ([&] { return connections() == count; }, std::chrono::seconds (10));
    }

    // Of the clients, those the service has ended (once one of them has been, within a ceiling).
    static std::vector<Client*> endedOf (const std::vector<Client*>& clients)
    {
        std::vector<Client*> ended;
        waitFor (
            [&]
            {
                ended.clear();
                for (auto* client : clients)
                    if (! client->open())
                        ended.push_back (client);
                return ! ended.empty();
            },
            std::chrono::seconds (10));
        return ended;
    }
};

TEST_F (SdkConnectionShares, APairedRemoteAndThisComputerEachHoldTheirConnectionsWithinTheirShare)
{
    ConnectionLimits limits;
    limits.perAddress = 2;
    limits.perPairedAddress = 3;
    limits.thisComputer = 3;
    limits.pageReserve = 2;
    start (limits);
    const std::string token = pair ("127.0.0.9", 51);
    ASSERT_FALSE (token.empty());
    const std::string asRemote = "/debug?token=" + token;

    // The paired remote's address: its share and never more; a connection beyond it takes the
    // place of the one that has waited longest for its next request.
    std::vector<std::unique_ptr<Client>> remote;
    for (int i = 0; i < 3; ++i)
    {
        remote.push_back (std::make_unique<Client> (port, "127.0.0.9"));
        ASSERT_EQ (remote.back()->get (asRemote), 200) << i;
        ASSERT_TRUE (waitUntilWaitingAt ("127.0.0.9", i + 1u));
    }
    remote.push_back (std::make_unique<Client> (port, "127.0.0.9"));
    EXPECT_EQ (remote.back()->get (asRemote), 200) << "the remote's newest connection found no place";
    EXPECT_TRUE (remote[0]->endedWithin (std::chrono::seconds (10))) << "the longest waiting kept its place";
    EXPECT_EQ (remote[1]->get (asRemote), 200) << "a newer connection of the remote was ended";
    EXPECT_EQ (connections(), 3u);

    // From the paired address whoever asks (another app or device there, the remote announcing
    // itself before it has its token) holds a place of that address's share: when every place is
    // held, the connection that has waited longest for a head gives way, so nothing at that address
    // keeps the remote out.
    remote.clear();
    ASSERT_TRUE (waitUntilConnections (0));
    std::vector<std::unique_ptr<Client>> withoutToken;
    for (int i = 0; i < 3; ++i)
    {
        withoutToken.push_back (std::make_unique<Client> (port, "127.0.0.9"));
        EXPECT_EQ (withoutToken.back()->get ("/debug"), 403) << i;
        ASSERT_TRUE (waitUntilWaitingAt ("127.0.0.9", i + 1u));
    }
    Client stillRemote (port, "127.0.0.9");
    EXPECT_EQ (stillRemote.get (asRemote), 200) << "the remote found no place at its own address";
    EXPECT_TRUE (withoutToken[0]->endedWithin (std::chrono::seconds (10))) << "the longest waiting kept its place";
    EXPECT_EQ (withoutToken[1]->get ("/debug"), 403) << "a newer connection was ended instead";
    // Heads that never end hold nothing from it either.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 3; ++i)
    {
        slow.push_back (std::make_unique<Client> (port, "127.0.0.9"));
        ASSERT_TRUE (slow.back()->send ("GET /deb"));
    }
    Client again (port, "127.0.0.9");
    EXPECT_EQ (again.get (asRemote), 200) << "slow heads at the remote's address kept it out";
    withoutToken.clear();
    slow.clear();

    // This computer: its share, then the page's reserve, which keeps the page's requests alone.
    std::vector<std::unique_ptr<Client>> own;
    for (int i = 0; i < 3; ++i)
    {
        own.push_back (std::make_unique<Client> (port, "127.0.0.1"));
        ASSERT_EQ (own.back()->get ("/debug"), 200) << i;
    }
    expectToldToComeBack ("127.0.0.1", "/debug", "this computer's request beyond its share");
    const std::string asPage = "/debug?pagekey=" + RequestTrust::pageKey();
    std::vector<std::unique_ptr<Client>> page;
    for (int i = 0; i < 2; ++i)
    {
        page.push_back (std::make_unique<Client> (port, "127.0.0.1"));
        EXPECT_EQ (page.back()->get (asPage), 200) << "the page was refused a place of its reserve";
    }
    expectEndedAtTheAccept ("127.0.0.1", asPage, "a connection beyond the page's reserve");
    for (auto& client : page)
        EXPECT_EQ (client->get (asPage), 200) << "the page's connection was ended";
    for (auto& client : own)
        EXPECT_EQ (client->get ("/debug"), 200) << "this computer's connection was ended";
}

// Connections of this computer that hold its share and the page's reserve without sending a whole
// head (a program gone bad, a hostile page's connections through many names) keep nothing from the
// page: its connection takes the place of the reserve's that has waited longest for its head.
TEST_F (SdkConnectionShares, ThePageGetsAPlaceWhileThisComputersConnectionsHoldEveryOther)
{
    ConnectionLimits limits;
    limits.thisComputer = 2;
    limits.pageReserve = 2;
    start (limits);
    std::vector<std::unique_ptr<Client>> own;
    for (int i = 0; i < 2; ++i)
    {
        own.push_back (std::make_unique<Client> (port, "127.0.0.1"));
        ASSERT_EQ (own.back()->get ("/debug"), 200) << i;
    }
    // Two connections in the reserve, each with the first bytes of a head that never ends (the
    // service takes connections in the order their first bytes came).
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 2; ++i)
    {
        slow.push_back (std::make_unique<Client> (port, "127.0.0.1"));
        ASSERT_TRUE (slow.back()->send ("GET /deb"));
    }
    const std::string asPage = "/debug?pagekey=" + RequestTrust::pageKey();
    Client page (port, "127.0.0.1");
    EXPECT_EQ (page.get (asPage), 200) << "the page found no place";
    EXPECT_TRUE (slow[0]->endedWithin (std::chrono::seconds (10))) << "the oldest waiting head kept its place";
    EXPECT_TRUE (slow[1]->open()) << "a newer one was ended instead";
    EXPECT_EQ (page.get (asPage), 200);
}

TEST_F (SdkConnectionShares, ABodyBeyondTheBodiesInFlightIsAnsweredAtItsHeadForEveryCaller)
{
    ConnectionLimits limits;
    limits.bodiesInFlight = 1000;
    start (limits);
    const std::string token = pair ("127.0.0.9", 52);
    ASSERT_FALSE (token.empty());
    const auto post = [&] (std::size_t length)
    {
        return "POST /equalizer/setpreset?token=" + token +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string (length) + "\r\n\r\n";
    };
    // A body of 800 bytes announced and held: it is being received (its bytes counted once the
    // service has asked for them).
    Client first (port, "127.0.0.9");
    std::string waits = post (800);
    waits.insert (waits.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE (first.send (waits));
    ASSERT_EQ (first.answer(), 100);
    ASSERT_TRUE (first.send (std::string (400, ' ')));
    // Every other body that does not fit beside it is answered at its head, whoever sends it.
    struct Case
    {
        const char* from;
        std::string head;
    };
    const Case cases[] = {
        { "127.0.0.9", post (800) },
        { "127.0.0.9", post (201) },
        { "127.0.0.1", "POST /equalizer/setpreset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\nExpect: "
                       "100-continue\r\n\r\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.head.substr (0, c.head.find ('\r')) + " " + c.from);
        Client client (port, c.from);
        ASSERT_TRUE (client.send (c.head));
        EXPECT_EQ (client.answer(), 503) << "the body was not refused at its head";
        EXPECT_NE (client.head.find ("Retry-After: "), std::string::npos) << client.head;
        EXPECT_TRUE (client.endedWithin (std::chrono::seconds (10))) << "the connection stayed open for its body";
    }
    // One that fits beside it is read.
    Client small (port, "127.0.0.9");
    ASSERT_TRUE (small.send (post (200) + std::string (200, ' ')));
    EXPECT_EQ (small.answer(), 200);

    // Once the first body's request was answered its bytes leave the bodies in flight: the next
    // large one is read (asked again until then, within a ceiling).
    ASSERT_TRUE (first.send (std::string (400, ' ')));
    EXPECT_EQ (first.answer(), 200);
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds (10);
    while (status != 200 && Clock::now() < until)
    {
        Client next (port, "127.0.0.9");
        status = next.send (post (800) + std::string (800, ' ')) ? next.answer() : 0;
    }
    EXPECT_EQ (status, 200) << "an answered body's bytes stayed counted";
}

// One client's held bodies keep no other's out: an address holds a share of the bodies in flight.
TEST_F (SdkConnectionShares, OneAddresssBodiesHoldOnlyItsShareOfTheBodiesInFlight)
{
    ConnectionLimits limits;
    limits.bodiesInFlight = 1000;
    limits.bodiesPerAddress = 600;
    start (limits);
    const std::string token = pair ("127.0.0.9", 53);
    ASSERT_FALSE (token.empty());
    const auto post = [&] (std::size_t length)
    {
        return "POST /equalizer/setpreset?token=" + token +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string (length) + "\r\nExpect: 100-continue\r\n\r\n";
    };
    Client held (port, "127.0.0.9");
    ASSERT_TRUE (held.send (post (500)));
    ASSERT_EQ (held.answer(), 100);
    // The remote's next body would take its address beyond its share: refused at its head.
    Client more (port, "127.0.0.9");
    ASSERT_TRUE (more.send (post (200)));
    EXPECT_EQ (more.answer(), 503);
    EXPECT_NE (more.head.find ("Retry-After: "), std::string::npos) << more.head;
    // Another client's body fits beside it.
    Client other (port, "127.0.0.1");
    ASSERT_TRUE (other.send ("POST /equalizer/setpreset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n"
                             "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ (other.answer(), 100) << "another client's body was refused while one address held its share";
}

// The remote that was just paired announces itself once more, without a token yet, to take it: that
// request keeps its place at the remote's address while strangers hold every place of theirs.
TEST_F (SdkConnectionShares, ARemoteJustPairedTakesItsTokenWhileStrangersHoldEveryPlace)
{
    ConnectionLimits limits;
    limits.perAddress = 2;
    limits.strangers = 2;
    start (limits);
    std::vector<std::unique_ptr<Client>> slow;
    for (const char* from : { "127.0.0.2", "127.0.0.3" })
    {
        slow.push_back (std::make_unique<Client> (port, from));
        ASSERT_TRUE (slow.back()->send ("GET /deb"));
    }
    ASSERT_TRUE (waitUntilConnections (2));
    EXPECT_FALSE (pair ("127.0.0.9", 54).empty()) << "the remote's announcement after the pairing found no place";
}

TEST_F (SdkConnectionShares, AStrangerAddressThatHoldsFewerGetsAPlaceWhileStrangersHoldThemAll)
{
    ConnectionLimits limits;
    limits.perAddress = 3;
    limits.strangers = 4;
    start (limits);
    // Two addresses hold every place, each connection waiting for its next request.
    auto a1 = answered ("127.0.0.2");
    auto a2 = answered ("127.0.0.2");
    auto b1 = answered ("127.0.0.3");
    auto b2 = answered ("127.0.0.3");
    // An address that holds as many as the most gets nothing more.
    expectEndedAtTheAccept ("127.0.0.2", "/debug", "a connection of an address that holds the most");
    ASSERT_TRUE (waitUntilWaitingAt ("127.0.0.2", 2));
    ASSERT_TRUE (waitUntilWaitingAt ("127.0.0.3", 2));

    // A new address announces itself: one connection of an address that holds most gives way.
    Client newcomer (port, "127.0.0.4");
    EXPECT_EQ (newcomer.get ("/authenticate?code=61&name=Tablet&version=1"), 200)
        << "a new address found no place while others held them all";
    const std::vector<Client*> held{ a1.get(), a2.get(), b1.get(), b2.get() };
    const auto gaveWay = endedOf (held);
    ASSERT_EQ (gaveWay.size(), 1u) << "not one connection gave way";
    for (auto* client : held)
        if (client != gaveWay[0])
            EXPECT_EQ (client->get ("/debug"), 403) << "another connection gave way too";
    const bool fromA = gaveWay[0] == a1.get() || gaveWay[0] == a2.get();
    ASSERT_TRUE (waitUntilWaitingAt (fromA ? "127.0.0.3" : "127.0.0.2", 2));

    // The address that gave way holds fewer than the other now: its newcomer takes one of the
    // other's places.
    Client again (port, fromA ? "127.0.0.2" : "127.0.0.3");
    EXPECT_EQ (again.get ("/debug"), 403);
    const std::vector<Client*> other =
        fromA ? std::vector<Client*>{ b1.get(), b2.get() } : std::vector<Client*>{ a1.get(), a2.get() };
    EXPECT_EQ (endedOf (other).size(), 1u) << "the address that held most kept its places";
    EXPECT_EQ (newcomer.get ("/authenticate?code=61&name=Tablet&version=1"), 200);
}

// Only a connection that waits for a head gives way: one whose request is in handling keeps its place.
TEST_F (SdkConnectionShares, AConnectionWithARequestInHandlingNeverGivesWay)
{
    ConnectionLimits limits;
    limits.perAddress = 2;
    limits.strangers = 2;
    start (limits);
    holdPolls();
    const std::string poll = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto waiting = answered ("127.0.0.2");
    Client handled (port, "127.0.0.2");
    ASSERT_TRUE (handled.send (poll));
    ASSERT_TRUE (waitUntilHeld (1));
    ASSERT_TRUE (waitUntilWaitingAt ("127.0.0.2", 1));
    // A newcomer takes the place of the one that waits.
    Client newcomer (port, "127.0.0.3");
    ASSERT_TRUE (newcomer.send (poll));
    EXPECT_TRUE (waitUntilHeld (2)) << "the newcomer found no place";
    EXPECT_TRUE (waiting->endedWithin (std::chrono::seconds (10))) << "the waiting connection kept its place";
    // Every place carries a request in handling now: the next newcomer is ended.
    expectEndedAtTheAccept ("127.0.0.4", "/debug", "a newcomer while every place carried a request in handling");
    letPollsGo();
    EXPECT_NE (handled.answer(), 0) << "a connection in handling was ended";
    EXPECT_NE (newcomer.answer(), 0);
}

// Every way a pairing ends: the host's disconnect, the user's from harbell's page, the remote's own
// request, and a pairing not used for the idle limit found lapsed at the remote's next request.
enum class Ending
{
    byTheHost,
    byThePage,
    byTheRemote,
    byLapse,
};

class SdkPairingEnds : public SdkConnectionShares, public ::testing::WithParamInterface<Ending>
{
protected:
    // The clock of the pairings' last sight runs this far ahead of the steady clock.
    std::atomic<std::chrono::steady_clock::duration> ahead{ std::chrono::steady_clock::duration::zero() };
};

TEST_P (SdkPairingEnds, TheRemotesConnectionsAreAStrangersAtOnce)
{
    service->m_clockForTests = [this] { return std::chrono::steady_clock::now() + ahead.load(); };
    start (ConnectionLimits{});
    const std::string token = pair ("127.0.0.9", 53);
    ASSERT_FALSE (token.empty());
    // More connections than a stranger may hold, and one whose status poll is in handling.
    std::vector<std::unique_ptr<Client>> remote;
    for (int i = 0; i < 20; ++i)
    {
        remote.push_back (std::make_unique<Client> (port, "127.0.0.9"));
        ASSERT_EQ (remote.back()->get ("/debug?token=" + token), 200) << i;
    }
    holdPolls();
    Client polling (port, "127.0.0.9");
    ASSERT_TRUE (polling.send ("GET /status?client=phone&token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE (waitUntilHeld());

    switch (GetParam())
    {
        case Ending::byTheHost:
            service->disconnect (53);
            break;
        case Ending::byThePage:
        {
            Client page (port, "127.0.0.1");
            ASSERT_EQ (page.get ("/disconnect?code=53&pagekey=" + RequestTrust::pageKey()), 200);
            break;
        }
        case Ending::byTheRemote:
            EXPECT_NE (remote.front()->get ("/disconnect?code=53&token=" + token), 0);
            break;
        case Ending::byLapse:
            ahead = std::chrono::hours (25);
            EXPECT_NE (remote.front()->get ("/debug?token=" + token), 0);
            break;
    }
    ASSERT_TRUE (service->m_pairing.pairedCodes().empty()) << "the pairing did not end";
    // Every connection held at the remote's address ends, the one whose request found the pairing
    // lapsed too (once its answer went out).
    for (std::size_t i = 0; i < remote.size(); ++i)
        EXPECT_TRUE (remote[i]->endedWithin (std::chrono::seconds (10))) << "connection " << i << " stayed";
    // The poll in handling is answered, then its connection ends.
    letPollsGo();
    EXPECT_NE (polling.answer(), 0) << "the poll in handling was cut";
    EXPECT_TRUE (polling.endedWithin (std::chrono::seconds (10)));

    // From now on the address holds what a stranger holds.
    std::vector<std::unique_ptr<Client>> after;
    for (std::size_t i = 0; i < ConnectionLimits{}.perAddress; ++i)
    {
        after.push_back (std::make_unique<Client> (port, "127.0.0.9"));
        EXPECT_NE (after.back()->get ("/debug?token=" + token), 0) << i;
    }
    expectEndedAtTheAccept ("127.0.0.9", "/debug?token=" + token,
                            "a disconnected remote's connection beyond a stranger's share");
}

std::string endingName (const ::testing::TestParamInfo<Ending>& info)
{
    switch (info.param)
    {
        case Ending::byTheHost:
            return "byTheHost";
        case Ending::byThePage:
            return "byThePage";
        case Ending::byTheRemote:
            return "byTheRemote";
        case Ending::byLapse:
            return "byLapse";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P (EveryWay, SdkPairingEnds,
                          ::testing::Values (Ending::byTheHost, Ending::byThePage, Ending::byTheRemote,
                                             Ending::byLapse),
                          endingName);
} // namespace
