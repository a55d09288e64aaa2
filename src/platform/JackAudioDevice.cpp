#include "platform/JackAudioDevice.h"

#include "core/CRankedLock.h"
#include "core/DebugTrace.h"
#include "core/LockRanks.h"

#include <jack/jack.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace
{
constexpr const char* kLostText = "the JACK server stopped or dropped the client";

std::mutex s_lossHandlerLock;
std::function<void (const juce::String&)> s_lossHandler;

void tellLoss (const juce::String& reason)
{
    std::function<void (const juce::String&)> handler;
    {
        const std::lock_guard<std::mutex> lock (s_lossHandlerLock);
        handler = s_lossHandler;
    }
    if (handler)
        handler (reason);
}

/** The part of a full port name after the client's name: "playback_1" of "system:playback_1". */
juce::String shortPortName (const juce::String& full)
{
    return full.fromFirstOccurrenceOf (":", false, false);
}

juce::String clientOf (const juce::String& full)
{
    return full.upToFirstOccurrenceOf (":", false, false);
}

/** Our own clients (the player's and a scan's) are nobody's device. */
bool isOwnClient (const juce::String& name)
{
    return name == JackAudioDeviceType::kClientName ||
           name.startsWith (juce::String (JackAudioDeviceType::kClientName) + "-");
}

/** The library prints its complaints to standard error on its own; the device reports them. */
void quietError (const char*) {}

void silenceLibrary()
{
    static std::once_flag once;
    std::call_once (once, [] { jack_set_error_function (quietError); });
}

//==============================================================================
class JackAudioDevice : public juce::AudioIODevice
{
public:
    JackAudioDevice (const juce::String& outputName, const juce::String& inputName,
                     const JackAudioDeviceType::Peer* output, const JackAudioDeviceType::Peer* input, double serverRate,
                     int serverBufferSize)
        : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, JackAudioDeviceType::kTypeName),
          m_outputName (outputName), m_inputName (inputName), m_serverRate (serverRate),
          m_serverBufferSize (serverBufferSize)
    {
        if (output != nullptr)
            m_destinations = output->playbackPorts;
        if (input != nullptr)
            m_sources = input->capturePorts;
    }

    ~JackAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return shortNames (m_destinations); }
    juce::StringArray getInputChannelNames() override { return shortNames (m_sources); }

    juce::Array<double> getAvailableSampleRates() override
    {
        const double rate = getCurrentSampleRate();
        return rate > 0.0 ? juce::Array<double>{ rate } : juce::Array<double>();
    }
    juce::Array<int> getAvailableBufferSizes() override
    {
        const int size = getCurrentBufferSizeSamples();
        return size > 0 ? juce::Array<int>{ size } : juce::Array<int>();
    }
    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
    int getCurrentBufferSizeSamples() override { return m_open.load() ? m_bufferSize.load() : m_serverBufferSize; }
    double getCurrentSampleRate() override { return m_open.load() ? m_rate.load() : m_serverRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override
    {
        const CRankedLock::ScopedLockType lock (m_clientLock);
        return m_activeOutputs;
    }
    juce::BigInteger getActiveInputChannels() const override
    {
        const CRankedLock::ScopedLockType lock (m_clientLock);
        return m_activeInputs;
    }
    int getXRunCount() const noexcept override { return m_xruns.load(); }
    juce::String getLastError() override
    {
        if (m_lost.load())
            return kLostText;
        const CRankedLock::ScopedLockType lock (m_clientLock);
        return m_lastError;
    }
    bool isOpen() override { return m_open.load() && ! m_lost.load(); }
    bool isPlaying() override
    {
        if (! isOpen())
            return false;
        const juce::SpinLock::ScopedLockType lock (m_callbackLock);
        return m_callback != nullptr;
    }

    int getOutputLatencyInSamples() override { return latencyOf (m_outputPorts, JackPlaybackLatency); }
    int getInputLatencyInSamples() override { return latencyOf (m_inputPorts, JackCaptureLatency); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double,
                       int) override
    {
        // A callback still running is told it stopped before the client lock is taken (see close).
        stop();
        const CRankedLock::ScopedLockType lock (m_clientLock);
        closeClient();
        m_lastError.clear();
        m_lost = false;
        m_xruns = 0;
        silenceLibrary();
        jack_status_t status{};
        m_client = jack_client_open (JackAudioDeviceType::kClientName, JackNoStartServer, &status);
        if (m_client == nullptr)
            return m_lastError = "Cannot connect to the JACK server";
        m_rate = (double) jack_get_sample_rate (m_client);
        m_bufferSize = (int) jack_get_buffer_size (m_client);

        // One port per channel asked for, named after its place: out_1 goes to the peer's first
        // port, whatever else is connected to it later.
        m_activeOutputs.clear();
        m_activeInputs.clear();
        for (int i = 0; i < m_destinations.size(); ++i)
            if (outputChannels[i])
                if (auto* port = jack_port_register (m_client, ("out_" + juce::String (i + 1)).toRawUTF8(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0))
                {
                    m_outputPorts.push_back ({ port, m_destinations[i] });
                    m_activeOutputs.setBit (i);
                }
        for (int i = 0; i < m_sources.size(); ++i)
            if (inputChannels[i])
                if (auto* port = jack_port_register (m_client, ("in_" + juce::String (i + 1)).toRawUTF8(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0))
                {
                    m_inputPorts.push_back ({ port, m_sources[i] });
                    m_activeInputs.setBit (i);
                }
        m_outputBuffers.assign (m_outputPorts.size(), nullptr);
        m_inputBuffers.assign (m_inputPorts.size(), nullptr);

        jack_set_process_callback (m_client, processCallback, this);
        jack_set_xrun_callback (m_client, xrunCallback, this);
        jack_on_info_shutdown (m_client, shutdownCallback, this);
        if (jack_activate (m_client) != 0)
        {
            closeClient();
            return m_lastError = "The JACK server did not start the client";
        }
        m_open = true;
        for (auto& port : m_outputPorts)
            if (jack_connect (m_client, jack_port_name (port.port), port.peer.toRawUTF8()) != 0)
                m_lastError = "Cannot connect " + juce::String (jack_port_name (port.port)) + " to " + port.peer;
        for (auto& port : m_inputPorts)
            if (jack_connect (m_client, port.peer.toRawUTF8(), jack_port_name (port.port)) != 0)
                m_lastError = "Cannot connect " + port.peer + " to " + juce::String (jack_port_name (port.port));
        // A connection that failed leaves the client open (the ports can still be connected by
        // hand); it is not an error of the opening.
        if (m_lastError.isNotEmpty())
            debugTrace ("JACK: %s", m_lastError.toRawUTF8());
        m_lastError.clear();
        return {};
    }

    void close() override
    {
        // The callback is stopped before the client lock is taken: its stop takes the host's locks
        // (JUCE's callback lock, then the processor player's), and a player being prepared holds
        // those while it asks this device for its latency, under the client lock.
        stop();
        {
            const CRankedLock::ScopedLockType lock (m_clientLock);
            closeClient();
        }
        // A start that came in meanwhile found the device still open: that callback is told too.
        stop();
    }

    void start (juce::AudioIODeviceCallback* callback) override
    {
        if (! isOpen() || callback == nullptr)
            return;
        {
            const juce::SpinLock::ScopedLockType lock (m_callbackLock);
            if (callback == m_callback)
                return;
        }
        callback->audioDeviceAboutToStart (this);
        replaceCallback (callback);
    }

    void stop() override { replaceCallback (nullptr); }

private:
    /** Frees the client and its ports; the caller holds the client lock and no callback runs. */
    void closeClient()
    {
        if (m_client == nullptr)
            return;
        m_open = false;
        // A server that went away takes no more requests; closing still frees the client.
        if (! m_lost.load())
            jack_deactivate (m_client);
        jack_client_close (m_client);
        m_client = nullptr;
        m_outputPorts.clear();
        m_inputPorts.clear();
        m_outputBuffers.clear();
        m_inputBuffers.clear();
    }

    // The lock is held only to trade the pointer; the callback that was there is told it stopped
    // outside it.
    void replaceCallback (juce::AudioIODeviceCallback* next)
    {
        juce::AudioIODeviceCallback* previous = nullptr;
        {
            const juce::SpinLock::ScopedLockType lock (m_callbackLock);
            previous = m_callback;
            m_callback = next;
        }
        if (previous != nullptr)
            previous->audioDeviceStopped();
    }

    struct Port
    {
        jack_port_t* port;
        juce::String peer;
    };

    static juce::StringArray shortNames (const juce::StringArray& full)
    {
        juce::StringArray names;
        for (auto& name : full)
            names.add (shortPortName (name));
        return names;
    }

    int latencyOf (const std::vector<Port>& ports, jack_latency_callback_mode_t mode) const
    {
        const CRankedLock::ScopedLockType lock (m_clientLock);
        if (m_client == nullptr || m_lost.load())
            return 0;
        int latency = 0;
        for (auto& port : ports)
        {
            jack_latency_range_t range{};
            jack_port_get_latency_range (port.port, mode, &range);
            latency = juce::jmax (latency, (int) range.max);
        }
        return latency;
    }

    void process (jack_nframes_t frames)
    {
        for (size_t i = 0; i < m_outputPorts.size(); ++i)
            m_outputBuffers[i] = static_cast<float*> (jack_port_get_buffer (m_outputPorts[i].port, frames));
        for (size_t i = 0; i < m_inputPorts.size(); ++i)
            m_inputBuffers[i] = static_cast<const float*> (jack_port_get_buffer (m_inputPorts[i].port, frames));

        // start and stop hold the lock only to trade the pointer; a block that meets them is silent.
        const juce::SpinLock::ScopedTryLockType lock (m_callbackLock);
        if (lock.isLocked() && m_callback != nullptr && ! m_lost.load())
        {
            m_callback->audioDeviceIOCallbackWithContext (m_inputBuffers.data(), (int) m_inputBuffers.size(),
                                                          m_outputBuffers.data(), (int) m_outputBuffers.size(),
                                                          (int) frames, {});
            return;
        }
        for (auto* out : m_outputBuffers)
            juce::FloatVectorOperations::clear (out, (int) frames);
    }

    // The library ends its threads by cancelling them asynchronously, wherever they are: closing
    // the client cancels the thread that renders and the one that told of a lost server, and after
    // a loss the close comes from the message thread while either may still be in our code (a
    // block of a loaded graph, the loss being passed on). A thread cancelled there unwinds through
    // functions that may not throw, and the program ends in std::terminate. So our part of each
    // callback runs with cancelling held off; a cancel that came meanwhile takes effect once it is
    // allowed again. These entry points keep no object of their own (nothing to clean up and no
    // exception table): the cancel that takes effect at the re-allowing unwinds through them
    // into the library's frames.
    static int processCallback (jack_nframes_t frames, void* arg)
    {
        int previous = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &previous);
        static_cast<JackAudioDevice*> (arg)->process (frames);
        pthread_setcancelstate (previous, nullptr);
        return 0;
    }

    static int xrunCallback (void* arg)
    {
        ++static_cast<JackAudioDevice*> (arg)->m_xruns;
        return 0;
    }

    static void shutdownCallback (jack_status_t, const char* reason, void* arg)
    {
        int previous = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &previous);
        static_cast<JackAudioDevice*> (arg)->serverLost (reason);
        pthread_setcancelstate (previous, nullptr);
    }

    void serverLost (const char* reason)
    {
        m_lost = true;
        const juce::String why = reason != nullptr ? juce::String (reason).trim() : juce::String();
        tellLoss (juce::String (kLostText) + (why.isNotEmpty() ? " (" + why + ")" : juce::String()));
    }

    juce::String m_outputName, m_inputName;
    juce::StringArray m_destinations, m_sources;
    double m_serverRate = 0.0;
    int m_serverBufferSize = 0;

    // The client and its ports are opened and closed on whichever thread opens the device (a
    // request choosing an output among them) while the message thread asks the latency of the
    // ports (the graph's preparation): the lock keeps a close from freeing ports being read. Only
    // the JACK library is called under it (LockRank::kJackClient). What any thread may ask at any
    // time (open or not, the rate, the buffer size) is kept atomically beside it.
    CRankedLock m_clientLock{ LockRank::kJackClient, "JackAudioDevice::m_clientLock" };
    jack_client_t* m_client = nullptr;
    std::atomic<bool> m_open{ false };
    std::atomic<double> m_rate{ 0.0 };
    std::atomic<int> m_bufferSize{ 0 };
    std::vector<Port> m_outputPorts, m_inputPorts;
    std::vector<float*> m_outputBuffers;
    std::vector<const float*> m_inputBuffers;
    juce::BigInteger m_activeOutputs, m_activeInputs;
    juce::SpinLock m_callbackLock;
    juce::AudioIODeviceCallback* m_callback = nullptr;
    std::atomic<bool> m_lost{ false };
    std::atomic<int> m_xruns{ 0 };
    juce::String m_lastError;

    friend class ::JackAudioDeviceType;
};
} // namespace

