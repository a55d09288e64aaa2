#include "platform/JackAudioDevice.h"

#include "core/CRankedLock.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
/** A JACK server of its own (the dummy driver). JACK's names are the machine's and its table of
    servers is small: a killed server keeps its place until a server of the same name starts. So
    the name is one of two, claimed with a lock held while the server runs (a suite beside this one
    runs this test too), and a killed server's place is given back by starting it again and
    stopping it. */
struct DummyJackServer
{
    DummyJackServer()
    {
        // Both names held by suites running beside this one: wait for one of them to be let go.
        for (int slot = 0; slot < 3 && name.empty(); ++slot)
        {
            const bool wait = slot == 2;
            const std::string candidate = "harbell-unit-" + std::to_string (wait ? ::getpid() % 2 : slot);
            const int lock = ::open (("/tmp/" + candidate + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock >= 0 && ::flock (lock, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0)
            {
                name = candidate;
                claim = lock;
            }
            else if (lock >= 0)
            {
                ::close (lock);
            }
        }
        if (name.empty())
            return;
        ::setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
        ::setenv ("JACK_NO_START_SERVER", "1", 1);
        start();
    }
    ~DummyJackServer()
    {
        stop (SIGTERM);
        if (claim >= 0)
            ::close (claim);
    }

    void start()
    {
        pid = ::fork();
        if (pid == 0)
        {
            // A test process that dies (the fault this test is for) takes its server with it.
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, STDOUT_FILENO);
            ::dup2 (devNull, STDERR_FILENO);
            ::execl ("/usr/bin/jackd", "jackd", "--no-realtime", "-n", name.c_str(), "-d", "dummy", "-r", "48000", "-p",
                     "1024", (char*) nullptr);
            ::_exit (127);
        }
    }

    bool waitUntilRunning() const
    {
        for (int waited = 0; pid > 0 && waited < 30000; waited += 100)
        {
            JackAudioDeviceType type;
            type.scanForDevices();
            if (type.getDeviceNames().contains ("system"))
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        return false;
    }

    void stop (int signal)
    {
        if (pid <= 0)
            return;
        ::kill (pid, signal);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
        if (signal == SIGKILL)
            forgetKilled = true;
    }

    /** Gives a killed server's place in the table back. */
    void giveBackPlace()
    {
        if (! forgetKilled)
            return;
        forgetKilled = false;
        start();
        waitUntilRunning();
        stop (SIGTERM);
    }

    std::string name;
    int claim = -1;
    pid_t pid = -1;
    bool forgetKilled = false;
};

/** Waits until released at a point where a thread can be cancelled (a sleep; a write to the log or
    to the message thread's queue is one too), inside a function that may not throw: what a JACK
    thread is in our code when a loaded machine makes it slow (a block of the graph, the loss being
    passed on to the message thread). */
void holdUntil (const std::atomic<bool>& released) noexcept
{
    while (! released.load())
        ::usleep (1000);
}

/** Holds its first block until released. */
struct HeldBlockCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);
        if (holdBlock && ! inBlock.exchange (true))
            holdUntil (released);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    bool holdBlock = false;
    std::atomic<bool> inBlock{ false }, released{ false };
};

bool waitFor (const std::atomic<bool>& flag, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs && ! flag.load(); waited += 10)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return flag.load();
}

enum class Held
{
    block,      // the thread that renders, in a block
    lossReport, // the thread that tells of the loss, still passing it on
};

/** The server goes away (by `signal`) while a JACK thread is in our code (`held`); the device is
    closed, as the program does on the loss, before that thread is out of it. Ends the process
    with 0 when it lived through it. */
[[noreturn]] void closeWhileAJackThreadIsInOurCode (Held held, int signal)
{
    DummyJackServer server;
    if (server.pid <= 0 || ! server.waitUntilRunning())
        std::_Exit (2);
    HeldBlockCallback callback;
    callback.holdBlock = held == Held::block;
    std::atomic<bool> lost{ false };
    JackAudioDeviceType::setLossHandler (
        [&] (const juce::String&)
        {
            if (! lost.exchange (true) && held == Held::lossReport)
                holdUntil (callback.released);
        });
    JackAudioDeviceType type;
    type.scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("system", {}));
    if (device == nullptr || device->open ({}, 3, 48000.0, 1024).isNotEmpty())
        std::_Exit (3);
    device->start (&callback);
    if (held == Held::block && ! waitFor (callback.inBlock, 20000))
        std::_Exit (4);
    server.stop (signal);
    if (! waitFor (lost, 20000))
        std::_Exit (5);
    std::thread closing ([&] { device->close(); });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    callback.released = true;
    closing.join();
    const bool closed = ! device->isOpen();
    device.reset();
    JackAudioDeviceType::setLossHandler ({});
    server.giveBackPlace();
    std::_Exit (closed ? 0 : 6);
}

