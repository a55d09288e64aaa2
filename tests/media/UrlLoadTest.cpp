/*
 * Loads a tone over HTTP from a loopback server inside the test process and checks the samples,
 * statuses, error text and connection behaviour that result. The fixture writes the tone to disk
 * once per test and keeps its bytes as the body that the servers' handlers hand out. Most tests go
 * through load(), which calls openFile, then readFile only if that succeeded, and gathers the
 * results for the checks. The tests for stopping, ring loading and an unreachable port drive the
 * loader directly, since they need a thread to signal, another read call or the result of openFile
 * alone.
 */
#include "HarbellTestSupport.h"
#include "LoopbackHttpServer.h"
#include "MediaTestSupport.h"
#include "media/CAudioRingBuffer.h"
#include "media/CCurlThread.h"
#include "media/CMirelAudioFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using harbell::mocks::LoopbackHttpServer;
using Framing = LoopbackHttpServer::Reply::Framing;

namespace
{
// Records statuses in arrival order. The list is held by shared pointer, so a test can read it
// through its own reference whether or not the listener still exists.
struct Statuses : CMirelAudioFile::MirelAudioCallback
{
    explicit Statuses (std::shared_ptr<std::vector<int>> out) : m_out (std::move (out)) {}
    void audioFileCallback (juce::int32 status) override { m_out->push_back (status); }
    std::shared_ptr<std::vector<int>> m_out;
};

class UrlLoad : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running, so no test serves an empty or partial
    // wavBytes. The samples alone take 88200 frames * 2 channels * 2 bytes = 352800 bytes, and the
    // header comes on top.
    void SetUp() override
    {
        mediatest::ensureFormats();
        const auto folder = mediatest::tempFolder ("url");
        const auto file = folder.getChildFile ("tone.wav");
        juce::WavAudioFormat wav;
        ASSERT_TRUE (
            mediatest::writeFloats (wav, file, mediatest::makeSines (2, kFrames, 44100.0, 0.5, 441.0), 44100.0, 16));
        juce::MemoryBlock block;
        ASSERT_TRUE (file.loadFileAsData (block));
        wavBytes.assign (static_cast<const char*> (block.getData()), block.getSize());
    }

    // Holds what must outlive the loader, which is destroyed when load() returns. A null buffer
    // means that either openFile or readFile gave nothing; error and statuses tell which failure
    // it was.
    struct Outcome
    {
        std::unique_ptr<juce::AudioSampleBuffer> buffer;
        std::vector<int> statuses;
        bool complete = false;
        juce::String error;
        int attempts = 0;
    };

    Outcome load (const std::string& url)
    {
        Outcome o;
        auto statuses = std::make_shared<std::vector<int>>();
        CMirelAudioFile loader (url, "", nullptr);
        if (loader.openFile (false, -1, 0, 96000, 6.0, new Statuses (statuses)))
        {
            juce::AudioSampleBuffer* buffer = nullptr;
            loader.readFile (&buffer);
            o.buffer.reset (buffer);
        }
        o.statuses = *statuses;
        o.complete = loader.m_readComplete;
        o.error = loader.getLastError();
        o.attempts = loader.getDownloadAttempts();
        return o;
    }

    // The ASSERT leaves only this helper, so a calling test goes on to its own checks after a null
    // buffer. The last sample of the second channel catches a lost or silent end: 882 Hz advances
    // 0.02 of a cycle per frame, so frame 88199 lies 0.02 of a cycle before a whole one, at about
    // -0.063, far outside the tolerance of 0.001 around zero.
    void expectTone (const Outcome& o)
    {
        ASSERT_NE (o.buffer, nullptr) << o.error;
        EXPECT_TRUE (o.complete);
        EXPECT_EQ (o.buffer->getNumSamples(), kFrames);
        EXPECT_EQ (o.buffer->getNumChannels(), 2);
        const auto fit = mediatest::fitSine (o.buffer->getReadPointer (0), kFrames, 441.0, 44100.0);
        EXPECT_NEAR (fit.amplitude, 0.5, 0.001);
        EXPECT_NEAR (o.buffer->getSample (1, kFrames - 1),
                     std::sin (2.0 * M_PI * 882.0 * (kFrames - 1) / 44100.0) * 0.5, 1e-3);
    }

    // Two seconds at 44100 Hz, which is a whole number of cycles for both tones: 882 at 441 Hz and
    // 1764 at 882 Hz.
    static constexpr int kFrames = 88200;
    std::string wavBytes;
};

