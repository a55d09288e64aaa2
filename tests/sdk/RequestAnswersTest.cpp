// Each request replies what its own listener call stored, whatever other requests, other threads
// and status deliveries do meanwhile; each client that polls the status receives every change.

#include "FakeHost.h"
#include "HttpTestSupport.h"
#include "SdkTestSupport.h"
#include "ServiceFixture.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

using velora::test::httpGet;
using velora::test::json;
using velora::test::makeService;
using web::json::value;

namespace
{
class SdkRequestAnswers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service = makeService();
        service->m_statusPollParkedHookForTests = [this] { ++parked; };
        host.registerWith (service.get());
        service->startListening();
        port = service->getListeningPort();
        ASSERT_GT (port, 0);
    }
    void TearDown() override
    {
        host.setReaction ({});
        host.unregisterFrom (service.get());
        service->shutdown();
    }
    // As the user's page sends it: every change from this machine needs the page key.
    velora::test::HttpReply get (const std::string& target)
    {
        return httpGet (port, velora::test::withPageKey (target, VeloraRemoteSDK::getPageKey()));
    }
    // Polls until a poll finds nothing new, so that the client's next poll waits.
    void drain (const std::string& client)
    {
        for (int i = 0; i < 10 && get ("/status?client=" + client).status == 200; ++i)
        {
        }
    }

    // Until `count` status polls in all have parked.
    bool waitUntilParked (int count)
    {
        return velora::test::waitFor ([&] { return parked.load() >= count; }, std::chrono::seconds (30));
    }

    const velora::test::LoopbackPort loopback;
    std::atomic<int> parked{ 0 }; // status polls that parked
    std::unique_ptr<TestService> service;
    velora::test::FakeHost host;
    int port = 0;
};

// An answer is stored, then a status change is delivered to a waiting poll while the listener
// call still runs: the reply is the stored answer, never an emptied one.
TEST_F (SdkRequestAnswers, aStatusDeliveredDuringTheListenerCallLeavesTheRequestsAnswer)
{
    using Store = void (IVeloraLibraryService::*) (const char*);
    const struct
    {
        const char* target;
        const char* slot;
        Store store;
    } cases[] = {
        { "/getHeartbeat", "handleGetHeartbeat", &IVeloraLibraryService::setGetHeartbeatResponse },
        { "/getPlayState", "handleGetPlayState", &IVeloraLibraryService::setGetPlayStateResponse },
        { "/getOptions", "handleGetOptions", &IVeloraLibraryService::setGetOptionsResponse },
        { "/getAppConfig", "handleGetAppConfig", &IVeloraLibraryService::setGetAppConfigResponse },
    };
    drain ("watcher");
    for (const auto& c : cases)
    {
        const int parkedBefore = parked;
        auto poll = std::async (std::launch::async, [this] { return get ("/status?client=watcher"); });
        ASSERT_TRUE (waitUntilParked (parkedBefore + 1)) << c.target;
        std::atomic<bool> delivered{ false };
        host.setReaction (
            [&] (const velora::test::RecordedCall& call)
            {
                if (call.slot != c.slot)
                    return;
                (service->getLibraryService()->*c.store) ("{\"mine\":1}");
                service->getPlaybackService()->setMuteState (true); // a change the poll delivers now
                // (A ceiling for a delivery that never comes while the call runs.)
                delivered = poll.wait_for (std::chrono::seconds (30)) == std::future_status::ready;
            });
        const auto reply = get (c.target);
        host.setReaction ({});
        EXPECT_TRUE (delivered) << c.target;
        EXPECT_EQ (reply.status, 200) << c.target;
        EXPECT_EQ (reply.body, "{\"mine\":1}") << c.target;
    }
}

