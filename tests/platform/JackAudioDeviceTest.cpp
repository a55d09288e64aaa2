#include "platform/JackAudioDevice.h"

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
        for (int slot = 0; slot < 2 && name.empty(); ++slot)
        {
            const std::string candidate = "harbell-unit-" + std::to_string (slot);
            const int lock = ::open (("/tmp/" + candidate + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock >= 0 && ::flock (lock, LOCK_EX | LOCK_NB) == 0)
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