/** Stands for the program's graph: being prepared (the processor player holding its own lock), it
    asks the output device for its latency, as the file player does. */
struct LatencyAskingProcessor : juce::AudioProcessor
{
    explicit LatencyAskingProcessor (juce::AudioIODevice& output)
        : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo())),
          device (output)
    {
    }

    void prepareToPlay (double, int) override
    {
        preparing = true;
        latency = device.getOutputLatencyInSamples();
        prepared = true;
    }
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }
    using juce::AudioProcessor::processBlock;

    const juce::String getName() const override { return "latency asker"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioIODevice& device;
    std::atomic<bool> preparing{ false }, prepared{ false };
    std::atomic<int> latency{ -1 };
};

/** What the device calls back: it hands every call on to the processor player, as JUCE's device
    manager does. Its stop can be held until a preparation of the player has begun. */
struct PlayerGate : juce::AudioIODeviceCallback
{
    explicit PlayerGate (juce::AudioProcessorPlayer& p) : player (p) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override
    {
        player.audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override { player.audioDeviceAboutToStart (device); }
    void audioDeviceStopped() override
    {
        stopping = true;
        if (holdStop != nullptr)
            holdUntil (*holdStop);
        player.audioDeviceStopped();
        stopped = true;
    }

    juce::AudioProcessorPlayer& player;
    const std::atomic<bool>* holdStop = nullptr;
    std::atomic<bool> stopping{ false }, stopped{ false };
};

/** A request closes the running device while the message thread gives the player a new graph: the
    close's stop is held until the preparation has begun (the player's lock held, the latency about
    to be asked). Ends the process with 0 when both threads got through. */
[[noreturn]] void closeWhileThePlayerIsPrepared()
{
    CRankedLock::setOrderChecking (true);
    DummyJackServer server;
    if (server.pid <= 0 || ! server.waitUntilRunning())
        std::_Exit (2);
    JackAudioDeviceType type;
    type.scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("system", {}));
    if (device == nullptr || device->open ({}, 3, 48000.0, 1024).isNotEmpty())
        std::_Exit (3);

    juce::AudioProcessorPlayer player;
    LatencyAskingProcessor first (*device), second (*device);
    player.setProcessor (&first);
    PlayerGate gate (player);
    device->start (&gate);
    if (! first.prepared.load())
        std::_Exit (4);

    std::atomic<bool> closingDone{ false }, preparingDone{ false };
    gate.holdStop = &second.preparing;
    std::thread closing (
        [&]
        {
            device->close();
            closingDone = true;
        });
    std::thread preparing (
        [&]
        {
            holdUntil (gate.stopping);
            player.setProcessor (&second);
            preparingDone = true;
        });
    // A deadlock leaves both threads where they are: the process ends without them.
    if (! waitFor (closingDone, 30000) || ! waitFor (preparingDone, 30000))
        std::_Exit (7);
    closing.join();
    preparing.join();
    const bool ok = gate.stopped.load() && ! device->isOpen() && second.prepared.load() && second.latency.load() >= 0;
    player.setProcessor (nullptr);
    device.reset();
    std::_Exit (ok ? 0 : 8);
}
} // namespace

TEST (JackAudioDevice, ClosingAfterTheServerWentAwayWhileAJackThreadIsInOurCodeLeavesTheProgramRunning)
{
    // Closing the client cancels the library's threads; one cancelled in our code unwound through
    // functions that may not throw and aborted the program ("terminate called without an active
    // exception") when its server stopped under load, instead of the output being reported lost.
    if (::access ("/usr/bin/jackd", X_OK) != 0)
        GTEST_SKIP() << "jackd is not installed";
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (Held held : { Held::block, Held::lossReport })
        for (int signal : { SIGKILL, SIGTERM })
        {
            SCOPED_TRACE (std::string (held == Held::block ? "in a block" : "passing the loss on") +
                          (signal == SIGKILL ? ", server killed" : ", server stopped"));
            EXPECT_EXIT (closeWhileAJackThreadIsInOurCode (held, signal), ::testing::ExitedWithCode (0), "");
        }
}

TEST (JackAudioDevice, ClosingWhileThePlayerIsPreparedEndsOnBothThreads)
{
    // The close held the client lock while it told the callback it stopped (which takes the
    // player's lock); the player, prepared under its lock, asked the latency under the client
    // lock: each thread waited for the other for ever.
    if (::access ("/usr/bin/jackd", X_OK) != 0)
        GTEST_SKIP() << "jackd is not installed";
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (closeWhileThePlayerIsPrepared(), ::testing::ExitedWithCode (0), "");
}
