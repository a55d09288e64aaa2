#include "DsdDecimator.h"

#include "media/resample/KaiserWindow.h"
#include "media/resample/VectorLevel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HARBELL_DSD_AVX2 1
#endif

namespace
{
constexpr int kPrototypeTaps = 384;
constexpr int kTables = 24;
// The lookup tables count in steps of 2^-30: every output (at most the sum of the taps' magnitudes,
// 1.78 for the 8:1 filter, 1.63 for the 16:1 one) fits a 32-bit integer, which holds up to 2.
constexpr double kFixedScale = 1073741824.0;

/* The shapes of the two table stages. The 8:1 stage: output n meets the bytes n + i and
   n + 47 - i at table position i (24 positions, one output per byte). The 16:1 stage runs the 8:1
   prototype and the K 12 half-band after it as one filter (their convolution, 752 taps over 94
   bytes): output m meets the bytes 2m + i and 2m + 93 - i at position i (47 positions, one output
   per two bytes), so the 352.8 kHz samples between are never made.
   For each, the byte planes (of the biased nibble entries) each position needs in the AVX2 lookups,
   from the outermost in: the outer entries are small, their upper planes zero (no plane at all where
   every entry is the same: the bias covers it). And the runs of positions whose top planes are
   small enough to be added up as bytes (the entries of a run add up below 256): 1 within a run, 2
   where a run ends, 0 outside. A run of one position still pays: its two tables' top planes are
   added as bytes and widened once, not twice. Both checked when the tables are made. */
struct EightToOneShape
{
    static constexpr int kPositions = kTables, kSpan = 47, kStride = 1;
    static constexpr int kPlaneCounts[kPositions] = { 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3,
                                                      3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4 };
    static constexpr int kTopSums[kPositions] = {
        1, 2, 1, 1, 1, 2, 0, 1, 1, 1, 1, 1, 1, 2, 2, 0, 1, 1, 1, 1, 1, 1, 1, 2
    };
};

struct SixteenToOneShape
{
    static constexpr int kPositions = 47, kSpan = 93, kStride = 2;
    static constexpr int kPlaneCounts[kPositions] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3,
                                                      3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4 };
    static constexpr int kTopSums[kPositions] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
                                                  1, 2, 2, 2, 2, 0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1,
                                                  1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2 };
};

/* The same with the K 6 half-band, the first of three stages (DSD64 to 44.1 kHz, DSD128 to 88.2 kHz):
   560 taps over 70 bytes, output m meets the bytes 2m + i and 2m + 69 - i at position i (35 positions). */
struct SixteenToOneK6Shape
{
    static constexpr int kPositions = 35, kSpan = 69, kStride = 2;
    static constexpr int kPlaneCounts[kPositions] = { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2,
                                                      2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4 };
    static constexpr int kTopSums[kPositions] = { 0, 0, 0, 0, 0, 1, 1, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1,
                                                  2, 1, 2, 0, 0, 0, 0, 1, 1, 2, 0, 1, 1, 1, 1, 1, 2 };
};

// The half-bands folded into a 16:1 stage (K 12 the first of two stages, K 6 the first of three),
// by their index in the list of half-bands, and the folded filters' lengths (16 taps a position).
constexpr int kFoldedStage = 2, kFoldedK6Stage = 1;
constexpr int kFoldedTaps = kPrototypeTaps + 8 * (4 * 12 - 2);
constexpr int kFoldedK6Taps = kPrototypeTaps + 8 * (4 * 6 - 2);
static_assert (kFoldedTaps == 16 * SixteenToOneShape::kPositions, "one position per 16 taps");
static_assert (kFoldedK6Taps == 16 * SixteenToOneK6Shape::kPositions, "one position per 16 taps");
static_assert (SixteenToOneShape::kSpan + 1 <= kDsdFoldedHistoryBytes, "the window fits the history");
static_assert (SixteenToOneK6Shape::kSpan + 1 <= kDsdFoldedHistoryBytes, "the window fits the history");

VectorLevelChoice& vectorLevel()
{
    static VectorLevelChoice choice;
    return choice;
}

/** The lookup tables of one table stage of P positions, made from the first half of its taps. */
template <int P> struct LookupTables
{
    // Whole numbers of 2^-30 (kFixedScale), so that a sum of them is exact in any order and every
    // vector form gives the same bits. Each nibble entry is rounded once (to 2^-31, about 1e-9)
    // and a byte's entry is the sum of its two nibbles'.
    int32_t fixedBytes[P][256];
    alignas (64) int32_t lowNibble[P][16]; // whole registers for the AVX-512 lookups
    alignas (64) int32_t highNibble[P][16];
    // The same tables indexed by the byte as it lies in the stream when its bit order runs against
    // them (entry e holds the value of the reversed byte), so the bytes are never reversed one by
    // one. By nibble: the stream byte's low nibble becomes the reversed byte's high nibble.
    int32_t fixedBytesReversed[P][256];
    alignas (64) int32_t reversedLow[P][16];  // indexed by the stream byte's low nibble
    alignas (64) int32_t reversedHigh[P][16]; // indexed by its high nibble
    // For byte shuffles (AVX2): each nibble table of the four above made positive by a bias (minus
    // its smallest entry), split into its four bytes, least significant first; 16 bytes, twice (one
    // copy per 128-bit half).
    alignas (32) uint8_t nibblePlanes[4][P][4][32];
    // The biases of the 4P lookups of an output, summed, and whether every table's entries fit the
    // planes the shape gives it and the byte sums its runs make.
    uint32_t planeBias = 0;
    bool planesFit = true;

    /** Group i covers taps 8i .. 8i+7 of the first half; bit 0 meets tap 8i+7 (nearest the
        centre). A 1 bit is +1, a 0 bit -1 (the usual DSD polarity). */
    void make (const double* taps, const uint8_t* reversed, const int* planeCounts, const int* topSums)
    {
        for (int i = 0; i < P; ++i)
            for (int e = 0; e < 16; ++e)
            {
                double low = 0.0, high = 0.0;
                for (int bit = 0; bit < 4; ++bit)
                {
                    const double hl = taps[8 * i + 7 - bit], hh = taps[8 * i + 3 - bit];
                    low += (e & (1 << bit)) ? hl : -hl;
                    high += (e & (1 << bit)) ? hh : -hh;
                }
                lowNibble[i][e] = (int32_t) std::llround (low * kFixedScale);
                highNibble[i][e] = (int32_t) std::llround (high * kFixedScale);
            }
        for (int i = 0; i < P; ++i)
            for (int e = 0; e < 256; ++e)
                fixedBytes[i][e] = lowNibble[i][e & 15] + highNibble[i][e >> 4];
        for (int i = 0; i < P; ++i)
        {
            for (int e = 0; e < 256; ++e)
                fixedBytesReversed[i][e] = fixedBytes[i][reversed[e]];
            for (int x = 0; x < 16; ++x)
            {
                const int r = reversed[x] >> 4; // the nibble x with its 4 bits reversed
                reversedLow[i][x] = highNibble[i][r];
                reversedHigh[i][x] = lowNibble[i][r];
            }
        }
        const int32_t (*nibbleTables[4])[16] = { lowNibble, highNibble, reversedLow, reversedHigh };
        // An output meets each of the four sets once per table position (the bytes of one side in
        // two, those of the other side in the other two), so the biases add up to the same total
        // for every output and either bit order.
        uint32_t run[2] = {}; // the largest byte sum of a run of top planes, per pair of sets
        int runTop = -1;      // the plane a run adds to: the same for all its positions
        for (int i = 0; i < P; ++i)
        {
            if (topSums[i] != 0)
            {
                if (planeCounts[i] == 0 || (runTop >= 0 && runTop != planeCounts[i] - 1))
                    planesFit = false;
                runTop = planeCounts[i] - 1;
            }
            for (int set = 0; set < 4; ++set)
            {
                const int32_t* entries = nibbleTables[set][i];
                const int32_t lowest = *std::min_element (entries, entries + 16);
                const int32_t highest = *std::max_element (entries, entries + 16);
                const uint64_t range = (uint32_t) highest - (uint32_t) lowest;
                if (range >> (8 * planeCounts[i]) != 0)
                    planesFit = false;
                planeBias += (uint32_t) -lowest;
                for (int e = 0; e < 32; ++e)
                {
                    const uint32_t biased = (uint32_t) entries[e & 15] - (uint32_t) lowest;
                    for (int plane = 0; plane < 4; ++plane)
                        nibblePlanes[set][i][plane][e] = (uint8_t) (biased >> (8 * plane));
                }
                if (topSums[i] != 0 && planeCounts[i] > 0)
                {
                    const uint8_t* top = nibblePlanes[set][i][planeCounts[i] - 1];
                    run[set / 2] += *std::max_element (top, top + 16);
                }
            }
            if (topSums[i] == 2)
            {
                if (run[0] > 255 || run[1] > 255)
                    planesFit = false;
                run[0] = run[1] = 0;
                runTop = -1;
            }
        }
        if (runTop >= 0)
            planesFit = false; // a run that never ends
    }
};

