/*
 * Keeps a ring of the latest rendered blocks and works back through it to tell which track,
 * position and state belong to the sample now heard. The audio thread fills a slot in add and then
 * raises m_count; find takes the newest block's end, steps back by the latency and searches older
 * blocks through read. Each slot's serial exposes a copy torn by a concurrent write, so neither
 * side waits. One thread alone may call add, since m_end is a plain field.
 */
#include "engine/CPlayedBlockLog.h"

void CPlayedBlockLog::add (const Block& block) noexcept
{
    const auto number = m_count.load (std::memory_order_relaxed);
    auto& slot = m_slots[number % kSlots];
    // Block 3, for example, carries serial 7 while it is written and 8 once complete. The fence
    // keeps the odd value ahead of the fields, so a reader that picks up a new field also sees the
    // serial moved.
    slot.serial.store (number * 2 + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    slot.start.store (m_end, std::memory_order_relaxed);
    slot.position.store (block.position, std::memory_order_relaxed);
    slot.state.store (block.state, std::memory_order_relaxed);
    slot.index.store (block.index, std::memory_order_relaxed);
    slot.advancing.store (block.advancing, std::memory_order_relaxed);
    slot.switchAt.store (block.switchAt, std::memory_order_relaxed);
    slot.switchIndex.store (block.switchIndex, std::memory_order_relaxed);
    slot.switchState.store (block.switchState, std::memory_order_relaxed);
    slot.switchAdvancing.store (block.switchAdvancing, std::memory_order_relaxed);
    slot.length.store (block.length, std::memory_order_relaxed);
    slot.generation.store (block.generation, std::memory_order_relaxed);
    slot.serial.store (number * 2 + 2, std::memory_order_release);
    m_end += block.length;
    m_count.store (number + 1, std::memory_order_release);
}

void CPlayedBlockLog::clear() noexcept
{
    // Numbering and m_end run on, so no serial is used twice; blocks before the mark just drop out
    // of find's range.
    m_first.store (m_count.load (std::memory_order_acquire), std::memory_order_release);
}

bool CPlayedBlockLog::read (juce::int64 number, Block& copy, juce::int64& start) const noexcept
{
    const auto& slot = m_slots[number % kSlots];
    const auto before = slot.serial.load (std::memory_order_acquire);
    start = slot.start.load (std::memory_order_relaxed);
    copy.position = slot.position.load (std::memory_order_relaxed);
    copy.state = slot.state.load (std::memory_order_relaxed);
    copy.index = slot.index.load (std::memory_order_relaxed);
    copy.advancing = slot.advancing.load (std::memory_order_relaxed);
    copy.switchAt = slot.switchAt.load (std::memory_order_relaxed);
    copy.switchIndex = slot.switchIndex.load (std::memory_order_relaxed);
    copy.switchState = slot.switchState.load (std::memory_order_relaxed);
    copy.switchAdvancing = slot.switchAdvancing.load (std::memory_order_relaxed);
    copy.length = slot.length.load (std::memory_order_relaxed);
    copy.generation = slot.generation.load (std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_acquire);
    // The audio thread may have reused the slot meanwhile: then the copy is not this block's.
    return before == number * 2 + 2 && slot.serial.load (std::memory_order_relaxed) == before;
}

bool CPlayedBlockLog::find (int latency, juce::uint32 generation, Heard& heard) const noexcept
{
    if (latency <= 0)
        return false;
    const auto count = m_count.load (std::memory_order_acquire);
    // One block fewer than the ring holds, as the next add rewrites the oldest: at count 600,
    // block 600 will take the slot of block 88, so the search ends at 89.
    const auto first = juce::jmax (m_first.load (std::memory_order_acquire), count - (kSlots - 1));
    Block block;
    juce::int64 start = 0;
    if (count <= first || ! read (count - 1, block, start))
        return false;
    // The sample the output plays now: latency samples before the end of the newest block.
    const auto heardAt = start + block.length - latency;
    // With 256-sample blocks, a newest start of 1024 and a latency of 500, heardAt is 780: the
    // block at 1024 is passed over and the one at 768 holds it, at offset 12.
    for (auto number = count - 1; number >= first; --number)
    {
        if (number != count - 1 && ! read (number, block, start))
            return false;
        if (start > heardAt)
            continue;
        if (block.generation != generation)
            return false;
        const auto offset = heardAt - start;
        if (block.switchAt >= 0 && offset >= block.switchAt)
        {
            heard.index = block.switchIndex;
            heard.state = block.switchState;
            heard.position = block.switchAdvancing ? offset - block.switchAt : 0;
        }
        else
        {
            heard.index = block.index;
            heard.state = block.state;
            heard.position = block.position + (block.advancing ? offset : 0);
        }
        return true;
    }
    return false; // older than the log holds, or played before the output last stopped
}
