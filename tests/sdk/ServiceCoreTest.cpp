/*
 * Drives the service by direct method calls, without startListening, and checks it from two sides:
 * the events a FakeHost records and the service's own members. The first tests each build a
 * service with makeService and cover interface lookup, listener lists, status sections, the poll's
 * wake-up, publishing and shutdown. The SdkConnections tests share a fixture whose service already
 * has the host registered, and take remote clients through connect, accept and disconnect. That
 * order matters: authenticating a code that has no record stores nothing, and a disconnect event
 * is raised for an authenticated client only.
 */
#include "FakeHost.h"
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using velora::test::FakeHost;
using velora::test::json;
using velora::test::makeService;

namespace
{

TEST (SdkService, theEntryPointHandsOutOneObjectBehindEveryInterface)
{
    IVeloraRemoteCoordinator* service = VeloraRemoteSDK::getVeloraService();
    ASSERT_NE (nullptr, service);
    EXPECT_EQ (service, VeloraRemoteSDK::getVeloraService());
    auto* impl = dynamic_cast<VeloraRestService*> (service);
    ASSERT_NE (nullptr, impl);
    // A static_cast to a base gives the address of that interface's part of the object, which may
    // differ from the object's own address. Each getter must return the part belonging to its own
    // interface, all inside the one object found above.
    EXPECT_EQ (static_cast<IVeloraLibraryService*> (impl), service->getLibraryService());
    EXPECT_EQ (static_cast<IVeloraPlaybackService*> (impl), service->getPlaybackService());
    EXPECT_EQ (static_cast<IVeloraEqualizerService*> (impl), service->getEqualizerService());
    EXPECT_EQ (static_cast<IVeloraGVLService*> (impl), service->getGVLService());
    EXPECT_EQ (static_cast<IVeloraKTService*> (impl), service->getKTService());
    EXPECT_EQ (static_cast<IVeloraHPService*> (impl), service->getHPService());
    EXPECT_EQ (static_cast<IVeloraSettingsService*> (impl), service->getSettingsService());
    EXPECT_EQ (service->getLibraryService(), service->getLibraryService());
    EXPECT_EQ (35699, mServicePort);
    EXPECT_EQ (104857600, ZIP_THRESHOLD);
}

TEST (SdkService, constructionWritesOneVersionLine)
{
    // The capture has to start before makeService, since the line is printed during construction.
    // The comparison is on the whole text, so a second line would fail it as well.
    testing::internal::CaptureStdout();
    auto service = makeService();
    EXPECT_EQ ("Velora Remote Service initiated. Version: 0.6.0\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ (35699, service->servicePort());
}

TEST (SdkService, registrationIsPerInterfaceAndKeepsOneEntry)
{
    auto service = makeService();
    FakeHost host;
    // The same host registers twice, and the list must still hold it once; otherwise it would be
    // told of each event twice.
    service->getPlaybackService()->registerForNotification (&host);
    service->getPlaybackService()->registerForNotification (&host);
    EXPECT_EQ (1u, service->m_playbackListeners.size());
    EXPECT_EQ (0u, service->m_equalizerListeners.size()); // registration is per interface kind

    // Removing once after registering twice leaves it unregistered.
    service->getPlaybackService()->unregisterFromNotification (&host);
    EXPECT_EQ (0u, service->m_playbackListeners.size());
    service->getPlaybackService()->unregisterFromNotification (&host); // unknown: nothing happens

    // registerWith enters the host in all eight lists. The playback list was emptied just above,
    // so one entry in each is the exact count expected.
    host.registerWith (service.get());
    for (std::size_t n :
         { service->m_remoteListeners.size(), service->m_libraryListeners.size(), service->m_playbackListeners.size(),
           service->m_equalizerListeners.size(), service->m_gvlListeners.size(), service->m_ktListeners.size(),
           service->m_hpListeners.size(), service->m_settingsListeners.size() })
        EXPECT_EQ (1u, n);
    host.unregisterFrom (service.get());
    EXPECT_EQ (0u, service->m_remoteListeners.size());
    EXPECT_EQ (0u, service->m_settingsListeners.size());
}

TEST (SdkService, sectionsAreNullUntilTheFirstResetThenEmptyObjects)
{
    auto service = makeService();
    EXPECT_EQ ("{\"disconnect\":null,\"equalizer\":null,\"gvl\":null,\"hpvx\":null,\"kt\":null,\"library\":null,"
               "\"playback\":null,\"settings\":null}",
               json (service->statusSnapshot()));
    EXPECT_TRUE (service->readAnswer (&TestService::m_loginAnswer).is_null());
    EXPECT_TRUE (service->readAnswer (&TestService::m_heartbeatAnswer).is_null());

    // Gives the reset something to act on: the mute state must leave no trace in the sections,
    // while the stash text has to come through unchanged.
    service->setGetUserStashResponse ("[1,2]");
    service->setMuteState (true);
    service->Init();
    EXPECT_EQ ("{\"disconnect\":{},\"equalizer\":{},\"gvl\":{},\"hpvx\":{},\"kt\":{},\"library\":{},"
               "\"playback\":{},\"settings\":{}}",
               json (service->statusSnapshot()));
    // These answers share one type, so a list of member pointers lets readAnswer fetch them in
    // turn. After Init each is an empty object, where the two sampled before it were null.
    for (auto member :
         { &TestService::m_loginAnswer, &TestService::m_itemsForSkuAnswer, &TestService::m_searchAnswer,
           &TestService::m_eqPresetAnswer, &TestService::m_hpPresetAnswer, &TestService::m_gvlPresetAnswer,
           &TestService::m_ktPresetAnswer, &TestService::m_heartbeatAnswer, &TestService::m_optionsAnswer })
        EXPECT_EQ ("{}", json (service->readAnswer (member)));
    // The local library is kept as text and is not reset to a bare {}: it keeps an artworkdata key
    // with a null value.
    EXPECT_EQ ("{\"artworkdata\":null}", service->m_localLibraryText);
    EXPECT_EQ ("[1,2]", service->readStashText()); // the stash text survives the reset
}

TEST (SdkService, notifySetsTheFlagAndWakesAWaitingPoll)
{
    auto service = makeService();
    EXPECT_FALSE (service->m_statusChanged);
    std::atomic<bool> woke{ false }, waiting{ false };
    std::thread poll (
        [&]
        {
            // The thread holds the mutex from before it sets waiting until wait_for releases it.
            // The test thread can therefore take the mutex only once the poll is blocked. Without
            // this handshake the setter could run first, the predicate would hold at the first
            // look, and the thread would never block.
            std::unique_lock<std::mutex> lock (service->m_statusMutex);
            waiting = true; // under the lock, which only the wait below lets go of
            // wait_for returns the predicate's value, at the time limit too, so woke says that the
            // flag was set. The 30 seconds are a ceiling, and the predicate keeps a spurious
            // wake-up from ending the wait.
            woke = service->m_statusCondition.wait_for (lock, std::chrono::seconds (30),
                                                        [&] { return service->m_statusChanged.load(); });
        });
    while (! waiting)
        std::this_thread::yield();
    {
        // Taken once the poll waits on the condition.
        std::lock_guard<std::mutex> lock (service->m_statusMutex);
    }
    service->setVolumeLevel (3); // every status setter ends in Notify
    poll.join();
    EXPECT_TRUE (woke);
}

TEST (SdkService, publishSuccessReachesTheHostWithThePort)
{
    // The number given to makeService comes back as the result of pubishService: 0 counts as
    // success here, and -65537 stands for a failed registration below.
    auto service = makeService (0);
    FakeHost host;
    host.registerWith (service.get());
    EXPECT_EQ (0, service->m_notifier->pubishService (service->servicePort()));
    ASSERT_EQ (1u, host.count ("onServicePublishSuccess"));
    EXPECT_EQ (std::vector<std::string>{ "35699" }, host.callsTo ("onServicePublishSuccess")[0].args);

    // A second service with a host of its own, so that the check for no calls at all is not
    // disturbed by the success event recorded above.
    auto failing = makeService (-65537);
    FakeHost other;
    other.registerWith (failing.get());
    // Keeps what the failing call may print out of the test's output; the text itself is not
    // checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ (-65537, failing->m_notifier->pubishService (35699));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE (other.calls().empty()); // a failed registration tells the host nothing

    service->onServicePublishError();
    EXPECT_EQ (1u, host.count ("onServicePublishError"));
}

TEST (SdkService, shutdownBeforeAnyStartDoesNothing)
{
    auto service = makeService();
    service->shutdown();
    service->shutdown();
    EXPECT_FALSE (service->m_statusChanged); // no wake-up of the poll
}

// ---------------------------------------------------------------------------------------------
// Remote clients

class SdkConnections : public testing::Test
{
protected:
    void SetUp() override
    {
        service = makeService();
        host.registerWith (service.get());
    }
    // Makes a record directly in the registry, as a client of version 3. createConnection is
    // called with m_connectionsMutex held, and the lock ends on return, so accept and disconnect
    // run without it.
    std::shared_ptr<ConnectionDataEx> connect (int code, const std::string& name = "Phone")
    {
        std::lock_guard<std::mutex> lock (pairing().m_connectionsMutex);
        return pairing().createConnection (code, name, 3);
    }
    PairingRegistry& pairing() { return service->m_pairing; }
    void accept (int code, int capabilities = 9)
    {
        Capabilities caps{ capabilities };
        service->authenticate (code, "Harbell", caps);
    }
    std::string disconnectSection() { return json (service->statusSnapshot().at (("disconnect"))); }
    // The disconnect section that the remote of this record is given at its next poll (its token
    // is kept in clear no more once it ended: its client is named by the token's digest).
    std::string disconnectToldTo (const ConnectionDataEx& record)
    {
        // The reply is read only after takeStatus returned true; a remote with nothing to collect
        // gives the word "nothing", which no JSON section can equal.
        web::json::value reply;
        if (! service->takeStatus (ClientTable::remoteNameOfDigest (record.digest), reply))
            return "nothing";
        return json (reply.at (utility::conversions::to_string_t ("disconnect")));
    }

    std::unique_ptr<TestService> service;
    FakeHost host;
};

TEST_F (SdkConnections, aNewRecordStartsUnauthenticatedWithATokenAndDefaultCapabilities)
{
    // The name of 60 characters is longer than a record keeps, so this one record also shows the
    // cut to 39.
    auto record = connect (12, std::string (60, 'n'));
    EXPECT_EQ (12, record->code);
    EXPECT_EQ (3, record->version);
    EXPECT_FALSE (record->authenticated);
    EXPECT_FALSE (record->disconnected);
    EXPECT_EQ (11777, record->capabilities);
    EXPECT_EQ (std::string (39, 'n'), std::string (record->name)); // cut to 39 bytes
    EXPECT_STREQ ("", record->product);
    EXPECT_EQ (36u, std::strlen (record->token));
    EXPECT_TRUE (pairing().hasConnection (record->token));
    // Token lookup is exact: neither another letter case nor a leading space may match. The cast
    // to unsigned char is needed because toupper is undefined for negative char values.
    std::string upper = record->token;
    for (char& c : upper)
        c = static_cast<char> (std::toupper (static_cast<unsigned char> (c)));
    // A token without letters is the same in upper case and would rightly be found, so the check
    // applies only when the two differ.
    if (upper != record->token)
    {
        EXPECT_FALSE (pairing().hasConnection (upper));
    }
    EXPECT_FALSE (pairing().hasConnection (std::string (" ") + record->token));
    {
        // getConnection is called with m_connectionsMutex held, while the hasConnection calls
        // above are made without it. It finds a record by code or by token, and gives null for an
        // unknown code.
        std::lock_guard<std::mutex> lock (pairing().m_connectionsMutex);
        EXPECT_EQ (record, pairing().getConnection (12));
        EXPECT_EQ (nullptr, pairing().getConnection (13));
        EXPECT_EQ (record, pairing().getConnection (std::string (record->token)));
    }
}

TEST_F (SdkConnections, authenticateMarksTheRecordAndTellsTheHost)
{
    auto record = connect (5);
    accept (5, 42);
    EXPECT_TRUE (record->authenticated);
    EXPECT_EQ (42, record->capabilities);
    EXPECT_STREQ ("Harbell", record->product);
    ASSERT_EQ (1u, host.count ("onAuthenticationStatus"));
    EXPECT_EQ ((std::vector<std::string>{ "5", "true" }), host.callsTo ("onAuthenticationStatus")[0].args);

    accept (99); // no such client: reported as not authenticated, nothing stored
    EXPECT_EQ ((std::vector<std::string>{ "99", "false" }), host.callsTo ("onAuthenticationStatus")[1].args);
    std::lock_guard<std::mutex> lock (pairing().m_connectionsMutex);
    EXPECT_EQ (1u, pairing().m_connections.size());
}

TEST_F (SdkConnections, aHostMayAuthenticateFromInsideTheStatusEvent)
{
    connect (1);
    connect (2);
    // accept (1) raises the event for "1", the reaction then accepts 2, and the event for "2"
    // matches no condition, so the nesting ends there with two events. A lock held by the service
    // while it calls its listeners could block the inner call.
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot == "onAuthenticationStatus" && call.args[0] == "1")
                accept (2); // re-entering the service from a listener must not deadlock
        });
    accept (1);
    EXPECT_EQ (2u, host.count ("onAuthenticationStatus"));
}

