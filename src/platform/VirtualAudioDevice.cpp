/*
 * Simulates an audio device in software: a thread stands in for the sound card, calls the callback
 * once per block, paced by the clock or as fast as it can, and can copy the result to a WAV file
 * and to memory. Settings, captures, counters and the list of running threads are shared by the
 * whole process, while each device works from the copy of the settings it was created with. open()
 * prepares buffers and capture, start() launches the thread, and close() stops it before releasing
 * what it used. After enough silence a paced device sleeps for longer periods until beginSound()
 * wakes it.
 */
#include "platform/VirtualAudioDevice.h"

#include "core/DebugTrace.h"
#include "platform/RealtimeAudioThread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace
{
// Function-local statics are built on first use, so these stores work even when called during
// another file's static initialisation.
std::mutex& configMutex()
{
    static std::mutex m;
    return m;
}

VirtualDeviceConfig& configStore()
{
    static VirtualDeviceConfig config;
    return config;
}

std::mutex& captureMutex()
{
    static std::mutex m;
    return m;
}

std::vector<VirtualCaptureSegment>& captureStore()
{
    static std::vector<VirtualCaptureSegment> segments;
    return segments;
}

// Process-wide totals over all virtual devices, atomic because device threads and callers touch
// them without a lock.
std::atomic<juce::int64> gBlocksPlayed{ 0 };
std::atomic<int> gOpenCount{ 0 };
std::atomic<int> gSoundHolders{ 0 };
std::atomic<int> gQuietDevices{ 0 };

/** The running devices' threads, so a source that begins to sound can wake them. */
std::mutex& runningMutex()
{
    static std::mutex m;
    return m;
}

std::vector<juce::Thread*>& runningThreads()
{
    static std::vector<juce::Thread*> threads;
    return threads;
}

// Compares with exact zero, so even the faintest sample counts as sound. A buffer with no channels
// is silent.
bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (data[i] != 0.0f)
                return false;
    }
    return true;
}

class VirtualAudioDevice final : public juce::AudioIODevice, private juce::Thread
{
public:
    VirtualAudioDevice (const juce::String& name, VirtualDeviceConfig config)
        : juce::AudioIODevice (name, VirtualAudioDeviceType::kTypeName), juce::Thread ("Virtual Audio"),
          m_config (std::move (config))
    {
    }