// What another thread stores meanwhile (a push of the host, another request) is not this
// request's answer; and two requests of one kind run at once, each with its own answer.
TEST_F (SdkRequestAnswers, anAnswerStoredElsewhereIsNeverRepliedToThisRequest)
{
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot == "handleGetOptions")
            {
                service->getLibraryService()->setGetOptionsResponse ("{\"own\":true}");
                std::thread ([&] { service->getLibraryService()->setGetOptionsResponse ("{\"other\":true}"); }).join();
            }
            if (call.slot == "handleGetAlbum")
            {
                service->getLibraryService()->setTrackList ({}, 0);
                std::thread (
                    [&]
                    {
                        Track* playing = Track::getTrack ("now-playing");
                        service->getLibraryService()->setTrackInfo (playing);
                        playing->Release();
                    })
                    .join();
            }
        });
    EXPECT_EQ (get ("/getOptions").body, "{\"own\":true}");
    EXPECT_EQ (get ("/library/albumv2?id=a1").body, "{\"tracks\":[]}");
    // A request whose call stores nothing replies what the host stored outside any request.
    host.setReaction ({});
    EXPECT_EQ (get ("/getOptions").body, "{\"other\":true}");

    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, sawTheOther = 0;
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot != "handleGetDevices")
                return;
            std::unique_lock<std::mutex> lock (mutex);
            const int mine = ++inside;
            service->getLibraryService()->setGetDevicesResponse (("{\"n\":" + std::to_string (mine) + "}").c_str());
            changed.notify_all();
            if (changed.wait_for (lock, std::chrono::seconds (3), [&] { return inside >= 2; }))
                ++sawTheOther;
        });
    auto first = std::async (std::launch::async, [this] { return get ("/getDevices"); });
    auto second = std::async (std::launch::async, [this] { return get ("/getDevices"); });
    const std::string a = first.get().body, b = second.get().body;
    EXPECT_EQ (sawTheOther, 2) << "requests of one kind must not wait for each other";
    EXPECT_TRUE ((a == "{\"n\":1}" && b == "{\"n\":2}") || (a == "{\"n\":2}" && b == "{\"n\":1}")) << a << " " << b;
}

// Reading a value replies what this request's call wrote and changes no status.
TEST_F (SdkRequestAnswers, readingAValueChangesNoStatusAndRepliesOnlyItsOwnMembers)
{
    service->getPlaybackService()->setVolumeLevel (80);
    drain ("reader");
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot == "onPlaybackModeRequest")
            {
                PlaybackMode mode{ 1 };
                service->getPlaybackService()->setPlaybackMode (mode);
            }
        });
    const int parkedBefore = parked; // (the drain's last poll parked)
    auto poll = std::async (std::launch::async, [this] { return get ("/status?client=reader"); });
    ASSERT_TRUE (waitUntilParked (parkedBefore + 1));
    EXPECT_EQ (get ("/playback/getmode").body, "{\"playbackmode\":1}");
    EXPECT_EQ (poll.get().status, 304) << "reading a value woke the waiting poll";
    // Nothing written: the reply is null, not an empty object or another request's members.
    host.setReaction ({});
    EXPECT_EQ (get ("/playback/getvolume").body, "null");
}

