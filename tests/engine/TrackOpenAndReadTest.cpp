/*
 * Runs the track-opening thread against real audio and checks what it leaves in the shared CTrack.
 * A WAV with known sample values is read once from disk and then served over a loopback HTTP
 * server under different framings, so the decoded buffer can be compared sample by sample with the
 * same expectation. A last test stops the thread in the middle of a slow download. Results are
 * read only after the thread was waited for or stopped.
 */
#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "LoopbackHttpServer.h"
#include "engine/CTrackOpenAndReadThread.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace
{
/** Runs the thread on the track to its end and answers its result. */
bool readOnThread (const CTrackPtr& track, juce::AudioFormatManager& formats)
{
    // The wait comes before getResult, so the answer is that of a finished run. The checks are
    // EXPECT and not ASSERT because a fatal assertion can only return from a void function, and
    // this one returns bool.
    CTrackOpenAndReadThread thread (track, formats);
    thread.startThread();
    EXPECT_TRUE (thread.waitForThreadToExit (20000));
    EXPECT_FALSE (track->m_loading.load());
    return thread.getResult();
}

// Compares both channels of the track's buffer with the values written for file `index`, stopping
// at the first mismatch so that one fault does not print thousands of failures. It has to return
// void for ASSERT to compile, and a failure here ends only this helper: the calling test runs on.
void expectEncoded (const CTrack& track, int index, int frames)
{
    auto* buffer = track.m_sampleBuffer.load();
    ASSERT_NE (buffer, nullptr);
    ASSERT_EQ (buffer->getNumSamples(), frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (buffer->getSample (ch, i), encoded (index, i, ch)) << "channel " << ch << " sample " << i;
}
} // namespace

TEST (TrackOpenAndRead, ReadsALocalFileAndAStreamWholeOnItsOwnThread)
{
    auto folder = harbell::test::makeTempFolder ("track-open-read");
    const int frames = 44100 + 321; // over the bytes the stream branch waits for before it opens a reader
    const auto wav = writeEncodedWav (folder, 2, frames, 44100.0);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (wav.loadFileAsData (bytes));
    // The size is passed explicitly because WAV data contains zero bytes, at which a plain C
    // string would end.
    const std::string body (static_cast<const char*> (bytes.getData()), bytes.getSize());

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    auto local = std::make_shared<CTrack>();
    local->File = wav.getFullPathName();
    EXPECT_TRUE (readOnThread (local, formats));
    EXPECT_TRUE (local->m_loaded.load());
    EXPECT_DOUBLE_EQ (local->EndPosition, frames / 44100.0);
    expectEncoded (*local, 2, frames);

    struct Case
    {
        const char* name;
        harbell::mocks::LoopbackHttpServer::Reply::Framing framing;
        size_t cutAfter;
        bool whole;
    };
    using Framing = harbell::mocks::LoopbackHttpServer::Reply::Framing;
    const Case cases[] = {
        { "with a length", Framing::length, std::string::npos, true },
        // Without a length the bytes have no array to go to: refused.
        { "in chunks", Framing::chunked, std::string::npos, false },
        { "cut short", Framing::length, body.size() / 2, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets its own server, so the first recorded request is the one made by this
        // case's thread. The handler captures `body` and `c` by reference; both outlive the
        // server.
        harbell::mocks::LoopbackHttpServer server (
            [&] (const harbell::mocks::LoopbackHttpServer::Request&)
            {
                harbell::mocks::LoopbackHttpServer::Reply reply;
                reply.body = body;
                reply.framing = c.framing;
                reply.cutAfter = c.cutAfter;
                reply.headers.push_back ({ "Content-Type", "audio/wav" });
                return reply;
            });
        auto streamed = std::make_shared<CTrack>();
        // The .invalid domain is reserved and never resolves, so the audio can only have come
        // through TempStreamUrl.
        streamed->File = "https://catalogue.invalid/track/77";
        streamed->TempStreamUrl = server.url ("/stream/77.wav");
        const bool result = readOnThread (streamed, formats);
        ASSERT_FALSE (server.requests().empty());
        EXPECT_EQ (server.requests().front().path, "/stream/77.wav");
        if (c.whole)
        {
            EXPECT_TRUE (result);
            EXPECT_TRUE (streamed->m_loaded.load());
            EXPECT_FLOAT_EQ (streamed->m_percentLoaded.load(), 100.0f);
            EXPECT_DOUBLE_EQ (streamed->EndPosition, frames / 44100.0);
            expectEncoded (*streamed, 2, frames);
        }
        else
        {
            EXPECT_FALSE (result);
            EXPECT_EQ (streamed->m_streamData, nullptr); // the bytes that came are let go
        }
    }
}

TEST (TrackOpenAndRead, StopsWhenTheThreadIsAskedToExit)
{
    // A stream that trickles: the thread is stopped long before it has it all.
    const std::string body (4 * 1024 * 1024, '\0');
    harbell::mocks::LoopbackHttpServer server (
        [&] (const harbell::mocks::LoopbackHttpServer::Request&)
        {
            harbell::mocks::LoopbackHttpServer::Reply reply;
            reply.body = body;
            reply.chunkPauseMs = 200;
            return reply;
        });
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto streamed = std::make_shared<CTrack>();
    streamed->File = "https://catalogue.invalid/track/78";
    streamed->TempStreamUrl = server.url ("/slow.wav");
    CTrackOpenAndReadThread thread (streamed, formats);
    thread.startThread();
    // Waiting for the request makes sure the stop arrives once the thread has begun its download,
    // not before it has done anything.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! server.requests().empty(); }));
    // stopThread asks the thread to exit and waits up to 5 seconds; it returns false if the thread
    // had to be killed, so true means the thread noticed the request by itself.
    EXPECT_TRUE (thread.stopThread (5000));
    EXPECT_FALSE (thread.getResult());
    EXPECT_FALSE (streamed->m_loaded.load());
    EXPECT_EQ (streamed->m_streamData, nullptr);
}
