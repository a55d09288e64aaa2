#include "media/SampleRateConverter.h"

#include "core/DebugTrace.h"
#include "media/resample/KaiserWindow.h"
#include "media/resample/SrcFft.h"
#include "media/resample/SrcKernels.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

/*  Filter design: the prebuilt chains between rate classes and the one-stage filters designed at
    run time for other ratios, with the polyphase banks the engine reads.                        */

namespace
{
constexpr double kPi = 3.14159265358979323846;

/** Storage that starts on a cache line: a bank's rows are read a vector at a time, and a row
    that starts on a line boundary is read without loads that straddle two lines. */
template <typename T> struct CacheLineAllocator
{
    typedef T value_type;
    static constexpr std::align_val_t kAlignment{ 64 };

    CacheLineAllocator() = default;
    template <typename U> CacheLineAllocator (const CacheLineAllocator<U>&) {}
    T* allocate (size_t n) { return static_cast<T*> (::operator new (n * sizeof (T), kAlignment)); }
    void deallocate (T* p, size_t) { ::operator delete (p, kAlignment); }
    template <typename U> bool operator== (const CacheLineAllocator<U>&) const { return true; }
    template <typename U> bool operator!= (const CacheLineAllocator<U>&) const { return false; }
};
template <typename T> using LineVector = std::vector<T, CacheLineAllocator<T>>;

struct Bank
{
    LineVector<double> taps;
    std::vector<int32_t> counts;
    int32_t stride = 0;
    LineVector<float> single; // the taps rounded to float, same rows
};

Bank makeBank (const std::vector<double>& half, int32_t up)
{
    const int64_t k = static_cast<int64_t> (half.size());
    const int64_t full = 2 * k - 1;
    auto tap = [&] (int64_t i) { return i < k ? half[(size_t) i] : half[(size_t) (full - 1 - i)]; };

    Bank bank;
    // Rows padded with zeros to a multiple of the sums' padding, so that sums side by side
    // may all run over the same number of taps.
    bank.stride = static_cast<int32_t> ((full + up - 1) / up + kSrcDotOutputs - 1) / kSrcDotOutputs * kSrcDotOutputs;
    bank.taps.assign ((size_t) bank.stride * (size_t) up, 0.0);
    bank.counts.assign ((size_t) up, 0);
    for (int32_t p = 0; p < up; ++p)
    {
        int32_t n = 0;
        for (int64_t i = p; i < full; i += up, ++n)
            bank.taps[(size_t) p * (size_t) bank.stride + (size_t) n] = tap (i);
        bank.counts[(size_t) p] = n;
    }
    return bank;
}

using Cycle = SrcCycleTables;

/** A cycle of its own for a bank read with its rows' last taps side by side (SrcPhaseCycle::tails). */
struct TailCycle
{
    Cycle cycle;
    LineVector<double> tails;
    std::vector<int64_t> lanes;
    LineVector<double> columns, columnsOfFour;

    TailCycle() = default;
    TailCycle (const TailCycle&) = delete;
    TailCycle& operator= (const TailCycle&) = delete;

