// bench_src: converting 5 s of stereo noise with our converter (quality 1, the loader's, and
// quality 2) and with libsoxr HQ and VHQ and libsamplerate SINC_BEST, for the rate pairs the
// player meets most. Every engine converts the same signal whole, creation and flush included.
// After the timed runs the table gives, per pair, each peer's time over ours (above 1: we are
// faster), by wall clock and by CPU time, and, measured on sine tones outside the timing, each
// engine's worst pass-band deviation up to 20 kHz, its worst rejection of images, aliases and noise
// together, and its strongest single spectral line besides the tone.
// --src_level=0|1|2 forces our converter's vector code (plain, AVX2, AVX-512; default the widest
// the processor has); the level used is printed with the table.
// The goals (quality 1 against soxr HQ on 44.1 -> 48 kHz, quality 2 against soxr VHQ on every
// pair) are then measured again in interleaved rounds (--src_rounds=N, default 15; 0 skips them):
// each round converts the same input once with ours and once with the peer, one right after the
// other (which goes first alternates), so a burst of load on a shared machine falls on both alike;
// each round gives its own ratio, and the median and spread of those are printed. The table's
// ratios come from separate timed runs, one engine after another, and are printed beside them.

#include "SrcPeers.h"

#include "media/SampleRateConverter.h"
#include "media/resample/KaiserWindow.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

struct RatePair
{
    double in, out;
};

const RatePair kPairs[] = {
    { 44100, 96000 }, { 96000, 44100 }, { 44100, 48000 }, { 192000, 44100 }, { 352800, 88200 }
};

enum class Engine
{
    OursQ1,
    OursQ2,
    SoxrHQ,
    SoxrVHQ,
    SamplerateBest
};
const Engine kEngines[] = { Engine::OursQ1, Engine::OursQ2, Engine::SoxrHQ, Engine::SoxrVHQ, Engine::SamplerateBest };

const char* engineName (Engine e)
{
    switch (e)
    {
        case Engine::OursQ1:
            return "ours_q1";
        case Engine::OursQ2:
            return "ours_q2";
        case Engine::SoxrHQ:
            return peerName (SrcPeer::SoxrHQ);
        case Engine::SoxrVHQ:
            return peerName (SrcPeer::SoxrVHQ);
        case Engine::SamplerateBest:
            return peerName (SrcPeer::SamplerateBest);
    }
    return "?";
}

Planar convertOurs (int quality, double inRate, double outRate, const Planar& input)
{
    const int block = 4096;
    const int channels = (int) input.size();
    SampleRateConverter src;
    if (! src.prepare (inRate, outRate, channels, block, quality))
    {
        std::fprintf (stderr, "converter refused %g -> %g\n", inRate, outRate);
        std::abort();
    }
    // Written in place into output sized up front, as the peers' output is (SrcPeers.cpp): no
    // copy through a buffer of our own that the peers do not make.
    const size_t frames = input[0].size();
    const size_t room = (size_t) src.getMaxOutputFrames();
    const size_t capacity = (size_t) src.getOutputLength ((int64_t) frames) + room;
    Planar out ((size_t) channels, std::vector<float> (capacity));
    std::vector<size_t> done ((size_t) channels, 0);
    auto roomLeft = [&] (int c)
    {
        if (capacity - done[(size_t) c] < room)
        {
            std::fprintf (stderr, "converter wrote past its output length\n");
            std::abort();
        }
        return out[(size_t) c].data() + done[(size_t) c];
    };
    for (size_t pos = 0; pos < frames; pos += block)
    {
        const int n = (int) std::min<size_t> (block, frames - pos);
        for (int c = 0; c < channels; ++c)
            done[(size_t) c] += (size_t) std::max (0, src.process (c, input[(size_t) c].data() + pos, n, roomLeft (c)));
    }
    for (int c = 0; c < channels; ++c)
    {
        int got;
        while ((got = src.drain (c, roomLeft (c))) > 0)
            done[(size_t) c] += (size_t) got;
        out[(size_t) c].resize (done[(size_t) c]);
    }
    return out;
}