//==============================================================================
JackAudioDeviceType::JackAudioDeviceType() : juce::AudioIODeviceType (kTypeName) {}
JackAudioDeviceType::~JackAudioDeviceType() = default;

void JackAudioDeviceType::setLossHandler (std::function<void (const juce::String&)> handler)
{
    const std::lock_guard<std::mutex> lock (s_lossHandlerLock);
    s_lossHandler = std::move (handler);
}

void JackAudioDeviceType::scanForDevices()
{
    m_peers.clear();
    m_serverRate = 0.0;
    m_serverBufferSize = 0;
    silenceLibrary();
    jack_status_t status{};
    // A short-lived client of its own; the player's client keeps its name.
    auto* client = jack_client_open ((juce::String (kClientName) + "-scan").toRawUTF8(), JackNoStartServer, &status);
    if (client == nullptr)
        return; // no server: no devices
    m_serverRate = (double) jack_get_sample_rate (client);
    m_serverBufferSize = (int) jack_get_buffer_size (client);

    auto collect = [&] (unsigned long flags, bool playback)
    {
        const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
        if (ports == nullptr)
            return;
        for (int i = 0; ports[i] != nullptr; ++i)
        {
            const juce::String full = juce::CharPointer_UTF8 (ports[i]);
            const auto owner = clientOf (full);
            if (isOwnClient (owner))
                continue;
            auto peer = std::find_if (m_peers.begin(), m_peers.end(), [&] (const Peer& p) { return p.name == owner; });
            if (peer == m_peers.end())
            {
                m_peers.push_back ({ owner, {}, {} });
                peer = std::prev (m_peers.end());
            }
            (playback ? peer->playbackPorts : peer->capturePorts).add (full);
        }
        jack_free (ports);
    };
    collect (JackPortIsInput, true);
    collect (JackPortIsOutput, false);
    jack_client_close (client);
}