    // The thread must end here, while the members it uses still exist; the Thread base is
    // destroyed only after them.
    ~VirtualAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 0; i < m_config.numOutputChannels; ++i)
            names.add ("Output " + juce::String (i + 1));
        return names;
    }

    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 0; i < m_config.numInputChannels; ++i)
            names.add ("Input " + juce::String (i + 1));
        return names;
    }

    juce::Array<double> getAvailableSampleRates() override { return m_config.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override { return m_config.bufferSizes; }
    int getDefaultBufferSize() override { return m_config.defaultBufferSize; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                       int bufferSizeSamples) override
    {
        close();
        m_lastError.clear();
        // Checked before the offered rates, so a rate in both lists is advertised and yet fails to
        // open.
        if (m_config.refusedRates.contains (sampleRate))
        {
            m_lastError = "The device refuses " + juce::String (sampleRate, 0) + " Hz";
            return m_lastError;
        }
        if (! m_config.sampleRates.contains (sampleRate))
        {
            m_lastError = "The device does not offer " + juce::String (sampleRate, 0) + " Hz";
            return m_lastError;
        }
        m_sampleRate = sampleRate;
        // Zero or a negative size selects the default; a positive size is taken as given.
        m_bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : m_config.defaultBufferSize;
        m_activeInputs = inputChannels;
        // Clears the requested bits beyond the device's channels. With 2 channels and a mask of
        // 1111, the highest bit is 3, so 4 bits from bit 2 are cleared and 0011 remains. An empty
        // mask has highest bit -1, which makes the count 0.
        m_activeInputs.setRange (m_config.numInputChannels, juce::jmax (0, m_activeInputs.getHighestBit() + 1), false);
        m_activeOutputs = outputChannels;
        m_activeOutputs.setRange (m_config.numOutputChannels, juce::jmax (0, m_activeOutputs.getHighestBit() + 1),
                                  false);
        m_output.setSize (m_config.numOutputChannels, m_bufferSize);
        m_input.setSize (m_config.numInputChannels, m_bufferSize);
        // One clear is enough: the callback gets the input through read-only pointers, so it stays
        // silent for the whole run.
        m_input.clear();

        if (m_config.captureFile != juce::File())
        {
            // An output stream on an existing file appends to it, so the old capture has to go
            // first.
            m_config.captureFile.deleteFile();
            if (auto stream = m_config.captureFile.createOutputStream())
            {
                juce::WavAudioFormat wav;
                m_writer.reset (wav.createWriterFor (stream.get(), m_sampleRate,
                                                     (unsigned int) m_config.numOutputChannels, 32, {}, 0));
                // A writer that was created owns the stream, so the local pointer must let go of
                // it or it would be deleted twice. When creation fails, the local pointer still
                // frees it.
                if (m_writer != nullptr)
                    stream.release();
            }
            // A failed capture file is only traced; the device opens and plays without it.
            if (m_writer == nullptr)
                debugTrace ("Virtual device: cannot write the capture file %s",
                            m_config.captureFile.getFullPathName().toRawUTF8());
        }
        if (m_config.captureToMemory)
        {
            std::lock_guard<std::mutex> lock (captureMutex());
            VirtualCaptureSegment segment;
            segment.sampleRate = m_sampleRate;
            segment.blockSize = m_bufferSize;
            segment.channels.resize ((size_t) m_config.numOutputChannels);
            captureStore().push_back (std::move (segment));
            // The index, not a pointer, is kept because the shared vector may reallocate when
            // another segment is added.
            m_segmentIndex = (int) captureStore().size() - 1;
        }
        m_open = true;
        // Counts successful opens over the life of the process; close() does not lower it.
        ++gOpenCount;
        return {};
    }

    void close() override
    {
        // The thread has to stop first, since capture() uses the writer and the segment index
        // without a lock against this method. Destroying the writer then completes the file.
        stop();
        m_writer.reset();
        m_segmentIndex = -1;
        m_open = false;
    }

    bool isOpen() override { return m_open; }

    void start (juce::AudioIODeviceCallback* callback) override
    {
        // On a closed device or with a null callback this does nothing, and a callback that is
        // already running carries on.
        if (! m_open || callback == nullptr)
            return;
        // Ends an earlier run, so the previous callback gets its audioDeviceStopped() before the
        // new one is prepared.
        stop();
        // Called before the thread exists, so the callback can read the rate and block size and
        // get ready before its first block.
        callback->audioDeviceAboutToStart (this);
        {
            const juce::ScopedLock lock (m_callbackLock);
            m_callback = callback;
        }
        {
            std::lock_guard<std::mutex> lock (runningMutex());
            runningThreads().push_back (this);
        }
        startThread (juce::Thread::Priority::high);
    }

    void stop() override
    {
        {
            // Leaving the list comes first. beginSound() notifies while holding the same lock, so
            // once this block ends it can no longer reach this device, which may be about to be
            // destroyed.
            std::lock_guard<std::mutex> lock (runningMutex());
            auto& threads = runningThreads();
            threads.erase (std::remove (threads.begin(), threads.end(), static_cast<juce::Thread*> (this)),
                           threads.end());
        }
        // Signals the thread to exit and wakes it from a wait, then gives it up to 4 seconds to
        // finish.
        stopThread (4000);
        juce::AudioIODeviceCallback* previous = nullptr;
        {
            // The pointer is taken out under the lock, but the callback is told after the lock is
            // released. A second stop() finds null and does not notify it again.
            const juce::ScopedLock lock (m_callbackLock);
            previous = m_callback;
            m_callback = nullptr;
        }
        if (previous != nullptr)
            previous->audioDeviceStopped();
    }

    bool isPlaying() override { return m_callback != nullptr && isThreadRunning(); }
    juce::String getLastError() override { return m_lastError; }
    int getCurrentBufferSizeSamples() override { return m_bufferSize; }
    double getCurrentSampleRate() override { return m_open ? m_sampleRate : 0.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return m_activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return m_activeInputs; }
    int getOutputLatencyInSamples() override { return m_bufferSize; }
    int getInputLatencyInSamples() override { return m_bufferSize; }

private:
    void run() override
    {
        // Paced, the thread sleeps between blocks and must wake on time, as a sound card's does.
        // Free-running, it renders back to back and on a real-time policy would hold a core.
        if (m_config.realtimePacing)
            makeCurrentThreadRealtime ("Virtual device");
        // For example, 512 samples at 44100 Hz last about 11.61 ms. With quietAfterMs at 1000 that
        // is 86.1 blocks, rounded up to 87 silent blocks before the device may go quiet.
        const double blockMs = 1000.0 * m_bufferSize / m_sampleRate;
        const bool mayGoQuiet = m_config.realtimePacing && m_config.quietAfterMs > 0 && m_config.quietPeriodMs > 0;
        const auto quietAfterBlocks = (juce::int64) std::ceil (m_config.quietAfterMs / blockMs);
        juce::int64 silentBlocks = 0;
        double next = juce::Time::getMillisecondCounterHiRes();
        while (! threadShouldExit())
        {
            // While the gate is closed it is polled about every millisecond. Resetting the due
            // time keeps the closed period from counting as lateness, so no burst of blocks
            // follows when it opens.
            if (m_config.blockGate && ! m_config.blockGate())
            {
                wait (1);
                next = juce::Time::getMillisecondCounterHiRes();
                continue;
            }
            // Silence alone is not enough: a source between beginSound() and endSound() keeps
            // every device at its normal pace, even if it renders zeros.
            const bool quiet = mayGoQuiet && silentBlocks >= quietAfterBlocks && gSoundHolders.load() == 0;
            setQuiet (quiet);
            if (m_config.realtimePacing)
            {
                const double now = juce::Time::getMillisecondCounterHiRes();
                // With 11.61 ms blocks the tolerance is about 116 ms. While quiet, a whole period
                // is added, because being that late after a long sleep is expected and those
                // blocks must still be rendered.
                if (now - next > 10 * blockMs + (quiet ? m_config.quietPeriodMs : 0))
                    next = now; // fell far behind (debugger, loaded machine): do not race to catch up
                const double dueIn = next - now;
                // Waits take whole milliseconds, so a block due in less than one is rendered now.
                // While quiet, with 11 ms to go, 11.61 ms blocks and a 500 ms period, the sleep is
                // 499 ms; the due time is then 488 ms past, and about 43 blocks follow back to
                // back.
                if (dueIn >= 1.0)
                {
                    // Quiet: sleep one whole period, then render the blocks that fell due in it
                    // back to back. beginSound() ends the sleep early.
                    wait ((int) (quiet ? dueIn - blockMs + m_config.quietPeriodMs : dueIn));
                    // Starts the loop over so that exit, gate and quiet are judged afresh after a
                    // wake-up. If beginSound() ended a long sleep, quiet is now false and its
                    // extra tolerance is gone, so a large backlog is dropped and the next block is
                    // rendered at once.
                    continue;
                }
            }
            // The buffer still holds the previous block; without a callback, or where the callback
            // leaves a channel untouched, it must come out silent.
            m_output.clear();
            {
                const juce::ScopedLock lock (m_callbackLock);
                if (m_callback != nullptr)
                    m_callback->audioDeviceIOCallbackWithContext (
                        m_input.getArrayOfReadPointers(), m_input.getNumChannels(), m_output.getArrayOfWritePointers(),
                        m_output.getNumChannels(), m_bufferSize, {});
            }
            // A single non-zero sample restarts the count.
            silentBlocks = isSilent (m_output) ? silentBlocks + 1 : 0;
            ++gBlocksPlayed;
            capture();
            // Advances from the due time rather than from the current time, so late wake-ups do
            // not add up to drift.
            next += blockMs;
        }
        // A thread that ends while quiet must take itself out of the shared count.
        setQuiet (false);
    }

    void setQuiet (bool quiet)
    {
        // Only changes reach the shared counter, so one device adds at most 1 to it.
        if (quiet == m_quiet)
            return;
        m_quiet = quiet;
        gQuietDevices += quiet ? 1 : -1;
    }

    // Runs on the device thread after each block. The frame limit applies to the memory capture
    // only; the file keeps growing.
    void capture()
    {
        if (m_writer != nullptr)
            m_writer->writeFromAudioSampleBuffer (m_output, 0, m_bufferSize);
        if (! m_config.captureToMemory)
            return;
        std::lock_guard<std::mutex> lock (captureMutex());
        auto& segments = captureStore();
        if (m_segmentIndex < 0 || m_segmentIndex >= (int) segments.size())
        {
            // The capture was cleared while the device ran: a new segment starts here.
            VirtualCaptureSegment segment;
            segment.sampleRate = m_sampleRate;
            segment.blockSize = m_bufferSize;
            segment.channels.resize ((size_t) m_config.numOutputChannels);
            segments.push_back (std::move (segment));
            m_segmentIndex = (int) segments.size() - 1;
        }
        auto& segment = segments[(size_t) m_segmentIndex];
        const auto held = segment.channels.empty() ? (juce::int64) 0 : (juce::int64) segment.channels[0].size();
        // Tested before appending whole blocks, so the limit can be overshot by less than one
        // block: with a limit of 1000 and blocks of 512, the segment stops at 1024 frames.
        if (m_config.maxCaptureFrames > 0 && held >= m_config.maxCaptureFrames)
            return;
        for (int ch = 0; ch < m_output.getNumChannels() && ch < (int) segment.channels.size(); ++ch)
        {
            const float* data = m_output.getReadPointer (ch);
            segment.channels[(size_t) ch].insert (segment.channels[(size_t) ch].end(), data, data + m_bufferSize);
        }
    }

    VirtualDeviceConfig m_config;
    double m_sampleRate = 44100.0;
    int m_bufferSize = 512;
    bool m_open = false;
    juce::String m_lastError;
    juce::BigInteger m_activeInputs, m_activeOutputs;
    juce::AudioBuffer<float> m_output, m_input;
    // Guards m_callback between the device thread and start() or stop(); it is held for the whole
    // of each audio callback.
    juce::CriticalSection m_callbackLock;
    juce::AudioIODeviceCallback* m_callback = nullptr;
    std::unique_ptr<juce::AudioFormatWriter> m_writer;
    // -1 means that no segment has been started.
    int m_segmentIndex = -1;
    bool m_quiet = false; // the device thread's own
};
} // namespace

