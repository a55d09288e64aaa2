#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The list of host listeners of one listener interface. It never owns its listeners. A fire calls
// the listeners of a snapshot of the list without holding the list's lock, so a listener may
// subscribe or cancel listeners (itself included) and call back into the service from inside a
// call; a listener cancelled before its turn is skipped, one added during a fire is not called
// by that fire. Once cancel_subscription has returned, no call of that listener runs on another
// thread, and none starts: the host may delete it then (a call on the cancelling thread itself,
// a listener cancelling from inside its own call, is not waited for).

namespace detail
{

template <class P> struct ObservableTrait;

template <class T> struct ObservableTrait<T*>
{
    static T* lock (T* p) { return p; }
    static T* get (T* p) { return p; }
    static bool is_equal (T* a, T* b) { return a == b; }
};

template <class T, class P> class ObservableBase
{
public:
    // Results of subscribe and cancel_subscription.
    enum
    {
        kNullListener = 0,
        kNotSubscribed = 1,
        kAlreadySubscribed = 2,
        kDone = 4
    };

    ObservableBase() = default;
    ObservableBase (const ObservableBase&) = delete;
    ObservableBase& operator= (const ObservableBase&) = delete;

    int subscribe (T* p)
    {
        if (p == nullptr)
            return kNullListener;
        std::lock_guard<std::recursive_mutex> lock (m_mutex);
        assert (! m_firing);
        for (const P& e : m_listeners)
            if (ObservableTrait<P>::lock (e) == p)
                return kAlreadySubscribed;
        m_listeners.push_back (P (p));
        return kDone;
    }

    int cancel_subscription (T* p)
    {
        if (p == nullptr)
            return kNullListener;
        std::unique_lock<std::recursive_mutex> lock (m_mutex);
        assert (! m_firing);
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it)
        {
            if (ObservableTrait<P>::lock (*it) == p)
            {
                m_listeners.erase (it);
                const auto self = std::this_thread::get_id();
                m_callEnded.wait (lock,
                                  [this, p, self]
                                  {
                                      return std::none_of (m_calling.begin(), m_calling.end(),
                                                           [p, self] (const Call& c)
                                                           { return c.first == p && c.second != self; });
                                  });
                return kDone;
            }
        }
        return kNotSubscribed;
    }

    bool has (const P& p) const
    {
        std::lock_guard<std::recursive_mutex> lock (m_mutex);
        for (const P& e : m_listeners)
            if (ObservableTrait<P>::is_equal (p, e))
                return true;
        return false;
    }

    // Calls member on every listener still subscribed, in subscription order, on this thread.
    // Every listener receives references to the caller's own variables.
    template <class R, class... Args> void stable_fire (R (T::*member) (Args&...), Args&... args)
    {
        const std::vector<P> snapshot = listeners();
        for (const P& e : snapshot)
        {
            T* l = nullptr;
            {
                // Still subscribed, and counted as called, in one step: a cancel either removed it
                // before, or waits for this call.
                std::lock_guard<std::recursive_mutex> lock (m_mutex);
                if (std::none_of (m_listeners.begin(), m_listeners.end(),
                                  [&e] (const P& other) { return ObservableTrait<P>::is_equal (e, other); }))
                    continue;
                l = ObservableTrait<P>::lock (e);
                if (l == nullptr)
                    continue;
                m_calling.emplace_back (l, std::this_thread::get_id());
            }
            const CallEnd end{ *this, l };
            (ObservableTrait<P>::get (l)->*member) (args...);
        }
    }

    // A copy of the list, taken under its lock.
    std::vector<P> listeners() const
    {
        std::lock_guard<std::recursive_mutex> lock (m_mutex);
        return m_listeners;
    }

    std::size_t size() const
    {
        std::lock_guard<std::recursive_mutex> lock (m_mutex);
        return m_listeners.size();
    }

private:
    using Call = std::pair<T*, std::thread::id>;
    // Ends one call's count, also when the listener throws.
    struct CallEnd
    {
        ObservableBase& list;
        T* listener;
        ~CallEnd()
        {
            std::lock_guard<std::recursive_mutex> lock (list.m_mutex);
            const auto self = std::this_thread::get_id();
            auto it = std::find_if (list.m_calling.begin(), list.m_calling.end(),
                                    [this, self] (const Call& c) { return c.first == listener && c.second == self; });
            if (it != list.m_calling.end())
                list.m_calling.erase (it);
            list.m_callEnded.notify_all();
        }
    };

    std::vector<P> m_listeners;
    std::vector<Call> m_calling; // listeners in a call now, with the calling thread
    std::condition_variable_any m_callEnded;
    mutable std::recursive_mutex m_mutex;
    bool m_firing = false; // nothing sets it; subscribe and cancel check it
};

} // namespace detail

template <class T> class Observable : public detail::ObservableBase<T, T*>
{
};