struct FramingCase
{
    // Becomes the suffix of the generated test's name, so it must be unique among the cases and
    // hold only letters, digits and underscores.
    const char* name;
    Framing framing;
    int pauseMs;
};

class UrlFraming : public UrlLoad, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P (UrlFraming, LoadsWholeWithPlayableThenLoaded)
{
    const auto c = GetParam();
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request&)
        {
            LoopbackHttpServer::Reply r;
            r.body = wavBytes;
            r.framing = c.framing;
            r.chunkPauseMs = c.pauseMs;
            r.headers = { { "Content-Type", "audio/wav" } };
            return r;
        });
    const auto o = load (server.url ("/tone.wav"));
    expectTone (o);
    // Comparing the whole list also rules out a repeated status or a 4, the status that failed
    // loads end with.
    EXPECT_EQ (o.statuses, std::vector<int> ({ 2, 3 }));
    // The loader's reachability probe, then the download itself.
    const auto requests = server.requests();
    // Fatal, because the next line indexes the second request.
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].method, "GET");
}

// The paused cases make the body arrive in pieces with gaps between them. With noLength the loader
// is told no size and learns that the body is complete only when the connection closes.
INSTANTIATE_TEST_SUITE_P (Framings, UrlFraming,
                          ::testing::Values (FramingCase{ "length", Framing::length, 0 },
                                             FramingCase{ "lowerCaseLength", Framing::lengthLowerCase, 0 },
                                             FramingCase{ "slowLength", Framing::length, 40 },
                                             FramingCase{ "chunked", Framing::chunked, 0 },
                                             FramingCase{ "slowChunked", Framing::chunked, 150 },
                                             FramingCase{ "noLength", Framing::closeDelimited, 0 }),
                          [] (const ::testing::TestParamInfo<FramingCase>& p) { return std::string (p.param.name); });

TEST_F (UrlLoad, TransientFailuresAreRetriedABoundedNumberOfTimes)
{
    // Atomic because load() blocks the test's thread, so the handler has to run on another one.
    std::atomic<int> gets{ 0 };
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request& req)
        {
            LoopbackHttpServer::Reply r;
            // The method is tested first, so a request that is not a GET leaves the count alone
            // and uses up no failure. GETs 1 and 2 get the 503 and GET 3 gets the tone, which
            // makes three attempts.
            if (req.method == "GET" && ++gets < 3)
            {
                r.status = 503;
                r.body = "busy";
                return r;
            }
            r.body = wavBytes;
            return r;
        });
    const auto o = load (server.url ("/flaky.wav"));
    expectTone (o);
    EXPECT_EQ (o.attempts, 3);

    std::atomic<int> failing{ 0 };
    LoopbackHttpServer down (
        [&] (const LoopbackHttpServer::Request& req)
        {
            LoopbackHttpServer::Reply r;
            if (req.method == "GET")
                ++failing;
            // Every request gets the 500, the probe included, so the GET count below also shows
            // that an error status on the probe does not keep the download from being tried.
            r.status = 500;
            r.body = "no";
            return r;
        });
    const auto bad = load (down.url ("/down.wav"));
    EXPECT_EQ (bad.buffer, nullptr);
    EXPECT_FALSE (bad.complete);
    EXPECT_EQ (failing.load(), CCurlThread::kMaxAttempts);
    // The failed attempts before the last leave no status of their own: one 4 stands for the whole
    // load.
    EXPECT_EQ (bad.statuses, std::vector<int> ({ 4 }));
    EXPECT_TRUE (bad.error.contains ("500")) << bad.error;
}

