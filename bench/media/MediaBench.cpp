// Media decoding benchmarks. Each case runs beside its peer in the same process run:
//   FLAC: our libFLAC reader decoding a file to samples, against `flac -d` decoding it to /dev/null.
//   DSD:  our DSF reader decimating DSD64 to 88.2 kHz, once with each level of the decimator's
//         vector code forced (AVX-512, AVX2, plain), against ffmpeg decoding the same file and
//         resampling it to 88.2 kHz (single thread).
// The peers run as child processes, so their wall-clock figures include one process start. ffmpeg's
// start is a large part of one pass over the 30 s file, so it reads the file many times over in one
// run; its start is also measured on its own (the same command on a 50 ms file) and taken out. The
// DSD ratios are per pass, by wall clock and by CPU time (ours: this process; ffmpeg's: its user +
// system time), which a loaded machine disturbs less.
// With --benchmark_repetitions the ratios use the medians.
// Those runs time ours and ffmpeg's seconds apart, so a burst of load on the machine hits one side
// only. The DSD case is then also measured in interleaved rounds (--dsd_rounds=N, default 7; 0 skips
// them): per round one ffmpeg run over the file kRoundLoops times and kRoundPasses passes of ours per
// vector level (each side a second or two), back to back in alternating order, the ratio taken
// within the round (ffmpeg's start, as measured above, taken out); the median and the spread of the
// rounds are printed.
#include "DsfWriter.h"
#include "media/DsdAudioFormat.h"
#include "media/DsdDecimator.h"
#include "media/WinFlacAudioFormat.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <ctime>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
juce::File workFolder()
{
    static const juce::File folder = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("harbell-bench-media");
        f.createDirectory();
        return f;
    }();
    return folder;
}

bool run (const juce::String& command)
{
    return std::system (command.toRawUTF8()) == 0;
}

const juce::File& flacFile()
{
    static const juce::File file = []
    {
        const auto wav = workFolder().getChildFile ("bench.wav");
        const auto flac = workFolder().getChildFile ("bench.flac");
        const int rate = 44100, seconds = 120, frames = rate * seconds;
        juce::AudioBuffer<float> b (2, frames);
        juce::Random random (7);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                b.setSample (c, i,
                             (float) (0.4 * std::sin (2.0 * M_PI * (330.0 + 110.0 * c) * i / rate) +
                                      0.2 * std::sin (2.0 * M_PI * 1234.5 * i / rate) +
                                      0.05 * (random.nextFloat() * 2.0f - 1.0f)));
        wav.deleteFile();
        juce::WavAudioFormat format;
        auto stream = wav.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, 16, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (b, 0, frames);
        writer.reset();
        run ("flac -s -f -5 -o '" + flac.getFullPathName() + "' '" + wav.getFullPathName() + "'");
        return flac;
    }();
    return file;
}

juce::File makeDsfFile (const char* name, double seconds)
{
    const auto dsf = workFolder().getChildFile (name);
    harbell::fixtures::DsfSpec spec;
    spec.seconds = seconds;
    spec.signal = [] (int ch, double t) { return 0.5 * std::sin (2.0 * M_PI * (1000.0 + 500.0 * ch) * t); };
    harbell::fixtures::writeDsf (dsf, spec);
    return dsf;
}

const juce::File& dsfFile()
{
    static const juce::File file = makeDsfFile ("bench.dsf", 30.0);
    return file;
}

/** The same kind of file, 50 ms long: what ffmpeg costs to start, open and finish. */
const juce::File& shortDsfFile()
{
    static const juce::File file = makeDsfFile ("bench-short.dsf", 0.05);
    return file;
}

double processCpuMs()
{
    timespec t{};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1e3 + (double) t.tv_nsec * 1e-6;
}

