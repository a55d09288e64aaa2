#pragma once

#include <atomic>

/** Marks what runs under the player's lock, for a benchmark that looks for a long hold. Nothing is
    recorded (a mark costs one atomic load) until a recorder is installed. */
class CLockTrace
{
public:
    enum class Kind
    {
        taken,  // the lock was just taken at this site
        step,   // a step done under it
        leaving // the site gives the lock up right after this
    };

    class Recorder
    {
    public:
        virtual ~Recorder() = default;
        /** Called on the marking thread, with the lock held; must not block. */
        virtual void mark (const char* site, Kind kind) noexcept = 0;
    };

    /** The recorder must outlive every mark made while it is installed. */
    static void setRecorder (Recorder* recorder) noexcept { recorderSlot().store (recorder); }

    static void mark (const char* site, Kind kind = Kind::step) noexcept
    {
        if (auto* recorder = recorderSlot().load (std::memory_order_acquire))
            recorder->mark (site, kind);
    }

    /** Marks taken when made and leaving when destroyed; declare it right after the lock. */
    class Hold
    {
    public:
        explicit Hold (const char* site) noexcept : m_site (site) { mark (site, Kind::taken); }
        ~Hold() { mark (m_site, Kind::leaving); }
        Hold (const Hold&) = delete;
        Hold& operator= (const Hold&) = delete;

    private:
        const char* m_site;
    };

private:
    static std::atomic<Recorder*>& recorderSlot() noexcept
    {
        static std::atomic<Recorder*> slot{ nullptr };
        return slot;
    }
};