TEST_F (UrlLoad, FailuresGiveStatusFourAndAClearError)
{
    struct Case
    {
        const char* name;
        std::function<void (LoopbackHttpServer::Reply&)> reply;
        const char* words;
        // GETs expected for the case. It is 1 throughout: unlike the 503 and 500 replies of the
        // retry test, these failures are not tried again.
        int gets;
    };
    const std::vector<Case> cases{
        { "not found",
          [] (LoopbackHttpServer::Reply& r)
          {
              r.status = 404;
              r.body = "none";
          },
          "404", 1 },
        { "cut short",
          [this] (LoopbackHttpServer::Reply& r)
          {
              r.body = wavBytes;
              // Well past the WAV header but far short of the 352800 bytes of samples, so the
              // start is recognisable audio and the error has to come from the transfer, not from
              // the format.
              r.cutAfter = 50000;
          },
          "download failed", 1 },
        { "not audio", [] (LoopbackHttpServer::Reply& r) { r.body = std::string (200000, 'x'); },
          "not in a known audio format", 1 },
        { "empty",
          [] (LoopbackHttpServer::Reply& r)
          {
              // With no body and no announced length, the loader can find out that there is
              // nothing only from the connection closing.
              r.body.clear();
              r.framing = Framing::closeDelimited;
          },
          "no data", 1 },
    };
    for (const auto& c : cases)
    {
        // Counter and server are new for each case, so GETs of an earlier case cannot add to this
        // one's count.
        std::atomic<int> gets{ 0 };
        LoopbackHttpServer server (
            [&] (const LoopbackHttpServer::Request& req)
            {
                LoopbackHttpServer::Reply r;
                if (req.method == "GET")
                    ++gets;
                c.reply (r);
                return r;
            });
        const auto o = load (server.url ("/x.wav"));
        EXPECT_EQ (o.buffer, nullptr) << c.name;
        EXPECT_FALSE (o.complete) << c.name;
        ASSERT_FALSE (o.statuses.empty()) << c.name;
        // Only the last status is fixed, because a body cut part-way may have become playable
        // before it failed.
        EXPECT_EQ (o.statuses.back(), 4) << c.name;
        EXPECT_TRUE (o.error.contains (c.words)) << c.name << ": " << o.error;
        EXPECT_EQ (gets.load(), c.gets) << c.name;
    }
}

TEST_F (UrlLoad, AnnouncedLengthsBeyondTheMemoryCapAreRefusedBeforeAllocating)
{
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request&)
        {
            LoopbackHttpServer::Reply r;
            r.body = wavBytes;
            r.headers = { { "X-Note", "big" } };
            return r;
        });
    const auto oldCap = CMirelAudioFile::getMemoryCap();
    // One byte under the body's size, the smallest excess that must be refused. The cap is static
    // and shared by all loaders, so it is put back right after the load, before any check.
    CMirelAudioFile::setMemoryCap ((juce::int64) wavBytes.size() - 1);
    const auto o = load (server.url ("/big.wav"));
    CMirelAudioFile::setMemoryCap (oldCap);
    EXPECT_EQ (o.buffer, nullptr);
    EXPECT_TRUE (o.error.contains ("memory cap")) << o.error;
}

TEST_F (UrlLoad, UnreachableServerFailsAtOpen)
{
    int port = 0;
    {
        // Lives only for this block: it is given a port, and its destruction leaves that port with
        // nothing listening.
        LoopbackHttpServer closed ([] (const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply(); });
        port = closed.port();
    }
    CMirelAudioFile loader ("http://127.0.0.1:" + juce::String (port) + "/gone.wav", "", nullptr);
    // The failure has to show here already, before any readFile. No listener is passed, so the
    // return value and the error text are the only reports.
    EXPECT_FALSE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    EXPECT_TRUE (loader.getLastError().contains ("cannot reach")) << loader.getLastError();
}