double childrenCpuMs()
{
    rusage u{};
    getrusage (RUSAGE_CHILDREN, &u);
    return (double) (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (double) (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

void BM_Flac_OurReader (benchmark::State& state)
{
    WinFlacAudioFormat format;
    std::vector<int> left (32768), right (32768);
    int* ptrs[] = { left.data(), right.data() };
    juce::int64 frames = 0;
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (
            format.createReaderFor (flacFile().createInputStream().release(), true));
        frames = reader->lengthInSamples;
        for (juce::int64 at = 0; at < frames; at += 32768)
            reader->read (ptrs, 2, at, (int) std::min<juce::int64> (32768, frames - at), false);
        benchmark::DoNotOptimize (left.data());
    }
    state.counters["audio_s"] = (double) frames / 44100.0;
}

void BM_Flac_FlacCli (benchmark::State& state)
{
    const auto command = "flac -d -s -c '" + flacFile().getFullPathName() + "' > /dev/null";
    for (auto _ : state)
        if (! run (command))
            state.SkipWithError ("flac -d failed");
}

/** One pass of our reader over the DSD file, in blocks of 32768 frames. */
void decodeDsfOnce (DsdAudioFormat& format, juce::AudioBuffer<float>& b)
{
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (dsfFile().createInputStream().release(), true, 0, 96000, 6.0));
    for (juce::int64 at = 0; at < reader->lengthInSamples; at += 32768)
        reader->read (&b, 0, (int) std::min<juce::int64> (32768, reader->lengthInSamples - at), at, true, true);
    benchmark::DoNotOptimize (b.getReadPointer (0));
}

/** Our reader with the decimator's vector code forced to one level (0 plain, 1 AVX2, 2 AVX-512);
    a level the processor lacks falls back to the next one below, which the label shows. */
void BM_Dsd64To88k2_OurReader (benchmark::State& state)
{
    const int level = (int) state.range (0);
    dsd_pcm_use_vector_code (level);
    static const char* const names[3] = { "plain", "AVX2", "AVX-512" };
    state.SetLabel (std::string ("runs ") + names[dsd_pcm_vector_code()]);
    DsdAudioFormat format;
    juce::AudioBuffer<float> b (2, 32768);
    const double cpuBefore = processCpuMs();
    for (auto _ : state)
    {
        decodeDsfOnce (format, b);
    }
    state.counters["cpu_ms"] = benchmark::Counter (processCpuMs() - cpuBefore, benchmark::Counter::kAvgIterations);
    dsd_pcm_use_vector_code (2);
}

/** ffmpeg's start is a large share of a 30 s file's run, so the timed run reads the file this many
    times over in one process (-stream_loop): the start then stays under 5% of the run (it was 6-8% of
    40 passes on a loaded machine). */
constexpr int kFfmpegLoops = 80;

/** ffmpeg converting the file to 88.2 kHz floats, read loops times over in one process. */
juce::String ffmpegCommand (const juce::File& dsf, int loops)
{
    return "ffmpeg -v error -threads 1 -stream_loop " + juce::String (loops - 1) + " -i '" + dsf.getFullPathName() +
           "' -af aresample=88200 -f f32le -y /dev/null";
}

void runFfmpeg (benchmark::State& state, const juce::File& dsf, int loops)
{
    const auto command = ffmpegCommand (dsf, loops);
    const double cpuBefore = childrenCpuMs();
    for (auto _ : state)
        if (! run (command))
            state.SkipWithError ("ffmpeg failed");
    state.counters["cpu_ms"] = benchmark::Counter (childrenCpuMs() - cpuBefore, benchmark::Counter::kAvgIterations);
}

void BM_Dsd64To88k2_Ffmpeg (benchmark::State& state)
{
    runFfmpeg (state, dsfFile(), kFfmpegLoops);
}
void BM_Dsd64To88k2_FfmpegStartOnly (benchmark::State& state)
{
    runFfmpeg (state, shortDsfFile(), 1);
}

constexpr int kRoundLoops = 10, kRoundPasses = 16;

/** kRoundPasses passes of our reader over the file with the given level forced: wall and CPU ms per
    pass. */
std::pair<double, double> timeOurPasses (int level)
{
    dsd_pcm_use_vector_code (level);
    DsdAudioFormat format;
    juce::AudioBuffer<float> b (2, 32768);
    const double cpuBefore = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < kRoundPasses; ++pass)
    {
        decodeDsfOnce (format, b);
    }
    const double wall = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    dsd_pcm_use_vector_code (2);
    return { wall / kRoundPasses, (processCpuMs() - cpuBefore) / kRoundPasses };
}

/** One ffmpeg run over the file kRoundLoops times: wall and CPU ms. */
std::pair<double, double> timeFfmpegRun()
{
    const auto command = ffmpegCommand (dsfFile(), kRoundLoops);
    const double cpuBefore = childrenCpuMs();
    const auto start = std::chrono::steady_clock::now();
    if (! run (command))
        return { -1.0, -1.0 };
    const double wall = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    return { wall, childrenCpuMs() - cpuBefore };
}

