#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** What the player handed the output, block by block, so that its track, position and play state
    can be told as the listener hears them: a device plays a block some time after the player
    rendered it (its output latency), and the player may meanwhile have moved on to the next track
    or ended the list. Written by the audio thread alone, without locks or allocation; read by any
    thread. */
class CPlayedBlockLog
{
public:
    struct Block
    {
        int state = 0;                // the play state the block's sound was rendered in
        int index = -1;               // the track at the block's first sample
        juce::int64 position = 0;     // that track's position at the block's first sample
        bool advancing = false;       // the position moves on through the block
        int switchAt = -1;            // where in the block the last track change happened, or -1
        int switchIndex = -1;         // the track from there on
        int switchState = 0;          // the play state from there on
        bool switchAdvancing = false; // the new track's position moves on from 0 there
        int length = 0;               // samples in the block
        juce::uint32 generation = 0;  // the track list the indexes refer to
    };

    struct Heard
    {
        int state = 0;
        int index = -1;
        juce::int64 position = 0;
    };

    /** Audio thread: logs the block it has just rendered. */
    void add (const Block& block) noexcept;

    /** The state at the sample the output plays now, latency samples before the end of what was
        rendered. False when no logged block of this list generation holds that sample (nothing
        logged yet, no latency, or a list put in place since): the caller then reports the player's
        own state. */
    bool find (int latency, juce::uint32 generation, Heard& heard) const noexcept;

    /** Forgets every block (the output stopped: what it held is gone). */
    void clear() noexcept;

private:
    static constexpr int kSlots = 512;

    /** One block, guarded by its serial: odd while the audio thread writes it, then twice the
        block's number plus two. */
    struct Slot
    {
        std::atomic<juce::int64> serial{ 0 };
        std::atomic<juce::int64> start{ 0 };
        std::atomic<juce::int64> position{ 0 };
        std::atomic<int> state{ 0 }, index{ -1 }, switchAt{ -1 }, switchIndex{ -1 }, switchState{ 0 }, length{ 0 };
        std::atomic<bool> advancing{ false }, switchAdvancing{ false };
        std::atomic<juce::uint32> generation{ 0 };
    };

    /** Copies block number out of its slot; false when the slot holds another block by now. */
    bool read (juce::int64 number, Block& copy, juce::int64& start) const noexcept;

    Slot m_slots[kSlots];
    std::atomic<juce::int64> m_count{ 0 }; // blocks logged (the audio thread's)
    juce::int64 m_end = 0;                 // samples logged (the audio thread's)
    std::atomic<juce::int64> m_first{ 0 }; // the first block that counts (after a clear)
};