TEST_F (UrlLoad, AStopRequestAbortsTheDownloadWithoutStatusThree)
{
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request& req)
        {
            LoopbackHttpServer::Reply r;
            if (req.method == "POST")
                return r; // the loader's probe reads the head only: no body it could leave
            r.body = wavBytes + std::string (4 << 20, '\0');
            r.chunkPauseMs = 100; // about 7 s for the whole body
            return r;
        });
    // Never started. It only carries the exit flag, which signalThreadShouldExit sets without the
    // thread running, and which the loader is given through its third argument.
    struct Caller : juce::Thread
    {
        Caller() : juce::Thread ("caller") {}
        void run() override {}
    } caller;
    auto statuses = std::make_shared<std::vector<int>>();
    CMirelAudioFile loader (server.url ("/slow.wav"), "", &caller);
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, new Statuses (statuses)));
    // readFile blocks this thread, so the stop has to come from another. The thread starts after
    // the fatal check on openFile and is joined before any later check, since leaving the test
    // with it still joinable would end the process.
    std::thread stopper (
        [&caller]
        {
            juce::Thread::sleep (600);
            caller.signalThreadShouldExit();
        });
    juce::AudioSampleBuffer* buffer = nullptr;
    loader.readFile (&buffer);
    stopper.join();
    EXPECT_EQ (buffer, nullptr);
    EXPECT_FALSE (loader.m_readComplete);
    // Other statuses are allowed, as the start of the file may have become playable within the 600
    // ms before the stop.
    for (int s : *statuses)
        EXPECT_NE (s, 3);
    // The stop ended the transfer: the server saw the connection closed while it still had body
    // to send. A stop seen only once the download ended lets the server send it all. The ceiling
    // only bounds the wait for the server's next send, which finds the connection gone.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return server.clientLeftDuringTheBody() == 1; }, 60000))
        << "the whole body was sent";
}
TEST_F (UrlLoad, RingLoadingOfAUrlFillsQuarterSizedRingsFromTheStartFrame)
{
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request&)
        {
            LoopbackHttpServer::Reply r;
            r.body = wavBytes;
            r.chunkPauseMs = 20;
            return r;
        });
    CMirelAudioFile loader (server.url ("/ring.wav"), "", nullptr);
    // Filled by readFileRing and deleted at the end of this test. For the size check below, 88200
    // / 4 = 22050 frames, which is 21 whole blocks of 1024 and a rest, so each ring needs at least
    // 22 * 1024 = 22528.
    CAudioRingBuffer* rings[4] = {};
    const int start = 500;
    loader.readFileRing (rings, start);
    ASSERT_NE (rings[0], nullptr) << loader.getLastError();
    EXPECT_TRUE (loader.m_readComplete);
    // A quarter of the track, raised to the next whole 1024 frames (and a power of two by the ring).
    EXPECT_GE (rings[0]->getSize(), (juce::uint32) ((kFrames / 4 / 1024 + 1) * 1024));
    std::vector<float> left, chunk (kFrames);
    // Only the left channel is collected; the right one gets no destination.
    float* dst[] = { chunk.data(), nullptr };
    for (auto* ring : rings)
    {
        // Asks for more than a ring's share of the track, and n says how many frames came.
        // Appending the rings in index order must give the track from the start frame on without
        // gap or overlap: 88200 - 500 = 87700 frames.
        const auto n = ring->read (dst, (juce::uint32) kFrames);
        left.insert (left.end(), chunk.begin(), chunk.begin() + n);
    }
    ASSERT_EQ ((int) left.size(), kFrames - start);
    const auto expected = mediatest::makeSines (2, kFrames, 44100.0, 0.5, 441.0);
    // A cycle of 441 Hz is exactly 100 frames, and 37 shares no factor with 100, so the steps
    // visit every phase of the tone. A slip of one frame shows clearly: near a zero crossing it
    // changes the value by about 0.03, against a tolerance of 0.0001.
    for (int i = 0; i < kFrames - start; i += 37)
        ASSERT_NEAR (left[(size_t) i], expected.getSample (0, start + i), 1e-4) << i;
    for (auto* ring : rings)
        delete ring;
}
TEST_F (UrlLoad, ARedirectWithALengthOfItsOwnLeavesTheFinalLengthInCharge)
{
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request& req)
        {
            LoopbackHttpServer::Reply r;
            // Chosen by path and not by method, so the probe is redirected as well as the
            // download. The redirect's body is 19 bytes; a loader that kept that length for the
            // final reply would not deliver the whole tone.
            if (req.path == "/old.wav")
            {
                r.status = 302;
                r.headers = { { "Location", "/new.wav" } };
                r.body = "moved, see /new.wav";
                return r;
            }
            r.body = wavBytes;
            return r;
        });
    const auto o = load (server.url ("/old.wav"));
    expectTone (o);
    EXPECT_EQ (o.statuses, std::vector<int> ({ 2, 3 }));
}
TEST_F (UrlLoad, AStopRequestEndsAWaitForASilentServer)
{
    LoopbackHttpServer server (
        [&] (const LoopbackHttpServer::Request& req)
        {
            LoopbackHttpServer::Reply r;
            r.body = wavBytes;
            // The headers come only after a minute: far longer than the stop may take, and far
            // shorter than the transfer's own time-out, so a loader that waited for them gets them.
            if (req.method == "GET")
                r.delayMs = 60000;
            return r;
        });
    struct Caller : juce::Thread
    {
        Caller() : juce::Thread ("caller") {}
        void run() override {}
    } caller;
    auto statuses = std::make_shared<std::vector<int>>();
    CMirelAudioFile loader (server.url ("/silent.wav"), "", &caller);
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, new Statuses (statuses)));
    std::thread stopper (
        [&caller]
        {
            juce::Thread::sleep (300);
            caller.signalThreadShouldExit();
        });
    juce::AudioSampleBuffer* buffer = nullptr;
    loader.readFile (&buffer);
    stopper.join();
    EXPECT_EQ (buffer, nullptr);
    // A stop is not reported as a failure: not even status 4 arrives, and with no body received
    // there is nothing playable to announce either.
    EXPECT_TRUE (statuses->empty());
    // The loader hung up while the server still held its answer back.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return server.clientLeftBeforeTheAnswer() == 1; }, 30000))
        << "the loader waited for the server's answer";
}
} // namespace
