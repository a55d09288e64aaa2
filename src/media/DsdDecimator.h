#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/** DSD-to-PCM decimation: a 384-tap lowpass evaluated through byte lookup tables decimates the
    1-bit stream by 8 (one output per input byte), then up to four half-band stages halve the rate
    each. Where the first half-band is the K 12 or the K 6 one (two or three stages), it runs inside
    the table stage: one set of byte tables holds the two filters convolved (752 or 560 taps) and
    decimates by 16, which costs fewer lookups than the 8:1 stage alone and leaves out the
    half-band's work. Free functions over a
    state that the caller owns; per channel, blocks of at most 4096 input bytes; the state keeps
    its history between calls. */

constexpr int kDsdMaxChannels = 6;
constexpr int kDsdMaxStages = 4;
constexpr int kDsdBlockBytes = 4096;
constexpr int kDsdHistoryBytes = 47;
/** The most bytes held before a block when the first half-band runs inside the table stage as one
    16:1 filter (over 94 bytes with the K 12, the longer): its window less one, and one more between
    its outputs. */
constexpr int kDsdFoldedHistoryBytes = 94;

/** A queue of doubles that grows only when a caller overruns the size planned at creation. */
struct DsdSampleQueue
{
    std::vector<double> data;
    int count = 0;

    void reserve (int capacity)
    {
        data.assign ((size_t) capacity, 0.0);
        count = 0;
    }
    int room() const { return (int) data.size() - count; }
    void push (double v)
    {
        if (count == (int) data.size())
            data.resize (data.size() * 2 + 16);
        data[(size_t) count++] = v;
    }
    void drop (int n);
};

struct DsdHalfBandStage
{
    double gain = 1.0;
    const double* coefficients = nullptr; // K + 1 values, the last one the centre tap 0.5
    int32_t k = 0;
};

struct DsdPcmState
{
    int32_t channels = 0;
    int32_t historyLength = kDsdHistoryBytes;
    int32_t sourceStride = 1;
    int32_t destinationStride = 1;
    int32_t lsbFirst = 1;
    double gain = 1.0;
    uint8_t bytes[kDsdMaxChannels][kDsdFoldedHistoryBytes + kDsdBlockBytes]{};
    int32_t heldBytes[kDsdMaxChannels]{}; // history bytes before the next block
    int32_t stageCount = 0;
    int32_t folded = 0; // the first half-band runs inside the table stage, 16:1: 1 the K 12, 2 the K 6
    const DsdHalfBandStage* stages = nullptr;
    DsdSampleQueue stageQueues[kDsdMaxChannels][kDsdMaxStages];
    DsdSampleQueue outputQueue[kDsdMaxChannels];
    int32_t latency = 0;
};

/** Prepares the state; returns the latency in output samples, or -1 when the rates, the channel
    count or the decimation (8:1 times at most four halvings) are out of range. */
int32_t dsd_pcm_create (float inputRate, int32_t sourceStride, int32_t lsbFirst, float outputRate,
                        int32_t destinationStride, float gainDb, int32_t channels, DsdPcmState* state);

/** Feeds byteCount bytes of one channel (in blocks of at most 4096) and writes up to wanted
    outputs; returns the outputs written. Stops when the bytes are used up, so it never waits for
    input that is not there. */
int32_t dsd_pcm_translate (DsdPcmState* state, const uint8_t* input, int32_t byteCount, int32_t channel, float* output,
                           int32_t wanted);

/** The decimation beyond 8:1 (2 to the power of the stage count). */
int32_t dsd_pcm_extra_decimation (const DsdPcmState* state);

/** Takes wanted outputs, feeding blocks of DSD silence (0x55) while the queue runs short. */
int32_t dsd_pcm_finish (DsdPcmState* state, int32_t channel, float* output, int32_t wanted);

/** Outputs waiting in a channel's queue. */
int32_t dsd_pcm_queued (const DsdPcmState* state, int32_t channel);

void dsd_pcm_set_gain (DsdPcmState* state, float gainDb);

/** Back to the state of creation: silence history, stage queues primed, outputs empty. */
void dsd_pcm_reset (DsdPcmState* state);

void dsd_pcm_free (DsdPcmState* state);

/** The 384 taps of the 8:1 prototype (symmetric, summing to 1). */
const double* dsd_pcm_prototype();

/** The four half-band descriptors (K 4, 6, 12, 64), in that order. */
const DsdHalfBandStage* dsd_pcm_half_bands();

/** Table i (0 outermost .. 23 next to the centre), entry e: the 8 taps of that group summed with
    +h for a 1 bit and -h for a 0 bit, bit 0 nearest the centre. A 1 bit is a positive pulse, as
    the DSD stream formats define it and as a DAC fed the same bits over DoP plays them: the other
    sign would play every converted DSD track inverted against its DoP playback and against PCM
    masters of the same recording. */
double dsd_pcm_table (int table, int entry);

/** The widest vector forms of the filters that may run where the processor has them: 0 none,
    1 AVX2, 2 AVX-512 (the default). Every form gives the same bits; this lets a test compare them. */
void dsd_pcm_use_vector_code (int level);

/** The level in use: the one asked for, or the widest below it that the processor has. */
int32_t dsd_pcm_vector_code();

/** Half-band stage `stage` (0 .. 3, in the order of dsd_pcm_half_bands) over `input`: `outputs` values,
    the window of 4K - 1 samples moving by 2 each (input holds 2 * outputs + 4K - 3 values), in double
    precision with the vector level in use. The decoder's own step, open so that the levels can be
    compared before the float output's rounding hides a difference. */
void dsd_pcm_half_band (int stage, const double* input, int outputs, double* output);

/** The byte with its bit order reversed. */
uint8_t dsd_reverse_bits (uint8_t b);