struct DecimatorTables
{
    double prototype[kPrototypeTaps];
    double tables[kTables][256];
    LookupTables<kTables> eight;
    // The prototype convolved with the K 12 half-band (its taps 8 apart at the DSD rate).
    double folded[kFoldedTaps];
    LookupTables<SixteenToOneShape::kPositions> sixteen;
    // The prototype convolved with the K 6 half-band.
    double foldedK6[kFoldedK6Taps];
    LookupTables<SixteenToOneK6Shape::kPositions> sixteenK6;
    uint8_t reversed[256];
    double halfBandCoefficients[4][65];
    DsdHalfBandStage halfBands[4];

    DecimatorTables()
    {
        // Kaiser-windowed sinc, cut-off 0.04746 of the DSD rate (about 134 kHz at DSD64),
        // beta 17.95: stop band well below the 8:1 fold-down, taps normalised to sum to 1.
        const double fc = 0.04746, beta = 17.95;
        const double centre = (kPrototypeTaps - 1) / 2.0;
        double sum = 0.0;
        for (int n = 0; n < kPrototypeTaps; ++n)
        {
            const double x = n - centre;
            const double s = std::sin (2.0 * M_PI * fc * x) / (M_PI * x);
            const double r = x / centre;
            prototype[n] = s * kaiserWindow (r, beta);
            sum += prototype[n];
        }
        for (auto& h : prototype)
            h /= sum;

        for (int b = 0; b < 256; ++b)
        {
            uint8_t r = 0;
            for (int i = 0; i < 8; ++i)
                if (b & (1 << i))
                    r |= (uint8_t) (0x80 >> i);
            reversed[b] = r;
        }

        // Group i covers taps 8i .. 8i+7 of the first half; bit 0 meets tap 8i+7 (nearest the
        // centre). A 1 bit is +1, a 0 bit -1 (the usual DSD polarity).
        for (int i = 0; i < kTables; ++i)
            for (int e = 0; e < 256; ++e)
            {
                double v = 0.0;
                for (int bit = 0; bit < 8; ++bit)
                {
                    const double h = prototype[8 * i + 7 - bit];
                    v += (e & (1 << bit)) ? h : -h;
                }
                tables[i][e] = v;
            }
        eight.make (prototype, reversed, EightToOneShape::kPlaneCounts, EightToOneShape::kTopSums);

        // Kaiser-windowed half-band filters of 4K - 1 taps; every second tap is zero except the
        // centre (0.5), and the taps sum to 1. The sharpest (K = 64) runs at the lowest rate.
        const int ks[4] = { 4, 6, 12, 64 };
        const double betas[4] = { 8.28, 11.525, 17.335, 18.88 };
        for (int s = 0; s < 4; ++s)
        {
            const int k = ks[s];
            const int half = 2 * k - 1;
            double total = 0.0;
            for (int j = 0; j < k; ++j)
            {
                const int d = half - 2 * j;
                const double h = std::sin (M_PI * d / 2.0) / (M_PI * d);
                const double r = (double) d / (half + 1);
                const double w = kaiserWindow (r, betas[s]);
                halfBandCoefficients[s][j] = h * w;
                total += 2.0 * h * w;
            }
            for (int j = 0; j < k; ++j)
                halfBandCoefficients[s][j] *= 0.5 / total;
            halfBandCoefficients[s][k] = 0.5;
            halfBands[s].gain = 1.0;
            halfBands[s].coefficients = halfBandCoefficients[s];
            halfBands[s].k = k;
        }

        fold (kFoldedStage, folded);
        sixteen.make (folded, reversed, SixteenToOneShape::kPlaneCounts, SixteenToOneShape::kTopSums);
        fold (kFoldedK6Stage, foldedK6);
        sixteenK6.make (foldedK6, reversed, SixteenToOneK6Shape::kPlaneCounts, SixteenToOneK6Shape::kTopSums);
    }

    /** The prototype convolved with half-band `stage`, whose taps lie 8 DSD samples apart; the
        centre tap is 0.5 and every other tap between is zero. */
    void fold (int stage, double* taps) const
    {
        const double* c = halfBandCoefficients[stage];
        const int k = halfBands[stage].k;
        std::fill (taps, taps + kPrototypeTaps + 8 * (4 * k - 2), 0.0);
        for (int t = 0; t < 4 * k - 1; ++t)
        {
            const double w = t == 2 * k - 1 ? c[k] : (t % 2 != 0 ? 0.0 : c[std::min (t, 4 * k - 2 - t) / 2]);
            for (int n = 0; n < kPrototypeTaps; ++n)
                taps[8 * t + n] += w * prototype[n];
        }
    }
};

const DecimatorTables& tables()
{
    static const DecimatorTables t;
    return t;
}

void primeQueues (DsdPcmState* state)
{
    int maximum = kDsdBlockBytes;
    for (int s = 0; s < state->stageCount; ++s)
    {
        const int k = state->stages[s].k;
        for (int c = 0; c < state->channels; ++c)
        {
            auto& q = state->stageQueues[c][s];
            q.reserve (4 * k - 2 + maximum + 2);
            q.count = 4 * k - 2; // primed with zeros
        }
        maximum = (maximum + 1) / 2;
    }
    for (int c = 0; c < state->channels; ++c)
    {
        state->outputQueue[c].reserve (maximum * 2 + 2);
        // Silence before the start: with the first half-band folded in, the 93 (K 12) or 69 (K 6)
        // bytes its window and the prototype's reach back (what the half-band's primed zeros stood for).
        state->heldBytes[c] = state->folded == 1   ? SixteenToOneShape::kSpan
                              : state->folded == 2 ? SixteenToOneK6Shape::kSpan
                                                   : state->historyLength;
        std::memset (state->bytes[c], 0x55, (size_t) state->heldBytes[c]);
    }
}

/* A table stage: output n = sum over the P positions of table i at byte D n + i plus table i at
   byte D n + S - i of the buffer (history, then the block), with the shape's span S and stride D.
   Of the two bytes, the one whose bit order runs against the tables is looked up in the tables
   indexed by the reversed byte. The entries are whole numbers (of 2^-30) and their sum is exact,
   so every form gives the same bits whatever order it adds them in, and a silence pattern cancels
   exactly. */
struct EightToOneTables
{
    const int32_t (*a)[256]; // for the bytes D n + i, and for the bytes D n + S - i with their bits turned
    const int32_t (*aLow)[16], (*aHigh)[16], (*bLow)[16], (*bHigh)[16];
    // The a tables' byte planes, [table][plane][32 bytes]: the bytes D n + S - i are looked up in
    // them with their bits turned.
    const uint8_t (*aLowPlanes)[4][32], (*aHighPlanes)[4][32];
    uint32_t planeBias;
};

template <int P> EightToOneTables lookupTables (const LookupTables<P>& t, bool lsbFirst)
{
    const auto* p = t.nibblePlanes;
    if (lsbFirst)
        return {
            t.fixedBytesReversed, t.reversedLow, t.reversedHigh, t.lowNibble, t.highNibble, p[2], p[3], t.planeBias
        };
    return { t.fixedBytes, t.lowNibble, t.highNibble, t.reversedLow, t.reversedHigh, p[0], p[1], t.planeBias };
}

constexpr double kFixedStep = 1.0 / kFixedScale;

// GCC would pack the four sums into one vector register, one element at a time, which costs more
// than the sums themselves: the lookups need no vector register at all.
#if defined(__GNUC__) && ! defined(__clang__)
#define HARBELL_DSD_SCALAR_SUMS __attribute__ ((optimize ("no-tree-slp-vectorize")))
#else
#define HARBELL_DSD_SCALAR_SUMS
#endif

