/*
 * Runs a complete player inside the test process: a virtual audio device, the processor graph, a
 * fake track library and the REST service on the loopback address. SetUp builds everything but the
 * service, which a test opens with makeBridge before it sends requests through get and post. Those
 * two send from a worker thread while the calling thread keeps pumping messages. Tracks from
 * addAlbum carry samples computed from track, frame and channel, so what the device captured can
 * be compared with what should have been played. Several settings are process-wide, so TearDown
 * sets them again for the next test.
 */
#include "RemoteFixture.h"

#include "HarbellTestSupport.h"

#include "core/CAppSettings.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "media/AudioFormatRegistration.h"
#include "platform/VirtualAudioDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace remotetest
{
namespace
{
// Tries an actual bind on the loopback address and gives the port back at once, so the answer
// holds only for the moment of the call. A failed socket call also ends as "not free", because
// bind then fails on the invalid descriptor.
bool portIsFree (int p)
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) p);
    inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
    const bool free = bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
    close (fd);
    return free;
}

// Binds with port 0, which makes the system choose an unused port, and reads the choice back with
// getsockname. Returns 0 when 50 attempts yield nothing suitable, which SetUp checks for.
int pickFreePort()
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const int fd = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
        socklen_t len = sizeof (addr);
        int p = 0;
        if (bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0 &&
            getsockname (fd, reinterpret_cast<sockaddr*> (&addr), &len) == 0)
            p = ntohs (addr.sin_port);
        close (fd);
        // The upper limit leaves room for the ten ports that makeBridge probes: the highest
        // accepted port, 64999, gives a range up to 65008, still below 65535. The chosen port is
        // then bound once more by number, since the socket that found it is already closed.
        if (p > 0 && p < 65000 && portIsFree (p))
            return p;
    }
    return 0;
}

juce::File writeEncodedWav (const juce::File& folder, int t, int frames)
{
    auto file = folder.getChildFile ("track" + juce::String (t) + ".wav");
    juce::AudioBuffer<float> buffer (2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, encoded (t, i, ch));
    juce::WavAudioFormat wav;
    // At 32 bits JUCE writes floating-point samples, so the encoded values are not rounded to
    // integer steps. The writer owns the stream and completes the file when it is destroyed on
    // return, before the caller can open it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 32, {}, 0));
    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    return file;
}
} // namespace

FakeLibrary::FakeLibrary() : notify (static_cast<CParamSetListener*> (nullptr))
{
    notify.addValue (std::make_unique<CParamValue> (0, "Done Scanning", "Done Scanning"));
    notify.addValue (std::make_unique<CParamValue> (1, "Remote Calling", "Remote Calling"));
    notify.getParam (0)->setValue (0);
    notify.getParam (1)->setValue (0);
}

std::shared_ptr<CTrackList> FakeLibrary::findTrackListById (const juce::String& id)
{
    for (auto& list : lists)
        if (list->m_uuid.toString() == id)
            return unowned (list.get());
    return nullptr;
}

std::shared_ptr<CTrackList> FakeLibrary::findTrackListOfTrack (const juce::String& trackUuid)
{
    for (auto& list : lists)
        for (auto& track : list->m_tracks)
            if (track->m_uuid.toString() == trackUuid)
                return unowned (list.get());
    return nullptr;
}

// Hands out the library's own shared pointer, so a caller that keeps it keeps the track alive too.
std::shared_ptr<CTrack> FakeLibrary::findTrackById (const juce::String& id)
{
    for (auto& list : lists)
        for (auto& track : list->m_tracks)
            if (track->m_uuid.toString() == id)
                return track;
    return nullptr;
}

bool FakeLibrary::findArtist (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& albums,
                              int& selectedPlaylist)
{
    // An unknown id leaves both output arguments untouched; a known one replaces whatever albums
    // held and sets the selection to -1.
    auto it = artists.find (id);
    if (it == artists.end())
        return false;
    albums.clear();
    for (auto* album : it->second)
        albums.push_back (unowned (album));
    selectedPlaylist = -1;
    return true;
}

bool FakeLibrary::setPlayingPlaylist (CTrackList* list, int index, bool play, bool)
{
    if (player == nullptr || list == nullptr)
        return false;
    // The track index and the play flag are written into the list's parameters first, so they are
    // already in place when the player is given the list. The index is not checked here, and the
    // last, unnamed argument is ignored.
    list->m_params->getParam (FP::kSelectedTrack)->setValue (index);
    list->m_params->getParam (FP::kSelectedPlayNow)->setValue (play ? 1 : 0);
    return player->setTrackList (list, false);
}