struct Spread
{
    double median = 0.0, low = 0.0, high = 0.0;
};

Spread spreadOf (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    if (v.empty())
        return {};
    const size_t n = v.size();
    return { n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]), v.front(), v.back() };
}

BENCHMARK (BM_Flac_OurReader)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (BM_Flac_FlacCli)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (BM_Dsd64To88k2_OurReader)
    ->ArgName ("level")
    ->Arg (2)
    ->Arg (1)
    ->Arg (0)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime (2.0);
BENCHMARK (BM_Dsd64To88k2_Ffmpeg)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (2);
BENCHMARK (BM_Dsd64To88k2_FfmpegStartOnly)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (1.0);

/** Magnitude of the whole DSD64 -> 88.2 kHz chain at an input frequency: the 8:1 prototype at
    2.8224 MHz, then the K 12 half-band at 352.8 kHz and the K 64 one at 176.4 kHz. */
double chainResponse (double f)
{
    const double fs = 2822400.0;
    std::complex<double> h8 = 0.0;
    const double* proto = dsd_pcm_prototype();
    for (int n = 0; n < 384; ++n)
        h8 += proto[n] * std::polar (1.0, -2.0 * M_PI * f / fs * n);
    auto halfBand = [] (const DsdHalfBandStage& s, double f0, double rate)
    {
        std::complex<double> h = s.coefficients[s.k] * std::polar (1.0, -2.0 * M_PI * f0 / rate * (2 * s.k - 1));
        for (int k = 0; k < s.k; ++k)
        {
            h += s.coefficients[k] * std::polar (1.0, -2.0 * M_PI * f0 / rate * (2 * k));
            h += s.coefficients[k] * std::polar (1.0, -2.0 * M_PI * f0 / rate * (4 * s.k - 2 - 2 * k));
        }
        return std::abs (h);
    };
    const auto* stages = dsd_pcm_half_bands();
    return std::abs (h8) * halfBand (stages[2], f, 352800.0) * halfBand (stages[3], f, 176400.0);
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    struct Figures
    {
        double wallMs = -1.0, cpuMs = -1.0;
    };

    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
        {
            if (r.error_occurred)
                continue;
            // One figure per benchmark: the median of the repetitions when there are several.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && ! median)
                continue;
            const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (! median && medians.count (name) != 0)
                continue;
            if (median)
                medians.insert (name);
            Figures f;
            f.wallMs = r.GetAdjustedRealTime();
            const auto cpu = r.counters.find ("cpu_ms");
            if (cpu != r.counters.end())
                f.cpuMs = cpu->second.value;
            figures[name] = f;
        }
        ConsoleReporter::ReportRuns (runs);
    }

    Figures get (const std::string& name) const
    {
        const auto it = figures.find (name);
        return it == figures.end() ? Figures() : it->second;
    }

private:
    std::map<std::string, Figures> figures;
    std::set<std::string> medians;
};
} // namespace