/** Outputs from .. count - 1 of a table stage of shape S, in plain code. */
template <class S>
HARBELL_DSD_SCALAR_SUMS void tableStageScalar (const uint8_t* buf, int count, const EightToOneTables& t, double* out,
                                               int from)
{
    constexpr int P = S::kPositions, kSpan = S::kSpan, D = S::kStride;
    if (from >= count)
        return; // the vector forms did them all
    // The bytes D n + S - i are looked up with their bit order turned, in the same tables as the
    // bytes D n + i: one set of tables (24 KB for the 8:1 stage) stays in the first-level cache where
    // two would not.
    uint8_t turned[kDsdFoldedHistoryBytes + kDsdBlockBytes];
    const uint8_t* reversed = tables().reversed;
    for (int p = D * from + kSpan - P + 1; p < D * (count - 1) + kSpan + 1; ++p)
        turned[p] = reversed[buf[p]];
    int n = from;
    if (D == 1)
    {
        // Four outputs side by side: their sums are independent, so the additions of one overlap
        // the lookups of the others. Output n + j meets the byte n + i + j and the turned byte
        // n + S - i + j at table position i, so from one position to the next three of the four
        // bytes of each side stay in registers and one is loaded. Unsigned sums: the result is
        // read back modulo 2^32.
        for (; n + 4 <= count; n += 4)
        {
            const uint8_t* pa = buf + n;
            const uint8_t* pb = turned + n + kSpan;
            uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            unsigned a0 = pa[0], a1 = pa[1], a2 = pa[2];
            unsigned b1 = pb[1], b2 = pb[2], b3 = pb[3];
            for (int i = 0; i < P; ++i)
            {
                const int32_t* e = t.a[i];
                const unsigned a3 = pa[i + 3], b0 = pb[-i];
                s0 += (uint32_t) e[a0] + (uint32_t) e[b0];
                s1 += (uint32_t) e[a1] + (uint32_t) e[b1];
                s2 += (uint32_t) e[a2] + (uint32_t) e[b2];
                s3 += (uint32_t) e[a3] + (uint32_t) e[b3];
                a0 = a1;
                a1 = a2;
                a2 = a3;
                b3 = b2;
                b2 = b1;
                b1 = b0;
            }
            out[n] = (int32_t) s0 * kFixedStep;
            out[n + 1] = (int32_t) s1 * kFixedStep;
            out[n + 2] = (int32_t) s2 * kFixedStep;
            out[n + 3] = (int32_t) s3 * kFixedStep;
        }
    }
    else
    {
        // Two outputs side by side (D bytes apart).
        for (; n + 2 <= count; n += 2)
        {
            const uint8_t* pa = buf + D * n;
            const uint8_t* pb = turned + D * n + kSpan;
            uint32_t s0 = 0, s1 = 0;
            for (int i = 0; i < P; ++i)
            {
                const int32_t* e = t.a[i];
                s0 += (uint32_t) e[pa[i]] + (uint32_t) e[pb[-i]];
                s1 += (uint32_t) e[pa[i + D]] + (uint32_t) e[pb[D - i]];
            }
            out[n] = (int32_t) s0 * kFixedStep;
            out[n + 1] = (int32_t) s1 * kFixedStep;
        }
    }
    for (; n < count; ++n)
    {
        uint32_t acc = 0;
        for (int i = 0; i < P; ++i)
            acc += (uint32_t) t.a[i][buf[D * n + i]] + (uint32_t) t.a[i][turned[D * n + kSpan - i]];
        out[n] = (int32_t) acc * kFixedStep;
    }
}

#if HARBELL_DSD_AVX2
/* Sixteen outputs per vector, one per 16-bit lane. A byte shuffle looks up 16 entries at once, so
   each nibble table (its entries made positive by a bias) is looked up one byte plane at a time.
   The two bytes an output meets at one table position share one shuffle: the byte D n + i's nibble
   is the key in a lane's low byte, the byte D n + S - i's nibble, with its bit order turned so that
   it reads the same table, the key in its high byte; a multiply-add of the two bytes by 1 then
   gives their sum as a 16-bit number. The 4P lookups of an output add up to at most 4P * 255 per
   plane (47940 for the 16:1 stage), within 16 bits; the plane sums, shifted into place and added
   modulo 2^32, less the biases, give the exact sum. A table position takes only the planes its
   entries reach, the small top planes of a run of positions are added up as bytes and take one
   multiply-add per run, and two groups of 16 outputs share each table load. With a stride of 2 the
   keys are kept apart by the parity of their byte, so that 16 outputs' keys still lie side by side. */
struct PairedKeys
{
    const uint16_t *lowA[2], *highA[2], *lowB[2], *highB[2]; // by the parity of the byte (stride 2)
};

/** Adds the lane pairs of `bytes` (the two bytes an output met) to a plane sum. */
__attribute__ ((target ("avx2"), always_inline)) inline void addPairs (__m256i& sum, __m256i bytes, __m256i ones)
{
    sum = _mm256_add_epi16 (sum, _mm256_maddubs_epi16 (bytes, ones));
    // Keeps the sums in the order written: GCC would otherwise regroup the 48 additions into a tree
    // whose intermediate values no longer fit the registers.
    __asm__("" : "+x"(sum));
}

/** Adds one table's plane looked up with the keys of G groups of 16 outputs. */
template <int G>
__attribute__ ((target ("avx2"), always_inline)) inline void
addPlane (__m256i (&acc)[G][4], int q, const uint8_t (&plane)[32], const __m256i (&keys)[G], __m256i ones)
{
    const __m256i table = _mm256_load_si256 (reinterpret_cast<const __m256i*> (plane));
    for (int g = 0; g < G; ++g)
        addPairs (acc[g][q], _mm256_shuffle_epi8 (table, keys[g]), ones);
}

/** Adds a small top plane's lookups to the byte sums of its run (or starts them). */
template <int G>
__attribute__ ((target ("avx2"), always_inline)) inline void
addBytes (__m256i (&bytes)[G], bool first, const uint8_t (&plane)[32], const __m256i (&keys)[G])
{
    const __m256i table = _mm256_load_si256 (reinterpret_cast<const __m256i*> (plane));
    for (int g = 0; g < G; ++g)
    {
        const __m256i v = _mm256_shuffle_epi8 (table, keys[g]);
        bytes[g] = first ? v : _mm256_add_epi8 (bytes[g], v);
        __asm__("" : "+x"(bytes[g]));
    }
}

/** The keys of G groups of 16 outputs at one table position, for one of the two nibbles: the byte
    D n + i's in each lane's low byte, the byte D n + S - i's (bits turned) in its high byte. */
template <int G>
__attribute__ ((target ("avx2"), always_inline)) inline void pairKeys (__m256i (&keys)[G], const uint16_t* a,
                                                                       const uint16_t* b)
{
    for (int g = 0; g < G; ++g)
        keys[g] = _mm256_or_si256 (_mm256_loadu_si256 (reinterpret_cast<const __m256i*> (a + 16 * g)),
                                   _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (b + 16 * g)));
}

/** Table position I of shape S for G groups of 16 outputs from output n on. The low nibbles' keys
    serve every plane of the low nibble table, then the high nibbles' those of the high one: one set
    of keys is held at a time, which leaves a register for the multiplier of the pair sums. */
template <class S, int I, int G>
__attribute__ ((target ("avx2"), always_inline)) inline void
addPosition (__m256i (&acc)[G][4], __m256i (&bytes)[G], const PairedKeys& k, const EightToOneTables& t, int n,
             __m256i ones)
{
    constexpr int D = S::kStride, J = S::kSpan - I;
    if constexpr (S::kPlaneCounts[I] == 0)
        return; // every entry the same: the bias holds it
    constexpr int top = S::kPlaneCounts[I] - 1;
    constexpr bool summed = S::kTopSums[I] != 0;
    constexpr bool first = I == 0 || S::kTopSums[I - (I > 0)] != 1; // the first position of its run
    const int a = n + I / D, b = n + J / D;
    __m256i keys[G];
    pairKeys<G> (keys, k.lowA[I % D] + a, k.lowB[J % D] + b);
    for (int q = 0; q < (summed ? top : top + 1); ++q)
        addPlane<G> (acc, q, t.aLowPlanes[I][q], keys, ones);
    if constexpr (summed)
        addBytes<G> (bytes, first, t.aLowPlanes[I][top], keys);
    pairKeys<G> (keys, k.highA[I % D] + a, k.highB[J % D] + b);
    for (int q = 0; q < (summed ? top : top + 1); ++q)
        addPlane<G> (acc, q, t.aHighPlanes[I][q], keys, ones);
    if constexpr (summed)
    {
        addBytes<G> (bytes, false, t.aHighPlanes[I][top], keys);
        if (S::kTopSums[I] == 2)
            for (int g = 0; g < G; ++g)
                addPairs (acc[g][top], bytes[g], ones);
    }
}

template <class S, int G, int... I>
__attribute__ ((target ("avx2"), always_inline)) inline void
addPositions (__m256i (&acc)[G][4], __m256i (&bytes)[G], const PairedKeys& k, const EightToOneTables& t, int n,
              __m256i ones, std::integer_sequence<int, I...>)
{
    (addPosition<S, I, G> (acc, bytes, k, t, n, ones), ...);
}

