#pragma once

#include <atomic>

/** A plain record field that one thread may write while another reads it (the audio thread reads a
    track's rate, length and availability while the read thread, the timer or a request changes
    them). It reads and writes like the value it holds, copies by value, and every access is atomic,
    so a reader never sees a torn or stale-forever value. Compound operations (+=) are left out on
    purpose: a read-modify-write of a shared field is not one atomic step. */
template <typename T> class CAtomicField
{
public:
    explicit CAtomicField (T initial = T()) noexcept : m_value (initial) {}
    CAtomicField (const CAtomicField& other) noexcept : m_value (other.load()) {}
    CAtomicField& operator= (const CAtomicField& other) noexcept
    {
        store (other.load());
        return *this;
    }
    CAtomicField& operator= (T value) noexcept
    {
        store (value);
        return *this;
    }

    operator T() const noexcept { return load(); }
    T load() const noexcept { return m_value.load(); }
    void store (T value) noexcept { m_value.store (value); }

private:
    std::atomic<T> m_value;
};
