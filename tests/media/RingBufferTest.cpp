/*
 * Tests the ring buffer by itself and then as the link between a file loader and a consumer
 * thread. The single-threaded tests pin capacity, partial writes and reads, and order across the
 * wrap. The loading test writes a WAV file larger than the rings together, lets readFileRing fill
 * four rings on the test's thread while another thread empties them in the same order, and
 * compares what arrived with the source.
 */
#include "MediaTestSupport.h"
#include "media/CAudioRingBuffer.h"
#include "media/CMirelAudioFile.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
TEST (AudioRingBuffer, CapacityIsThePowerOfTwoAtOrAboveTheRequest)
{
    // Pairs of requested and actual size. An exact power of two is kept, and requests of 0 and 1
    // both give the minimum of 2.
    const std::pair<juce::uint32, juce::uint32> cases[] = {
        { 1048576, 1048576 }, { 1000, 1024 }, { 1, 2 }, { 0, 2 }, { 1025, 2048 }
    };
    for (const auto& c : cases)
        EXPECT_EQ (CAudioRingBuffer (2, c.first).getSize(), c.second) << c.first;
}

TEST (AudioRingBuffer, WritesOnlyTheFreeFramesAndReadsThemBackInOrderAcrossTheWrap)
{
    CAudioRingBuffer ring (2, 1000);
    std::vector<float> a (3000), b (3000);
    for (int i = 0; i < 3000; ++i)
    {
        a[(size_t) i] = (float) i;
        b[(size_t) i] = (float) -i;
    }
    // The channels hold i and -i, so a value read back tells both its source frame and its
    // channel.
    const float* src[] = { a.data(), b.data() };
    ASSERT_EQ (ring.write (src, 100), 100u);
    EXPECT_EQ (ring.write (src, 3000), 924u); // 1024 - 100
    EXPECT_EQ (ring.getFree(), 0u);
    EXPECT_EQ (ring.getStored(), 1024u);

    std::vector<float> outA (600), outB (600);
    float* dst[] = { outA.data(), outB.data() };
    ASSERT_EQ (ring.read (dst, 600), 600u);
    EXPECT_EQ (outA[99], 99.0f);
    EXPECT_EQ (outA[100], 0.0f); // second write started at the source's frame 0
    EXPECT_EQ (outB[101], -1.0f);
    // Now the write wraps round the end of the storage.
    const float* more[] = { a.data() + 2000, b.data() + 2000 };
    // 424 old frames remain, so these 600 fill the ring again. The next read returns source frames
    // 500 to 923 and then 2000 to 2175, which leaves 2176 to 2599 for the last one.
    ASSERT_EQ (ring.write (more, 600), 600u);
    ASSERT_EQ (ring.read (dst, 600), 600u);
    EXPECT_EQ (outA[423], 923.0f);
    EXPECT_EQ (outA[424], 2000.0f);
    // Asking for more than is stored yields what there is, here 1024 - 600 = 424.
    ASSERT_EQ (ring.read (dst, 600), 424u);
    EXPECT_EQ (outA[0], 2176.0f);
    EXPECT_EQ (outB[423], -2599.0f);
    EXPECT_EQ (ring.getStored(), 0u);

    // Null channels are skipped.
    const float* onlyLeft[] = { a.data(), nullptr };
    EXPECT_EQ (ring.write (onlyLeft, 10), 10u);
    ring.reset();
    EXPECT_EQ (ring.getStored(), 0u);
}

TEST (AudioRingBuffer, FreeMemoryEstimateFollowsTheResidentSize)
{
    const float gb = CMirelAudioFile::getFreeMemoryGB();
    EXPECT_GT (gb, 0.0f);
    EXPECT_LT (gb, 4.0f);
}

TEST (RingLoading, EveryFrameArrivesOnceInOrderThroughTheFourRings)
{
    mediatest::ensureFormats();
    const auto folder = mediatest::tempFolder ("ring");
    const auto file = folder.getChildFile ("ring.wav");
    const int frames = 5 * 1048576 + 12345; // more than the four rings hold together
    std::vector<std::vector<int>> source{ std::vector<int> ((size_t) frames) };
    // Neighbouring values mostly differ by 7 and stay within -16384 to 16383, so a lost or
    // repeated frame shifts the values after it.
    for (int i = 0; i < frames; ++i)
        source[0][(size_t) i] = (i * 7) % 32768 - 16384;
    ASSERT_TRUE (mediatest::writeWavInts (file, source, 44100.0, 16));

    const int start = 1000;
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    // These assertions come before the threads start: returning with an unjoined std::thread would
    // end the process.
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    CAudioRingBuffer* rings[4] = {};
    std::atomic<bool> ready{ false };
    std::vector<float> received;
    received.reserve ((size_t) frames);
    // The consumer takes the rings in turn while the loader fills them.
    std::thread consumer (
        [&]
        {
            while (! ready.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            std::vector<float> chunk (4096);
            float* dst[] = { chunk.data() };
            int ring = 0;
            juce::uint32 fromThisRing = 0;
            // The time limit lets the consumer finish even if frames stop coming; the size check
            // after the join then fails.
            const auto deadline = juce::Time::getMillisecondCounter() + 60000;
            while ((int) received.size() < frames - start && juce::Time::getMillisecondCounter() < deadline)
            {
                const auto n = rings[ring]->read (dst, 4096);
                received.insert (received.end(), chunk.begin(), chunk.begin() + n);
                fromThisRing += n;
                // The loader fills each ring to the brim before it goes on to the next.
                if (fromThisRing == rings[ring]->getSize())
                {
                    ring = (ring + 1) % 4;
                    fromThisRing = 0;
                }
                if (n == 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
    // Rings are created by the call; hand them to the consumer as soon as they exist.
    std::thread announcer (
        [&]
        {
            while (rings[3] == nullptr)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ready = true;
        });
    loader.readFileRing (rings, start);
    announcer.join();
    consumer.join();
    EXPECT_TRUE (loader.m_readComplete);
    ASSERT_EQ ((int) received.size(), frames - start);
    // Dividing by 32768 is exact in float, so equality holds. The first frame received is source
    // frame 1000: 7000 - 16384 = -9384, or about -0.2864.
    for (int i = 0; i < frames - start; i += 101)
        ASSERT_EQ (received[(size_t) i], (float) source[0][(size_t) (start + i)] / 32768.0f) << i;
    // The call created the rings but the test frees them, after both threads have been joined and
    // can no longer use them.
    for (auto* r : rings)
        delete r;
}
} // namespace