Planar convert (Engine e, double inRate, double outRate, const Planar& input)
{
    switch (e)
    {
        case Engine::OursQ1:
            return convertOurs (1, inRate, outRate, input);
        case Engine::OursQ2:
            return convertOurs (2, inRate, outRate, input);
        case Engine::SoxrHQ:
            return convertWithPeer (SrcPeer::SoxrHQ, inRate, outRate, input);
        case Engine::SoxrVHQ:
            return convertWithPeer (SrcPeer::SoxrVHQ, inRate, outRate, input);
        case Engine::SamplerateBest:
            return convertWithPeer (SrcPeer::SamplerateBest, inRate, outRate, input);
    }
    return {};
}

Planar noise (double rate, double seconds)
{
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    Planar p (2, std::vector<float> ((size_t) (rate * seconds)));
    for (auto& ch : p)
        for (auto& v : ch)
            v = dist (rng);
    return p;
}

/** A sine with raised-cosine fades at both ends. */
std::vector<float> tone (double rate, double frequency, double seconds, double amplitude = 0.5)
{
    const size_t n = (size_t) (rate * seconds);
    const size_t fade = (size_t) (rate * 0.05);
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
    {
        double g = 1.0;
        if (i < fade)
            g = 0.5 - 0.5 * std::cos (kPi * (double) i / (double) fade);
        else if (i >= n - fade)
            g = 0.5 - 0.5 * std::cos (kPi * (double) (n - 1 - i) / (double) fade);
        x[i] = (float) (amplitude * g * std::sin (2.0 * kPi * frequency * (double) i / rate));
    }
    return x;
}

struct Fit
{
    double amplitude, residualRms;
};

Fit fitSine (const std::vector<float>& x, double frequency, double rate, size_t from, size_t to)
{
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    const double w = 2.0 * kPi * frequency / rate;
    for (size_t i = from; i < to; ++i)
    {
        const double s = std::sin (w * (double) i), c = std::cos (w * (double) i);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double r = 0;
    for (size_t i = from; i < to; ++i)
    {
        const double e = x[i] - (a * std::sin (w * (double) i) + b * std::cos (w * (double) i));
        r += e * e;
    }
    return { std::hypot (a, b), std::sqrt (r / (double) (to - from)) };
}

double dB (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1e-30));
}

std::vector<float> convertMono (Engine e, double inRate, double outRate, const std::vector<float>& x)
{
    return convert (e, inRate, outRate, Planar{ x })[0];
}

struct Quality
{
    double rippleDb;    // worst |deviation| from 20 Hz to 20 kHz
    double rejectionDb; // worst image/alias level, as a positive number
    double lineDb;      // worst single spectral line other than the tone, as a positive number
};

/** In-place radix-2 FFT of a power-of-two length. */
void fft (std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> w = std::polar (1.0, -2.0 * kPi * (double) k / (double) len);
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
}

/** The strongest spectral line of x[from, to) outside the tone at `frequency` (pass 0 for none),
    as the amplitude of a sine relative to 0.5, in dB. A Kaiser window (beta 20, side lobes near
    -190 dB) over the largest power of two of samples keeps the tone's own leakage below the
    levels measured; noise spreads over every bin and lies far lower per bin than its total. */
double strongestLineDb (const std::vector<float>& x, double frequency, double rate, size_t from, size_t to)
{
    size_t n = 1;
    while (2 * n <= to - from)
        n *= 2;
    std::vector<std::complex<double>> a (n);
    double windowSum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double w = kaiserWindow (2.0 * ((double) i + 0.5) / (double) n - 1.0, 20.0);
        windowSum += w;
        a[i] = w * (double) x[from + i];
    }
    fft (a);
    const double toneBin = frequency * (double) n / rate;
    const double lobe = 16.0; // the window's main lobe reaches about 6.5 bins from its centre
    double worst = 0.0;
    for (size_t k = 1; k < n / 2; ++k)
        if (frequency <= 0.0 || std::fabs ((double) k - toneBin) > lobe)
            worst = std::max (worst, std::abs (a[k]));
    return -dB (2.0 * worst / windowSum / 0.5);
}