//==============================================================================
void RemoteFixture::SetUp()
{
    registerAudioFormats (true);
    folder = harbell::test::makeTempFolder ("remote");
    GraphDocumentComponent::setSettleTimes (0, 0);
    FP::resetRateSwitchState();
    VirtualAudioDeviceType::clearCapture();

    VirtualDeviceConfig config;
    config.realtimePacing = false;
    config.captureToMemory = true;
    // At 44100 Hz this is about 68 seconds of sound.
    config.maxCaptureFrames = 3000000;
    // A free-running device that plays only while the player has its tracks ready (and the test
    // does not hold it), so the capture holds exactly what the player rendered.
    config.blockGate = [this]
    {
        // Null until SetUp has found the player and again once TearDown begins to dismantle it,
        // which keeps the device silent during both.
        auto* p = playerForGate.load();
        if (p == nullptr || holdDevice.load())
            return false;
        // Counted blocks: the device plays exactly as many as the test lets through, whatever the
        // player does meanwhile (a real device keeps running after the player has stopped).
        for (int n = blocksAllowed.load(); n >= 0;)
            if (n == 0)
                return false;
            else if (blocksAllowed.compare_exchange_weak (n, n - 1))
                return true;
        // Reached only while blocksAllowed is negative, which means no counting: zero has refused
        // the block above and a positive count has let it through. Stopping and pausing pass as
        // well, so what the player renders on its way to a halt is captured too.
        const int state = p->getPlayState();
        if (state != playStatePlay && state != playStateStopping && state != playStatePausing)
            return false;
        // Only tries the lock, so the device never waits for a thread that holds it; the block is
        // refused and can be asked for again.
        const CRankedLock::ScopedTryLockType lock (p->getLock());
        if (! lock.isLocked())
            return false;
        const int c = p->getCurrentTrackIndex();
        const int n = p->getTrackList().getNumTracks();
        if (c < 0 || c >= n)
            return true;
        // The following track must be ready too, so a transition does not depend on loading speed.
        // With two tracks, index 0 needs both 0 and 1, while index 1 needs only itself.
        return p->isTrackReady (c) && (c + 1 >= n || p->isTrackReady (c + 1));
    };
    VirtualAudioDeviceType::setConfig (config);
    devices = std::make_unique<CDeviceManager>();
    auto* manager = getAudioDeviceManager();
    manager->setCurrentAudioDeviceType (VirtualAudioDeviceType::kTypeName, true);
    auto setup = manager->getAudioDeviceSetup();
    setup.outputDeviceName = "Virtual Output";
    setup.inputDeviceName = {};
    setup.sampleRate = 44100.0;
    setup.bufferSize = 512;
    setup.useDefaultOutputChannels = true;
    {
        // As the program opens a device: under the device lock, which records the opened device's
        // facts for a heartbeat that meets the lock held (else it would name the device an earlier
        // test closed: rate "0").
        const AudioDeviceChange change (*manager);
        ASSERT_EQ (manager->setAudioDeviceSetup (setup, true), juce::String());
    }
    int error = 0;
    devices->initDevices (error, 2, 2, true, false, false);

    graph = std::make_unique<GraphDocumentComponent> (formats, manager);
    graph->setGraphMode (2);
    // In this graph mode the fixture uses slot 0 as the player, 3 as the equaliser and 4 as the
    // meter. The pointer is only borrowed from the graph and must not be used after the graph is
    // reset.
    player = dynamic_cast<FP*> (graph->getProcessor (0));
    ASSERT_NE (player, nullptr);
    // From here on the gate can let blocks through, so this comes after the check for null.
    playerForGate = player;
    if (auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (graph->getProcessor (4)))
    {
        meter->setEQParamSet (graph->getProcessor (3)->getParamSet());
        meter->setFilePlayerParamSet (player->getParamSet());
    }
    CAppSettings::getInstance()->setFeatureEQRemoteEnabled (true); // as every start-up forces it
    host.graph = graph.get();
    host.devices = devices.get();
    library.player = player;

    port = pickFreePort();
    ASSERT_GT (port, 0);
    // Has to be set before makeBridge creates the service, which looks for its port from here
    // upwards.
    mServicePort = port;
    setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
}

