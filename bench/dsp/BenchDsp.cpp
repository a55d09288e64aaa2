// Equaliser cost per sample against a cascade of 16 JUCE IIR biquads, measured in the same run.
//
// The equaliser runs four bands of four second-order sections each (16 sections, the most it
// ever runs) as state-space sections in double precision, with its once-per-block coefficient
// check. The peer is juce::dsp::IIR::Filter: 16 biquads in series on the same float block, in
// float (its usual form) and in double (the equaliser's precision). Both process mono blocks of
// 512 samples; the ratios printed at the end are equaliser time over peer time.

#include "dsp/MirelEQ.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

std::vector<float> makeNoise()
{
    std::vector<float> x (kBlock);
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    for (auto& v : x)
        v = u (rng);
    return x;
}

void set (MirelEQ& eq, int index, float v)
{
    eq.setParameter (index, &v);
}

/** Four bands of order-4 designs: 16 active sections. */
std::unique_ptr<MirelEQ> makeFullEqualiser()
{
    auto eq = std::make_unique<MirelEQ> (1);
    eq->setSampleRate ((float) kRate);
    const int types[4] = { kEQTypePresence, kEQTypePresence, kEQTypeLoPass, kEQTypeHiPass };
    const float freqs[4] = { 300.0f, 3000.0f, 18000.0f, 30.0f };
    for (int k = 0; k < 4; ++k)
    {
        set (*eq, 8 * k + 2, freqs[k]);
        set (*eq, 8 * k + 3, 3.0f);
        set (*eq, 8 * k + 4, 1.0f);
        set (*eq, 8 * k + 5, 4.0f);
        set (*eq, 8 * k + 1, (float) types[k]);
    }
    // Let the fades finish so the measurement sees the steady filter.
    std::vector<float> z (kBlock, 0.0f);
    for (int i = 0; i < 2000; ++i)
        eq->process (z.data(), z.data(), kBlock);
    return eq;
}

/** The equaliser processor's start-up state: four 0 dB presence sections, the rest wires. */
std::unique_ptr<MirelEQ> makeDefaultEqualiser()
{
    auto eq = std::make_unique<MirelEQ> (1);
    eq->setSampleRate ((float) kRate);
    for (int k = 0; k < 4; ++k)
    {
        set (*eq, 8 * k + 4, 1.0f);
        set (*eq, 8 * k + 1, 1.0f);
    }
    std::vector<float> z (kBlock, 0.0f);
    for (int i = 0; i < 200; ++i)
        eq->process (z.data(), z.data(), kBlock);
    return eq;
}

void BM_Equaliser16Sections (benchmark::State& state)
{
    auto eq = makeFullEqualiser();
    const auto input = makeNoise();
    std::vector<float> buffer (kBlock);
    for (auto _ : state)
    {
        std::copy (input.begin(), input.end(), buffer.begin());
        eq->process (buffer.data(), buffer.data(), kBlock);
        benchmark::DoNotOptimize (buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * kBlock);
}

void BM_EqualiserDefaultBands (benchmark::State& state)
{
    auto eq = makeDefaultEqualiser();
    const auto input = makeNoise();
    std::vector<float> buffer (kBlock);
    for (auto _ : state)
    {
        std::copy (input.begin(), input.end(), buffer.begin());
        eq->process (buffer.data(), buffer.data(), kBlock);
        benchmark::DoNotOptimize (buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * kBlock);
}

template <typename Sample> void BM_JuceBiquads16 (benchmark::State& state)
{
    using Filter = juce::dsp::IIR::Filter<Sample>;
    juce::dsp::ProcessSpec spec{ kRate, (juce::uint32) kBlock, 1 };
    std::vector<std::unique_ptr<Filter>> filters;
    for (int i = 0; i < 16; ++i)
    {
        auto f = std::make_unique<Filter> (juce::dsp::IIR::Coefficients<Sample>::makePeakFilter (
            kRate, (Sample) (100.0 * (i + 1)), (Sample) 1.0, (Sample) 1.2));
        f->prepare (spec);
        filters.push_back (std::move (f));
    }
    const auto noise = makeNoise();
    std::vector<Sample> input (noise.begin(), noise.end());
    std::vector<Sample> buffer (kBlock);
    Sample* channels[1] = { buffer.data() };
    juce::dsp::AudioBlock<Sample> block (channels, 1, (size_t) kBlock);
    for (auto _ : state)
    {
        std::copy (input.begin(), input.end(), buffer.begin());
        juce::dsp::ProcessContextReplacing<Sample> context (block);
        for (auto& f : filters)
            f->process (context);
        benchmark::DoNotOptimize (buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * kBlock);
}

BENCHMARK (BM_Equaliser16Sections);
BENCHMARK (BM_EqualiserDefaultBands);
BENCHMARK_TEMPLATE (BM_JuceBiquads16, float);
BENCHMARK_TEMPLATE (BM_JuceBiquads16, double);

/** Console output as usual, plus the time of each case kept for the ratios: the median when
    the run has repetitions, else the single measurement. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> nsPerSample;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            const double ns =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier (run.time_unit) / kBlock;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = ns;
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                singles[name] = ns;
        }
        nsPerSample = singles;
        for (const auto& [name, ns] : medians)
            nsPerSample[name] = ns;
    }

private:
    std::map<std::string, double> singles, medians;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    auto& t = reporter.nsPerSample;
    const char* eqFull = "BM_Equaliser16Sections";
    const char* eqDefault = "BM_EqualiserDefaultBands";
    const char* peerFloat = "BM_JuceBiquads16<float>";
    const char* peerDouble = "BM_JuceBiquads16<double>";
    std::printf ("\nns per sample:\n");
    for (const auto& [name, ns] : t)
        std::printf ("  %-28s %8.3f\n", name.c_str(), ns);
    if (t.count (eqFull) && t.count (peerFloat) && t.count (peerDouble))
    {
        std::printf ("ratio equaliser (16 sections) / 16 JUCE float biquads:  %.3f (goal: <= 1)\n",
                     t[eqFull] / t[peerFloat]);
        std::printf ("ratio equaliser (16 sections) / 16 JUCE double biquads: %.3f\n", t[eqFull] / t[peerDouble]);
    }
    if (t.count (eqDefault) && t.count (peerFloat))
        std::printf ("ratio equaliser (default bands) / 16 JUCE float biquads: %.3f\n", t[eqDefault] / t[peerFloat]);
    benchmark::Shutdown();
    return 0;
}
