#include "media/resample/SrcEngine.h"

#include "media/resample/SrcFft.h"
#include "media/resample/VectorLevel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

/*  The engine: runs a chain's stages over each channel's queues, in blocks of outputs that share
    their coefficients (or through transforms for the long octave filters), and delivers the
    output trimmed of the chain's latency.                                                       */

namespace
{
VectorLevelChoice& levelChoice()
{
    static VectorLevelChoice choice;
    return choice;
}

const SrcKernels* kernelsFor (VectorLevel level)
{
    const SrcKernels* k = nullptr;
    if (level == VectorLevel::Avx512)
        k = srcKernelsAvx512();
    if (k == nullptr && level >= VectorLevel::Avx2)
        k = srcKernelsAvx2();
    return k != nullptr ? k : srcKernelsPlain();
}
} // namespace

const SrcKernels& srcKernels()
{
    return *kernelsFor (levelChoice().get());
}

VectorLevel srcVectorLevel()
{
    const SrcKernels* k = kernelsFor (levelChoice().get());
    if (k == srcKernelsAvx512())
        return VectorLevel::Avx512;
    return k == srcKernelsAvx2() ? VectorLevel::Avx2 : VectorLevel::Plain;
}

void srcForceVectorLevel (int level)
{
    levelChoice().force (level);
}

namespace
{
/** An interpolating stage (M = 1) in whole periods of L outputs, 16 periods at a time: in a
    period every phase occurs once, and from one period to the next each phase's window moves
    by one input, so each phase's 16 outputs are one block. Returns with start advanced. */
void interpolateBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t phase,
                        double*& out, const double* outEnd)
{
    const SrcKernels& kernels = srcKernels();
    const int32_t up = stage.up;
    int64_t need = 0;
    for (int32_t q = 0; q < up; ++q)
        need = std::max<int64_t> (need, (q > phase ? 1 : 0) + stage.bankTaps[q]);
    double acc[kSrcBlockOutputs];
    while (outEnd - out >= (int64_t) kSrcBlockOutputs * up && start + (kSrcBlockOutputs - 1) + need <= available)
    {
        for (int32_t q = 0; q < up; ++q)
        {
            const int32_t shift = q > phase ? 1 : 0;
            const int32_t offset = q <= phase ? phase - q : phase - q + up;
            const SrcBlockRow row{ x + start + shift, stage.bank + (int64_t) q * stage.bankStride, stage.bankTaps[q] };
            kernels.rows (&row, 1, 0, acc);
            for (int i = 0; i < kSrcBlockOutputs; ++i)
                out[(int64_t) i * up + offset] = stage.gain * acc[i];
        }
        out += (int64_t) kSrcBlockOutputs * up;
        start += kSrcBlockOutputs;
    }
}

/** Blocks of a rational stage handed to the kernel at once. */
constexpr int32_t kBlocksPerCall = 4;

/** The fewest whole sums (input positions) for which a padded transform of the smaller size
    beats the direct form. */
constexpr int32_t kFftMinWholeSums = 32;

/** A stage with M > 1 (L and M coprime, at most 64), 16 periods of L outputs at a time. In a
    period output o has phase q(o) and starts a(o) inputs in; from one period to the next every
    output's window moves by M inputs. The input is split once into M rows (row t holding every
    M-th sample from t), so that each output's taps, split the same way, meet their inputs as
    contiguous rows: 16 outputs of the same place in the period form one block. The scratch
    holds at least the queue's capacity plus 34 M and a bank row. */
void rationalBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t phase,
                     double*& out, const double* outEnd, double* scratch, SrcBlockTap* table)
{
    const int32_t up = stage.up, down = stage.down;
    if (up > kSrcMaxBlockedFactor || down > kSrcMaxBlockedFactor || stage.splitBank == nullptr || table == nullptr)
        return;

    int32_t phaseOf[kSrcMaxBlockedFactor], offsetOf[kSrcMaxBlockedFactor];
    int64_t need = 0;
    {
        int32_t p = phase, a = 0;
        for (int32_t o = 0; o < up; ++o)
        {
            phaseOf[o] = p;
            offsetOf[o] = a;
            need = std::max<int64_t> (need, a + stage.bankTaps[p]);
            a += down / up;
            p -= down % up;
            if (p < 0)
            {
                p += up;
                ++a;
            }
        }
    }
    const int64_t window = (int64_t) (kSrcBlockOutputs - 1) * down + need;
    const int64_t blocks =
        start + window > available
            ? 0
            : std::min<int64_t> ((outEnd - out) / ((int64_t) kSrcBlockOutputs * up),
                                 (available - start - window) / ((int64_t) kSrcBlockOutputs * down) + 1);
    // The whole periods left after the blocks, fewer than a block's, go through one more block
    // whose later periods read zero padding and are thrown away: far cheaper than a few hundred
    // sums one at a time.
    int64_t periods = 0;
    {
        const int64_t from = start + blocks * kSrcBlockOutputs * down;
        const int64_t room = (outEnd - out) - blocks * kSrcBlockOutputs * up;
        if (from + need <= available)
            periods = std::min<int64_t> ({ kSrcBlockOutputs - 1, (available - from - need) / down + 1, room / up });
    }
    if (blocks <= 0 && periods <= 0)
        return;

    const int64_t span = (blocks + (periods > 0 ? 1 : 0) - 1) * kSrcBlockOutputs * down + window;
    const int64_t rowLength = (span + down - 1) / down;
    // One sequential pass over the input for the indices every row has (the last row has
    // the fewest), then each row's own end and zero padding.
    const int64_t common = std::max<int64_t> (0, std::min<int64_t> (rowLength, (available - start) / down));
    {
        const double* from = x + start;
        if (down == 2)
        {
            double* r0 = scratch;
            double* r1 = scratch + rowLength;
            for (int64_t i = 0; i < common; ++i)
            {
                r0[i] = from[2 * i];
                r1[i] = from[2 * i + 1];
            }
        }
        else
        {
            // In tiles of about a thousand inputs, row by row within a tile: each row is
            // written in order, and the tile's input, read once per row with a stride, stays
            // in the nearest cache instead of coming from further out for every row.
            const int64_t tile = std::max<int64_t> (8, 1024 / down);
            for (int64_t i0 = 0; i0 < common; i0 += tile)
            {
                const int64_t i1 = std::min (common, i0 + tile);
                for (int32_t t = 0; t < down; ++t)
                {
                    double* row = scratch + t * rowLength;
                    const double* column = from + t;
                    for (int64_t i = i0; i < i1; ++i)
                        row[i] = column[i * down];
                }
            }
        }
    }
    for (int32_t t = 0; t < down; ++t)
    {
        double* xr = scratch + t * rowLength;
        const double* from = x + start + t;
        const int64_t whole =
            std::max<int64_t> (0, std::min<int64_t> (rowLength, (available - start - t + down - 1) / down));
        for (int64_t i = common; i < whole; ++i)
            xr[i] = from[i * down];
        for (int64_t i = std::max (whole, common); i < rowLength; ++i)
            xr[i] = 0.0;
    }

    // The taps of every place in the period, laid out once; block b reads them b * 16 further.
    int32_t firstRow[kSrcMaxBlockedFactor + 1];
    int32_t count = 0;
    for (int32_t o = 0; o < up; ++o)
    {
        firstRow[o] = count;
        const int32_t q = phaseOf[o];
        for (int32_t r = 0; r < down; ++r)
        {
            const int32_t row = q * down + r;
            const int32_t taps = stage.splitTaps[row];
            if (taps == 0)
                continue;
            const int32_t t = (offsetOf[o] + r) % down;
            const int64_t k = (offsetOf[o] + r) / down;
            const double* xr = scratch + t * rowLength + k;
            const double* c = stage.splitBank + (int64_t) row * stage.splitStride;
            for (int32_t m = 0; m < taps; ++m)
                if (c[m] != 0.0) // a half-band filter's zero taps cost nothing
                    table[count++] = { xr + m, c[m] };
        }
    }
    firstRow[up] = count;

    // A few blocks per call: the kernel shares each tap's loads among them, and the span they
    // read and write stays in the nearest cache while every place of the period is computed.
    const SrcKernels& kernels = srcKernels();
    for (int64_t b = 0; b < blocks; b += kBlocksPerCall)
    {
        const int32_t n = (int32_t) std::min<int64_t> (kBlocksPerCall, blocks - b);
        for (int32_t o = 0; o < up; ++o)
            kernels.tapBlocks (table + firstRow[o], firstRow[o + 1] - firstRow[o], b * kSrcBlockOutputs, n, stage.gain,
                               out + o, up);
        out += (int64_t) n * kSrcBlockOutputs * up;
    }
    start += blocks * kSrcBlockOutputs * down;
    if (periods > 0)
    {
        double last[kSrcBlockOutputs * kSrcMaxBlockedFactor];
        for (int32_t o = 0; o < up; ++o)
            kernels.tapBlocks (table + firstRow[o], firstRow[o + 1] - firstRow[o], blocks * kSrcBlockOutputs, 1,
                               stage.gain, last + o, up);
        std::copy (last, last + periods * up, out);
        out += periods * up;
        start += periods * down;
    }
}