// A host fails an event that has no failure flag by marking its request failed, on the request's
// thread and inside the call: that request alone answers its route's failure. A mark made on
// another thread or outside any request, or taken back within the call, fails nothing; routes
// whose events cannot fail, and handlers, which have their own flag, pay it no heed; and the next
// request starts unmarked.
TEST_F (SdkRequestAnswers, aFailureMarkedDuringAnEventFailsThatRequestAlone)
{
    using Mark = std::function<void()>;
    const Mark here = [] { VeloraRemoteSDK::setRequestFailed (1); };
    const Mark elsewhere = [] { std::thread ([] { VeloraRemoteSDK::setRequestFailed (1); }).join(); };
    const Mark takenBack = []
    {
        VeloraRemoteSDK::setRequestFailed (5);
        VeloraRemoteSDK::setRequestFailed (0);
    };
    const struct
    {
        const char* target;
        const char* slot;
        const Mark& mark;
        int status;
        const char* body;
    } cases[] = {
        { "/playback/mode?mode=99", "onPlaybackModeChange", here, 400, "\"PlaybackModeChange FAILED\"" },
        { "/playback/mode?mode=2", "onPlaybackModeChange", elsewhere, 200, "\"SUCCESS\"" },
        { "/playback/mode?mode=2", "onPlaybackModeChange", takenBack, 200, "\"SUCCESS\"" },
        { "/playback/play?itemid=t0&item=0", "onPlaybackControl", here, 404, "\"Item ID not found\"" },
        { "/settings/output?name=Nowhere", "onOutputDeviceListSet", here, 401, "\"SetDevice FAILED\"" },
        { "/settings/output?name=Nowhere", "onOutputDeviceListSet", elsewhere, 200, "\"\"" },
        { "/library/artwork?id=a0", "onArtworkRequested", here, 404, "\"Item ID not found\"" },
        { "/playback/next", "onPlayNext", here, 200, "\"SUCCESS\"" },
        { "/playback?volume=40", "onVolumeChange", here, 200, "\"SUCCESS\"" },
        { "/setPlayState?state=2", "handleSetPlayState", here, 200, "\"SUCCESS\"" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        host.setReaction (
            [&c] (const velora::test::RecordedCall& call)
            {
                if (call.slot == c.slot)
                    c.mark();
            });
        const auto reply = get (c.target);
        host.setReaction ({});
        EXPECT_EQ (reply.status, c.status);
        EXPECT_EQ (reply.body, c.body);
        EXPECT_EQ (get (c.target).status, 200) << "a mark outlived its request";
    }
    VeloraRemoteSDK::setRequestFailed (1);
    EXPECT_EQ (get ("/playback/mode?mode=1").status, 200) << "a mark outside requests failed one";
}

// Before the host has set any state, a new client's first poll is answered at once (not a 304 a
// second later), every section an object; its next poll waits for a change.
TEST_F (SdkRequestAnswers, aNewClientsFirstPollBeforeAnyStateIsAnsweredAtOnceWithEverySection)
{
    const auto first = get ("/status?client=early");
    ASSERT_EQ (first.status, 200) << "the first poll waited";
    const auto body = value::parse (utility::conversions::to_string_t (first.body));
    for (const char* section : { "equalizer", "gvl", "kt", "hpvx", "playback", "library", "disconnect", "settings" })
    {
        const auto name = utility::conversions::to_string_t (section);
        EXPECT_TRUE (body.has_field (name) && body.at (name).is_object()) << section << ": " << first.body;
    }
    EXPECT_EQ (get ("/status?client=early").status, 304);
}

// Three clients wait; one change reaches all three, a one-shot member too, and each client's next
// poll holds only what changed since its own previous one.
TEST_F (SdkRequestAnswers, everyPollingClientReceivesEveryChange)
{
    const std::vector<std::string> clients = { "/status?client=page", "/status?client=phone", "/status?token=t1" };
    service->getPlaybackService()->setVolumeLevel (30);
    for (const auto& c : clients)
    {
        const auto first = get (c); // a new client is given the whole state at once
        EXPECT_EQ (first.status, 200) << c;
        EXPECT_NE (first.body.find ("\"volumelevel\":30"), std::string::npos) << first.body;
        EXPECT_NE (first.body.find ("\"equalizer\":{}"), std::string::npos) << first.body;
    }
    const int parkedBefore = parked;
    std::vector<std::future<velora::test::HttpReply>> polls;
    for (const auto& c : clients)
        polls.push_back (std::async (std::launch::async, [this, c] { return get (c); }));
    ASSERT_TRUE (waitUntilParked (parkedBefore + 3));
    service->getPlaybackService()->setMuteState (true);
    for (auto& p : polls)
    {
        const auto reply = p.get();
        EXPECT_EQ (reply.status, 200);
        EXPECT_EQ (reply.body, "{\"disconnect\":{},\"equalizer\":{},\"gvl\":{},\"hpvx\":{},\"kt\":{},\"library\":{},"
                               "\"playback\":{\"mutestate\":true},\"settings\":{}}");
    }
    // Changes made while nobody waits are kept for each client until it polls.
    service->getPlaybackService()->setVolumeLevel (31);
    service->getEqualizerService()->setEQState (true);
    for (const auto& c : clients)
    {
        const auto reply = get (c);
        EXPECT_EQ (reply.status, 200) << c;
        EXPECT_NE (reply.body.find ("\"playback\":{\"volumelevel\":31}"), std::string::npos) << reply.body;
        EXPECT_NE (reply.body.find ("\"equalizer\":{\"enabled\":true}"), std::string::npos) << reply.body;
    }
}

// A change set while a delivery to the same client is being made is delivered by a later poll:
// rounds of one change each, every one of which the poller must see, while another thread keeps
// the deliveries going.
TEST_F (SdkRequestAnswers, noChangeIsLostBetweenADeliveryAndTheNextPoll)
{
    std::atomic<bool> stop{ false };
    std::atomic<int> seen{ 0 };
    std::thread poller (
        [&]
        {
            while (! stop)
            {
                const auto reply = get ("/status?client=gap");
                if (reply.status != 200)
                    continue;
                const value body = value::parse (reply.body);
                const value& playback = body.at ("playback");
                if (playback.is_object() && playback.has_field ("volumelevel"))
                    seen = playback.at ("volumelevel").as_integer();
            }
        });
    std::thread noise (
        [&]
        {
            bool muted = false;
            while (! stop)
                service->getPlaybackService()->setMuteState (muted = ! muted);
        });
    int lost = 0;
    for (int round = 1; round <= 1500 && lost == 0; ++round)
    {
        service->getPlaybackService()->setVolumeLevel (round);
        // The ceiling only bounds the wait for a change that never comes, far above a loaded run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (30000);
        while (seen.load() != round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        if (seen.load() != round)
            lost = round;
    }
    stop = true;
    noise.join();
    poller.join();
    EXPECT_EQ (lost, 0) << "the change of round " << lost << " never reached the poller";
}
} // namespace