/** Pass band: fitted amplitude of tones from 20 Hz to 20 kHz. Rejection: for tones up to just
    below the lower Nyquist frequency, whatever else the output holds (images, aliases, noise);
    for pairs going down, also tones above the output's band, from just past its Nyquist
    frequency up, which must vanish. */
Quality measure (Engine e, const RatePair& p)
{
    const double rms0 = 0.5 / std::sqrt (2.0);
    const size_t skip = (size_t) (p.out * 0.08);
    Quality q{ 0.0, 1000.0, 1000.0 };
    for (const double f : { 20.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 19500.0, 20000.0 })
    {
        const auto out = convertMono (e, p.in, p.out, tone (p.in, f, 1.0));
        const Fit fit = fitSine (out, f, p.out, skip, out.size() - skip);
        q.rippleDb = std::max (q.rippleDb, std::fabs (dB (fit.amplitude / 0.5)));
        if (f >= 1000.0)
        {
            q.rejectionDb = std::min (q.rejectionDb, -dB (fit.residualRms / rms0));
            q.lineDb = std::min (q.lineDb, strongestLineDb (out, f, p.out, skip, out.size() - skip));
        }
    }
    {
        const double f = std::min (p.in, p.out) / 2.0 - 550.0;
        const auto out = convertMono (e, p.in, p.out, tone (p.in, f, 1.0));
        const Fit fit = fitSine (out, f, p.out, skip, out.size() - skip);
        q.rejectionDb = std::min (q.rejectionDb, -dB (fit.residualRms / rms0));
        q.lineDb = std::min (q.lineDb, strongestLineDb (out, f, p.out, skip, out.size() - skip));
    }
    if (p.out < p.in)
    {
        const double high = p.in / 2.0 - 500.0;
        for (const double f : { p.out / 2.0 + 250.0, p.out - 20000.0, (p.out - 20000.0 + high) / 2.0, high })
        {
            const auto out = convertMono (e, p.in, p.out, tone (p.in, f, 1.0));
            double sum = 0;
            for (size_t i = skip; i < out.size() - skip; ++i)
                sum += (double) out[i] * out[i];
            const double level = std::sqrt (sum / (double) (out.size() - 2 * skip));
            q.rejectionDb = std::min (q.rejectionDb, -dB (level / rms0));
            q.lineDb = std::min (q.lineDb, strongestLineDb (out, 0.0, p.out, skip, out.size() - skip));
        }
    }
    return q;
}

std::string caseName (const RatePair& p)
{
    char s[64];
    std::snprintf (s, sizeof (s), "%g->%g", p.in / 1000.0, p.out / 1000.0);
    return s;
}

/** Keeps each case's real and CPU time next to the console output: the median when the run is
    repeated (--benchmark_repetitions), else the single run's time. On a loaded machine the CPU
    time leaves out the time the process waited for a core. */
class CollectingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && ! median)
                continue;
            std::string name = run.run_name.str();
            name = name.substr (0, name.find ("/min_time"));
            if (median)
                medians.insert (name);
            else if (medians.count (name) != 0)
                continue;
            times[name] = run.GetAdjustedRealTime();
            cpuTimes[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns (runs);
    }

private:
    std::set<std::string> medians;
};
/** One conversion's wall-clock and CPU time (this thread's; every engine runs on one thread). */
struct Timing
{
    double wall, cpu;
};

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

Timing timeOnce (Engine e, const RatePair& p, const Planar& in)
{
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuSeconds();
    Planar out = convert (e, p.in, p.out, in);
    benchmark::DoNotOptimize (out[0].data());
    const double cpu1 = threadCpuSeconds();
    const auto wall1 = std::chrono::steady_clock::now();
    return { std::chrono::duration<double> (wall1 - wall0).count(), cpu1 - cpu0 };
}

