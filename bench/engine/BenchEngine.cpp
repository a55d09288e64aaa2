// bench_engine: time of one audio callback (the device's call into the audio processor player)
// through the whole playback graph (file player, equaliser, output stage, device output), per 512-frame block at 44.1
// kHz and 192 kHz, as a fraction of the block period: p50, p99 and max over 20000 blocks of playing, track changes
// included (the tracks are 3 s long, so a gapless join falls every ~260 blocks at 44.1 kHz). The peer, measured in the
// same run on the same machine, is a bare JUCE graph driven by the same player whose only processor copies the same
// samples from memory to the output: the least a graph-based player can do. peer_ratio_p99 is our p99 over the peer's.
// player_alone_p99_fraction is the file player's processBlock by itself (the rest is the equaliser and the output
// stage).

#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"
#include "engine/MirelInternalPluginFormat.h"
#include "platform/VirtualAudioDevice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
constexpr int kBlock = 512;
constexpr int kBlocks = 20000;

struct Percentiles
{
    double p50 = 0, p99 = 0, max = 0; // seconds
};

Percentiles percentiles (std::vector<double> times)
{
    std::sort (times.begin(), times.end());
    Percentiles p;
    p.p50 = times[times.size() / 2];
    p.p99 = times[(size_t) ((double) times.size() * 0.99)];
    p.max = times.back();
    return p;
}

/** Runs kBlocks device callbacks into the player and times each one; counts the blocks that
    carried sound, so a run that played nothing cannot pass for a fast one. */
std::vector<double> timeCallbacks (juce::AudioProcessorPlayer& player, int* soundingBlocks = nullptr)
{
    juce::AudioBuffer<float> out (2, kBlock);
    std::vector<double> times;
    times.reserve (kBlocks);
    for (int b = 0; b < kBlocks; ++b)
    {
        const auto start = std::chrono::steady_clock::now();
        player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, kBlock, {});
        const auto end = std::chrono::steady_clock::now();
        times.push_back (std::chrono::duration<double> (end - start).count());
        benchmark::DoNotOptimize (out.getReadPointer (0)[kBlock - 1]);
        if (soundingBlocks != nullptr && out.getMagnitude (0, kBlock) > 0.0f)
            ++*soundingBlocks;
    }
    return times;
}

std::unique_ptr<juce::AudioIODevice> makeDevice (double rate)
{
    VirtualDeviceConfig config;
    config.sampleRates = { rate };
    config.bufferSizes = { kBlock };
    VirtualAudioDeviceType::setConfig (config);
    VirtualAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
    device->open ({}, 3, rate, kBlock);
    return device;
}

std::unique_ptr<juce::AudioSampleBuffer> noise (int frames)
{
    auto buffer = std::make_unique<juce::AudioSampleBuffer> (2, frames);
    juce::Random random (7);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer->setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
    return buffer;
}

/** The peer's only processor: copies samples from memory to its output, wrapping at the end. */
class MemoryCopyProcessor : public juce::AudioProcessor
{
public:
    explicit MemoryCopyProcessor (int frames)
        : juce::AudioProcessor (BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo())),
          m_audio (noise (frames))
    {
    }
    const juce::String getName() const override { return "copy"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int n = buffer.getNumSamples();
        int done = 0;
        while (done < n)
        {
            const int take = std::min (n - done, m_audio->getNumSamples() - m_position);
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, done, *m_audio, ch, m_position, take);
            done += take;
            m_position = (m_position + take) % m_audio->getNumSamples();
        }
    }
    double getTailLengthSeconds() const override { return 0; }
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

private:
    std::unique_ptr<juce::AudioSampleBuffer> m_audio;
    int m_position = 0;
};

Percentiles measurePeer (double rate)
{
    auto device = makeDevice (rate);
    juce::AudioProcessorGraph graph;
    graph.setPlayConfigDetails (0, 2, rate, kBlock);
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    auto out = graph.addNode (std::make_unique<IO> (IO::audioOutputNode));
    auto copy = graph.addNode (std::make_unique<MemoryCopyProcessor> ((int) rate * 3));
    for (int ch = 0; ch < 2; ++ch)
        graph.addConnection ({ { copy->nodeID, ch }, { out->nodeID, ch } });
    juce::AudioProcessorPlayer player;
    player.setProcessor (&graph);
    player.audioDeviceAboutToStart (device.get());
    auto result = percentiles (timeCallbacks (player));
    player.audioDeviceStopped();
    player.setProcessor (nullptr);
    return result;
}

