#include "DsdDecimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr int kPrototypeTaps = 384;
constexpr int kTables = 24;

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1.0e-17 * sum)
            break;
    }
    return sum;
}

struct DecimatorTables
{
    double prototype[kPrototypeTaps];
    double tables[kTables][256];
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
            const double w = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
            prototype[n] = s * w;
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
                const double w = besselI0 (betas[s] * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (betas[s]);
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
        std::memset (state->bytes[c], 0x55, (size_t) state->historyLength);
    }
}

void pushToNext (DsdPcmState* state, int channel, int stage, double v)
{
    if (stage + 1 < state->stageCount)
        state->stageQueues[channel][stage + 1].push (v);
    else
        state->outputQueue[channel].push (v);
}

/** Runs one block of newBytes bytes (already behind the history) through every stage. */
void runBlock (DsdPcmState* state, int channel, int newBytes)
{
    const auto& t = tables();
    const uint8_t* buf = state->bytes[channel];
    auto& first = state->stageCount > 0 ? state->stageQueues[channel][0] : state->outputQueue[channel];
    const bool lsb = state->lsbFirst != 0;

    for (int n = 0; n < newBytes; ++n)
    {
        double out = 0.0;
        for (int i = 0; i < kTables; ++i)
        {
            // Byte n + i is in the first half of the window, byte n + 47 - i its mirror; summing
            // each pair first makes a silence pattern cancel exactly.
            const uint8_t a = lsb ? t.reversed[buf[n + i]] : buf[n + i];
            const uint8_t b = lsb ? buf[n + 47 - i] : t.reversed[buf[n + 47 - i]];
            out += t.tables[i][a] + t.tables[i][b];
        }
        first.push (out);
    }
    std::memmove (state->bytes[channel], state->bytes[channel] + newBytes, (size_t) state->historyLength);

    for (int s = 0; s < state->stageCount; ++s)
    {
        auto& q = state->stageQueues[channel][s];
        const int k = state->stages[s].k;
        const double* c = state->stages[s].coefficients;
        const double g = state->stages[s].gain;
        int start = 0;
        while (q.count - start >= 4 * k)
        {
            const double* x = q.data.data() + start;
            double acc = x[2 * k - 1] * c[k];
            for (int j = 0; j < k; ++j)
                acc += (x[2 * j] + x[4 * k - 2 - 2 * j]) * c[j];
            pushToNext (state, channel, s, g * acc);
            start += 2;
        }
        q.drop (start);
    }
}

int takeOutputs (DsdPcmState* state, int channel, float* output, int wanted)
{
    auto& q = state->outputQueue[channel];
    const int n = std::min (wanted, q.count);
    for (int i = 0; i < n; ++i)
        output[(size_t) i * (size_t) state->destinationStride] = (float) (q.data[(size_t) i] * state->gain);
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

    int latency = 24;
    for (int s = 0; s < stageCount; ++s)
        latency = (latency - 1) / 2 + state->stages[s].k;
    state->latency = latency;
    primeQueues (state);
    return latency;
}

int32_t dsd_pcm_translate (DsdPcmState* state, const uint8_t* input, int32_t byteCount, int32_t channel,
                           float* output, int32_t wanted)
{
    if (state == nullptr || channel < 0 || channel >= state->channels || byteCount < 0 || wanted < 0)
        return 0;
    int written = 0;
    int fed = 0;
    for (;;)
    {
        written += takeOutputs (state, channel, output + (size_t) written * (size_t) state->destinationStride, wanted - written);
        if (fed >= byteCount)
            break;
        const int n = std::min (kDsdBlockBytes, byteCount - fed);
        uint8_t* dst = state->bytes[channel] + state->historyLength;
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
        written += takeOutputs (state, channel, output + (size_t) written * (size_t) state->destinationStride, wanted - written);
        if (written >= wanted)
            break;
        std::memset (state->bytes[channel] + state->historyLength, 0x55, kDsdBlockBytes);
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

const double* dsd_pcm_prototype() { return tables().prototype; }
const DsdHalfBandStage* dsd_pcm_half_bands() { return tables().halfBands; }

double dsd_pcm_table (int table, int entry)
{
    if (table < 0 || table >= kTables || entry < 0 || entry > 255)
        return 0.0;
    return tables().tables[table][entry];
}

uint8_t dsd_reverse_bits (uint8_t b) { return tables().reversed[b]; }