struct Spread
{
    double median, low, high;
};

Spread spreadOf (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 != 0 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    return { median, v.front(), v.back() };
}

/** Peer time over ours per round, rounds interleaved: after one untimed conversion each, every
    round times ours and the peer back to back, the order alternating from round to round. */
void printInterleaved (const RatePair& p, const Planar& in, Engine ours, Engine peer, const char* label, int rounds)
{
    timeOnce (ours, p, in);
    timeOnce (peer, p, in);
    std::vector<double> wall, cpu, oursWall, peerWall;
    for (int r = 0; r < rounds; ++r)
    {
        Timing a, b;
        if (r % 2 == 0)
        {
            a = timeOnce (ours, p, in);
            b = timeOnce (peer, p, in);
        }
        else
        {
            b = timeOnce (peer, p, in);
            a = timeOnce (ours, p, in);
        }
        wall.push_back (b.wall / a.wall);
        cpu.push_back (b.cpu / a.cpu);
        oursWall.push_back (a.wall);
        peerWall.push_back (b.wall);
    }
    const Spread w = spreadOf (wall), c = spreadOf (cpu);
    std::printf ("%-12s %-27s %5.2f [%4.2f-%4.2f] wall, %5.2f [%4.2f-%4.2f] CPU  (median ms: ours %.2f, peer %.2f)\n",
                 caseName (p).c_str(), label, w.median, w.low, w.high, c.median, c.low, c.high,
                 1e3 * spreadOf (oursWall).median, 1e3 * spreadOf (peerWall).median);
}
} // namespace

