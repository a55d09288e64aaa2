#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace harbell::test
{
/** Runs the JUCE message loop for at least the given time and until every message posted before
    the call (asynchronous updates, value listeners, calls) has been delivered; timers due
    meanwhile fire. */
void pumpMessageLoop (int milliseconds);

/** Pumps the message loop until the predicate holds or the time-out passes; returns the
    predicate's last answer. The time-out is a ceiling for an event that never comes: by default
    far above what a loaded machine takes. */
bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs = 30000);

/** Whether the thread of this process is in a futex wait now (the system call the kernel shows
    for it): a thread that waits for another, as opposed to one on its way there. */
bool waitsOnFutex (int tid);

/** A fresh folder under the process's private temporary root, removed at exit. */
juce::File makeTempFolder (const juce::String& prefix);
} // namespace harbell::test