int main (int argc, char** argv)
{
    // Our own option, taken out before Google Benchmark reads the rest.
    int rounds = 7;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const std::string option = "--dsd_rounds=";
        if (arg.rfind (option, 0) == 0)
            rounds = std::max (0, std::atoi (arg.c_str() + option.size()));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize (&argc, argv);
    flacFile();
    dsfFile();
    shortDsfFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    auto ratio = [] (double ours, double peer) { return ours > 0.0 && peer > 0.0 ? peer / ours : -1.0; };
    const auto flacOurs = reporter.get ("BM_Flac_OurReader"), flacPeer = reporter.get ("BM_Flac_FlacCli");
    std::printf ("\n");
    if (ratio (flacOurs.wallMs, flacPeer.wallMs) > 0.0)
        std::printf ("FLAC decode, our reader vs flac -d: %.2fx flac's speed (goal >= 0.87)\n",
                     ratio (flacOurs.wallMs, flacPeer.wallMs));
    // ffmpeg's figures per pass over the file, its one start taken out of the looped run.
    const auto dsdPeer = reporter.get ("BM_Dsd64To88k2_Ffmpeg");
    const auto dsdStart = reporter.get ("BM_Dsd64To88k2_FfmpegStartOnly");
    if (dsdPeer.wallMs > 0.0 && dsdStart.wallMs > 0.0)
    {
        const double peerWall = (dsdPeer.wallMs - dsdStart.wallMs) / kFfmpegLoops;
        const double peerCpu = (dsdPeer.cpuMs - dsdStart.cpuMs) / kFfmpegLoops;
        std::printf ("ffmpeg, %d passes over the 30 s file in one run: %.1f ms wall; its start (the same command on a "
                     "50 ms file) %.1f ms, %.1f%% of the run; per pass without the start %.1f ms wall, %.1f ms CPU\n",
                     kFfmpegLoops, dsdPeer.wallMs, dsdStart.wallMs, 100.0 * dsdStart.wallMs / dsdPeer.wallMs, peerWall,
                     peerCpu);
        static const char* const levelNames[3] = { "plain", "AVX2", "AVX-512" };
        for (int level = 2; level >= 0; --level)
        {
            const auto ours = reporter.get ("BM_Dsd64To88k2_OurReader/level:" + std::to_string (level));
            if (ours.wallMs <= 0.0)
                continue;
            std::printf ("DSD64 -> 88.2 kHz, our reader with %s code forced: %.1f ms wall, %.1f ms CPU: %.2fx "
                         "ffmpeg's speed by wall clock (goal >= 2), %.2fx by CPU time\n",
                         levelNames[level], ours.wallMs, ours.cpuMs, ratio (ours.wallMs, peerWall),
                         ratio (ours.cpuMs, peerCpu));
        }

        // Interleaved rounds for the vector levels: the order alternates, ffmpeg first in the even ones.
        std::vector<double> wall[3], cpu[3], oursWall[3], peerWalls;
        for (int r = 0; r < rounds; ++r)
        {
            std::pair<double, double> peer, ours[3];
            if (r % 2 == 0)
                peer = timeFfmpegRun();
            for (int level = 2; level >= 1; --level)
                ours[level] = timeOurPasses (level);
            if (r % 2 != 0)
                peer = timeFfmpegRun();
            if (peer.first <= 0.0)
                break;
            const double perPassWall = (peer.first - dsdStart.wallMs) / kRoundLoops;
            const double perPassCpu = (peer.second - dsdStart.cpuMs) / kRoundLoops;
            peerWalls.push_back (perPassWall);
            for (int level = 2; level >= 1; --level)
            {
                wall[level].push_back (perPassWall / ours[level].first);
                cpu[level].push_back (perPassCpu / ours[level].second);
                oursWall[level].push_back (ours[level].first);
            }
        }
        for (int level = 2; level >= 1 && ! peerWalls.empty(); --level)
        {
            const Spread w = spreadOf (wall[level]), c = spreadOf (cpu[level]);
            std::printf ("DSD64 -> 88.2 kHz, %s code, %d interleaved rounds (ffmpeg %d passes a round): %.2fx "
                         "[%.2f-%.2f] ffmpeg's speed by wall clock (goal >= 2 in every round), %.2fx [%.2f-%.2f] "
                         "by CPU time; median ms per pass: ours %.1f, ffmpeg %.1f\n",
                         levelNames[level], (int) peerWalls.size(), kRoundLoops, w.median, w.low, w.high, c.median,
                         c.low, c.high, spreadOf (oursWall[level]).median, spreadOf (peerWalls).median);
        }
    }

    // Attenuation of what would fold into 0..20 kHz (input 68.2 kHz and up), and pass-band ripple.
    double worst = 0.0, worstAt = 0.0;
    for (double f = 68200.0; f < 1411200.0; f += 25.0)
    {
        const double h = chainResponse (f);
        if (h > worst)
        {
            worst = h;
            worstAt = f;
        }
    }
    double lo = 1e9, hi = 0.0;
    for (double f = 0.0; f <= 20000.0; f += 10.0)
    {
        lo = std::min (lo, chainResponse (f));
        hi = std::max (hi, chainResponse (f));
    }
    std::printf ("DSD64 -> 88.2 kHz decimator: stop-band attenuation %.1f dB (worst at %.1f kHz, 68.2 kHz and up), "
                 "pass band 0-20 kHz within %+.3f / %+.3f dB\n",
                 -20.0 * std::log10 (worst), worstAt / 1000.0, 20.0 * std::log10 (lo), 20.0 * std::log10 (hi));
    benchmark::Shutdown();
    workFolder().deleteRecursively(); // the generated inputs (tens of MB) do not stay in the temp folder
    return 0;
}
