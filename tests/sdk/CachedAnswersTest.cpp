// Cached answers: the response setters, their stored JSON, and what happens with bad host text.

#include "FakeHost.h"
#include "HttpTestSupport.h"
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using velora::test::json;
using velora::test::makeService;
using web::json::value;

namespace
{

using Member = const value VeloraRestService::*;

// Gives every test a service of its own, so an answer stored by one test cannot satisfy another.
// Tests write through the setters and read back through readAnswer or its text counterparts.
class SdkCachedAnswers : public testing::Test
{
protected:
    void SetUp() override
    {
        // Drops whatever is printed while the service is built. The capture has to be closed here
        // because GoogleTest allows one stdout capture at a time and some tests open their own.
        testing::internal::CaptureStdout();
        service = makeService();
        testing::internal::GetCapturedStdout();
    }
    // Takes a pointer to the answer's member and returns it as compact JSON text, so a test can
    // compare a whole answer with one string.
    std::string answer (Member m) { return json (service->readAnswer (m)); }

    std::unique_ptr<TestService> service;
};

TEST_F (SdkCachedAnswers, parsedAnswersStoreTheHostsJson)
{
    using S = TestService;
    // Pairs a setter with the member it must fill. Some members appear twice because two setters
    // share one stored answer, as the options and the app config do, or a current preset and its
    // preset list.
    struct Case
    {
        void (S::*setter) (const char*);
        Member member;
    };
    const Case cases[] = {
        { &S::setGetItemsForSkuIdResponse, &S::m_itemsForSkuAnswer },
        { &S::setGetDownloadStatusResponse, &S::m_downloadStatusAnswer },
        { &S::setGetDevicesResponse, &S::m_devicesAnswer },
        { &S::setGetOptionsResponse, &S::m_optionsAnswer },
        { &S::setGetAppConfigResponse, &S::m_optionsAnswer },
        { &S::setGetLocalDownloadLocationResponse, &S::m_downloadLocationAnswer },
        { &S::setGetArtworkLocationResponse, &S::m_artworkLocationAnswer },
        { &S::setGetPlayStateResponse, &S::m_playStateAnswer },
        { &S::setGetAvailableYearsForArtistResponse, &S::m_yearsAnswer },
        { &S::setGetHistoryResponse, &S::m_historyAnswer },
        { &S::setGetHeartbeatResponse, &S::m_heartbeatAnswer },
        { &S::setGetEQPresetResponse, &S::m_eqPresetAnswer },
        { &S::setGetEQPresetListResponse, &S::m_eqPresetAnswer },
        { &S::setGetGVLPresetResponse, &S::m_gvlPresetAnswer },
        { &S::setGetGVLPresetListResponse, &S::m_gvlPresetAnswer },
        { &S::setGetHPPresetResponse, &S::m_hpPresetAnswer },
        { &S::setGetHPPresetListResponse, &S::m_hpPresetAnswer },
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // The running number makes each text unique, so a setter that stores nothing is caught
        // even when its member was filled by the row before: the app config row writes [5,...]
        // over the [4,...] left by the options row.
        const std::string text = "[" + std::to_string (++n) + ",{\"b\":\"x\",\"a\":1.5}]";
        (service.get()->*c.setter) (text.c_str());
        // The members went in as b, a and are expected back as a, b: the text is parsed and
        // written out again, not kept as it came.
        EXPECT_EQ ("[" + std::to_string (n) + ",{\"a\":1.5,\"b\":\"x\"}]", answer (c.member)) << n;
    }
    EXPECT_FALSE (service->m_statusChanged); // answers never wake the status poll
}

TEST_F (SdkCachedAnswers, textThatIsNotJsonIsReportedAndThePreviousAnswerStays)
{
    // A good answer is stored first, so that the check after the bad text can tell a kept answer
    // from an emptied one.
    service->setGetItemsForSkuIdResponse ("[1,2]");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW (service->setGetItemsForSkuIdResponse ("abc secret-token-123"));
    EXPECT_NO_THROW (service->setGetHeartbeatResponse ("{\"unterminated\":"));
    // Null counts as bad text here and is logged under the setter's name, whereas setLoginResponse
    // takes null as an empty token.
    EXPECT_NO_THROW (service->setGetEQPresetResponse (nullptr));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ ("[1,2]", answer (&TestService::m_itemsForSkuAnswer));
    // Nothing was stored for the heartbeat before the bad text, so it must still be null, not a
    // partly parsed object.
    EXPECT_TRUE (service->readAnswer (&TestService::m_heartbeatAnswer).is_null());
    EXPECT_NE (std::string::npos, log.find ("setGetItemsForSkuIdResponse")) << log;
    EXPECT_NE (std::string::npos, log.find ("setGetHeartbeatResponse")) << log;
    EXPECT_NE (std::string::npos, log.find ("setGetEQPresetResponse")) << log;
    EXPECT_EQ (std::string::npos, log.find ("secret-token-123")) << "the host's text must not reach the log";

    // Through the public interface too: a host calling with bad text sees no exception.
    IVeloraLibraryService* library = service->getLibraryService();
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW (library->setGetDevicesResponse ("{not json"));
    testing::internal::GetCapturedStdout();
}

TEST_F (SdkCachedAnswers, loginAnswersAreBuiltFromTexts)
{
    // Each argument has its own text, so two swapped fields would show. The service name is passed
    // last but comes second in the output, where the members are in alphabetical order.
    service->setGetLoginResponse ("user", "pw", "tok", "tuser", "tpw", "tavo");
    EXPECT_EQ ("{\"password\":\"pw\",\"service\":\"tavo\",\"tidalPassword\":\"tpw\",\"tidalUsername\":\"tuser\","
               "\"userToken\":\"tok\",\"username\":\"user\"}",
               answer (&TestService::m_loginAnswer));
    service->setLoginResponse ("abc"); // replaces the whole object
    EXPECT_EQ ("{\"userToken\":\"abc\"}", answer (&TestService::m_loginAnswer));
    service->setLoginResponse (nullptr);
    EXPECT_EQ ("{\"userToken\":\"\"}", answer (&TestService::m_loginAnswer));
}

TEST_F (SdkCachedAnswers, scanProgressAndStash)
{
    // 12.5 has an exact binary form and prints as it is. The 0.1f below does not: widened to
    // double, the nearest float is 0.10000000149011612, and that value is expected without
    // rounding.
    service->setScanProgressResponse (12.5f, "abc");
    EXPECT_EQ ("{\"message\":\"abc\",\"percentComplete\":12.5}", answer (&TestService::m_scanProgressAnswer));
    service->setScanProgressResponse (0.1f, nullptr);
    EXPECT_EQ ("{\"message\":\"\",\"percentComplete\":0.10000000149011612}",
               answer (&TestService::m_scanProgressAnswer));

    // This text is not valid JSON, and a setter that parses at once would refuse it; here it must
    // come back unchanged, and null must come back as an empty string.
    service->setGetUserStashResponse ("abc"); // stored as text; parsed only when replied
    EXPECT_EQ ("abc", service->readStashText());
    service->setGetUserStashResponse (nullptr);
    EXPECT_EQ ("", service->readStashText());
}

TEST_F (SdkCachedAnswers, itemAnswersAreArraysAndTheIntegerPlaysNoPart)
{
    // The test holds a reference to each of these items until the matching Release at the end, so
    // they stay valid through all the setter calls.
    Album* album = Album::getAlbum (static_cast<VeloraLibraryItemSource> (1), "al");
    Artist* artist = Artist::getArtist (static_cast<VeloraLibraryItemSource> (1), "ar");
    Playlist* playlist = Playlist::getPlaylist (static_cast<VeloraLibraryItemSource> (1), "pl");
    Track* track = Track::getTrack ("tr");

    service->setGetArtistResponse (std::vector<Album*>{ album }, 0);
    // Keeps the text produced with 0, so that the same list passed with 7 can be compared with it
    // in full.
    const std::string withZero = answer (&TestService::m_artistAnswer);
    service->setGetArtistResponse (std::vector<Album*>{ album }, 7);
    EXPECT_EQ (withZero, answer (&TestService::m_artistAnswer));
    // The vector type is spelled out because the setter is overloaded on the item type. The
    // artist's id at index 0 shows that the album was replaced, not added to.
    service->setGetArtistResponse (std::vector<Artist*>{ artist }, 0); // one stored answer: the later wins
    EXPECT_EQ ("ar", service->readAnswer (&TestService::m_artistAnswer).at (0).at (("id")).as_string());

    // Two entries go in and one comes out: a null item is skipped and does not become a null
    // element.
    service->setGetAlbumResponse ({ album, nullptr }, 3);
    EXPECT_EQ (1u, service->readAnswer (&TestService::m_albumAnswer).size());
    service->setGetPlaylistResponse ({ playlist }, 0);
    // An empty list is stored as an empty array, which differs from the null of an answer that was
    // never set.
    service->setCreatePlaylistResponse ({}); // shares the playlist answer
    EXPECT_EQ ("[]", answer (&TestService::m_playlistAnswer));
    // The same track given twice is kept twice, since a track may be queued more than once.
    service->setGetNowPlayingResponse ({ track, track });
    EXPECT_EQ (2u, service->readAnswer (&TestService::m_nowPlayingAnswer).size());

    // Each entry calls a different overload of setSearchResponse, and all four write the same
    // member. Reading index 0 after each call proves that the new result replaces the last one.
    const std::pair<std::function<void()>, const char*> searches[] = {
        { [&] { service->setSearchResponse (std::vector<Album*>{ album }); }, "al" },
        { [&] { service->setSearchResponse (std::vector<Artist*>{ artist }); }, "ar" },
        { [&] { service->setSearchResponse (std::vector<Playlist*>{ playlist }); }, "pl" },
        { [&] { service->setSearchResponse (std::vector<Track*>{ track }); }, "tr" },
    };
    for (const auto& s : searches)
    {
        s.first();
        EXPECT_EQ (s.second, service->readAnswer (&TestService::m_searchAnswer).at (0).at (("id")).as_string());
    }
    service->resetSearchAnswer();
    EXPECT_TRUE (service->readAnswer (&TestService::m_searchAnswer).is_null());

    track->Release();
    playlist->Release();
    artist->Release();
    album->Release();
}

TEST_F (SdkCachedAnswers, localLibraryPageIsStoredAsTheTextSentForEveryItemKind)
{
    // Returns a copy of the stored page, taken under the mutex that guards it. The page is kept as
    // finished text, so it is read here directly and not through readAnswer.
    const auto page = [this]
    {
        std::lock_guard<std::mutex> lock (service->m_responseMutex);
        return service->m_localLibraryText;
    };
    EXPECT_EQ ("null", page()); // nothing stored yet

    Album* a1 = Album::getAlbum (static_cast<VeloraLibraryItemSource> (1), "a1");
    Album* a2 = Album::getAlbum (static_cast<VeloraLibraryItemSource> (1), "a2");
    // The two numbers are the item count and the total count. The total may exceed the items
    // passed, as it does here with 120 against 2, because a page is one part of the library.
    service->setGetLocalLibraryAlbums ({ a1, a2 }, "abc", 2, 120);
    const value albums = value::parse (page());
    EXPECT_TRUE (albums.at (("artworkdata")).is_null());
    EXPECT_EQ ("abc", albums.at (("etag")).as_string());
    EXPECT_EQ (2, albums.at (("itemCount")).as_integer());
    EXPECT_EQ (120, albums.at (("totalCount")).as_integer());
    // Stops the test on a wrong size, since the lines below index element 1 and would throw on a
    // shorter array.
    ASSERT_EQ (2u, albums.at (("tracks")).size()); // the key is "tracks" for every item kind
    EXPECT_EQ ("a2", albums.at (("tracks")).at (1).at (("id")).as_string());
    EXPECT_TRUE (albums.at (("tracks")).at (1).at (("artworkdata")).is_null());

    // A null etag is written as an empty string, and an empty page still carries all five members.
    service->setGetLocalLibraryTracks ({}, nullptr, 0, 0);
    EXPECT_EQ ("{\"artworkdata\":null,\"etag\":\"\",\"itemCount\":0,\"totalCount\":0,\"tracks\":[]}", page());
    service->setGetLocalLibraryArtists ({}, "e", 0, 5);
    EXPECT_EQ ("e", value::parse (page()).at (("etag")).as_string());
    // The count is written as given and not taken from the list: -1 comes through although the
    // list is empty.
    service->setGetLocalLibraryPlaylists ({}, "f", -1, 6);
    EXPECT_EQ ("{\"artworkdata\":null,\"etag\":\"f\",\"itemCount\":-1,\"totalCount\":6,\"tracks\":[]}", page());

    // The reset after a status reply leaves the page with only its null artwork member.
    service->Init();
    // This is not the state before the first page, which reads as the bare text null.
    EXPECT_EQ ("{\"artworkdata\":null}", page());
    a2->Release();
    a1->Release();
}

TEST_F (SdkCachedAnswers, ktPresetRequestsAreAnsweredWithKtPresetsNotHeadphoneOnes)
{
    // Stores a headphone preset under another name first, so that a KT setter writing to the wrong
    // member would change it and fail the last check.
    service->setGetHPPresetResponse ("[{\"id\":1,\"name\":\"Headphone\"}]");
    KTPreset warm{ "Warm", 4 };
    service->setKTCurrentPreset (warm);
    EXPECT_EQ ("{\"id\":4,\"name\":\"Warm\"}", answer (&TestService::m_ktPresetAnswer));
    std::vector<KTPreset> list{ warm, KTPreset{ "Cool", 5 } };
    // The current preset and the list share one answer: the single object stored above is replaced
    // by an array.
    service->setKTPresetList (list);
    EXPECT_EQ ("[{\"id\":4,\"name\":\"Warm\"},{\"id\":5,\"name\":\"Cool\"}]", answer (&TestService::m_ktPresetAnswer));
    EXPECT_EQ ("[{\"id\":1,\"name\":\"Headphone\"}]", answer (&TestService::m_hpPresetAnswer));
}

// Every answer is written under a lock that the reset after a status reply also takes; run under
// ThreadSanitizer this shows no race between the host's setters, readers and the reset.
TEST_F (SdkCachedAnswers, settersReadersAndTheResetRunConcurrently)
{
    // Every answer a reader sees is whole: the reset's empty object or what the setter stored.
    service->Init();
    std::atomic<bool> stop{ false };
    std::atomic<int> reads{ 0 }, odd{ 0 };
    // Accepts the empty object or the complete stored text and nothing else. An answer that was
    // never set reads as null and would be counted as odd, so Init runs once before the threads
    // start.
    const auto whole = [] (const value& v, const char* stored) { return json (v) == "{}" || json (v) == stored; };
    std::vector<std::thread> threads;
    threads.emplace_back (
        [&]
        {
            while (! stop)
            {
                // Each setter stores the same text on every round, so the reader can name the one
                // full value it may see.
                service->setGetHeartbeatResponse ("{\"nav\":\"home\"}");
                service->setGetEQPresetResponse ("{\"id\":1}");
                service->setGetHPPresetListResponse ("[]");
                service->setGetGVLPresetResponse ("{\"id\":2}");
                KTPreset p{ "k", 1 };
                service->setKTCurrentPreset (p);
                service->setVolumeLevel (3);
            }
        });
    threads.emplace_back (
        [&]
        {
            while (! stop)
            {
                if (! whole (service->readAnswer (&TestService::m_heartbeatAnswer), "{\"nav\":\"home\"}"))
                    ++odd;
                if (! whole (service->readAnswer (&TestService::m_eqPresetAnswer), "{\"id\":1}"))
                    ++odd;
                // The result is dropped; the call is made so that the status is read while the
                // other thread changes the volume.
                service->statusSnapshot();
                ++reads;
            }
        });
    // Makes at least 300 resets, then goes on until the reader has done 100 rounds. The cap of
    // 1000000 ends the loop if the reader gets hardly any time, and the check on reads then fails.
    for (int i = 0; i < 1000000 && (i < 300 || reads.load() < 100); ++i) // resets until the reader has run
        service->Init();
    // Both threads loop until they see this flag, so it has to be set before they are joined.
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GE (reads.load(), 100);
    EXPECT_EQ (odd.load(), 0) << "of " << reads.load() << " rounds of reads";
    // Either form is right here, depending on whether a setter or a reset came last.
    const value heartbeat = service->readAnswer (&TestService::m_heartbeatAnswer);
    EXPECT_TRUE (whole (heartbeat, "{\"nav\":\"home\"}")) << json (heartbeat);
}

// A host answers from inside its listener call, on the thread that fired it: the service holds
// none of its locks during the call, so this must not deadlock.
TEST_F (SdkCachedAnswers, aListenerAnswersThroughTheServiceFromInsideItsCall)
{
    velora::test::FakeHost host;
    host.registerWith (service.get());
    // Runs inside the listener call and answers through the public interfaces, as a real host
    // would, choosing the setter by the name of the slot that was called.
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot == "handleGetDevices")
                service->getLibraryService()->setGetDevicesResponse ("{\"devices\":[\"USB DAC\"]}");
            if (call.slot == "onVolumeRequest")
                service->getPlaybackService()->setVolumeLevel (42);
        });
    int failed = 0;
    // stable_fire has returned before anything is checked, so the answers set by the reaction are
    // already stored. The failure count is passed in for the listener that returns a result.
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::handleGetDevices, failed);
    service->m_playbackListeners.stable_fire (&IVeloraPlaybackServiceListener::onVolumeRequest);
    EXPECT_EQ (0, failed);
    EXPECT_EQ ("{\"devices\":[\"USB DAC\"]}", answer (&TestService::m_devicesAnswer));
    EXPECT_EQ (42, service->statusSnapshot().at (("playback")).at (("volumelevel")).as_integer());

    // Makes the host's handler report 7, which must come back through failed; the earlier call
    // left it at 0.
    host.setFailure ("handleGetDevices", 7);
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::handleGetDevices, failed);
    EXPECT_EQ (7, failed);
}