/** The file player's own share: its processBlock alone, on the same kind of block. */
Percentiles timePlayerAlone (CMirelFilePlayerAudioProcessor& player)
{
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;
    std::vector<double> times;
    times.reserve (kBlocks);
    for (int b = 0; b < kBlocks; ++b)
    {
        const auto start = std::chrono::steady_clock::now();
        player.processBlock (buffer, midi);
        const auto end = std::chrono::steady_clock::now();
        times.push_back (std::chrono::duration<double> (end - start).count());
        benchmark::DoNotOptimize (buffer.getReadPointer (0)[kBlock - 1]);
    }
    return percentiles (times);
}

Percentiles measureOurs (double rate, int& soundingBlocks, Percentiles& playerAlone)
{
    auto device = makeDevice (rate);
    juce::AudioPluginFormatManager formats;
    GraphDocumentComponent component (formats, nullptr);
    component.setGraphMode (kGraphModeFilePlayback);
    auto* filePlayer = dynamic_cast<CMirelFilePlayerAudioProcessor*> (component.getProcessor (kMirelFilePlayer));
    // Linked as the application links them: with the equaliser bypassed (its default) and the
    // gain at 0 dB the output stage only measures.
    if (auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (component.getProcessor (kMirelMeters)))
    {
        meter->setEQParamSet (component.getProcessor (kMirelEqualizer)->getParamSet());
        meter->setFilePlayerParamSet (filePlayer->getParamSet());
    }
    auto& player = component.getPlayer();
    player.audioDeviceAboutToStart (device.get());

    // Four 3 s tracks at the device rate, already in memory, the list repeating.
    CTrackList list;
    for (int i = 0; i < 4; ++i)
    {
        auto track = std::make_shared<CTrack>();
        track->m_sampleRate = (int) rate;
        track->EndPosition = 3.0;
        list.m_tracks.push_back (track);
    }
    list.m_params->getParam (CMirelFilePlayerAudioProcessor::kSelectedTrack)->setValue (0);
    filePlayer->getParam (CMirelFilePlayerAudioProcessor::kRepeatMode)->setValue (1);
    filePlayer->setDeviceRates ({ rate }); // as the graph's device would offer
    filePlayer->setTrackList (&list, false);
    filePlayer->stopReadThreads();
    for (int i = 0; i < 4; ++i)
    {
        const CRankedLock::ScopedLockType lock (filePlayer->getLock());
        auto* track = filePlayer->getTrackList().getTrack (i);
        delete track->m_sampleBuffer.exchange (noise ((int) rate * 3).release());
        track->m_playable = true;
        track->m_loaded = true;
    }
    filePlayer->getParam (CMirelFilePlayerAudioProcessor::kPlayState)->setValue (playStatePlay);

    auto result = percentiles (timeCallbacks (player, &soundingBlocks));
    playerAlone = timePlayerAlone (*filePlayer);
    player.audioDeviceStopped();
    return result;
}

void BM_Callback (benchmark::State& state, double rate)
{
    Percentiles ours, peer, playerAlone;
    int sounding = 0;
    for (auto _ : state)
    {
        peer = measurePeer (rate);
        ours = measureOurs (rate, sounding, playerAlone);
    }
    state.counters["player_alone_p99_fraction"] = playerAlone.p99 / (kBlock / rate);
    state.counters["sounding_blocks"] = sounding;
    const double period = kBlock / rate;
    state.counters["p50_fraction"] = ours.p50 / period;
    state.counters["p99_fraction"] = ours.p99 / period;
    state.counters["max_fraction"] = ours.max / period;
    state.counters["peer_p99_fraction"] = peer.p99 / period;
    state.counters["peer_ratio_p50"] = ours.p50 / peer.p50;
    state.counters["peer_ratio_p99"] = ours.p99 / peer.p99;
    state.counters["goal_p99_below_0.10"] = ours.p99 / period < 0.10 ? 1 : 0;
}
} // namespace

BENCHMARK_CAPTURE (BM_Callback, graph_44100_512, 44100.0)->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_Callback, graph_192000_512, 192000.0)->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