/** An octave stage through transforms, as far as whole transforms reach into the queue and
    the destination has room; returns with start, phase and out advanced. Each output is the
    same sum as in the direct form, only rounded differently: T is the transforms' precision. */
template <typename T>
void fftBlocks (const SrcStage& stage, const double* x, int64_t available, int64_t& start, int32_t& phase, double*& out,
                const double* outEnd, T* work)
{
    const SrcFftKernels<T>& kernels = srcFftKernels (work);
    constexpr int32_t perLine = 64 / sizeof (T);
    for (const FftConvolver& conv : stage.fft->sizes)
    {
        const int32_t f = conv.size, half = f / 2, quarter = f / 4;
        const FftPlan& plan = fftPlan (half);
        // Arrays of half + 1 values, each starting on a 64-byte boundary.
        T* const zr = work + (perLine - (reinterpret_cast<uintptr_t> (work) / sizeof (T)) % perLine) % perLine;
        T* const zi = zr + half + perLine;
        T* const xr = zi + half + perLine;
        T* const xi = xr + half + perLine;
        T* const tail = xi + half + perLine;
        // Up: 2f, down: 2.5f values further on, the end of the queue padded with zeros (kept
        // in double: the transform rounds as it reads).
        double* const padded = reinterpret_cast<double*> (tail + 2 * f + perLine);
        while (out < outEnd)
        {
            // Sums whose taps reach past the queue's end are left for later, so a transform
            // may also take a queue shorter than its size, padded. The larger size does so when
            // at least half its sums are whole (else the smaller one does better); the smallest
            // whenever a few dozen sums are whole: even mostly padding, it costs less than
            // those sums in the direct form, each a few hundred taps long.
            const int32_t limit = (int32_t) std::min<int64_t> (f, available - start);
            const double* segment = x + start;
            if (limit < f)
            {
                const bool smallest = &conv == &stage.fft->sizes[1];
                if (smallest ? limit - conv.taps[0] < kFftMinWholeSums : 2 * (limit - conv.taps[0]) < f - conv.taps[0])
                    break;
                std::copy (segment, segment + limit, padded);
                std::fill (padded + limit, padded + f, 0.0);
                segment = padded;
            }
            if (stage.down == 2)
            {
                // Keeping every second sum folds the spectrum: D[k] = (C[k] + C[k + f/2]) / 2,
                // with C[k + f/2] = conj C[f/2 - k].
                plan.forwardOfPairsButLastPass (segment, zr, zi);
                kernels.foldedSpectrum (zr, zi, conv.weights (work), xr, xi, quarter);
                fftPlan (quarter).inverseOfReversed (xr, xi);
                // Sums 2j with 2j + taps <= limit are whole; they sit at xr[j / 2] (even j) and
                // xi[j / 2] (odd j).
                const int32_t count = (int32_t) std::min<int64_t> ((limit - conv.taps[0]) / 2 + 1, outEnd - out);
                kernels.interleave (xr, xi, out, count / 2);
                if ((count & 1) != 0)
                    out[count - 1] = xr[count / 2];
                out += count;
                start += 2 * (int64_t) count;
            }
            else
            {
                T* const yr = tail;
                T* const yi = tail + f;
                plan.forwardOfPairs (segment, zr, zi);
                kernels.doubledSpectrum (zr, zi, conv.weights (work), yr, yi, half);
                fftPlan (f).inverseOfReversed (yr, yi);
                // Phase 1 comes before phase 0 at each input position m; a sum is whole when
                // m + its phase's taps <= limit.
                int32_t m = 0, p = phase;
                if (p == 0)
                {
                    *out++ = yr[0];
                    p = 1;
                    m = 1;
                }
                const int32_t pairs = (int32_t) std::max<int64_t> (
                    0, std::min<int64_t> (limit - conv.taps[0] - m + 1, (outEnd - out) / 2));
                kernels.interleave (yi + m, yr + m, out, pairs);
                out += 2 * (int64_t) pairs;
                m += pairs;
                if (out < outEnd && m + conv.taps[1] <= limit)
                {
                    *out++ = yi[m];
                    p = 0;
                }
                start += m;
                phase = p;
            }
        }
    }
}

