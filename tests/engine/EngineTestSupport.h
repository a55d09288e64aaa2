#pragma once

#include "engine/CMirelFilePlayerAudioProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enginetest
{
/** Sample pos of channel ch of track index: a value that says which track and where, exact in
    float (an integer below 2^24 over a power of two). Channel 1 is the negative of channel 0. */
inline float encoded (int index, juce::int64 pos, int ch)
{
    const float v = (float) ((index + 1) * 16384 + (int) (pos % 16384)) / 1048576.0f;
    return ch == 0 ? v : -v;
}

std::unique_ptr<juce::AudioSampleBuffer> encodedBuffer (int index, int frames, int channels = 2);
/** A 32-bit float WAV file holding encodedBuffer (index, frames). */
juce::File writeEncodedWav (const juce::File& folder, int index, int frames, double rate);
/** A 32-bit float WAV file holding a sine of the given frequency at amplitude 0.5. */
juce::File writeSineWav (const juce::File& folder, const juce::String& name, double frequency, int frames, double rate);

/** A track list of tracks at the given rate, for the given lengths in frames; with files, each
    track's File names the file. */
std::unique_ptr<CTrackList> makeList (const std::vector<int>& lengths, int rate,
                                      const std::vector<juce::File>& files = {});

/** Gives track index of the player's list a whole buffer of encoded audio, as the read thread
    would. */
void injectAudio (CMirelFilePlayerAudioProcessor& player, int index, int frames, int encodeAs = -1);

/** This process's threads (all, or those of the given name): id -> voluntary context switches so
    far (each sleep-and-wake of a thread counts one). */
std::map<std::string, long> voluntarySwitchesByThread (const std::string& name = {});

/** The calling thread's id in the kernel (as /proc/self/task names it). */
int currentThreadId();

/** True when that thread of this process sleeps now, waiting for something (a lock, a semaphore,
    a wake-up): its state in /proc is S. Tests wait for it before they act on the waiter. */
bool threadSleeps (int threadId);

/** Counts the heap allocations made on the calling thread while counting is on. */
struct AllocationCounter
{
    static void start();
    static long stop();
};
} // namespace enginetest