int main (int argc, char** argv)
{
    // Our own option, taken out before Google Benchmark reads the rest.
    int kept = 1;
    int rounds = 15;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.rfind ("--src_level=", 0) == 0)
            src_use_vector_level (std::atoi (arg.c_str() + 12));
        else if (arg.rfind ("--src_rounds=", 0) == 0)
            rounds = std::max (0, std::atoi (arg.c_str() + 13));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    const double seconds = 5.0;
    std::map<double, Planar> signals;
    for (const auto& p : kPairs)
        if (signals.count (p.in) == 0)
            signals[p.in] = noise (p.in, seconds);

    for (const auto& p : kPairs)
        for (const Engine e : kEngines)
        {
            const std::string name = caseName (p) + "/" + engineName (e);
            benchmark::RegisterBenchmark (name.c_str(),
                                          [p, e, &signals] (benchmark::State& state)
                                          {
                                              const Planar& in = signals[p.in];
                                              for (auto _ : state)
                                              {
                                                  Planar out = convert (e, p.in, p.out, in);
                                                  benchmark::DoNotOptimize (out[0].data());
                                              }
                                              state.counters["x_realtime"] =
                                                  benchmark::Counter ((double) in[0].size() / p.in,
                                                                      benchmark::Counter::kIsIterationInvariantRate);
                                          })
                ->Unit (benchmark::kMillisecond)
                ->MinTime (1.0);
        }

    benchmark::Initialize (&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    static const char* const levelNames[3] = { "plain", "AVX2", "AVX-512" };
    std::printf ("\nSpeed: peer time / our time (above 1: ours is faster); 5 s of stereo noise, one thread; our "
                 "vector code: %s.\n",
                 levelNames[src_vector_level()]);
    std::printf (
        "Quality: worst pass-band deviation 20 Hz..20 kHz; worst level of whatever is not the tone (images, aliases "
        "and "
        "noise together) and of the strongest single spectral line other than the tone (positive dB = rejection).\n\n");
    std::printf ("%-12s %-14s %10s %12s %12s %10s %10s %12s %12s %10s\n", "pair", "engine", "time ms", "q1 speedup",
                 "q2 speedup", "q1 by cpu", "q2 by cpu", "ripple dB", "reject dB", "line dB");
    for (const auto& p : kPairs)
    {
        const std::string pair = caseName (p);
        const auto ours1 = reporter.times.find (pair + "/" + engineName (Engine::OursQ1));
        const auto ours2 = reporter.times.find (pair + "/" + engineName (Engine::OursQ2));
        const auto cpu1 = reporter.cpuTimes.find (pair + "/" + engineName (Engine::OursQ1));
        const auto cpu2 = reporter.cpuTimes.find (pair + "/" + engineName (Engine::OursQ2));
        for (const Engine e : kEngines)
        {
            const auto it = reporter.times.find (pair + "/" + engineName (e));
            if (it == reporter.times.end())
                continue;
            const double cpu = reporter.cpuTimes[pair + "/" + engineName (e)];
            const Quality q = measure (e, p);
            const double r1 = ours1 != reporter.times.end() ? it->second / ours1->second : 0.0;
            const double r2 = ours2 != reporter.times.end() ? it->second / ours2->second : 0.0;
            const double c1 = cpu1 != reporter.cpuTimes.end() ? cpu / cpu1->second : 0.0;
            const double c2 = cpu2 != reporter.cpuTimes.end() ? cpu / cpu2->second : 0.0;
            std::printf ("%-12s %-14s %10.2f %12.2f %12.2f %10.2f %10.2f %12.4f %12.1f %10.1f\n", pair.c_str(),
                         engineName (e), it->second, r1, r2, c1, c2, q.rippleDb, q.rejectionDb, q.lineDb);
        }
    }
    // The goals: quality 1 no slower than soxr HQ on 44.1 -> 48 kHz, quality 2 no slower than
    // soxr VHQ on every pair (peer time over ours, by wall clock and by CPU time).
    std::printf ("\nGoals from the table's separate runs (peer time / our time, by wall clock and by CPU time; goal "
                 ">= 1):\n");
    for (const auto& p : kPairs)
    {
        const std::string pair = caseName (p);
        auto ratio = [&] (const std::map<std::string, double>& times, Engine peer, Engine ours)
        {
            const auto a = times.find (pair + "/" + engineName (peer));
            const auto b = times.find (pair + "/" + engineName (ours));
            return a != times.end() && b != times.end() && b->second > 0.0 ? a->second / b->second : 0.0;
        };
        // (A pair left out of the table by a filter has no figures here.)
        if (p.in == 44100 && p.out == 48000 && ratio (reporter.times, Engine::SoxrHQ, Engine::OursQ1) > 0.0)
            std::printf ("%-12s quality 1 against soxr HQ:  %.2f wall, %.2f CPU\n", pair.c_str(),
                         ratio (reporter.times, Engine::SoxrHQ, Engine::OursQ1),
                         ratio (reporter.cpuTimes, Engine::SoxrHQ, Engine::OursQ1));
        if (ratio (reporter.times, Engine::SoxrVHQ, Engine::OursQ2) > 0.0)
            std::printf ("%-12s quality 2 against soxr VHQ: %.2f wall, %.2f CPU\n", pair.c_str(),
                         ratio (reporter.times, Engine::SoxrVHQ, Engine::OursQ2),
                         ratio (reporter.cpuTimes, Engine::SoxrVHQ, Engine::OursQ2));
    }
    if (rounds > 0)
    {
        std::printf ("\nGoals in %d interleaved rounds (peer time / our time per round: median [lowest-highest]; "
                     "goal >= 1 in every round):\n",
                     rounds);
        for (const auto& p : kPairs)
        {
            const Planar& in = signals[p.in];
            if (p.in == 44100 && p.out == 48000)
                printInterleaved (p, in, Engine::OursQ1, Engine::SoxrHQ, "quality 1 against soxr HQ:", rounds);
            printInterleaved (p, in, Engine::OursQ2, Engine::SoxrVHQ, "quality 2 against soxr VHQ:", rounds);
        }
    }
    benchmark::Shutdown();
    return 0;
}
