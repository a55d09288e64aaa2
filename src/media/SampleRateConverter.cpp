#include "media/SampleRateConverter.h"

#include "core/DebugTrace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

//==============================================================================
// Filter design helpers.

/** I0 by its power series; exact to double precision for the betas used here. */
double besselI0Series (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < 1e-18 * sum)
            break;
    }
    return sum;
}

/** I0 by the polynomial approximations of Abramowitz and Stegun 9.8.1 and 9.8.2, as the
    run-time design has always used. */
double besselI0Polynomial (double x)
{
    const double ax = std::fabs (x);
    if (ax <= 3.75)
    {
        const double t = (x / 3.75) * (x / 3.75);
        return 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732
                   + t * (0.0360768 + t * 0.0045813)))));
    }
    const double t = 3.75 / ax;
    return (std::exp (ax) / std::sqrt (ax))
         * (0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281
           + t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377))))))));
}

/** Polyphase bank and bookkeeping derived from a half filter for one upsampling factor. */
struct Bank
{
    std::vector<double> taps;
    std::vector<int32_t> counts;
    int32_t stride = 0;
};

Bank makeBank (const std::vector<double>& half, int32_t up)
{
    const int64_t k = static_cast<int64_t> (half.size());
    const int64_t full = 2 * k - 1;
    auto tap = [&] (int64_t i) { return i < k ? half[(size_t) i] : half[(size_t) (full - 1 - i)]; };

    Bank bank;
    bank.stride = static_cast<int32_t> ((full + up - 1) / up);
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

void bindStage (SrcStage& stage, const std::vector<double>& half, const Bank& bank, double gain,
                int32_t up, int32_t down)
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
}

//==============================================================================
// Prebuilt prototypes. Kaiser-windowed sinc lowpass filters; the cutoff and beta of each were
// searched so that the response stays within 0.003 dB of unity up to 20 kHz (44.1 kHz family;
// 0.002 dB for the octave filters, so that a whole chain stays within 0.01 dB) while the stop
// band starts as close to the lower Nyquist frequency as the length allows. At quality 1, P8
// (the narrowest transition for its length) rejects by 123 dB from 22.18 kHz on, U1 by 135 dB
// from 22.03 kHz, P20 by 149 dB; quality 0 gives about 100 dB, quality 2 140 dB and more.
// Cutoffs are in cycles per sample of the filter's own rate.

enum PrototypeId { kP8 = 0, kP20, kU1, kU2, kU3, kPrototypeCount };

struct PrototypeDesign
{
    int32_t length[3];  // K, the half filter's length, at quality 0, 1, 2
    double cutoff[3];
    double beta[3];
    double sum;         // sum of the full filter's taps
};

const PrototypeDesign kPrototypeDesigns[kPrototypeCount] = {
    // P8: runs at 8 x 44.1 kHz (352.8 kHz), between 44.1 and 50.4 kHz.
    { { 401, 603, 729 }, { 0.059594671202, 0.059524128143, 0.059259006983 }, { 10.1, 12.7, 14.7 }, 8.0 },
    // P20: runs at 20 x 50.4 kHz (1008 kHz), between 50.4 and 48 kHz.
    { { 574, 841, 1051 }, { 0.022616800184, 0.022141751556, 0.021688862218 }, { 11.4, 15.5, 15.6 }, 21.0 },
    // U1: the octave next to the lowest rate of a chain; runs at 4 x that Nyquist frequency.
    { { 115, 177, 213 }, { 0.238378684807, 0.237115655947, 0.235908172676 }, { 10.1, 14.1, 15.6 }, 2.0 },
    // U2: the next octave up; only needs to keep the lowest band free of aliases and images.
    { { 21, 31, 39 }, { 0.213922911922, 0.179887466877, 0.165679287151 }, { 15.9, 15.7, 15.6 }, 2.0 },
    // U3: the third octave up.
    { { 13, 21, 27 }, { 0.219663126058, 0.156451497993, 0.133431086967 }, { 15.2, 15.7, 15.7 }, 2.0 },
};