juce::StringArray JackAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    juce::StringArray names;
    for (auto& peer : m_peers)
        if (! (wantInputNames ? peer.capturePorts : peer.playbackPorts).isEmpty())
            names.add (peer.name);
    return names;
}

int JackAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    // The server's own driver ("system") when it is there.
    const auto names = getDeviceNames (forInput);
    return juce::jmax (0, names.indexOf ("system"));
}

int JackAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jack = dynamic_cast<JackAudioDevice*> (device))
        return getDeviceNames (asInput).indexOf (asInput ? jack->m_inputName : jack->m_outputName);
    return -1;
}

juce::AudioIODevice* JackAudioDeviceType::createDevice (const juce::String& outputDeviceName,
                                                        const juce::String& inputDeviceName)
{
    auto find = [this] (const juce::String& name) -> const Peer*
    {
        for (auto& peer : m_peers)
            if (peer.name == name)
                return &peer;
        return nullptr;
    };
    const Peer* output = find (outputDeviceName);
    const Peer* input = find (inputDeviceName);
    if (output == nullptr && input == nullptr)
        return nullptr;
    return new JackAudioDevice (output != nullptr ? outputDeviceName : juce::String(),
                                input != nullptr ? inputDeviceName : juce::String(), output, input, m_serverRate,
                                m_serverBufferSize);
}

void replaceJackAudioDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    for (int i = types.size(); --i >= 0;)
        if (types[i]->getTypeName() == JackAudioDeviceType::kTypeName &&
            dynamic_cast<JackAudioDeviceType*> (types[i]) == nullptr)
        {
            types.set (i, new JackAudioDeviceType(), true);
            return;
        }
    types.add (new JackAudioDeviceType());
}