VirtualAudioDeviceType::VirtualAudioDeviceType() : juce::AudioIODeviceType (kTypeName) {}

juce::StringArray VirtualAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    const auto config = getConfig();
    juce::ignoreUnused (wantInputNames);
    return config.deviceNames;
}

int VirtualAudioDeviceType::getDefaultDeviceIndex (bool) const
{
    return 0;
}

int VirtualAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool) const
{
    return device != nullptr ? getConfig().deviceNames.indexOf (device->getName()) : -1;
}

// Takes the output name, else the input name, else the first configured device. An unknown name
// gives null, as does an empty device list. The new device keeps its own copy of the settings.
juce::AudioIODevice* VirtualAudioDeviceType::createDevice (const juce::String& outputDeviceName,
                                                           const juce::String& inputDeviceName)
{
    auto config = getConfig();
    auto name = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    if (name.isEmpty())
        name = config.deviceNames[0];
    if (! config.deviceNames.contains (name))
        return nullptr;
    return new VirtualAudioDevice (name, std::move (config));
}

// Affects devices created afterwards; existing ones keep the copy they were given.
void VirtualAudioDeviceType::setConfig (const VirtualDeviceConfig& config)
{
    std::lock_guard<std::mutex> lock (configMutex());
    configStore() = config;
}