template <class S>
__attribute__ ((target ("avx2"))) void tableStageAvx2 (const uint8_t* buf, int count, const EightToOneTables& t,
                                                       double* out)
{
    constexpr int D = S::kStride, kSpan = S::kSpan;
    constexpr int kLanes = 16, kChunk = 512, kGroups = 2;
    // Keys per parity: a chunk's outputs reach the byte D (kChunk - 1) + kSpan; 16 more for the
    // whole vectors the keys are made in.
    constexpr int kKeys = kChunk + kSpan + 16;
    alignas (32) uint16_t lowA[D][kKeys], highA[D][kKeys], lowB[D][kKeys], highB[D][kKeys];
    PairedKeys keys;
    for (int parity = 0; parity < 2; ++parity)
    {
        const int d = parity % D;
        keys.lowA[parity] = lowA[d];
        keys.highA[parity] = highA[d];
        keys.lowB[parity] = lowB[d];
        keys.highB[parity] = highB[d];
    }
    // The nibbles with their 4 bits reversed: the low nibble of the turned byte is the reversed high
    // nibble of the byte, and the other way round.
    const __m128i turn = _mm_setr_epi8 (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    // With a stride of 2: the even bytes first, then the odd ones.
    const __m128i parities = _mm_setr_epi8 (0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i nibble = _mm_set1_epi8 (15);
    const __m256d step = _mm256_set1_pd (kFixedStep);
    const __m256i bias = _mm256_set1_epi32 ((int32_t) t.planeBias);
    const __m256i ones = _mm256_set1_epi8 (1);
    const int whole = count - count % (kLanes * kGroups);
    for (int n0 = 0; n0 < whole; n0 += kChunk)
    {
        const int length = std::min (kChunk, whole - n0);
        const uint8_t* bytes = buf + D * n0;
        const int keyCount = D * (length - 1) + kSpan + 1;
        int p = 0;
        if constexpr (D == 2)
        {
            // 32 bytes at a time: within each 128-bit half the even bytes go first, so that one
            // unpack gives 16 keys of one parity in order.
            const __m256i parities2 = _mm256_broadcastsi128_si256 (parities);
            const __m256i turn2 = _mm256_broadcastsi128_si256 (turn), nibble2 = _mm256_set1_epi8 (15);
            const __m256i zero = _mm256_setzero_si256();
            for (; p + 32 <= keyCount; p += 32)
            {
                const __m256i x =
                    _mm256_shuffle_epi8 (_mm256_loadu_si256 (reinterpret_cast<const __m256i*> (bytes + p)), parities2);
                const __m256i lo = _mm256_and_si256 (x, nibble2);
                const __m256i hi = _mm256_and_si256 (_mm256_srli_epi16 (x, 4), nibble2);
                const __m256i turnedLo = _mm256_shuffle_epi8 (turn2, hi), turnedHi = _mm256_shuffle_epi8 (turn2, lo);
                const int at = p / 2;
                uint16_t* const starts[8] = {
                    lowA[0], lowA[1], highA[0], highA[1], lowB[0], lowB[1], highB[0], highB[1]
                };
                const __m256i made[8] = {
                    _mm256_unpacklo_epi8 (lo, zero),       _mm256_unpackhi_epi8 (lo, zero),
                    _mm256_unpacklo_epi8 (hi, zero),       _mm256_unpackhi_epi8 (hi, zero),
                    _mm256_unpacklo_epi8 (zero, turnedLo), _mm256_unpackhi_epi8 (zero, turnedLo),
                    _mm256_unpacklo_epi8 (zero, turnedHi), _mm256_unpackhi_epi8 (zero, turnedHi)
                };
                for (int k = 0; k < 8; ++k)
                    _mm256_storeu_si256 (reinterpret_cast<__m256i*> (starts[k] + at), made[k]);
            }
        }
        for (; p + 16 <= keyCount; p += 16)
        {
            __m128i x = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (bytes + p));
            if (D == 2)
                x = _mm_shuffle_epi8 (x, parities);
            const __m128i lo = _mm_and_si128 (x, nibble), hi = _mm_and_si128 (_mm_srli_epi16 (x, 4), nibble);
            const __m128i turnedLo = _mm_shuffle_epi8 (turn, hi), turnedHi = _mm_shuffle_epi8 (turn, lo);
            const __m128i zero = _mm_setzero_si128();
            // Stride 1: bytes p .. p + 7, then p + 8 .. p + 15; stride 2: the even bytes from p / 2
            // on, then the odd ones.
            const int first = p / D, second = D == 1 ? p + 8 : p / 2;
            const int odd = D - 1;
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (lowA[0] + first), _mm_unpacklo_epi8 (lo, zero));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (lowA[odd] + second), _mm_unpackhi_epi8 (lo, zero));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (highA[0] + first), _mm_unpacklo_epi8 (hi, zero));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (highA[odd] + second), _mm_unpackhi_epi8 (hi, zero));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (lowB[0] + first), _mm_unpacklo_epi8 (zero, turnedLo));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (lowB[odd] + second), _mm_unpackhi_epi8 (zero, turnedLo));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (highB[0] + first), _mm_unpacklo_epi8 (zero, turnedHi));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (highB[odd] + second), _mm_unpackhi_epi8 (zero, turnedHi));
        }
        const uint8_t* reversed = tables().reversed;
        for (; p < keyCount; ++p)
        {
            const uint8_t turned = reversed[bytes[p]];
            const int parity = p % D, at = p / D;
            lowA[parity][at] = (uint16_t) (bytes[p] & 15);
            highA[parity][at] = (uint16_t) (bytes[p] >> 4);
            lowB[parity][at] = (uint16_t) ((turned & 15) << 8);
            highB[parity][at] = (uint16_t) ((turned >> 4) << 8);
        }
        for (int n = 0; n < length; n += kLanes * kGroups)
        {
            __m256i acc[kGroups][4];
            for (auto& g : acc)
                for (auto& plane : g)
                    plane = _mm256_setzero_si256();
            __m256i topSums[kGroups];
            addPositions<S, kGroups> (acc, topSums, keys, t, n, ones, std::make_integer_sequence<int, S::kPositions>());
            for (int g = 0; g < kGroups; ++g)
                for (int half = 0; half < 2; ++half)
                {
                    __m256i sum = _mm256_sub_epi32 (_mm256_setzero_si256(), bias);
                    for (int q = 0; q < 4; ++q)
                    {
                        const __m128i part =
                            half == 0 ? _mm256_castsi256_si128 (acc[g][q]) : _mm256_extracti128_si256 (acc[g][q], 1);
                        sum = _mm256_add_epi32 (sum, _mm256_slli_epi32 (_mm256_cvtepu16_epi32 (part), 8 * q));
                    }
                    double* d = out + n0 + n + 16 * g + 8 * half;
                    _mm256_storeu_pd (d, _mm256_mul_pd (_mm256_cvtepi32_pd (_mm256_castsi256_si128 (sum)), step));
                    _mm256_storeu_pd (d + 4,
                                      _mm256_mul_pd (_mm256_cvtepi32_pd (_mm256_extracti128_si256 (sum, 1)), step));
                }
        }
    }
    tableStageScalar<S> (buf, count, t, out, whole);
}
#endif

#if HARBELL_DSD_AVX2
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers and warn about them.
#pragma GCC diagnostic push
#if ! defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/* Sixteen lanes, each working through its own run of `segment` consecutive outputs, so that the
   bytes all 16 lanes need for one table position lie in one aligned row: row m holds, per lane,
   the byte m of that lane's run (as it is, and shifted down by 4: a permute reads only the low 4
   bits of each lane). The rows are made once, by byte transposes; the 48 uses of each are aligned
   loads. The nibble tables (16 entries: one register each) are looked up by permutes. The sums, one output per lane,
   are turned back into output order by 16 x 16 transposes. */