    /** True when the bank has the layout, and the cycle then carries its tails. */
    bool make (const Bank& bank, int32_t up, int32_t down)
    {
        cycle.make (up, down);
        tails.assign ((size_t) up * 32, 0.0);
        lanes.assign ((size_t) up * kSrcDotOutputs, 0);
        if (! srcMakeTails (cycle.view, bank.taps.data(), bank.counts.data(), bank.stride, tails.data(), lanes.data()))
            return false;
        cycle.view.tails = tails.data();
        cycle.view.tailLanes = lanes.data();
        columns.assign ((size_t) srcColumnCount (up), 0.0);
        columnsOfFour.assign ((size_t) srcColumnCount (up), 0.0);
        const int32_t columnTaps =
            srcMakeColumns (cycle.view, bank.taps.data(), bank.counts.data(), bank.stride, 8, columns.data());
        if (columnTaps > 0 && srcMakeColumns (cycle.view, bank.taps.data(), bank.counts.data(), bank.stride, 4,
                                              columnsOfFour.data()) == columnTaps)
        {
            cycle.view.columns = columns.data();
            cycle.view.columnsOfFour = columnsOfFour.data();
            cycle.view.columnTaps = columnTaps;
        }
        return true;
    }
};

/** The bank's rows rounded to float. */
void makeSingle (Bank& bank)
{
    bank.single.assign (bank.taps.begin(), bank.taps.end());
}

void bindStage (SrcStage& stage, const std::vector<double>& half, const Bank& bank, double gain, int32_t up,
                int32_t down)
{
    stage.coefficients = half.data();
    stage.centre = half.data() + half.size() - 1;
    stage.gain = gain;
    stage.history = static_cast<int32_t> ((half.size() - 1) / (size_t) up);
    stage.up = up;
    stage.down = down;
    stage.bank = bank.taps.data();
    stage.bankTaps = bank.counts.data();
    stage.bankStride = bank.stride;
    if (! bank.single.empty())
        stage.bankSingle = bank.single.data();
}

void bindCycle (SrcStage& stage, const Cycle& cycle)
{
    if (stage.bankStride % kSrcDotOutputs == 0)
        stage.cycle = &cycle.view;
}

/** Splits each row of a bank made for L into M rows: row (p, r) holds bank row p's taps
    r, r + M, r + 2M... */
Bank splitBank (const Bank& bank, int32_t up, int32_t down)
{
    Bank split;
    split.stride = (bank.stride + down - 1) / down;
    split.taps.assign ((size_t) up * (size_t) down * (size_t) split.stride, 0.0);
    split.counts.assign ((size_t) up * (size_t) down, 0);
    for (int32_t p = 0; p < up; ++p)
        for (int32_t r = 0; r < down; ++r)
        {
            const size_t row = (size_t) p * (size_t) down + (size_t) r;
            int32_t m = 0;
            for (int32_t n = r; n < bank.counts[(size_t) p]; n += down, ++m)
                split.taps[row * (size_t) split.stride + (size_t) m] =
                    bank.taps[(size_t) p * (size_t) bank.stride + (size_t) n];
            split.counts[row] = m;
        }
    return split;
}

void bindSplit (SrcStage& stage, const Bank& split)
{
    stage.splitBank = split.taps.data();
    stage.splitTaps = split.counts.data();
    stage.splitStride = split.stride;
}
} // namespace

void SrcCycleTables::make (int32_t up, int32_t down)
{
    const size_t entries = 2 * (size_t) up + kSrcDotOutputs;
    phase.assign (entries, 0);
    input.assign (entries, 0);
    position.assign ((size_t) up, 0);
    // Each output starts M / L inputs after the one before, its phase M mod L lower, or,
    // below zero, L higher and one input further still.
    int32_t p = 0, a = 0;
    for (size_t i = 0; i < entries; ++i)
    {
        phase[i] = p;
        input[i] = a;
        if (i < (size_t) up)
            position[(size_t) p] = (int32_t) i;
        a += down / up;
        p -= down % up;
        if (p < 0)
        {
            p += up;
            ++a;
        }
    }
    view.phase = phase.data();
    view.input = input.data();
    view.position = position.data();
    view.length = up;
    view.down = down;
}

bool srcMakeTails (const SrcPhaseCycle& cycle, const double* bank, const int32_t* taps, int32_t stride, double* tails,
                   int64_t* tailLanes)
{
    const int32_t up = cycle.length;
    if (stride != 32 || up < kSrcDotOutputs || cycle.phase == nullptr || cycle.input == nullptr)
        return false;
    for (int32_t p = 0; p < up; ++p)
        if (taps[p] > 28)
            return false;
    for (int32_t e = 0; e < up; ++e)
    {
        const int32_t spread = cycle.input[e + kSrcDotOutputs - 1] - cycle.input[e];
        if (spread < 4 || spread > 8)
            return false;
    }
    for (int32_t e = 0; e < up; ++e)
        for (int32_t j = 0; j < kSrcDotOutputs; ++j)
        {
            const int32_t phase = cycle.phase[e + j];
            for (int32_t t = 0; t < 4; ++t)
                tails[32 * e + 8 * t + j] = bank[(int64_t) phase * stride + 24 + t];
            tailLanes[kSrcDotOutputs * e + j] = cycle.input[e + j] - cycle.input[e] + 4;
        }
    return true;
}