/** Runs one stage over its input queue into the destination queue, bounded by the room in
    the destination; consumed input is removed from the front of the queue. */
int64_t runStage (const SrcStage& stage, SrcQueue& queue, SrcQueue& destination, double* scratch, SrcBlockTap* table,
                  double* fftWork)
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
        const bool transformed = stage.fft != nullptr && fftWork != nullptr;
        if (transformed)
        {
            if (stage.fft->single)
                fftBlocks (stage, x, available, start, phase, out, outEnd, reinterpret_cast<float*> (fftWork));
            else
                fftBlocks (stage, x, available, start, phase, out, outEnd, fftWork);
        }
        if (down == 1 && up > 1)
            interpolateBlocks (stage, x, available, start, phase, out, outEnd);
        else if (down > 1 && scratch != nullptr && ! transformed)
            // (After the transforms fewer than a block of sums is left, often a few: summed on
            // their own below, not through a split of the input and a padded block of 16.)
            rationalBlocks (stage, x, available, start, phase, out, outEnd, scratch, table);

        // What is left (or every output of a stage whose period is too long for blocks): eight
        // sums side by side over the padded bank rows while their inputs are all there, then
        // one at a time.
        const SrcKernels& kernels = srcKernels();
        const SrcPhaseCycle* const cycle = stage.cycle;
        const int32_t longest = cycle != nullptr ? *std::max_element (stage.bankTaps, stage.bankTaps + up) : 0;
        if (cycle != nullptr && stage.bankSingle != nullptr && scratch != nullptr && available > start)
        {
            // The input rounded to float once per call, then the sums in float.
            float* const xf = reinterpret_cast<float*> (scratch);
            kernels.narrow (x + start, xf, 1, available - start);
            // Walks start from the period their next output is in.
            const int32_t position = cycle->position[phase];
            const int64_t period = -cycle->input[position];
            SrcDotWalkOf<float> walk{
                stage.bankSingle, stage.bankStride, cycle, stage.gain, period, position, longest
            };
            out += kernels.dotWalkSingle (xf, available - start, walk, out, outEnd - out);
            start += walk.start + cycle->input[walk.position];
            phase = cycle->phase[walk.position];
        }
        if (cycle != nullptr)
        {
            const int32_t position = cycle->position[phase];
            const int64_t period = start - cycle->input[position];
            SrcDotWalk walk{ stage.bank, stage.bankStride, cycle, stage.gain, period, position, longest };
            out += kernels.dotWalk (x, available, walk, out, outEnd - out);
            start = walk.start + cycle->input[walk.position];
            phase = cycle->phase[walk.position];
        }
        while (out < outEnd)
        {
            const int32_t taps = stage.bankTaps[phase];
            if (start + taps > available)
                break;
            *out++ = stage.gain * kernels.dot (x + start, stage.bank + (int64_t) phase * stage.bankStride, taps);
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

} // namespace