// A test may pass its own library to replace the fixture's. The service may have opened on a later
// port than the one picked, so up to ten are probed and port is moved to the one that answers:
// starting from 50000, the last tried is 50009. Call this before get or post, which use port.
void RemoteFixture::makeBridge (IRemoteLibrary* over)
{
    bridge = std::make_unique<VeloraRemoteManager> (host, over != nullptr ? *over : library);
    // The service took the first port of its range that was free.
    for (int p = port; p < port + 10; ++p)
        if (velora::test::httpGet (p, "/getAppConfig").status == 200)
        {
            port = p;
            return;
        }
    FAIL() << "the REST service did not open";
}

void RemoteFixture::TearDown()
{
    // The bridge goes first because it works on the graph and devices through host. A test that
    // never called makeBridge has none.
    if (bridge != nullptr)
    {
        bridge->sendQuit();
        bridge.reset();
    }
    // Shuts the gate before the graph destroys the player, as the device may still be asking for
    // blocks.
    playerForGate = nullptr;
    graph.reset();
    devices.reset();
    // Also replaces the gate, whose lambda holds a pointer to this fixture.
    VirtualAudioDeviceType::setConfig ({});
    VirtualAudioDeviceType::clearCapture();
    GraphDocumentComponent::setSettleTimes (1000, 150);
    FP::resetRateSwitchState();
    mServicePort = 35699;
    harbell::test::pumpMessageLoop (20);
}