int64_t srcColumnCount (int32_t up)
{
    // Every entry from 0 to 2 L + 8, in whole groups of eight.
    return kSrcColumnTaps * (int64_t) ((2 * up + 2 * kSrcDotOutputs - 1) / kSrcDotOutputs * kSrcDotOutputs);
}

int32_t srcMakeColumns (const SrcPhaseCycle& cycle, const double* bank, const int32_t* taps, int32_t stride,
                        int32_t group, double* columns)
{
    const int32_t up = cycle.length;
    if (stride < 28 || up < kSrcDotOutputs || (group != 4 && group != 8) || cycle.phase == nullptr ||
        cycle.input == nullptr)
        return 0;
    int32_t longest = 0;
    for (int32_t p = 0; p < up; ++p)
        longest = std::max (longest, taps[p]);
    if (longest > 28)
        return 0;
    const int32_t entries = 2 * up + kSrcDotOutputs;
    for (int32_t e = 0; e < entries; ++e)
    {
        const int32_t shift = cycle.input[e] - cycle.input[e / group * group] - e % group;
        if (shift < 0 || shift > 1)
            return 0;
    }
    // Rows of 27 taps at most (quality 2's 147 phases) need no 29th.
    const int32_t columnTaps = std::max (28, longest + 1);
    std::fill (columns, columns + srcColumnCount (up), 0.0);
    for (int32_t e = 0; e < entries; ++e)
    {
        const int32_t shift = cycle.input[e] - cycle.input[e / group * group] - e % group;
        for (int32_t n = 0; n < taps[cycle.phase[e]]; ++n)
            columns[(int64_t) columnTaps * (e - e % group) + group * (n + shift) + e % group] =
                bank[(int64_t) cycle.phase[e] * stride + n];
    }
    return columnTaps;
}

