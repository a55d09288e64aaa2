/*
 * Checks how a log of played audio blocks tells which track, position and state is heard at a
 * given latency. The tests add blocks oldest first, each with a start position and possibly a
 * change partway through, then call find with a latency and a list generation. A true result fills
 * a Heard; a false one means the log cannot tell, as when it is empty, cleared or overwritten.
 */
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/CPlayedBlockLog.h"

#include <gtest/gtest.h>

namespace
{
using Block = CPlayedBlockLog::Block;

/** Three blocks of 100 samples: track 2 from 9950 on, which ends 50 samples into the second
    block where track 3 starts; the third block ends the list after 30 samples of track 3. */
void logThreeBlocks (CPlayedBlockLog& log, juce::uint32 generation)
{
    Block a;
    a.state = playStatePlay;
    a.index = 2;
    a.position = 9950;
    a.advancing = true;
    a.length = 100;
    a.generation = generation;
    a.switchAt = 50;
    a.switchIndex = 3;
    a.switchState = playStatePlay;
    a.switchAdvancing = true;
    log.add (a);

    // No change is set here, so all 100 samples belong to track 3. It starts at 50 because the
    // first block already played 50 samples of that track after its change.
    Block b;
    b.state = playStatePlay;
    b.index = 3;
    b.position = 50;
    b.advancing = true;
    b.length = 100;
    b.generation = generation;
    log.add (b);

    // The copy carries over state, track, length and generation. With switchAdvancing false the
    // position stays at 0 after the change, so latencies 70 and 1 expect the same answer.
    Block c = b;
    c.position = 150;
    c.switchAt = 30;
    c.switchIndex = 0;
    c.switchState = playStateStop;
    c.switchAdvancing = false;
    log.add (c);
}
} // namespace

TEST (PlayedBlockLog, TellsTheTrackPositionAndStateAtTheSampleTheOutputPlays)
{
    CPlayedBlockLog log;
    logThreeBlocks (log, 7);
    // 300 samples logged; the output plays the one `latency` samples before their end.
    struct Case
    {
        int latency;
        int index;
        juce::int64 position;
        int state;
    };
    // The offset from the first logged sample is 300 minus the latency: 71 gives 229, which is 29
    // samples into the third block, hence 150 + 29 = 179.
    const Case cases[] = {
        { 300, 2, 9950, playStatePlay },                                // the first logged sample
        { 251, 2, 9999, playStatePlay },                                // the last sample of track 2
        { 250, 3, 0, playStatePlay },                                   // the change inside the first block
        { 201, 3, 49, playStatePlay },   { 200, 3, 50, playStatePlay }, // the second block's first sample
        { 71, 3, 179, playStatePlay },                                  // the list's last sample
        { 70, 0, 0, playStateStop },                                    // after it: stopped, back at the first track
        { 1, 0, 0, playStateStop },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("latency " + std::to_string (c.latency));
        CPlayedBlockLog::Heard heard;
        ASSERT_TRUE (log.find (c.latency, 7, heard));
        EXPECT_EQ (heard.index, c.index);
        EXPECT_EQ (heard.position, c.position);
        EXPECT_EQ (heard.state, c.state);
    }
}

TEST (PlayedBlockLog, LeavesTheAnswerToThePlayerWhenTheLogCannotTell)
{
    CPlayedBlockLog::Heard heard;
    CPlayedBlockLog empty;
    EXPECT_FALSE (empty.find (100, 0, heard)) << "nothing logged";

    CPlayedBlockLog log;
    logThreeBlocks (log, 7);
    EXPECT_FALSE (log.find (0, 7, heard)) << "no latency: the player's own state is what is heard";
    EXPECT_FALSE (log.find (301, 7, heard)) << "the output has not reached the first logged sample";
    EXPECT_FALSE (log.find (150, 8, heard)) << "the indexes refer to a list replaced since";

    log.clear();
    EXPECT_FALSE (log.find (150, 7, heard)) << "played before the output stopped";
    // advancing keeps its default here, so latency 40, which falls 60 samples into this block,
    // still gives 180 and not 240.
    Block paused;
    paused.state = playStatePause;
    paused.index = 3;
    paused.position = 180;
    paused.length = 100;
    paused.generation = 7;
    log.add (paused);
    ASSERT_TRUE (log.find (40, 7, heard));
    EXPECT_EQ (heard.state, playStatePause);
    EXPECT_EQ (heard.position, 180) << "a paused track does not move on";
    EXPECT_FALSE (log.find (150, 7, heard)) << "the blocks before the clear stay forgotten";
}

TEST (PlayedBlockLog, KeepsTheRecentBlocksAsTheAudioThreadGoesRoundItsSlots)
{
    CPlayedBlockLog log;
    Block block;
    block.state = playStatePlay;
    block.index = 0;
    block.advancing = true;
    block.length = 64;
    for (int i = 0; i < 2000; ++i)
    {
        block.position = (juce::int64) i * 64;
        log.add (block);
    }
    CPlayedBlockLog::Heard heard;
    ASSERT_TRUE (log.find (64 * 300 + 5, 0, heard));
    // Of 128000 logged samples this is number 108795, which lies 59 samples into block 1699, the
    // 301st from the end.
    EXPECT_EQ (heard.position, (juce::int64) 2000 * 64 - 64 * 300 - 5);
    EXPECT_FALSE (log.find (64 * 1000, 0, heard)) << "older than the slots hold";
}