namespace srcEngine
{
void runChain (SrcState& st, int channel)
{
    for (int s = 0; s < st.stageCount; ++s)
    {
        SrcQueue& dst = s + 1 < st.stageCount ? st.queues[channel][s + 1] : st.output[channel];
        runStage (st.stages[s], st.queues[channel][s], dst, st.scratch, st.blockTaps, st.fftWork);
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
    srcKernels().narrow (oq.begin, output, st.outputStride, count);
    std::memmove (oq.begin, oq.begin + count, (size_t) (queued - count) * sizeof (double));
    oq.fill -= count;
    st.position[channel] += count;
    return static_cast<int32_t> (count);
}

bool allocateQueue (SrcQueue& q, int64_t capacity)
{
    q.begin = new (std::nothrow) double[(size_t) capacity]; // primeQueues clears it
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
        if (st.up < 1 || st.down < 1 || st.bank == nullptr || st.bankTaps == nullptr || st.coefficients == nullptr ||
            st.centre < st.coefficients)
            return false;
    }
    return true;
}

int64_t ceilDiv (int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

/** Shared part of src_init and src_init_from_output; maxIn[s] are the stages' maximum inputs. */
bool initCommon (const SrcChain* chain, const int64_t* maxIn, int64_t maxOut, int32_t inputStride, int32_t outputStride,
                 int32_t channels, bool trim, bool pull, SrcState* state)
{
    SrcState& st = *state;
    src_free (state);
    st.stageCount = chain->stageCount;
    st.channels = channels;
    st.inputStride = std::max (1, inputStride);
    st.outputStride = std::max (1, outputStride);
    st.trim = trim ? 1 : 0;
    st.mode = pull ? kSrcModePull : kSrcModePush;

    // The chain's delay, kept exact as a fraction: a stage primed with 2 * history zeros puts an
    // input's peak history * L of its upsampled samples later, its M-th part in its own output
    // frames; the delay before it is carried along at its rate. The latency trimmed is the
    // whole frames of the total, so that what stays is less than a frame, never ahead of time.
    int64_t delay = 0, delayDivisor = 1;
    st.totalUp = 1;
    st.totalDown = 1;
    for (int s = 0; s < st.stageCount; ++s)
    {
        st.stages[s] = chain->stages[s];
        delay = (delay + (int64_t) st.stages[s].history * delayDivisor) * st.stages[s].up;
        delayDivisor *= st.stages[s].down;
        const int64_t g = std::gcd (delay, delayDivisor);
        if (g > 1)
        {
            delay /= g;
            delayDivisor /= g;
        }
        st.totalUp *= st.stages[s].up;
        st.totalDown *= st.stages[s].down;
    }
    const int64_t latency = delay / delayDivisor;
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
    int64_t scratch = 0;
    for (int s = 0; s < st.stageCount; ++s)
        if (st.stages[s].down > 1 && st.stages[s].splitBank != nullptr)
            // The rows may reach a block and a window past the queue's end (zero padding).
            scratch = std::max (scratch, (st.queues[0][s].end - st.queues[0][s].begin) +
                                             (2 * kSrcBlockOutputs + 2) * st.stages[s].down + st.stages[s].bankStride);
    for (int s = 0; s < st.stageCount; ++s)
        if (st.stages[s].bankSingle != nullptr)
            // The stage's input rounded to float.
            scratch = std::max (scratch, (st.queues[0][s].end - st.queues[0][s].begin) / 2 + 1);
    int64_t tableTaps = 0;
    for (int s = 0; s < st.stageCount; ++s)
        if (st.stages[s].down > 1 && st.stages[s].splitBank != nullptr && st.stages[s].up <= kSrcMaxBlockedFactor &&
            st.stages[s].down <= kSrcMaxBlockedFactor)
        {
            int64_t taps = 0;
            for (int32_t p = 0; p < st.stages[s].up; ++p)
                taps += st.stages[s].bankTaps[p];
            tableTaps = std::max (tableTaps, taps);
        }
    if (scratch > 0)
    {
        st.scratch = new (std::nothrow) double[(size_t) scratch]();
        if (st.scratch == nullptr)
            return false;
        st.scratchSize = scratch;
    }
    bool transforms = false;
    for (int s = 0; s < st.stageCount; ++s)
        transforms = transforms || st.stages[s].fft != nullptr;
    if (transforms)
    {
        st.fftWork = new (std::nothrow) double[(size_t) kFftWorkDoubles]();
        if (st.fftWork == nullptr)
            return false;
    }
    if (tableTaps > 0)
    {
        st.blockTaps = new (std::nothrow) SrcBlockTap[(size_t) tableTaps]();
        if (st.blockTaps == nullptr)
            return false;
    }
    primeQueues (st);
    return true;
}

bool argumentsUsable (const SrcChain* chain, int32_t frames, int32_t channels, const SrcState* state)
{
    return state != nullptr && chainIsUsable (chain) && frames >= 1 && channels >= 1 && channels <= kSrcMaxChannels;
}
} // namespace srcEngine