__attribute__ ((target ("avx512f"))) inline void transposeStore16 (const int32_t (*rows)[16], double* out, int stride)
{
    __m512 r[16], u[16];
    for (int i = 0; i < 16; ++i)
        r[i] = _mm512_castsi512_ps (_mm512_load_si512 (rows[i]));
    for (int i = 0; i < 16; i += 2)
    {
        u[i] = _mm512_unpacklo_ps (r[i], r[i + 1]);
        u[i + 1] = _mm512_unpackhi_ps (r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4)
        for (int j = 0; j < 2; ++j)
        {
            r[i + j] =
                _mm512_castpd_ps (_mm512_unpacklo_pd (_mm512_castps_pd (u[i + j]), _mm512_castps_pd (u[i + j + 2])));
            r[i + j + 2] =
                _mm512_castpd_ps (_mm512_unpackhi_pd (_mm512_castps_pd (u[i + j]), _mm512_castps_pd (u[i + j + 2])));
        }
    for (int i = 0; i < 16; i += 8)
        for (int j = 0; j < 4; ++j)
        {
            u[i + j] = _mm512_shuffle_f32x4 (r[i + j], r[i + j + 4], 0x88);
            u[i + j + 4] = _mm512_shuffle_f32x4 (r[i + j], r[i + j + 4], 0xDD);
        }
    for (int j = 0; j < 8; ++j)
    {
        r[j] = _mm512_shuffle_f32x4 (u[j], u[j + 8], 0x88);
        r[j + 8] = _mm512_shuffle_f32x4 (u[j], u[j + 8], 0xDD);
    }
    // r[k] now holds column kColumn[k] of the rows: the pairwise unpacks leave the middle two of
    // every four columns swapped.
    static constexpr int kColumn[16] = { 0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15 };
    const __m512d step = _mm512_set1_pd (kFixedStep);
    for (int k = 0; k < 16; ++k)
    {
        double* d = out + (size_t) kColumn[k] * (size_t) stride;
        const __m512i sums = _mm512_castps_si512 (r[k]);
        _mm512_storeu_pd (d, _mm512_mul_pd (_mm512_cvtepi32_pd (_mm512_castsi512_si256 (sums)), step));
        _mm512_storeu_pd (d + 8, _mm512_mul_pd (_mm512_cvtepi32_pd (_mm512_extracti64x4_epi64 (sums, 1)), step));
    }
}

template <class S>
__attribute__ ((target ("avx512f"))) void tableStageAvx512 (const uint8_t* buf, int count, const EightToOneTables& t,
                                                            double* out)
{
    constexpr int D = S::kStride, kSpan = S::kSpan;
    constexpr int kLanes = 16, kMaxSegment = 128 / D, kGroups = 4;
    // The rows are made 16 at a time, so there is room for up to 15 beyond the last one used.
    constexpr int kRows = (D * kMaxSegment + kSpan + 15) & ~15;
    alignas (64) int32_t low[kRows][kLanes];
    alignas (64) int32_t high[kRows][kLanes];
    alignas (64) int32_t sums[16][kLanes];
    // A copy with room behind it for the last lane's surplus rows.
    alignas (64) uint8_t bytes[kDsdFoldedHistoryBytes + kDsdBlockBytes + 32];
    const int used = count > 0 ? D * (count - 1) + kSpan + 1 : 0;
    std::memcpy (bytes, buf, (size_t) used);
    std::memset (bytes + used, 0, 32);

    // The positions whose entries are all the same are not looked up: their sum starts every output.
    uint32_t constant = 0;
    for (int i = 0; i < S::kPositions; ++i)
        if (S::kPlaneCounts[i] == 0)
            constant +=
                (uint32_t) t.aLow[i][0] + (uint32_t) t.aHigh[i][0] + (uint32_t) t.bLow[i][0] + (uint32_t) t.bHigh[i][0];
    const __m512i skipped = _mm512_set1_epi32 ((int32_t) constant);
    int first = 0;
    while (count - first >= kLanes * 16)
    {
        const int segment = std::min (kMaxSegment, ((count - first) / kLanes) & ~15);
        const int rows = D * segment + kSpan;
        const uint8_t* src = bytes + D * first;
        for (int m0 = 0; m0 < rows; m0 += 16)
        {
            // 16 bytes of each lane's run, turned into 16 rows of one byte per lane.
            __m128i x[16], y[16];
            for (int l = 0; l < kLanes; ++l)
                x[l] =
                    _mm_loadu_si128 (reinterpret_cast<const __m128i*> (src + (size_t) l * (size_t) (D * segment) + m0));
            for (int pass = 0; pass < 4; ++pass)
            {
                for (int i = 0; i < 8; ++i)
                {
                    y[2 * i] = _mm_unpacklo_epi8 (x[i], x[i + 8]);
                    y[2 * i + 1] = _mm_unpackhi_epi8 (x[i], x[i + 8]);
                }
                std::copy (y, y + 16, x);
            }
            for (int m = 0; m < 16; ++m)
            {
                const __m512i v = _mm512_cvtepu8_epi32 (x[m]);
                _mm512_store_si512 (low[m0 + m], v);
                _mm512_store_si512 (high[m0 + m], _mm512_srli_epi32 (v, 4));
            }
        }
        for (int o0 = 0; o0 < segment; o0 += 16)
        {
            for (int o = o0; o < o0 + 16; o += kGroups)
            {
                __m512i acc[kGroups];
                for (auto& sum : acc)
                    sum = skipped;
                for (int i = 0; i < S::kPositions; ++i)
                {
                    if (S::kPlaneCounts[i] == 0)
                        continue; // every entry the same: the bias holds it
                    const __m512i aLow = _mm512_load_si512 (t.aLow[i]), aHigh = _mm512_load_si512 (t.aHigh[i]);
                    const __m512i bLow = _mm512_load_si512 (t.bLow[i]), bHigh = _mm512_load_si512 (t.bHigh[i]);
                    for (int g = 0; g < kGroups; ++g)
                    {
                        const int ra = D * (o + g) + i, rb = D * (o + g) + kSpan - i;
                        const __m512i va =
                            _mm512_add_epi32 (_mm512_permutexvar_epi32 (_mm512_load_si512 (low[ra]), aLow),
                                              _mm512_permutexvar_epi32 (_mm512_load_si512 (high[ra]), aHigh));
                        const __m512i vb =
                            _mm512_add_epi32 (_mm512_permutexvar_epi32 (_mm512_load_si512 (low[rb]), bLow),
                                              _mm512_permutexvar_epi32 (_mm512_load_si512 (high[rb]), bHigh));
                        acc[g] = _mm512_add_epi32 (acc[g], _mm512_add_epi32 (va, vb));
                    }
                }
                for (int g = 0; g < kGroups; ++g)
                    _mm512_store_si512 (sums[o - o0 + g], acc[g]);
            }
            transposeStore16 (sums, out + first + o0, segment);
        }
        first += kLanes * segment;
    }
    tableStageScalar<S> (buf, count, t, out, first);
}
#pragma GCC diagnostic pop
#endif

/* One half-band output over the window x[0 .. 4K - 2]: the centre tap, then the symmetric pairs
   in four partial sums (vector lanes), the leftover pairs into the first. Both forms use the same
   operations in the same order (no fused multiply-add), so they give the same bits. */
inline double halfBandScalar (const double* x, const double* c, int k)
{
    double acc[4] = { x[2 * k - 1] * c[k], 0.0, 0.0, 0.0 };
    int j = 0;
    for (; j + 3 < k; j += 4)
        for (int u = 0; u < 4; ++u)
            acc[u] += (x[2 * (j + u)] + x[4 * k - 2 - 2 * (j + u)]) * c[j + u];
    for (; j < k; ++j)
        acc[0] += (x[2 * j] + x[4 * k - 2 - 2 * j]) * c[j];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

/** The samples `count` half-band windows of K from w need, split: evens[i] = w[2i] (count + 2K - 1
    of them), odds[i] = w[2i + 1] (count + K - 1). */
inline void splitEvenOdd (const double* w, int count, int k, double* evens, double* odds)
{
    for (int i = 0; i < count + 2 * k - 1; ++i)
        evens[i] = w[2 * i];
    for (int i = 0; i < count + k - 1; ++i)
        odds[i] = w[2 * i + 1];
}

// Vectors of W doubles that may lie anywhere a double may (GCC's vector extensions: the function
// a form is inlined into decides which instructions carry them out). The type is reached through
// this struct because a template argument would lose its alignment attribute.
template <int W> struct Doubles
{
    typedef double V __attribute__ ((vector_size (W * sizeof (double)), aligned (sizeof (double)), may_alias));
};

/* sum = a + b. Where the processor has fused multiply-adds, a * 1 + b: the same single rounding, so
   the same bits, but carried out by the multiply units, which a half-band tap (two additions, one
   multiplication) leaves half idle. Written out so that the compiler cannot turn it back into an
   addition, and without a vector return value (whose calling convention would depend on the
   target). */
template <int W> struct ExactAdder
{
    typedef typename Doubles<W>::V V;
    __attribute__ ((always_inline)) void operator() (const V& a, const V& b, V& sum) const { sum = a + b; }
};

#if HARBELL_DSD_AVX2 && ! defined(__clang__) // clang checks the register size outside the AVX code
template <> struct ExactAdder<4>
{
    typedef Doubles<4>::V V;
    V one = { 1.0, 1.0, 1.0, 1.0 };
    __attribute__ ((always_inline)) void operator() (const V& a, const V& b, V& sum) const
    {
        sum = a; // 1 * sum + b: the first operand is the one overwritten, and its value is free to go
        __asm__("vfmadd213pd %2, %1, %0" : "+x"(sum) : "x"(one), "xm"(b));
    }
};

template <> struct ExactAdder<8>
{
    typedef Doubles<8>::V V;
    V one = { 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0 };
    __attribute__ ((always_inline)) void operator() (const V& a, const V& b, V& sum) const
    {
        sum = a;
        __asm__("vfmadd213pd %2, %1, %0" : "+v"(sum) : "v"(one), "vm"(b));
    }
};
#endif

/* Two vectors of half-band outputs side by side, so that eight independent sums are in flight. The
   even samples vector v's outputs meet at tap j start at ev[v] + j * step (the mirror tap: at
   2K - 1 - j), their centre samples at centre[v]. Each output sums the same terms in the same four
   partial sums and order as halfBandScalar; this file is built without contracting a multiply and
   an add into one (the exact adds of ExactAdder multiply by 1 only), so every vector width gives
   the same bits. */
template <int W>
__attribute__ ((always_inline)) inline void halfBandTwoVectors (const double* const (&ev)[2], std::ptrdiff_t step,
                                                                const double* const (&centre)[2], const double* c,
                                                                int k, double gain, double* const (&out)[2])
{
    typedef typename Doubles<W>::V V;
    const std::ptrdiff_t m = 2 * k - 1;
    V acc[2][4];
    for (int v = 0; v < 2; ++v)
    {
        acc[v][0] = *reinterpret_cast<const V*> (centre[v]) * c[k];
        acc[v][1] = acc[v][2] = acc[v][3] = V{};
    }
    int j = 0;
    for (; j + 3 < k; j += 4)
        for (int u = 0; u < 4; ++u)
            for (int v = 0; v < 2; ++v)
                acc[v][u] += (*reinterpret_cast<const V*> (ev[v] + (j + u) * step) +
                              *reinterpret_cast<const V*> (ev[v] + (m - j - u) * step)) *
                             c[j + u];
    for (; j < k; ++j)
        for (int v = 0; v < 2; ++v)
            acc[v][0] += (*reinterpret_cast<const V*> (ev[v] + j * step) +
                          *reinterpret_cast<const V*> (ev[v] + (m - j) * step)) *
                         c[j];
    for (int v = 0; v < 2; ++v)
        *reinterpret_cast<V*> (out[v]) = gain * ((acc[v][0] + acc[v][1]) + (acc[v][2] + acc[v][3]));
}

/** Keeps a loaded value in a register: without this GCC loads it again at each use. (Clang checks
    the register's size outside the AVX code, so it is left to its own choice.) */
template <int W> __attribute__ ((always_inline)) inline void inRegister (typename Doubles<W>::V& v)
{
#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__)
    if constexpr (W == 8)
        __asm__("" : "+v"(v));
    else
        __asm__("" : "+x"(v));
#else
    (void) v;
#endif
}

/* Two vectors of half-band outputs from consecutive rows (row r at rows + r W): outputs o and o + 1,
   the rows o + t and o + m - t at tap t for the first, o + 1 + t and o + 1 + m - t for the second. So
   from one tap to the next each keeps one row of the other's and loads one: two row loads per tap
   for both, where loading each output's rows afresh took four, and the loads were what bounded the
   sums. The terms go into the same four partial sums in the same order as halfBandScalar. */
template <int W>
__attribute__ ((always_inline)) inline void halfBandRowPair (const double* rows, const double* centres, const double* c,
                                                             int k, double gain, double* out)
{
    typedef typename Doubles<W>::V V;
    const int m = 2 * k - 1;
    V first[4], second[4];
    first[0] = *reinterpret_cast<const V*> (centres) * c[k];
    second[0] = *reinterpret_cast<const V*> (centres + W) * c[k];
    first[1] = first[2] = first[3] = second[1] = second[2] = second[3] = V{};
    ExactAdder<W> pairAdd;
#define HARBELL_DSD_ROW(r) (*reinterpret_cast<const V*> (rows + W * (std::ptrdiff_t) (r)))
    V front = HARBELL_DSD_ROW (0);    // the first output's front row at tap t
    V back = HARBELL_DSD_ROW (m + 1); // the second output's back row at tap t
    int t = 0;
    for (; t + 3 < k; t += 4)
        for (int u = 0; u < 4; ++u)
        {
            V nextFront = HARBELL_DSD_ROW (t + u + 1), nextBack = HARBELL_DSD_ROW (m - t - u);
            inRegister<W> (nextFront);
            inRegister<W> (nextBack);
            V pair;
            pairAdd (front, nextBack, pair);
            first[u] += pair * c[t + u];
            second[u] += (nextFront + back) * c[t + u];
            front = nextFront;
            back = nextBack;
        }
    for (; t < k; ++t)
    {
        const V nextFront = HARBELL_DSD_ROW (t + 1), nextBack = HARBELL_DSD_ROW (m - t);
        first[0] += (front + nextBack) * c[t];
        second[0] += (nextFront + back) * c[t];
        front = nextFront;
        back = nextBack;
    }
    *reinterpret_cast<V*> (out) = gain * ((first[0] + first[1]) + (first[2] + first[3]));
    *reinterpret_cast<V*> (out + W) = gain * ((second[0] + second[1]) + (second[2] + second[3]));
}
#undef HARBELL_DSD_ROW

/* `outputs` half-band outputs, two vectors of them at a time, over the even and odd samples split
   apart in chunks: the samples that one tap meets in consecutive windows then lie side by side. */
template <int W>
__attribute__ ((always_inline)) inline void halfBandSplit (const double* x, int outputs, const double* c, int k,
                                                           double gain, double* out)
{
    constexpr int kChunk = 2048;
    alignas (64) double evens[kChunk + 2 * 64 + 8];
    alignas (64) double odds[kChunk + 64 + 8];
    if (k > 64)
    {
        for (int i = 0; i < outputs; ++i)
            out[i] = gain * halfBandScalar (x + 2 * i, c, k);
        return;
    }
    for (int first = 0; first < outputs; first += kChunk)
    {
        const int count = std::min (kChunk, outputs - first);
        const double* w = x + 2 * first;
        splitEvenOdd (w, count, k, evens, odds);
        int o = 0;
        for (; o + 2 * W <= count; o += 2 * W)
            halfBandTwoVectors<W> ({ evens + o, evens + o + W }, 1, { odds + o + k - 1, odds + o + W + k - 1 }, c, k,
                                   gain, { out + first + o, out + first + o + W });
        for (; o < count; ++o)
            out[first + o] = gain * halfBandScalar (w + 2 * o, c, k);
    }
}

// Element orders for the lanes form: the even and odd elements of two vectors (in the order
// kRow: element j of the result is the even or odd element kRow[j]), and two vectors' first and
// second halves interleaved (applied log2 W times to W vectors, a transpose).
// Clang stores a shuffle's result with the vector's natural alignment whatever V says, so the
// vectors these write (and read) are locals kept at full alignment.
#define HARBELL_DSD_LANE_SHUFFLES(W, EVENS, ODDS, LOW, HIGH, ROWS)                                                     \
    template <> struct LaneShuffles<W>                                                                                 \
    {                                                                                                                  \
        typedef typename Doubles<W>::V V;                                                                              \
        static constexpr int kRow[W] = { ROWS };                                                                       \
        __attribute__ ((always_inline)) static void evens (const V& a, const V& b, V& out)                             \
        {                                                                                                              \
            out = __builtin_shufflevector (a, b, EVENS);                                                               \
        }                                                                                                              \
        __attribute__ ((always_inline)) static void odds (const V& a, const V& b, V& out)                              \
        {                                                                                                              \
            out = __builtin_shufflevector (a, b, ODDS);                                                                \
        }                                                                                                              \
        __attribute__ ((always_inline)) static void low (const V& a, const V& b, V& out)                               \
        {                                                                                                              \
            out = __builtin_shufflevector (a, b, LOW);                                                                 \
        }                                                                                                              \
        __attribute__ ((always_inline)) static void high (const V& a, const V& b, V& out)                              \
        {                                                                                                              \
            out = __builtin_shufflevector (a, b, HIGH);                                                                \
        }                                                                                                              \
    };
template <int W> struct LaneShuffles;
#define HARBELL_LIST(...) __VA_ARGS__
HARBELL_DSD_LANE_SHUFFLES (2, HARBELL_LIST (0, 2), HARBELL_LIST (1, 3), HARBELL_LIST (0, 2), HARBELL_LIST (1, 3),
                           HARBELL_LIST (0, 1))
// Four doubles: AVX2 has no shuffle across the 128-bit halves of two registers, so orders that
// cross them take two or three instructions each. The even and odd elements are taken within the
// halves (elements 0, 2, 1, 3) and the transpose below needs no such order either.
HARBELL_DSD_LANE_SHUFFLES (4, HARBELL_LIST (0, 4, 2, 6), HARBELL_LIST (1, 5, 3, 7), HARBELL_LIST (0, 4, 2, 6),
                           HARBELL_LIST (1, 5, 3, 7), HARBELL_LIST (0, 2, 1, 3))
HARBELL_DSD_LANE_SHUFFLES (8, HARBELL_LIST (0, 2, 4, 6, 8, 10, 12, 14), HARBELL_LIST (1, 3, 5, 7, 9, 11, 13, 15),
                           HARBELL_LIST (0, 8, 1, 9, 2, 10, 3, 11), HARBELL_LIST (4, 12, 5, 13, 6, 14, 7, 15),
                           HARBELL_LIST (0, 1, 2, 3, 4, 5, 6, 7))
#undef HARBELL_LIST
#undef HARBELL_DSD_LANE_SHUFFLES

/** Transposes W x W doubles in place: afterwards v[j] holds element j of every former v[i]. */
template <int W> __attribute__ ((always_inline)) inline void transposeLanes (typename Doubles<W>::V (&v)[W])
{
    typedef typename Doubles<W>::V V;
    typedef LaneShuffles<W> S;
    for (int pass = 1; pass < W; pass *= 2)
    {
        alignas (64) V y[W];
        for (int i = 0; i < W / 2; ++i)
        {
            S::low (v[i], v[i + W / 2], y[2 * i]);
            S::high (v[i], v[i + W / 2], y[2 * i + 1]);
        }
        for (int i = 0; i < W; ++i)
            v[i] = y[i];
    }
}

/** Four doubles: pairs of elements within the halves, then the halves, one instruction each. */
template <> __attribute__ ((always_inline)) inline void transposeLanes<4> (Doubles<4>::V (&v)[4])
{
    typedef Doubles<4>::V V;
    typedef LaneShuffles<4> S;
    alignas (64) V t[4];
    S::low (v[0], v[1], t[0]);
    S::high (v[0], v[1], t[1]);
    S::low (v[2], v[3], t[2]);
    S::high (v[2], v[3], t[3]);
    v[0] = __builtin_shufflevector (t[0], t[2], 0, 1, 4, 5);
    v[1] = __builtin_shufflevector (t[1], t[3], 0, 1, 4, 5);
    v[2] = __builtin_shufflevector (t[0], t[2], 2, 3, 6, 7);
    v[3] = __builtin_shufflevector (t[1], t[3], 2, 3, 6, 7);
}

/* The half-band sums with W lanes, each working through its own run of `segment` consecutive
   outputs: the even samples all W lanes need for one tap then lie in one aligned row (row r holds,
   per lane, the even sample r of that lane's run; the odd rows hold the centre samples), so the
   taps' loads are aligned and need no copy per tap. The rows are made once per run by W x W
   transposes of the queue, and the outputs, one per lane, are turned back into order the same way.
   Returns the outputs done (a whole number of runs); the rest is left to halfBandSplit. */
template <int W>
__attribute__ ((always_inline)) inline int halfBandLanes (const double* x, int outputs, const double* c, int k,
                                                          double gain, double* out)
{
    typedef typename Doubles<W>::V V;
    typedef LaneShuffles<W> S;
    // A run's rows reach K - 1 beyond it on either side, so the longer the runs the fewer rows per
    // output to transpose; 1024 outputs (a block's) per pass at most.
    constexpr int kMaxSegment = 1024 / W;
    alignas (64) double evens[(kMaxSegment + 2 * 64) * W];
    alignas (64) double odds[(kMaxSegment + 2 * 64) * W];
    alignas (64) double sums[W * W];
    if (k > 64)
        return 0;
    const int m = 2 * k - 1;
    int first = 0;
    while (outputs - first >= W * W)
    {
        const int segment = std::min (kMaxSegment, ((outputs - first) / W) & ~(W - 1));
        const double* w = x + 2 * first;
        // Rows 0 .. segment + m - 1 of evens; the centres need the odd rows up to segment + k - 2.
        // W rows at a time read the odd sample after the last even one, so the last row is left to
        // the scalar loop: the queue need not hold that sample.
        const int rows = segment + m;
        int r0 = 0;
        for (; r0 + W < rows; r0 += W)
        {
            alignas (64) V e[W], o[W];
            for (int l = 0; l < W; ++l)
            {
                const double* p = w + 2 * ((size_t) l * (size_t) segment + (size_t) r0);
                alignas (64) const V lo = *reinterpret_cast<const V*> (p);
                alignas (64) const V hi = *reinterpret_cast<const V*> (p + W);
                S::evens (lo, hi, e[l]);
                S::odds (lo, hi, o[l]);
            }
            transposeLanes<W> (e);
            transposeLanes<W> (o);
            for (int j = 0; j < W; ++j)
            {
                *reinterpret_cast<V*> (evens + (size_t) (r0 + S::kRow[j]) * W) = e[j];
                *reinterpret_cast<V*> (odds + (size_t) (r0 + S::kRow[j]) * W) = o[j];
            }
        }
        for (int r = r0; r < rows; ++r)
            for (int l = 0; l < W; ++l)
            {
                const double* p = w + 2 * ((size_t) l * (size_t) segment + (size_t) r);
                evens[r * W + l] = p[0];
                if (r < segment + k - 1)
                    odds[r * W + l] = p[1];
            }
        for (int o0 = 0; o0 < segment; o0 += W)
        {
            for (int o = o0; o < o0 + W; o += 2)
                halfBandRowPair<W> (evens + o * W, odds + (o + k - 1) * W, c, k, gain, sums + (o - o0) * W);
            // Column l (lane l's outputs o0 .. o0 + W - 1) goes to its run.
            alignas (64) V columns[W];
            for (int i = 0; i < W; ++i)
                columns[i] = *reinterpret_cast<const V*> (sums + i * W);
            transposeLanes<W> (columns);
            for (int l = 0; l < W; ++l)
                *reinterpret_cast<V*> (out + first + o0 + (size_t) l * (size_t) segment) = columns[l];
        }
        first += W * segment;
    }
    return first;
}

/** The lanes form where the filter is long enough to gain from it, the split form for the rest. */
template <int W>
__attribute__ ((always_inline)) inline void halfBandAll (const double* x, int outputs, const double* c, int k,
                                                         double gain, double* out)
{
    const int done = k > 4 ? halfBandLanes<W> (x, outputs, c, k, gain, out) : 0;
    halfBandSplit<W> (x + 2 * done, outputs - done, c, k, gain, out + done);
}

void halfBandBlockPlain (const double* x, int outputs, const double* c, int k, double gain, double* out)
{
    halfBandAll<2> (x, outputs, c, k, gain, out);
}

#if HARBELL_DSD_AVX2
__attribute__ ((target ("avx2,fma"))) void halfBandBlockAvx2 (const double* x, int outputs, const double* c, int k,
                                                              double gain, double* out)
{
    halfBandAll<4> (x, outputs, c, k, gain, out);
}

__attribute__ ((target ("avx512f"))) void halfBandBlockAvx512 (const double* x, int outputs, const double* c, int k,
                                                               double gain, double* out)
{
    halfBandAll<8> (x, outputs, c, k, gain, out);
}
#endif

/** `outputs` half-band outputs, the window moving by 2 input samples each, times the gain. */
void halfBandBlock (const double* x, int outputs, const double* c, int k, double gain, double* out)
{
#if HARBELL_DSD_AVX2
    const VectorLevel level = vectorLevel().get();
    if (level == VectorLevel::Avx512)
    {
        halfBandBlockAvx512 (x, outputs, c, k, gain, out);
        return;
    }
    if (level >= VectorLevel::Avx2)
    {
        halfBandBlockAvx2 (x, outputs, c, k, gain, out);
        return;
    }
#endif
    halfBandBlockPlain (x, outputs, c, k, gain, out);
}

/** count outputs of the table stage of shape S over buf (its history, then the block). */
template <class S, int P>
void tableStage (const LookupTables<P>& lookup, const uint8_t* buf, int count, bool lsbFirst, double* out)
{
    const EightToOneTables t = lookupTables (lookup, lsbFirst);
#if HARBELL_DSD_AVX2
    const VectorLevel level = vectorLevel().get();
    if (level == VectorLevel::Avx512 && lookup.planesFit)
    {
        tableStageAvx512<S> (buf, count, t, out);
        return;
    }
    if (level >= VectorLevel::Avx2 && lookup.planesFit)
    {
        tableStageAvx2<S> (buf, count, t, out);
        return;
    }
#endif
    tableStageScalar<S> (buf, count, t, out, 0);
}

/** The 16:1 table stage of shape S (the first half-band folded in) over the bytes held: output m
    needs the bytes up to 2m + S of the buffer, and is made once the byte after it is there too, as
    the half-band made its output once its queue held one sample beyond the window: the outputs come
    when they came. They go to the second half-band's queue. */
template <class S, int P> void runFolded (DsdPcmState* state, int channel, const LookupTables<P>& lookup)
{
    uint8_t* buf = state->bytes[channel];
    const int held = state->heldBytes[channel];
    constexpr int kSpan = S::kSpan;
    const int outputs = held >= kSpan + 2 ? (held - kSpan - 2) / 2 + 1 : 0;
    auto& first = state->stageQueues[channel][1];
    if (first.room() < outputs)
        first.data.resize ((size_t) (first.count + outputs));
    tableStage<S> (lookup, buf, outputs, state->lsbFirst != 0, first.data.data() + first.count);
    first.count += outputs;
    state->heldBytes[channel] = held - 2 * outputs;
    std::memmove (buf, buf + 2 * outputs, (size_t) state->heldBytes[channel]);
}

/** Runs one block of newBytes bytes (already behind the history) through every stage. */
void runBlock (DsdPcmState* state, int channel, int newBytes)
{
    uint8_t* buf = state->bytes[channel];
    int firstHalfBand = 0;
    if (state->folded != 0)
    {
        state->heldBytes[channel] += newBytes;
        if (state->folded == 1)
            runFolded<SixteenToOneShape> (state, channel, tables().sixteen);
        else
            runFolded<SixteenToOneK6Shape> (state, channel, tables().sixteenK6);
        firstHalfBand = 1;
    }
    else
    {
        auto& first = state->stageCount > 0 ? state->stageQueues[channel][0] : state->outputQueue[channel];
        if (first.room() < newBytes)
            first.data.resize ((size_t) (first.count + newBytes));
        tableStage<EightToOneShape> (tables().eight, buf, newBytes, state->lsbFirst != 0,
                                     first.data.data() + first.count);
        first.count += newBytes;
        std::memmove (buf, buf + newBytes, (size_t) state->historyLength);
    }

    for (int s = firstHalfBand; s < state->stageCount; ++s)
    {
        auto& q = state->stageQueues[channel][s];
        const int k = state->stages[s].k;
        const double* c = state->stages[s].coefficients;
        const double g = state->stages[s].gain;
        if (q.count < 4 * k)
            continue;
        const int outputs = (q.count - 4 * k) / 2 + 1;
        auto& next = s + 1 < state->stageCount ? state->stageQueues[channel][s + 1] : state->outputQueue[channel];
        if (next.room() < outputs)
            next.data.resize ((size_t) (next.count + outputs));
        halfBandBlock (q.data.data(), outputs, c, k, g, next.data.data() + next.count);
        next.count += outputs;
        const int start = 2 * outputs;
        q.drop (start);
    }
}

int takeOutputs (DsdPcmState* state, int channel, float* output, int wanted)
{
    auto& q = state->outputQueue[channel];
    const int n = std::min (wanted, q.count);
    const double* src = q.data.data();
    const double gain = state->gain;
    if (state->destinationStride == 1)
        for (int i = 0; i < n; ++i)
            output[i] = (float) (src[i] * gain);
    else
        for (int i = 0; i < n; ++i)
            output[(size_t) i * (size_t) state->destinationStride] = (float) (src[i] * gain);
    q.drop (n);
    return n;
}
} // namespace

void DsdSampleQueue::drop (int n)
{
    if (n <= 0)
        return;
    n = std::min (n, count);
    std::memmove (data.data(), data.data() + n, (size_t) (count - n) * sizeof (double));
    count -= n;
}

int32_t dsd_pcm_create (float inputRate, int32_t sourceStride, int32_t lsbFirst, float outputRate,
                        int32_t destinationStride, float gainDb, int32_t channels, DsdPcmState* state)
{
    if (state == nullptr || channels < 1 || channels > kDsdMaxChannels || ! (inputRate > 0.0f) || ! (outputRate > 0.0f))
        return -1;
    const int halvings = (int) std::lround (std::log2 ((double) inputRate / (double) outputRate));
    const int stageCount = std::max (0, halvings - 3);
    if (halvings < 3 || stageCount > kDsdMaxStages)
        return -1;

    dsd_pcm_free (state);
    state->channels = channels;
    state->historyLength = kDsdHistoryBytes;
    state->sourceStride = std::max (1, sourceStride);
    state->destinationStride = std::max (1, destinationStride);
    state->lsbFirst = lsbFirst ? 1 : 0;
    state->gain = std::pow (10.0, gainDb / 20.0);
    state->stageCount = stageCount;
    state->stages = tables().halfBands + (kDsdMaxStages - stageCount);
    // The first half-band runs inside the table stage where it is the K 12 or the K 6 one.
    const int firstK = stageCount > 0 ? state->stages[0].k : 0;
    state->folded = stageCount >= 2 && firstK == tables().halfBands[kFoldedStage].k     ? 1
                    : stageCount >= 2 && firstK == tables().halfBands[kFoldedK6Stage].k ? 2
                                                                                        : 0;

    int latency = 24;
    for (int s = 0; s < stageCount; ++s)
        latency = (latency - 1) / 2 + state->stages[s].k;
    state->latency = latency;
    primeQueues (state);
    return latency;
}

int32_t dsd_pcm_translate (DsdPcmState* state, const uint8_t* input, int32_t byteCount, int32_t channel, float* output,
                           int32_t wanted)
{
    if (state == nullptr || channel < 0 || channel >= state->channels || byteCount < 0 || wanted < 0)
        return 0;
    int written = 0;
    int fed = 0;
    for (;;)
    {
        written += takeOutputs (state, channel, output + (size_t) written * (size_t) state->destinationStride,
                                wanted - written);
        if (fed >= byteCount)
            break;
        const int n = std::min (kDsdBlockBytes, byteCount - fed);
        uint8_t* dst = state->bytes[channel] + state->heldBytes[channel];
        if (state->sourceStride == 1)
            std::memcpy (dst, input + fed, (size_t) n);
        else
            for (int i = 0; i < n; ++i)
                dst[i] = input[(size_t) (fed + i) * (size_t) state->sourceStride];
        fed += n;
        runBlock (state, channel, n);
    }
    return written;
}

int32_t dsd_pcm_extra_decimation (const DsdPcmState* state)
{
    return state != nullptr ? (1 << state->stageCount) : 1;
}

int32_t dsd_pcm_finish (DsdPcmState* state, int32_t channel, float* output, int32_t wanted)
{
    if (state == nullptr || channel < 0 || channel >= state->channels || wanted < 0)
        return 0;
    int written = 0;
    while (written < wanted)
    {
        written += takeOutputs (state, channel, output + (size_t) written * (size_t) state->destinationStride,
                                wanted - written);
        if (written >= wanted)
            break;
        std::memset (state->bytes[channel] + state->heldBytes[channel], 0x55, kDsdBlockBytes);
        runBlock (state, channel, kDsdBlockBytes);
    }
    return written;
}

int32_t dsd_pcm_queued (const DsdPcmState* state, int32_t channel)
{
    if (state == nullptr || channel < 0 || channel >= state->channels)
        return 0;
    return state->outputQueue[channel].count;
}

void dsd_pcm_set_gain (DsdPcmState* state, float gainDb)
{
    if (state != nullptr)
        state->gain = std::pow (10.0, gainDb / 20.0);
}

void dsd_pcm_reset (DsdPcmState* state)
{
    if (state != nullptr && state->channels > 0)
        primeQueues (state);
}

void dsd_pcm_free (DsdPcmState* state)
{
    if (state == nullptr)
        return;
    for (int c = 0; c < kDsdMaxChannels; ++c)
    {
        for (auto& q : state->stageQueues[c])
            q = DsdSampleQueue();
        state->outputQueue[c] = DsdSampleQueue();
    }
}

const double* dsd_pcm_prototype()
{
    return tables().prototype;
}
const DsdHalfBandStage* dsd_pcm_half_bands()
{
    return tables().halfBands;
}

double dsd_pcm_table (int table, int entry)
{
    if (table < 0 || table >= kTables || entry < 0 || entry > 255)
        return 0.0;
    return tables().tables[table][entry];
}

void dsd_pcm_half_band (int stage, const double* input, int outputs, double* output)
{
    if (stage < 0 || stage >= kDsdMaxStages || input == nullptr || output == nullptr || outputs <= 0)
        return;
    const DsdHalfBandStage& s = tables().halfBands[stage];
    halfBandBlock (input, outputs, s.coefficients, s.k, s.gain, output);
}

uint8_t dsd_reverse_bits (uint8_t b)
{
    return tables().reversed[b];
}

void dsd_pcm_use_vector_code (int level)
{
    vectorLevel().force (level);
}

int32_t dsd_pcm_vector_code()
{
    return (int32_t) vectorLevel().get();
}