namespace
{
//==============================================================================
// Prebuilt prototypes: Kaiser-windowed sinc lowpass filters. The chains keep the one sharp filter
// of a conversion at the lowest rate it touches, an octave filter (U1) run by fast convolution,
// whose cost hardly grows with its length; the rational step between the families (P160) then
// runs at twice that rate, where the signal already stops at the lower family's Nyquist
// frequency, and only needs to keep its own images and aliases out of the band below it: a short
// filter per output with a wide transition.
// U1 stays within 0.003 dB of unity up to 20 kHz (44.1 kHz family; 0.015 dB at quality 0) and
// rejects from 22.03 kHz by 152 dB at quality 1 and 170 dB at quality 2 (quality 0: about 100 dB
// from 22.5 kHz). P160 stays within 0.00004 dB up to 22.05 kHz and rejects from where an image or
// alias could reach the band below it (66.15 kHz) by 113, 163 and 174 dB. Cutoffs are in cycles
// per sample of the filter's own rate.
// Going up between the families within one octave (44.1 -> 48 kHz and the like), the rational
// step goes straight from twice the input's rate to the output's (80 / 147, P80): the same filter
// as P160 at half its rate, so the same pass band and rejection, and no octave filter after it.
// After U1 the signal holds nothing between the lower family's Nyquist frequency and its first
// image (22.05 to 66.15 kHz) but what U1 rejected, so what that band folds into the output lies
// as far down as U1 put it; every image is in P80's stop band.

enum PrototypeId
{
    kP160 = 0,
    kU1,
    kU2,
    kU3,
    kP80,
    kPrototypeCount
};

struct PrototypeDesign
{
    int32_t length[3]; // K, the half filter's length, at quality 0, 1, 2
    double cutoff[3];
    double beta[3];
    double sum; // sum of the full filter's taps
};

const PrototypeDesign kPrototypeDesigns[kPrototypeCount] = {
    // P160: 160 / 147 between 88.2 and 96 kHz, at 160 x 88.2 kHz (14.112 MHz). The sums side by
    // side run over rows padded to a multiple of 8 taps, so the lengths are chosen by how many
    // taps the longer rows (147 phases, going down a family) hold. At quality 1, 2 x 1764 - 1 =
    // 24 x 147 - 1 taps: 24 per output both ways (32 with 1920 going down) at the same rejection
    // (163.4 dB against 163.8 dB); quality 2 keeps its longer filter and 32 taps going down.
    { { 1280, 1764, 1920 }, { 0.003125, 0.003125, 0.003125 }, { 11.4, 17.2, 18.5 }, 160.0 },
    // U1: the octave next to the lowest rate of a chain; runs at 4 x that Nyquist frequency.
    { { 115, 213, 230 }, { 0.238378684807, 0.235908172676, 0.2362 }, { 10.1, 15.6, 17.8 }, 2.0 },
    // U2: the next octave up; only needs to keep the lowest band free of aliases and images: a
    // half-band filter (every second tap zero), flat within 0.000001 dB to 0.1134 of its rate and
    // rejecting from 0.375 by 152, 155 and 190 dB (quality 1: 23 taps per output instead of 27
    // for 174 dB, which no chain's output shows above its rounding).
    { { 22, 22, 30 }, { 0.25, 0.25, 0.25 }, { 16.0, 16.5, 20.0 }, 2.0 },
    // U3: the third octave up.
    { { 13, 21, 27 }, { 0.219663126058, 0.156451497993, 0.133431086967 }, { 15.2, 15.7, 15.7 }, 2.0 },
    // P80: 80 / 147 from 88.2 to 48 kHz, at 80 x 88.2 kHz (7.056 MHz): P160 at half the rate, half
    // as long, twice the cutoff. 2 x 882 - 1 taps over 80 phases: 23 taps per output at most.
    { { 640, 882, 960 }, { 0.00625, 0.00625, 0.00625 }, { 11.4, 17.2, 18.5 }, 80.0 },
};

std::vector<double> designHalfFilter (const PrototypeDesign& d, int quality)
{
    const int32_t k = d.length[quality];
    const int32_t full = 2 * k - 1;
    const double fc = d.cutoff[quality];
    const double beta = d.beta[quality];
    const double halfWidth = k - 1;

    std::vector<double> half ((size_t) k);
    double total = 0.0;
    for (int32_t n = 0; n < full; ++n)
    {
        const double x = n - halfWidth;
        double sinc = x == 0.0 ? 2.0 * fc : std::sin (2.0 * kPi * fc * x) / (kPi * x);
        // A half-band filter's taps at even distances from the centre are exactly zero, so that
        // the engine can skip them.
        if (fc == 0.25 && x != 0.0 && std::fmod (x, 2.0) == 0.0)
            sinc = 0.0;
        const double r = x / halfWidth;
        const double v = sinc * kaiserWindow (r, beta);
        total += v;
        if (n < k)
            half[(size_t) n] = v;
    }
    for (auto& v : half)
        v *= d.sum / total;
    return half;
}

struct PrototypeSet
{
    // [prototype][quality]
    std::vector<double> half[kPrototypeCount][3];
    // [prototype][quality][0: L = the larger factor, 1: L = the smaller factor]
    Bank banks[kPrototypeCount][3][2];
    // The same banks split by the M each is used with.
    Bank splits[kPrototypeCount][3][2];
    // Transforms for the long octave filters: [prototype][quality][0: up, 1: down].
    SrcFftStage ffts[kPrototypeCount][3][2];
    // [prototype][0: L = the larger factor, 1: L = the smaller factor]
    Cycle cycles[kPrototypeCount][2];
    // The same cycles with the tails of the bank of each quality, where it has that layout.
    TailCycle tailCycles[kPrototypeCount][3][2];
    bool hasTails[kPrototypeCount][3][2] = {};
    SrcStage passStage;
    double passCoefficient = 1.0;
    int32_t passCount = 1;
    // [quality][input class][output class]
    SrcChain chains[3][8][8];