// The request runs on another thread because a handler may need the message thread to answer;
// waiting here without pumping could then block both sides.
velora::test::HttpReply RemoteFixture::get (const std::string& target, int timeoutMs)
{
    const int p = port;
    auto reply =
        std::async (std::launch::async, [p, target, timeoutMs]
                    { return velora::test::httpRequest (p, "GET", withPageKey (target), {}, {}, {}, timeoutMs); });
    // Waits two seconds longer than the request's own timeout, so normally the request gives up
    // first and its result is reported.
    harbell::test::pumpUntil (
        [&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, timeoutMs + 2000);
    return reply.get();
}

velora::test::HttpReply RemoteFixture::post (const std::string& target, const std::string& body)
{
    const int p = port;
    auto reply = std::async (
        std::launch::async, [p, target, body]
        { return velora::test::httpRequest (p, "POST", target, { "Content-Type: application/json" }, body); });
    harbell::test::pumpUntil (
        [&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 10000);
    return reply.get();
}

// A body that does not parse marks the test as failed but does not end it; the caller goes on with
// a JSON null.
web::json::value RemoteFixture::json (const velora::test::HttpReply& reply)
{
    try
    {
        return web::json::value::parse (reply.body);
    }
    catch (const std::exception&)
    {
        ADD_FAILURE() << "not JSON: " << reply.body;
        return web::json::value::null();
    }
}

// Tokens are kept per code in m_tokens, so a second call with the same code sends nothing.
std::string RemoteFixture::authenticatedToken (int code)
{
    // The remote announces itself, the host pairs it, and the remote's next announcement is given
    // its token (once, so the remote keeps it), as a remote asks until it is told it is paired.
    const auto kept = m_tokens.find (code);
    if (kept != m_tokens.end())
        return kept->second;
    // The service lives for the whole process: a pairing of this code by an earlier test (whose
    // token that test kept) is ended first, so that this one is paired anew.
    VeloraRemoteSDK::getVeloraService()->disconnect (code);
    const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=tester&version=1";
    EXPECT_EQ (get (announce).status, 200);
    Capabilities caps{ 1 };
    VeloraRemoteSDK::getVeloraService()->authenticate (code, "tester", caps);
    const auto reply = get (announce);
    EXPECT_EQ (reply.status, 200);
    return m_tokens[code] = json (reply).at ("token").as_string();
}

CTrackList* RemoteFixture::addAlbum (const juce::String& name, const std::vector<int>& lengths)
{
    auto list = std::make_unique<CTrackList>();
    list->createParameters();
    list->setName (name);
    list->m_playlistId = 42;
    for (int t = 0; t < (int) lengths.size(); ++t)
    {
        // Files are numbered by album and track: the third track of the second album is 1 * 10 +
        // 2, track12.wav. An album must therefore stay within ten tracks, or its numbers run into
        // those of the next.
        auto track = std::make_shared<CTrack>();
        track->setFile (
            writeEncodedWav (folder, (int) library.lists.size() * 10 + t, lengths[(size_t) t]).getFullPathName());
        // Titles run backwards, so an order by title differs from the album's order.
        track->Title = "Song " + juce::String::charToString ((juce::juce_wchar) ('Z' - t));
        track->Album = name;
        track->Artist = "Band";
        track->TrackIndex = t + 1;
        track->SetIndex = 1;
        track->m_sampleRate = 44100;
        // Seconds, from the length in frames: 66150 frames give 1.5, and the whole-second duration
        // below is cut to 1.
        track->EndPosition = lengths[(size_t) t] / 44100.0;
        track->m_duration = (int) track->EndPosition;
        list->m_tracks.push_back (track);
    }
    list->m_numTracks = list->getNumTracks();
    library.lists.push_back (std::move (list));
    return library.lists.back().get();
}

void RemoteFixture::addEqPreset (const juce::String& name, double boost1)
{
    auto* eq = dynamic_cast<MLMEQAudioProcessor*> (graph->getProcessor (3));
    ASSERT_NE (eq, nullptr);
    auto folderOfPresets = MLMEQAudioProcessor::getPresetFolder();
    folderOfPresets.createDirectory();
    // A free-standing set without a processor. It receives a copy of each equaliser value in the
    // same order, so parameter indexes stay valid and changing the boost leaves the running
    // equaliser alone.
    CParamSet preset (static_cast<CMirelProcessor*> (nullptr));
    for (int i = 0; i < eq->getParamSet()->getNumValues(); ++i)
    {
        auto* source = eq->getParamSet()->getParam (i);
        auto value = std::make_unique<CParamValue> (source->getId(), source->getNameLong(), source->getNameShort());
        value->setValue (source->getValue());
        preset.addValue (std::move (value));
    }
    preset.setName (name);
    preset.setProcessorName (eq->getParamSet()->getProcessorName());
    preset.getParam (MLMEQAudioProcessor::boostParam (0))->setValue (boost1);
    ASSERT_TRUE (preset.saveToFile (folderOfPresets.getChildFile (name + ".ke2").getFullPathName()));
}

// The fraction is cut off, so 2.9 reads as 2; use readParamDouble where it matters.
int RemoteFixture::readParam (CMirelProcessor* processor, int index)
{
    return (int) processor->getParamSet()->getParam (index)->getValue();
}

double RemoteFixture::readParamDouble (CMirelProcessor* processor, int index)
{
    return (double) processor->getParamSet()->getParam (index)->getValue();
}

std::vector<float> RemoteFixture::captured (int channel)
{
    // Joins the captured segments in order. A segment without this channel adds nothing, so a
    // channel that was never captured gives an empty result.
    std::vector<float> all;
    for (auto& segment : VirtualAudioDeviceType::getCapture())
        if (channel < (int) segment.channels.size())
            all.insert (all.end(), segment.channels[(size_t) channel].begin(),
                        segment.channels[(size_t) channel].end());
    return all;
}

::testing::AssertionResult RemoteFixture::playBlockByBlock (CTrackList* album)
{
    // Holds the device before playback is requested, so no block is played while the tracks still
    // load. The album needs at least two tracks, because the wait below asks for tracks 0 and 1.
    holdDevice = true;
    const auto reply = get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=1");
    if (reply.status != 200)
        return ::testing::AssertionFailure() << "setPlaybackItem answered " << reply.status;
    if (! harbell::test::pumpUntil (
            [&]
            { return player->getPlayState() == playStatePlay && player->isTrackReady (0) && player->isTrackReady (1); },
            10000))
        return ::testing::AssertionFailure() << "the album did not start with its tracks in memory";
    if (! harbell::test::pumpUntil ([&] { return player->getOutputLatency() > 0; }, 5000))
        return ::testing::AssertionFailure() << "the output's latency is not known";
    // The count must be zero before the hold is lifted, otherwise a negative count would let the
    // device run freely in between. The test then raises blocksAllowed by the number of blocks it
    // wants played.
    blocksAllowed = 0;
    holdDevice = false;
    return ::testing::AssertionSuccess();
}

} // namespace remotetest