// Page requests run at once: a host that answers a page from inside its listener call while
// another page request is inside its own still has each reply carry the page its call stored.
TEST (SdkLibraryPages, pageRequestsRunAtOnceAndEachRepliesThePageItsOwnCallStored)
{
    const velora::test::LoopbackPort loopback;
    auto service = makeService();
    velora::test::FakeHost host;
    host.registerWith (service.get());
    std::mutex mutex;
    std::condition_variable changed;
    // Both counters are guarded by the mutex. inside is never lowered, so a call that wakes late
    // still sees 2 even if the other has already left.
    int inside = 0, sawTheOther = 0;
    host.setReaction (
        [&] (const velora::test::RecordedCall& call)
        {
            if (call.slot != "handleGetLocalLibrary")
                return;
            // The page names its request (the etag is the request's id).
            service->getLibraryService()->setGetLocalLibraryTracks ({}, call.args.at (0).c_str(), 0, 0);
            // The page is stored before the call counts itself in. Once both are inside, both
            // pages have been stored and neither call has returned, so a single shared page would
            // give one reply the wrong etag.
            std::unique_lock<std::mutex> lock (mutex);
            ++inside;
            changed.notify_all();
            // The time limit turns requests handled one after another into a failure, not a hang:
            // the first call would wait 3 seconds alone and count nothing, the second would find
            // inside at 2 at once, and sawTheOther would end at 1.
            if (changed.wait_for (lock, std::chrono::seconds (3), [&] { return inside >= 2; }))
                ++sawTheOther;
        });
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    // The async policy forces a thread for each request. A deferred one would not start until its
    // get, and the two calls could never meet.
    auto first =
        std::async (std::launch::async, [port] { return velora::test::httpGet (port, "/getLocalLibrary?id=first"); });
    auto second =
        std::async (std::launch::async, [port] { return velora::test::httpGet (port, "/getLocalLibrary?id=second"); });
    // Waits for both replies, so no listener call is still counting when sawTheOther is read
    // without the mutex.
    const auto a = first.get(), b = second.get();
    EXPECT_EQ (sawTheOther, 2) << "each page request's call must find the other one's call running";
    ASSERT_EQ (a.status, 200);
    ASSERT_EQ (b.status, 200);
    EXPECT_EQ ("first", value::parse (a.body).at ("etag").as_string()) << a.body;
    EXPECT_EQ ("second", value::parse (b.body).at ("etag").as_string()) << b.body;

    // A call that stores no page answers what the host stored outside requests (nothing here), never
    // another request's page.
    host.setReaction ({});
    // The host now stores nothing, so the null body shows that the pages of the first two requests
    // were not left behind for later ones.
    const auto last = velora::test::httpGet (port, "/getLocalLibrary?id=third");
    ASSERT_EQ (last.status, 200);
    EXPECT_EQ (last.body, "null");
    // The host is declared after the service and so is destroyed before it; unregistering first
    // keeps the service from holding a listener that is gone.
    host.unregisterFrom (service.get());
    service->shutdown();
}

} // namespace