    PrototypeSet()
    {
        static const int32_t larger[kPrototypeCount] = { 160, 2, 2, 2, 147 };
        static const int32_t smaller[kPrototypeCount] = { 147, 1, 1, 1, 80 };
        for (int p = 0; p < kPrototypeCount; ++p)
        {
            cycles[p][0].make (larger[p], smaller[p]);
            cycles[p][1].make (smaller[p], larger[p]);
        }
        for (int p = 0; p < kPrototypeCount; ++p)
            for (int q = 0; q < 3; ++q)
            {
                half[p][q] = designHalfFilter (kPrototypeDesigns[p], q);
                banks[p][q][0] = makeBank (half[p][q], larger[p]);
                banks[p][q][1] = makeBank (half[p][q], smaller[p]);
                // At quality 1 the 160/147 step sums in single precision: its float rounding
                // stays below what the chain's other stages leave.
                if (q == 1 && larger[p] > kSrcMaxBlockedFactor)
                {
                    makeSingle (banks[p][q][0]);
                    makeSingle (banks[p][q][1]);
                }
                if (larger[p] <= kSrcMaxBlockedFactor)
                {
                    splits[p][q][0] = splitBank (banks[p][q][0], larger[p], smaller[p]);
                    splits[p][q][1] = splitBank (banks[p][q][1], smaller[p], larger[p]);
                }
                if (larger[p] == 2 && smaller[p] == 1 && 2 * kPrototypeDesigns[p].length[q] - 1 >= kFftMinTaps)
                    for (int which = 0; which < 2; ++which)
                        for (int size = 0; size < 2; ++size)
                        {
                            const Bank& b = banks[p][q][which];
                            ffts[p][q][which].sizes[size] =
                                FftConvolver (b.taps.data(), b.counts.data(), b.stride, which == 0 ? 1.0 : 0.5,
                                              which == 0 ? 2 : 1, kFftSizes[size]);
                        }
                for (int which = 0; which < 2; ++which)
                    hasTails[p][q][which] =
                        banks[p][q][which].single.empty() &&
                        tailCycles[p][q][which].make (banks[p][q][which], which == 0 ? larger[p] : smaller[p],
                                                      which == 0 ? smaller[p] : larger[p]);
                // Below quality 2 the transforms' single-precision rounding stays far below the
                // filter's rejection; quality 2 keeps double.
                for (int which = 0; which < 2; ++which)
                    ffts[p][q][which].single = q < 2;
            }

        passStage.coefficients = &passCoefficient;
        passStage.centre = &passCoefficient;
        passStage.bank = &passCoefficient;
        passStage.bankTaps = &passCount;
        passStage.bankStride = 1;

        for (int q = 0; q < 3; ++q)
            for (int ci = 0; ci < 8; ++ci)
                for (int co = 0; co < 8; ++co)
                    buildChain (chains[q][ci][co], q, ci, co);
    }

    /** Adds prototype p as L up, M down, with the gain that brings the sum of the prototype's
        taps to L, so that the stage passes its band at unity. */
    void add (SrcChain& chain, int p, int q, int32_t up, int32_t down)
    {
        const int which = up >= down ? 0 : 1;
        const double gain = (double) up / kPrototypeDesigns[p].sum;
        SrcStage& stage = chain.stages[chain.stageCount++];
        bindStage (stage, half[p][q], banks[p][q][which], gain, up, down);
        bindCycle (stage, hasTails[p][q][which] ? tailCycles[p][q][which].cycle : cycles[p][which]);
        if (down > 1 && ! splits[p][q][which].taps.empty())
            bindSplit (stage, splits[p][q][which]);
        if (! ffts[p][q][which].sizes[0].gr.empty() && up * down == 2)
            stage.fft = &ffts[p][q][which];
    }

