/*
 * Shared helpers for the engine tests: they make recognisable audio in memory or as WAV files,
 * build track lists, put audio into a player, count heap allocations and read thread states from
 * /proc. Allocation counting rests on two thread-local variables that AllocationCounter switches
 * and reads; depending on the build, either the replaced operator new or a sanitizer's hook
 * increments them. The thread helpers identify threads by their kernel ids, the names of the
 * entries in /proc/self/task.
 */
#include "EngineTestSupport.h"

#include "media/AudioFormatRegistration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
/** The program registers its audio formats at start-up; the tests do the same once. */
class AudioFormatsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { registerAudioFormats (true); }
    void TearDown() override { releaseAudioFormats(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialisation, before the tests start.
[[maybe_unused]] auto* const gAudioFormats = ::testing::AddGlobalTestEnvironment (new AudioFormatsEnvironment());

// Both are per thread, so what other threads allocate meanwhile stays out of a test's count.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
} // namespace

// A sanitizer's runtime brings its own operator new and delete, which a replacement here would
// clash with; it calls a hook for every allocation instead, which counts them the same way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGINE_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test has its own nested #if because a preprocessor without __has_feature could not
// parse it on the same line as the defined() check.
#define ENGINE_TESTS_SANITIZED 1
#endif
#endif

#if defined(ENGINE_TESTS_SANITIZED)
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
void countAllocation (const volatile void*, std::size_t)
{
    // This runs inside the allocator, so it must not allocate itself: that would call the hook
    // again.
    if (tCounting)
        ++tAllocations;
}

[[maybe_unused]] const int gAllocationHook = __sanitizer_install_malloc_and_free_hooks (&countAllocation, nullptr);
} // namespace
#else
// The replacements below are the program's whole allocator in this test executable: every form of
// new takes from malloc and every form of delete gives back to free.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new (std::size_t size)
{
    if (tCounting)
        ++tAllocations;
    // A request for 0 bytes must still give a distinct non-null pointer. malloc (0) may return
    // null, which would be taken for exhausted memory here, so 1 byte is requested instead.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size)
{
    // The array form counts for itself and calls malloc directly; forwarding to the single form
    // would count each new[] twice.
    if (tCounting)
        ++tAllocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    if (tCounting)
        ++tAllocations;
    // The nothrow form hands malloc's null to the caller; throwing from a noexcept function would
    // end the program.
    return std::malloc (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    if (tCounting)
        ++tAllocations;
    return std::malloc (size == 0 ? 1 : size);
}

void operator delete (void* p, const std::nothrow_t&) noexcept
{
    std::free (p);
}

void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    std::free (p);
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete[] (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    // The size is not needed, as free works from the pointer alone and ignores null.
    std::free (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}
#endif

namespace enginetest
{
// Start and stop must run on the same thread, since both touch only the caller's variables. Each
// start begins again from zero.
void AllocationCounter::start()
{
    tAllocations = 0;
    tCounting = true;
}

long AllocationCounter::stop()
{
    // Counting ends before the result is used, so allocations made by the test's own checks are
    // not included.
    tCounting = false;
    return tAllocations;
}

// For example, index 1, frame 5 holds (2 * 16384 + 5) / 1048576 = 32773 / 1048576 in channel 0 and
// its negative in channel 1. The pattern repeats after 16384 frames.
std::unique_ptr<juce::AudioSampleBuffer> encodedBuffer (int index, int frames, int channels)
{
    auto buffer = std::make_unique<juce::AudioSampleBuffer> (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer->setSample (ch, i, encoded (index, i, ch));
    return buffer;
}

static juce::File writeBuffer (const juce::File& file, const juce::AudioSampleBuffer& buffer, double rate)
{
    // A JUCE file output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    // At 32 bits JUCE's WAV writer stores floats, which keeps the encoded values exact.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) buffer.getNumChannels(), 32, {}, 0));
    if (writer == nullptr)
        return {};
    // The writer now owns the stream and deletes it. Releasing it before the null check would leak
    // it when no writer was made.
    stream.release();
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    // The writer is destroyed on return, which completes the WAV header before the caller can open
    // the file.
    return file;
}

juce::File writeEncodedWav (const juce::File& folder, int index, int frames, double rate)
{
    auto buffer = encodedBuffer (index, frames);
    // Index and rate are both in the name, as in track0_44100.wav, so one track can exist at
    // several rates in the same folder.
    return writeBuffer (folder.getChildFile ("track" + juce::String (index) + "_" + juce::String ((int) rate) + ".wav"),
                        *buffer, rate);
}

juce::File writeSineWav (const juce::File& folder, const juce::String& name, double frequency, int frames, double rate)
{
    juce::AudioSampleBuffer buffer (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const float v = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate);
        buffer.setSample (0, i, v);
        buffer.setSample (1, i, v);
    }
    return writeBuffer (folder.getChildFile (name), buffer, rate);
}

std::unique_ptr<CTrackList> makeList (const std::vector<int>& lengths, int rate, const std::vector<juce::File>& files)
{
    auto list = std::make_unique<CTrackList>();
    for (size_t i = 0; i < lengths.size(); ++i)
    {
        auto track = std::make_shared<CTrack>();
        track->Title = "Track " + juce::String ((int) i);
        track->m_sampleRate = rate;
        track->m_numChannels = 2;
        // The position is in seconds: 100 frames at 44100 Hz end at about 0.00227.
        track->EndPosition = (double) lengths[i] / rate;
        // The file list may be shorter than the lengths; tracks beyond it get no file.
        if (i < files.size())
            track->File = files[i].getFullPathName();
        list->m_tracks.push_back (track);
    }
    list->m_params->getParam (CMirelFilePlayerAudioProcessor::kSelectedTrack)->setValue (0);
    return list;
}

void injectAudio (CMirelFilePlayerAudioProcessor& player, int index, int frames, int encodeAs)
{
    // Held over both the lookup and the installation, so the track found is still the list's own
    // when its audio arrives.
    const CRankedLock::ScopedLockType lock (player.getLock());
    auto* track = player.getTrackList().getTrack (index);
    if (track == nullptr)
        return;
    // A negative encodeAs means the track's own index; another value gives the track audio that
    // reads as a different track's.
    player.installTrackAudio (*track, encodedBuffer (encodeAs < 0 ? index : encodeAs, frames));
}
std::map<std::string, long> voluntarySwitchesByThread (const std::string& name)
{
    std::map<std::string, long> switches;
    DIR* tasks = ::opendir ("/proc/self/task");
    if (tasks == nullptr)
        return switches;
    while (auto* entry = ::readdir (tasks))
    {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        if (! name.empty())
        {
            std::string threadName;
            // The kernel keeps only the first 15 characters of a thread's name here, so a longer
            // name never matches.
            std::getline (std::ifstream ("/proc/self/task/" + tid + "/comm"), threadName);
            if (threadName != name)
                continue;
        }
        // A thread may end after its entry was listed. The file then yields no lines and the
        // thread is left out of the result.
        std::ifstream status ("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                switches[tid] = std::stol (line.substr (line.find (':') + 1));
    }
    ::closedir (tasks);
    return switches;
}

int currentThreadId()
{
    return (int) ::syscall (SYS_gettid);
}

bool threadSleeps (int threadId)
{
    if (threadId <= 0)
        return false;
    std::string line;
    std::getline (std::ifstream ("/proc/self/task/" + std::to_string (threadId) + "/stat"), line);
    const auto name = line.rfind (')'); // the name may hold spaces and parentheses
    // In "12 (a (b) c) S 1" the last parenthesis is followed by the state, so the four characters
    // from there are ") S ". A thread that has ended gives an empty line and counts as not
    // sleeping.
    return name != std::string::npos && line.compare (name, 4, ") S ") == 0;
}
} // namespace enginetest
