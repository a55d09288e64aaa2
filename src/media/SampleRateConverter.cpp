/*
 * Converts float blocks, one channel per call, by passing them as doubles through a queue per
 * filter stage and an output queue. A state is sized by src_init or src_init_from_output, fed by
 * src_process, emptied by src_drain and released by src_free. The sign of fed steers a channel:
 * above zero it takes input, below zero it is draining, at zero nothing is owed.
 * SampleRateConverter wraps one such state and owns the run-time filter when it needs one.
 */
#include "media/SampleRateConverter.h"

#include "core/DebugTrace.h"
#include "media/resample/SrcEngine.h"

#include <algorithm>

// The C API over the engine (src_*), and the converter class the loader uses. Filter design is
// in resample/SrcDesign.cpp, the processing in resample/SrcEngine.cpp.

using srcEngine::ceilDiv;

// Works forward through the chain: maxIn[s] is the most frames stage s can get in one call,
// rounded up at each step. With a single 160/147 stage, 1024 input frames give 163840 / 147, so
// 1115.
int32_t src_init (const SrcChain* chain, int32_t maxInputFrames, int32_t inputStride, int32_t outputStride,
                  int32_t channels, bool trim, SrcState* state)
{
    if (! srcEngine::argumentsUsable (chain, maxInputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[0] = maxInputFrames;
    for (int s = 0; s < chain->stageCount; ++s)
        maxIn[s + 1] = ceilDiv (maxIn[s] * chain->stages[s].up, chain->stages[s].down);
    const int64_t maxOut = maxIn[chain->stageCount];
    if (maxOut > INT32_MAX / 2 ||
        ! srcEngine::initCommon (chain, maxIn, maxOut, inputStride, outputStride, channels, trim, false, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxOut);
}

// Works backward from the wanted block to the input that fills it, so up and down swap places:
// 1115 output frames over 160/147 need 163905 / 160, rounded up to 1025.
int32_t src_init_from_output (const SrcChain* chain, int32_t maxOutputFrames, int32_t inputStride, int32_t outputStride,
                              int32_t channels, bool trim, SrcState* state)
{
    if (! srcEngine::argumentsUsable (chain, maxOutputFrames, channels, state))
        return 0;
    int64_t maxIn[kSrcMaxStages + 1];
    maxIn[chain->stageCount] = maxOutputFrames;
    for (int s = chain->stageCount - 1; s >= 0; --s)
        maxIn[s] = ceilDiv (maxIn[s + 1] * chain->stages[s].down, chain->stages[s].up);
    if (maxIn[0] > INT32_MAX / 2 ||
        ! srcEngine::initCommon (chain, maxIn, maxOutputFrames, inputStride, outputStride, channels, trim, true, state))
    {
        src_free (state);
        return 0;
    }
    return static_cast<int32_t> (maxIn[0]);
}

int32_t src_process (SrcState* state, const float* input, int32_t frames, int32_t channel, float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels || frames < 0 ||
        (frames > 0 && input == nullptr) || output == nullptr)
        return kSrcBadArguments;
    SrcState& st = *state;
    SrcQueue& first = st.queues[channel][0];
    // A block is taken whole or not at all: this test comes before the queue is written, so a
    // refused block leaves the samples and counters as they were.
    if (frames > st.maxInput || frames > first.end - first.fill)
    {
        debugTrace ("SRC: %d frames passed, %d declared; block ignored", (int) frames, (int) st.maxInput);
        return kSrcBadArguments;
    }
    if (st.fed[channel] < 0)
        return kSrcBadArguments; // already draining

    srcKernels().widen (input, st.inputStride, first.fill, frames);
    first.fill += frames;
    st.fed[channel] += frames;

    srcEngine::runChain (st, channel);
    srcEngine::dropLatency (st, channel);

    if (st.mode == kSrcModePull)
    {
        SrcQueue& oq = st.output[channel];
        // The input has already been consumed here, so after kSrcNotReady the caller goes on with
        // the next block instead of repeating this one.
        if (oq.fill - oq.begin < st.maxOutput)
            return kSrcNotReady;
    }
    return srcEngine::deliver (st, channel, output, st.maxOutput);
}

// The first call turns fed from frames taken in into minus the frames still due; later calls count
// it back up to 0. With trimming, 1000 frames fed at 160/147 stand for 1089, so with 1000
// delivered fed becomes -89.
int32_t src_drain (SrcState* state, int32_t channel, float* output)
{
    if (state == nullptr || state->stageCount == 0 || channel < 0 || channel >= state->channels || output == nullptr)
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
        // The position is below zero while the trimmed run-up is still passing; used as it is, it
        // would add those frames to the amount due.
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
        srcEngine::runChain (st, channel);
        srcEngine::dropLatency (st, channel);
        // The zero padding can produce more frames than the track owes, so delivery stops at the
        // smaller of what is due and what the caller's block still holds.
        const int64_t limit = std::min<int64_t> (-st.fed[channel], st.maxOutput - written);
        const int32_t n = srcEngine::deliver (st, channel, output + (int64_t) written * st.outputStride, limit);
        written += n;
        st.fed[channel] += n;
        if (n == 0 && room == 0)
            break; // nothing moves any more; cannot happen with a consistent state
    }
    if (st.fed[channel] >= 0)
        st.fed[channel] = 0;
    // The call that delivers the last frames still returns their count, and -1 follows on the next
    // call. 0 means that frames are due but none came out.
    return written > 0 ? written : (st.fed[channel] == 0 ? -1 : 0);
}

void src_use_vector_level (int32_t level)
{
    srcForceVectorLevel (level);
}

int32_t src_vector_level()
{
    return (int32_t) srcVectorLevel();
}

void src_reset (SrcState* state)
{
    if (state == nullptr || state->stageCount == 0)
        return;
    srcEngine::primeQueues (*state);
}

// Goes over all slots, used or not, so it also suits a state whose setup failed halfway. Setting
// stageCount to 0 makes the other calls refuse the state.
void src_free (SrcState* state)
{
    if (state == nullptr)
        return;
    for (int c = 0; c < kSrcMaxChannels; ++c)
    {
        for (int s = 0; s < kSrcMaxStages; ++s)
        {
            delete[] state->queues[c][s].begin;
            state->queues[c][s] = SrcQueue{};
        }
        delete[] state->output[c].begin;
        state->output[c] = SrcQueue{};
    }
    delete[] state->scratch;
    state->scratch = nullptr;
    delete[] state->blockTaps;
    state->blockTaps = nullptr;
    delete[] state->fftWork;
    state->fftWork = nullptr;
    state->scratchSize = 0;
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
SampleRateConverter::~SampleRateConverter()
{
    release();
}

void SampleRateConverter::release()
{
    src_free (&m_state);
    m_state = SrcState{};
    // Only the designed chain is owned. A prebuilt one is static, so m_chain is merely forgotten.
    src_free_design (m_designed);
    m_designed = nullptr;
    m_chain = nullptr;
    m_prepared = false;
}

bool SampleRateConverter::prepare (double inputRate, double outputRate, int channels, int maxInputFrames, int quality)
{
    release();
    if (! (inputRate > 0.0) || ! (outputRate > 0.0) || channels < 1 || channels > kSrcMaxChannels || maxInputFrames < 1)
        return false;

    // 44100 to 48000 takes the prebuilt chain; 22050 to 48000 and 64000 to 48000 get a filter
    // designed for their exact ratio.
    if (inputRate < 44100.0 || ! src_has_class_chain (inputRate, outputRate))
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
    // The half filter runs from coefficients to centre, so equal pointers mean a single tap: no
    // neighbouring sample enters the sum.
    return m_chain != nullptr && m_chain->stageCount == 1 && m_chain->stages[0].up == 1 &&
           m_chain->stages[0].down == 1 && m_chain->stages[0].centre == m_chain->stages[0].coefficients;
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
    // The state comes from src_init, which does not use pull mode, so a negative result here means
    // bad arguments and not an unfilled block.
    return n < 0 ? -1 : n;
}

int SampleRateConverter::drain (int channel, float* output)
{
    if (! m_prepared)
        return 0;
    return std::max (0, (int) src_drain (&m_state, channel, output));
}