    /** The chain between two rate classes. Within a family: octave filters, U1 next to the lower
        rate. Between families: octaves down to twice the output's rate, U1 up (when the input
        is the lower side) to twice the input's rate, the rational step there, then U1 down
        (when the output is the lower side) and octaves up. From the 44.1 kHz family up to the
        48 kHz family within an octave: U1 up, then the rational step straight to the output. */
    void buildChain (SrcChain& chain, int q, int ci, int co)
    {
        chain.stageCount = 0;
        const int familyIn = ci & 1, familyOut = co & 1;
        const int d = co / 2 - ci / 2;
        static const int octave[3] = { kU1, kU2, kU3 };

        if (familyIn == familyOut)
        {
            if (d == 0)
                chain.stages[chain.stageCount++] = passStage;
            for (int i = -d; i >= 1; --i)
                add (chain, octave[i - 1], q, 1, 2);
            for (int i = 1; i <= d; ++i)
                add (chain, octave[i - 1], q, 2, 1);
            return;
        }
        if (familyIn == 0 && d == 0)
        {
            add (chain, kU1, q, 2, 1);
            add (chain, kP80, q, 80, 147);
            return;
        }
        for (int i = -d; i >= 2; --i)
            add (chain, octave[i - 1], q, 1, 2);
        if (d >= 0)
            add (chain, kU1, q, 2, 1);
        if (familyIn == 0)
            add (chain, kP160, q, 160, 147);
        else
            add (chain, kP160, q, 147, 160);
        if (d <= 0)
            add (chain, kU1, q, 1, 2);
        for (int i = 2; i <= d; ++i)
            add (chain, octave[i - 1], q, 2, 1);
    }
};

const PrototypeSet& prototypes()
{
    static const PrototypeSet set;
    return set;
}

//==============================================================================
// Run-time designs.

struct DesignCell
{
    int32_t taps[3];
    double beta[3];
    double cutoff[3]; // relative to the Nyquist frequency of the lower of the two rates
};

constexpr DesignCell kDesignGeneral{ { 153, 137, 113 },
                                     { 14.3, 15.0, 15.0 },
                                     { 0.935374149659864, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignOctave{ { 153, 137, 113 },
                                    { 14.3, 15.0, 15.0 },
                                    { 0.9467120181405896, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignTop{ { 103, 97, 83 },
                                 { 14.3, 15.0, 15.0 },
                                 { 0.935374149659864, 0.9433106575963719, 0.9512471655328798 } };

/** The design cell for two rates; classes 5 to 7 are merged into one. */
const DesignCell& designCell (double inputRate, double outputRate)
{
    const int ci = std::min (src_rate_class (inputRate), 5);
    const int co = std::min (src_rate_class (outputRate), 5);
    if (co == 5 || ci == 5)
        return kDesignTop;
    if (co == ci + 2 && (co & 1) == (ci & 1))
        return kDesignOctave;
    return kDesignGeneral;
}

struct DesignedChain : SrcChain
{
    std::vector<double> half;
    Bank bank;
    Bank split;
    Cycle cycle;
    double passCoefficient = 1.0;
    int32_t passCount = 1;
};

constexpr int64_t kMaxDesignedCoefficients = int64_t (1) << 21;
} // namespace

int32_t src_rate_class (double rate)
{
    static const double bounds[7] = { 46050, 68100, 92100, 136200, 184200, 272400, 368400 };
    for (int32_t c = 0; c < 7; ++c)
        if (rate < bounds[c])
            return c;
    return 7;
}

bool src_has_class_chain (double inputRate, double outputRate)
{
    static const double standard[8] = { 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 };
    const auto exact = [] (double rate) { return rate > 0.0 && standard[src_rate_class (rate)] == rate; };
    return exact (inputRate) && exact (outputRate);
}

const SrcChain* src_get_chain (double inputRate, double outputRate, int32_t quality)
{
    if (! (inputRate > 0.0) || ! (outputRate > 0.0))
        return nullptr;
    const int q = std::clamp (quality, 0, 2);
    return &prototypes().chains[q][src_rate_class (inputRate)][src_rate_class (outputRate)];
}

SrcChain* src_design_filter (double inputRate, double outputRate, int32_t quality)
{
    if (! (inputRate >= 1.0) || ! (outputRate >= 1.0) || inputRate > 1.0e7 || outputRate > 1.0e7 ||
        inputRate != std::floor (inputRate) || outputRate != std::floor (outputRate))
    {
        debugTrace ("SRC: cannot design a filter from %g Hz to %g Hz", inputRate, outputRate);
        return nullptr;
    }

    auto chain = std::unique_ptr<DesignedChain> (new (std::nothrow) DesignedChain());
    if (chain == nullptr)
        return nullptr;
    chain->designed = true;
    chain->stageCount = 1;
    SrcStage& stage = chain->stages[0];

    const int64_t in = (int64_t) inputRate, out = (int64_t) outputRate;
    if (in == out)
    {
        stage.coefficients = stage.centre = stage.bank = &chain->passCoefficient;
        stage.bankTaps = &chain->passCount;
        stage.bankStride = 1;
        return chain.release();
    }

    const int64_t common = std::gcd (in, out);
    const int64_t up = out / common, down = in / common;
    const int q = std::clamp (quality, 0, 2);
    const DesignCell& cell = designCell (inputRate, outputRate);
    const int32_t n = cell.taps[q];
    const double beta = cell.beta[q];
    const double fc = cell.cutoff[q];

    // When the ratio goes down, the filter is laid out in output periods: stretch by M / L.
    const double stretch = std::max (1.0, (double) down / (double) up);
    const int64_t halfBase = (n - 1) / 2;
    const int64_t half = (int64_t) std::ceil (halfBase * stretch);
    const int64_t count = half * up;
    if (count > kMaxDesignedCoefficients || half < (down + up - 1) / up + 1)
    {
        debugTrace ("SRC: ratio %lld/%lld from %g Hz to %g Hz needs too large a filter", (long long) up,
                    (long long) down, inputRate, outputRate);
        return nullptr;
    }

    const double windowHalf = (n - 1) / 2.0;
    auto w = [&] (double x)
    {
        const double u = x / stretch;
        if (u <= -windowHalf || u >= windowHalf)
            return 0.0;
        const double sinc = u == 0.0 ? 1.0 : std::sin (kPi * fc * u) / (kPi * fc * u);
        const double r = u / windowHalf;
        return sinc * kaiserWindow (r, beta);
    };

    double total = 0.0;
    for (int64_t i = -half - 1; i <= half; ++i)
        total += w (i + 0.5);
    chain->half.resize ((size_t) count);
    for (int64_t j = 1; j <= count; ++j)
        chain->half[(size_t) (j - 1)] = w ((double) j / (double) up - (double) half);
    chain->bank = makeBank (chain->half, (int32_t) up);
    bindStage (stage, chain->half, chain->bank, 1.0 / total, (int32_t) up, (int32_t) down);
    chain->cycle.make ((int32_t) up, (int32_t) down);
    bindCycle (stage, chain->cycle);
    if (down > 1 && up <= kSrcMaxBlockedFactor && down <= kSrcMaxBlockedFactor)
    {
        chain->split = splitBank (chain->bank, (int32_t) up, (int32_t) down);
        bindSplit (stage, chain->split);
    }
    return chain.release();
}

void src_free_design (SrcChain* chain)
{
    if (chain != nullptr && chain->designed)
        delete static_cast<DesignedChain*> (chain);
}
