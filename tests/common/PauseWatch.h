#pragma once

// Counts the pauses of its own making that one thread asks for. Every pause of the process (JUCE's
// Thread::sleep, std::this_thread::sleep_for) passes through nanosleep, which the executable that
// links this watch replaces with one that counts before it pauses.

namespace harbell::test::pauses
{
/** Watches the calling thread from now on: each pause of ownPauseMs or more it asks for is counted.
    A thread that waits for another polls in shorter pauses, as many as the machine's load makes;
    a pause the code decided on is counted whatever the load. Before it returns, one pause of that
    length is made and must be counted (then forgotten): false means the watch does not see this
    thread's pauses, and the test cannot decide. */
bool watchThisThread (long ownPauseMs);

/** Stops watching; returns the pauses counted since watchThisThread. */
int stopWatching();
} // namespace harbell::test::pauses