TEST_F (SdkConnections, aRemoteDisconnectFillsTheSectionWakesThePollAndTellsTheHost)
{
    auto record = connect (8);
    accept (8);
    // Copied first because disconnect empties the record's token. Searching for an empty string
    // matches at position 0, so the check that the section lacks the token would fail for the
    // wrong reason.
    const std::string token = record->token;
    // Cleared so that the flag found set below comes from the disconnect and not from an earlier
    // step.
    service->m_statusChanged = false;
    testing::internal::CaptureStdout();
    service->disconnect (8, true);
    EXPECT_EQ ("Calling disconnect for  8\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE (service->m_statusChanged);
    // The token is the remote's secret: the disconnection is told to that remote alone, without it,
    // and the token is kept in clear no more.
    EXPECT_EQ (std::string::npos, disconnectSection().find (token));
    EXPECT_EQ ("{\"fromremote\":true}", disconnectToldTo (*record));
    EXPECT_STREQ ("", record->token);
    EXPECT_TRUE (record->disconnected);
    EXPECT_FALSE (record->authenticated);
    ASSERT_EQ (1u, host.count ("onClientDisconnected"));
    EXPECT_EQ (std::vector<std::string>{ "8" }, host.callsTo ("onClientDisconnected")[0].args);
}

TEST_F (SdkConnections, disconnectingAnUnknownOrUnauthenticatedClient)
{
    testing::internal::CaptureStdout();
    service->disconnect (77, true); // unknown: only the log line
    EXPECT_FALSE (service->m_statusChanged);
    EXPECT_EQ ("null", disconnectSection());

    auto record = connect (3); // known but not authenticated: section and wake-up, no event
    service->disconnect (3, true);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE (service->m_statusChanged);
    EXPECT_TRUE (record->disconnected);
    EXPECT_EQ (0u, host.count ("onClientDisconnected"));
}

TEST_F (SdkConnections, hostDisconnectOfAllEndsEveryAuthenticatedClientInOrder)
{
    // The shared pointers keep the records readable after the disconnect, when their digests are
    // needed to ask what each remote was told.
    auto a = connect (1), b = connect (2), c = connect (3);
    connect (4); // never authenticated: untouched
    accept (1);
    accept (2);
    accept (3);
    testing::internal::CaptureStdout();
    // Code 0 stands for every authenticated client, and leaving out the second argument makes
    // fromremote false.
    service->disconnect (0);
    testing::internal::GetCapturedStdout();
    const auto events = host.callsTo ("onClientDisconnected");
    ASSERT_EQ (3u, events.size());
    EXPECT_EQ ("1", events[0].args[0]);
    EXPECT_EQ ("2", events[1].args[0]);
    EXPECT_EQ ("3", events[2].args[0]);
    for (const auto& record : { a, b, c })
        EXPECT_EQ ("{\"fromremote\":false}", disconnectToldTo (*record));
    // The whole state never holds a disconnection: it is each remote's own.
    EXPECT_EQ ("null", disconnectSection());

    // Drops the three events already recorded, so that an empty list speaks for the second call
    // alone.
    host.clear();
    testing::internal::CaptureStdout();
    service->disconnect (0); // nobody authenticated any more: nothing happens
    EXPECT_EQ ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE (host.calls().empty());
}

TEST_F (SdkConnections, hostDisconnectOfOneCodeRunsOncePerAuthenticatedRecord)
{
    connect (7);
    connect (9);
    accept (7);
    accept (9);
    testing::internal::CaptureStdout();
    service->disconnect (7);
    const std::string log = testing::internal::GetCapturedStdout();
    // The log has one line per authenticated record, not per matching one: 7 and 9 are
    // authenticated, so the line for 7 appears twice. The event comes once, because the first run
    // already left client 7 unauthenticated.
    EXPECT_EQ ("Calling disconnect for  7\nCalling disconnect for  7\n", log);
    EXPECT_EQ (1u, host.count ("onClientDisconnected"));
}

TEST_F (SdkConnections, printStatusNeverLogsTokens)
{
    auto record = connect (6);
    accept (6, 11);
    testing::internal::CaptureStdout();
    pairing().printStatus();
    const std::string log = testing::internal::GetCapturedStdout();
    // Status 1 is the authenticated mark and 11 the capabilities given to accept. The record is
    // still connected, so its token is not empty and the search below is a real one.
    EXPECT_EQ ("Auth code: 6 Status: 1 Capabilities: 11\n", log);
    EXPECT_EQ (std::string::npos, log.find (record->token));
}

TEST_F (SdkConnections, removeItemTakesOutThatRecordOnly)
{
    auto a = connect (1), b = connect (2), c = connect (3);
    // Called before the lock is taken, which then covers only the reading of the list. Removing
    // the middle record shows that the others keep their order.
    pairing().removeItem (b);
    std::lock_guard<std::mutex> lock (pairing().m_connectionsMutex);
    ASSERT_EQ (2u, pairing().m_connections.size());
    EXPECT_EQ (a, pairing().m_connections[0]);
    EXPECT_EQ (c, pairing().m_connections[1]);
}

} // namespace