std::vector<double> designHalfFilter (const PrototypeDesign& d, int quality)
{
    const int32_t k = d.length[quality];
    const int32_t full = 2 * k - 1;
    const double fc = d.cutoff[quality];
    const double beta = d.beta[quality];
    const double i0Beta = besselI0Series (beta);
    const double halfWidth = k - 1;

    std::vector<double> half ((size_t) k);
    double total = 0.0;
    for (int32_t n = 0; n < full; ++n)
    {
        const double x = n - halfWidth;
        const double sinc = x == 0.0 ? 2.0 * fc : std::sin (2.0 * kPi * fc * x) / (kPi * x);
        const double r = x / halfWidth;
        const double window = besselI0Series (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / i0Beta;
        const double v = sinc * window;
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
    SrcStage passStage;
    double passCoefficient = 1.0;
    int32_t passCount = 1;
    // [quality][input class][output class]
    SrcChain chains[3][8][8];

    PrototypeSet()
    {
        static const int32_t larger[kPrototypeCount] = { 8, 21, 2, 2, 2 };
        static const int32_t smaller[kPrototypeCount] = { 7, 20, 1, 1, 1 };
        for (int p = 0; p < kPrototypeCount; ++p)
            for (int q = 0; q < 3; ++q)
            {
                half[p][q] = designHalfFilter (kPrototypeDesigns[p], q);
                banks[p][q][0] = makeBank (half[p][q], larger[p]);
                banks[p][q][1] = makeBank (half[p][q], smaller[p]);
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

    /** Adds prototype p as L up, M down; the gain is L / M when L < M, else 1. */
    void add (SrcChain& chain, int p, int q, int32_t up, int32_t down)
    {
        const int which = up >= down ? 0 : 1;
        const double gain = up < down ? (double) up / (double) down : 1.0;
        bindStage (chain.stages[chain.stageCount++], half[p][q], banks[p][q][which], gain, up, down);
    }

    void buildChain (SrcChain& chain, int q, int ci, int co)
    {
        chain.stageCount = 0;
        const int familyIn = ci & 1, familyOut = co & 1;
        const int d = co / 2 - ci / 2;
        static const int octave[3] = { kU1, kU2, kU3 };

        auto octavesDown = [&] { for (int i = -d; i >= 1; --i) add (chain, octave[i - 1], q, 1, 2); };
        auto octavesUp = [&] { for (int i = 1; i <= d; ++i) add (chain, octave[i - 1], q, 2, 1); };

        if (familyIn == familyOut)
        {
            if (d == 0)
                chain.stages[chain.stageCount++] = passStage;
            else if (d > 0)
                octavesUp();
            else
                octavesDown();
            return;
        }
        if (d < 0)
            octavesDown();
        if (familyIn == 0)
        {
            add (chain, kP8, q, 8, 7);
            add (chain, kP20, q, 20, 21);
        }
        else
        {
            add (chain, kP20, q, 21, 20);
            add (chain, kP8, q, 7, 8);
        }
        if (d > 0)
            octavesUp();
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

constexpr DesignCell kDesignGeneral { { 153, 137, 113 }, { 14.3, 15.0, 15.0 },
                                      { 0.935374149659864, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignOctave { { 153, 137, 113 }, { 14.3, 15.0, 15.0 },
                                     { 0.9467120181405896, 0.9433106575963719, 0.9512471655328798 } };
constexpr DesignCell kDesignTop { { 103, 97, 83 }, { 14.3, 15.0, 15.0 },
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
    double passCoefficient = 1.0;
    int32_t passCount = 1;
};

constexpr int64_t kMaxDesignedCoefficients = int64_t (1) << 21;

//==============================================================================
// Processing.

inline double dot (const double* x, const double* c, int32_t n)
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        a0 += x[i] * c[i];
        a1 += x[i + 1] * c[i + 1];
        a2 += x[i + 2] * c[i + 2];
        a3 += x[i + 3] * c[i + 3];
    }
    for (; i < n; ++i)
        a0 += x[i] * c[i];
    return (a0 + a1) + (a2 + a3);
}

/** Runs one stage over its input queue into the destination queue, bounded by the room in
    the destination; consumed input is removed from the front of the queue. */
int64_t runStage (const SrcStage& stage, SrcQueue& queue, SrcQueue& destination)
{
    double* const x = queue.begin;
    const int64_t available = queue.fill - queue.begin;
    int64_t start = 0;
    int32_t phase = queue.phase;
    double* out = destination.fill;
    double* const outEnd = destination.end;
    const int32_t up = stage.up, down = stage.down;
    const int32_t advance = down / up, step = down % up;

    if (up == 1 && down == 1 && stage.centre == stage.coefficients && *stage.centre == 1.0 && stage.gain == 1.0)
    {
        // Pass-through: copy, so that every value (signed zeros too) stays bit-exact.
        const int64_t n = std::min<int64_t> (available, outEnd - out);
        std::memcpy (out, x, (size_t) n * sizeof (double));
        out += n;
        start = n;
    }
    else
    {
        while (out < outEnd)
        {
            const int32_t taps = stage.bankTaps[phase];
            if (start + taps > available)
                break;
            *out++ = stage.gain * dot (x + start, stage.bank + (int64_t) phase * stage.bankStride, taps);
            start += advance;
            phase -= step;
            if (phase < 0)
            {
                phase += up;
                ++start;
            }
        }
    }

    const int64_t consumed = std::min (start, available);
    if (consumed > 0)
    {
        std::memmove (x, x + consumed, (size_t) (available - consumed) * sizeof (double));
        queue.fill -= consumed;
    }
    queue.phase = phase;
    const int64_t produced = out - destination.fill;
    destination.fill = out;
    return produced;
}

void runChain (SrcState& st, int channel)
{
    for (int s = 0; s < st.stageCount; ++s)
    {
        SrcQueue& dst = s + 1 < st.stageCount ? st.queues[channel][s + 1] : st.output[channel];
        runStage (st.stages[s], st.queues[channel][s], dst);
    }
}

/** Drops frames from the front of the output queue while the position is negative. */
void dropLatency (SrcState& st, int channel)
{
    SrcQueue& oq = st.output[channel];
    const int64_t queued = oq.fill - oq.begin;
    if (st.position[channel] >= 0 || queued == 0)
        return;
    const int64_t drop = std::min (queued, -st.position[channel]);
    std::memmove (oq.begin, oq.begin + drop, (size_t) (queued - drop) * sizeof (double));
    oq.fill -= drop;
    st.position[channel] += drop;
}

/** Writes up to limit frames of the output queue to the caller's buffer. */
int32_t deliver (SrcState& st, int channel, float* output, int64_t limit)
{
    SrcQueue& oq = st.output[channel];
    const int64_t queued = oq.fill - oq.begin;
    const int64_t count = std::min ({ queued, limit, (int64_t) st.maxOutput });
    if (count <= 0)
        return 0;
    const int32_t stride = st.outputStride;
    for (int64_t i = 0; i < count; ++i)
        output[i * stride] = static_cast<float> (oq.begin[i]);
    std::memmove (oq.begin, oq.begin + count, (size_t) (queued - count) * sizeof (double));
    oq.fill -= count;
    st.position[channel] += count;
    return static_cast<int32_t> (count);
}

bool allocateQueue (SrcQueue& q, int64_t capacity)
{
    q.begin = new (std::nothrow) double[(size_t) capacity]();
    if (q.begin == nullptr)
        return false;
    q.end = q.begin + capacity;
    q.fill = q.begin;
    q.phase = 0;
    return true;
}

void primeQueues (SrcState& st)
{
    for (int c = 0; c < st.channels; ++c)
    {
        for (int s = 0; s < st.stageCount; ++s)
        {
            const SrcStage& stage = st.stages[s];
            SrcQueue& q = st.queues[c][s];
            std::fill (q.begin, q.end, 0.0);
            q.fill = q.begin + 2 * (int64_t) stage.history;
            const int64_t k = stage.centre - stage.coefficients + 1;
            q.phase = static_cast<int32_t> ((k - 1) - (int64_t) stage.history * stage.up);
        }
        st.output[c].fill = st.output[c].begin;
        st.fed[c] = 0;
        st.position[c] = st.latencyOffset;
    }
}

bool chainIsUsable (const SrcChain* chain)
{
    if (chain == nullptr || chain->stageCount < 1 || chain->stageCount > kSrcMaxStages)
        return false;
    for (int s = 0; s < chain->stageCount; ++s)
    {
        const SrcStage& st = chain->stages[s];
        if (st.up < 1 || st.down < 1 || st.bank == nullptr || st.bankTaps == nullptr
            || st.coefficients == nullptr || st.centre < st.coefficients)
            return false;
    }
    return true;
}

int64_t ceilDiv (int64_t a, int64_t b) { return (a + b - 1) / b; }

/** Shared part of src_init and src_init_from_output; maxIn[s] are the stages' maximum inputs. */
bool initCommon (const SrcChain* chain, const int64_t* maxIn, int64_t maxOut, int32_t inputStride,
                 int32_t outputStride, int32_t channels, bool trim, bool pull, SrcState* state)
{
    SrcState& st = *state;
    src_free (state);
    st.stageCount = chain->stageCount;
    st.channels = channels;
    st.inputStride = std::max (1, inputStride);
    st.outputStride = std::max (1, outputStride);
    st.trim = trim ? 1 : 0;
    st.mode = pull ? kSrcModePull : kSrcModePush;

    int64_t latency = 0;
    st.totalUp = 1;
    st.totalDown = 1;
    for (int s = 0; s < st.stageCount; ++s)
    {
        st.stages[s] = chain->stages[s];
        const int64_t k = st.stages[s].centre - st.stages[s].coefficients + 1;
        latency = ((k - 1) + latency * st.stages[s].up) / st.stages[s].down;
        st.totalUp *= st.stages[s].up;
        st.totalDown *= st.stages[s].down;
    }
    const int64_t common = std::gcd (st.totalUp, st.totalDown);
    st.totalUp /= common;
    st.totalDown /= common;
    st.latency = static_cast<int32_t> (latency);
    st.latencyOffset = trim ? -st.latency : 0;
    st.maxInput = static_cast<int32_t> (maxIn[0]);
    st.maxOutput = static_cast<int32_t> (maxOut);

    // Room for the history, one declared block, and slack for the few frames a stage may
    // leave behind when its destination is full. In pull mode a block may wait for the next.
    for (int c = 0; c < channels; ++c)
    {
        for (int s = 0; s < st.stageCount; ++s)
        {
            const int64_t capacity = 2 * (int64_t) st.stages[s].history + 2 + (pull ? 2 : 1) * maxIn[s] + 16;
            if (! allocateQueue (st.queues[c][s], capacity))
                return false;
        }
        if (! allocateQueue (st.output[c], maxOut + 16))
            return false;
    }
    primeQueues (st);
    return true;
}

bool argumentsUsable (const SrcChain* chain, int32_t frames, int32_t channels, SrcState* state)
{
    return state != nullptr && chainIsUsable (chain) && frames >= 1 && channels >= 1
        && channels <= kSrcMaxChannels;
}
} // namespace

//==============================================================================
int32_t src_rate_class (double rate)
{
    static const double bounds[7] = { 46050, 68100, 92100, 136200, 184200, 272400, 368400 };
    for (int32_t c = 0; c < 7; ++c)
        if (rate < bounds[c])
            return c;
    return 7;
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
    if (! (inputRate >= 1.0) || ! (outputRate >= 1.0) || inputRate > 1.0e7 || outputRate > 1.0e7
        || inputRate != std::floor (inputRate) || outputRate != std::floor (outputRate))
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
    const double i0Beta = besselI0Polynomial (beta);
    auto w = [&] (double x) {
        const double u = x / stretch;
        if (u <= -windowHalf || u >= windowHalf)
            return 0.0;
        const double sinc = u == 0.0 ? 1.0 : std::sin (kPi * fc * u) / (kPi * fc * u);
        const double r = u / windowHalf;
        const double kaiser = u == 0.0 ? 1.0 : besselI0Polynomial (beta * std::sqrt (1.0 - r * r)) / i0Beta;
        return sinc * kaiser;
    };

    double total = 0.0;
    for (int64_t i = -half - 1; i <= half; ++i)
        total += w (i + 0.5);
    chain->half.resize ((size_t) count);
    for (int64_t j = 1; j <= count; ++j)
        chain->half[(size_t) (j - 1)] = w ((double) j / (double) up - (double) half);
    chain->bank = makeBank (chain->half, (int32_t) up);
    bindStage (stage, chain->half, chain->bank, 1.0 / total, (int32_t) up, (int32_t) down);
    return chain.release();
}

void src_free_design (SrcChain* chain)
{
    if (chain != nullptr && chain->designed)
        delete static_cast<DesignedChain*> (chain);
}

int32_t src_init (const SrcChain* chain, int32_t maxInputFrames, int32_t inputStride,
                  int32_t outputStride, int32_t channels, bool trim, SrcState* state)
{
    if (! argumentsUsable (chain, maxInputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[0] = maxInputFrames;
    for (int s = 0; s < chain->stageCount; ++s)
        maxIn[s + 1] = ceilDiv (maxIn[s] * chain->stages[s].up, chain->stages[s].down);
    const int64_t maxOut = maxIn[chain->stageCount];
    if (maxOut > INT32_MAX / 2
        || ! initCommon (chain, maxIn, maxOut, inputStride, outputStride, channels, trim, false, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxOut);
}

int32_t src_init_from_output (const SrcChain* chain, int32_t maxOutputFrames, int32_t inputStride,
                              int32_t outputStride, int32_t channels, bool trim, SrcState* state)
{
    if (! argumentsUsable (chain, maxOutputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[chain->stageCount] = maxOutputFrames;
    for (int s = chain->stageCount - 1; s >= 0; --s)
        maxIn[s] = ceilDiv (maxIn[s + 1] * chain->stages[s].down, chain->stages[s].up);
    if (maxIn[0] > INT32_MAX / 2
        || ! initCommon (chain, maxIn, maxOutputFrames, inputStride, outputStride, channels, trim, true, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxIn[0]);
}

int32_t src_process (SrcState* state, const float* input, int32_t frames, int32_t channel,
                     float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels
        || frames < 0 || (frames > 0 && input == nullptr) || output == nullptr)
        return kSrcBadArguments;
    SrcState& st = *state;
    SrcQueue& first = st.queues[channel][0];
    if (frames > st.maxInput || frames > first.end - first.fill)
    {
        debugTrace ("SRC: %d frames passed, %d declared; block ignored", (int) frames, (int) st.maxInput);
        return kSrcBadArguments;
    }
    if (st.fed[channel] < 0)
        return kSrcBadArguments; // already draining

    const int32_t stride = st.inputStride;
    for (int32_t i = 0; i < frames; ++i)
        *first.fill++ = input[(int64_t) i * stride];
    st.fed[channel] += frames;

    runChain (st, channel);
    dropLatency (st, channel);

    if (st.mode == kSrcModePull)
    {
        SrcQueue& oq = st.output[channel];
        if (oq.fill - oq.begin < st.maxOutput)
            return kSrcNotReady;
    }
    return deliver (st, channel, output, st.maxOutput);
}

int32_t src_drain (SrcState* state, int32_t channel, float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels
        || output == nullptr)
        return -1;
    SrcState& st = *state;

    if (st.fed[channel] == 0)
        return -1;
    if (st.fed[channel] > 0)
    {
        // First drain call: everything the input stands for, and (without trimming) the
        // run-up that was delivered at the start, so the tail is always complete.
        const int64_t n = st.fed[channel];
        const int64_t expected = ceilDiv (n * st.totalUp, st.totalDown) + (st.trim ? 0 : st.latency);
        const int64_t delivered = std::max<int64_t> (0, st.position[channel]);
        const int64_t due = expected - delivered;
        if (due <= 0)
        {
            st.fed[channel] = 0;
            return -1;
        }
        st.fed[channel] = -due;
    }

    int32_t written = 0;
    for (int round = 0; round < 1024 && st.fed[channel] < 0 && written < st.maxOutput; ++round)
    {
        SrcQueue& first = st.queues[channel][0];
        const int64_t room = first.end - first.fill;
        std::fill (first.fill, first.end, 0.0);
        first.fill = first.end;
        runChain (st, channel);
        dropLatency (st, channel);
        const int64_t limit = std::min<int64_t> (-st.fed[channel], st.maxOutput - written);
        const int32_t n = deliver (st, channel, output + (int64_t) written * st.outputStride, limit);
        written += n;
        st.fed[channel] += n;
        if (n == 0 && room == 0)
            break; // nothing moves any more; cannot happen with a consistent state
    }
    if (st.fed[channel] >= 0)
        st.fed[channel] = 0;
    return written > 0 ? written : (st.fed[channel] == 0 ? -1 : 0);
}

void src_reset (SrcState* state)
{
    if (state == nullptr || state->stageCount == 0)
        return;
    primeQueues (*state);
}

void src_free (SrcState* state)
{
    if (state == nullptr)
        return;
    for (int c = 0; c < kSrcMaxChannels; ++c)
    {
        for (int s = 0; s < kSrcMaxStages; ++s)
        {
            delete[] state->queues[c][s].begin;
            state->queues[c][s] = SrcQueue {};
        }
        delete[] state->output[c].begin;
        state->output[c] = SrcQueue {};
    }
    state->stageCount = 0;
    state->channels = 0;
}

int32_t src_input_room (const SrcState* state)
{
    if (state == nullptr || state->stageCount == 0)
        return 0;
    const SrcQueue& q = state->queues[0][0];
    return static_cast<int32_t> (q.end - q.fill);
}

//==============================================================================
SampleRateConverter::~SampleRateConverter() { release(); }

void SampleRateConverter::release()
{
    src_free (&m_state);
    m_state = SrcState {};
    src_free_design (m_designed);
    m_designed = nullptr;
    m_chain = nullptr;
    m_prepared = false;
}

bool SampleRateConverter::prepare (double inputRate, double outputRate, int channels,
                                   int maxInputFrames, int quality)
{
    release();
    if (! (inputRate > 0.0) || ! (outputRate > 0.0) || channels < 1 || channels > kSrcMaxChannels
        || maxInputFrames < 1)
        return false;

    if (inputRate < 44100.0)
    {
        m_designed = src_design_filter (inputRate, outputRate, quality);
        m_chain = m_designed;
    }
    else
    {
        m_chain = src_get_chain (inputRate, outputRate, quality);
    }
    if (m_chain == nullptr || src_init (m_chain, maxInputFrames, 1, 1, channels, true, &m_state) <= 0)
    {
        release();
        return false;
    }
    m_prepared = true;
    return true;
}

bool SampleRateConverter::isPassThrough() const
{
    return m_chain != nullptr && m_chain->stageCount == 1 && m_chain->stages[0].up == 1
        && m_chain->stages[0].down == 1 && m_chain->stages[0].centre == m_chain->stages[0].coefficients;
}

int64_t SampleRateConverter::getOutputLength (int64_t inputFrames) const
{
    if (! m_prepared || inputFrames <= 0)
        return 0;
    return ceilDiv (inputFrames * m_state.totalUp, m_state.totalDown);
}

double SampleRateConverter::getRatio() const
{
    return m_prepared ? (double) m_state.totalUp / (double) m_state.totalDown : 1.0;
}

int SampleRateConverter::process (int channel, const float* input, int frames, float* output)
{
    if (! m_prepared)
        return -1;
    const int32_t n = src_process (&m_state, input, frames, channel, output);
    return n < 0 ? -1 : n;
}

int SampleRateConverter::drain (int channel, float* output)
{
    if (! m_prepared)
        return 0;
    return std::max (0, (int) src_drain (&m_state, channel, output));
}