VirtualDeviceConfig VirtualAudioDeviceType::getConfig()
{
    std::lock_guard<std::mutex> lock (configMutex());
    return configStore();
}

// Overrides the current settings with those environment variables that are set and not empty; a
// value that cannot be used is traced and leaves its setting alone.
void VirtualAudioDeviceType::configureFromEnvironment()
{
    auto config = getConfig();
    if (const char* rates = std::getenv ("HARBELL_VIRTUAL_RATES"); rates != nullptr && *rates != 0)
    {
        juce::Array<double> list;
        // Text that is not a number reads as 0 and is skipped, as are duplicates: "44100, abc,
        // 48000, 44100" gives 44100 and 48000.
        for (auto& item : juce::StringArray::fromTokens (rates, ",", ""))
            if (const double rate = item.trim().getDoubleValue(); rate > 0.0)
                list.addIfNotAlreadyThere (rate);
        if (! list.isEmpty())
            config.sampleRates = list;
        else
            debugTrace ("Virtual device: HARBELL_VIRTUAL_RATES holds no rate: %s", rates);
    }
    if (const char* pacing = std::getenv ("HARBELL_VIRTUAL_PACING"); pacing != nullptr && *pacing != 0)
    {
        const juce::String text (pacing);
        if (text.equalsIgnoreCase ("free"))
            config.realtimePacing = false;
        else if (text.equalsIgnoreCase ("realtime"))
            config.realtimePacing = true;
        else
            debugTrace ("Virtual device: HARBELL_VIRTUAL_PACING must be realtime or free, not %s", pacing);
    }
    if (const char* path = std::getenv ("HARBELL_VIRTUAL_CAPTURE"); path != nullptr && *path != 0)
    {
        if (juce::File::isAbsolutePath (path))
            config.captureFile = juce::File (path);
        else
            config.captureFile = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
    setConfig (config);
}

// Returns a full copy, so the caller can examine it while devices go on recording. A device thread
// that reaches capture() meanwhile waits for the copy to finish.
std::vector<VirtualCaptureSegment> VirtualAudioDeviceType::getCapture()
{
    std::lock_guard<std::mutex> lock (captureMutex());
    return captureStore();
}

// A running device notices at its next block that its segment is gone and starts a new one.
void VirtualAudioDeviceType::clearCapture()
{
    std::lock_guard<std::mutex> lock (captureMutex());
    captureStore().clear();
}

int VirtualAudioDeviceType::getOpenCount()
{
    return gOpenCount.load();
}

juce::int64 VirtualAudioDeviceType::getBlocksPlayed()
{
    return gBlocksPlayed.load();
}

void VirtualAudioDeviceType::beginSound()
{
    // Raised before the threads are notified, so a woken thread already sees the holder and does
    // not go back to a long sleep.
    ++gSoundHolders;
    std::lock_guard<std::mutex> lock (runningMutex());
    for (auto* thread : runningThreads())
        thread->notify();
}

// Wakes nobody: a device goes quiet later by itself, once the last holder is gone and enough
// silent blocks have passed.
void VirtualAudioDeviceType::endSound()
{
    if (--gSoundHolders < 0)
    {
        jassertfalse; // an endSound without its beginSound
        gSoundHolders = 0;
    }
}

int VirtualAudioDeviceType::getQuietDeviceCount()
{
    return gQuietDevices.load();
}

void addVirtualAudioDeviceType (juce::AudioDeviceManager& manager)
{
    // The manager creates its built-in types only while its list is empty: fill it first.
    const auto& types = manager.getAvailableDeviceTypes();
    // Makes repeated calls harmless: the type is added only if the manager does not have it yet.
    for (auto* type : types)
        if (type->getTypeName() == VirtualAudioDeviceType::kTypeName)
            return;
    manager.addAudioDeviceType (std::make_unique<VirtualAudioDeviceType>());
}
