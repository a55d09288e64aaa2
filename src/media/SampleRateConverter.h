#pragma once

#include <cstdint>

/*  Sample-rate conversion with chains of rational polyphase FIR stages (up by L, filter, down
    by M), double precision inside, 32-bit floats at the edges.

    Rates are grouped into eight classes (44100, 48000, 88200, 96000, 176400, 192000, 352800,
    384000 and what lies near them). Between two classes a prebuilt chain of up to five stages
    is used (src_get_chain) when both rates are exactly their class's rate; for any other pair
    (sources below 44100 Hz, and rates between the standard ones such as 64000 Hz) a one-stage
    filter is designed at run time for the exact ratio of the two rates (src_design_filter):
    a class chain would convert them by the wrong ratio (src_has_class_chain).

    Quality levels 0, 1, 2 choose the filter lengths; 1 is the one the loader uses. At quality 1
    the prebuilt chains keep the pass band (up to 20 kHz for the 44.1 kHz family, scaled with
    the rates) flat within 0.01 dB and reject images and aliases by at least 120 dB. Rates of
    the same class pass through bit-exact.

    Two ways to use it:
    - SampleRateConverter below: prepare, then process each channel block by block, then drain
      each channel until drain returns 0. With trimming (always on there) the output starts with
      the converted first input frame and holds exactly ceil(inputFrames * out / in) frames
      for the class ratio (see getOutputLength).
    - The free functions, over a caller-owned SrcState (zero-filled before src_init).

    How it is computed: every output is the stage's sum of taps times inputs, in double
    precision. The sums are formed in blocks that share their coefficients, with AVX-512 or
    AVX2 fused multiply-adds when the processor has them (two-wide vectors otherwise; see
    src_use_vector_level); the long
    octave filters (U1) go through fast convolution (overlap-save with power-of-two FFTs),
    which gives the same sums rounded differently.

    Threading: a state is used by one thread at a time. The prebuilt tables are built once,
    on first use, thread-safely. Nothing here allocates after src_init / prepare.            */

constexpr int kSrcMaxChannels = 8;
constexpr int kSrcMaxStages = 5;

/** Mode values of SrcState::mode. */
constexpr int32_t kSrcModePull = -1;
constexpr int32_t kSrcModePush = -2;

/** src_process results besides a frame count. */
constexpr int32_t kSrcNotReady = -1;     // pull mode: output block not full yet
constexpr int32_t kSrcBadArguments = -2; // state not initialised, bad channel, or more frames
                                         // than declared to src_init (nothing consumed)

struct SrcBlockTap;   // internal to the converter
struct SrcFftStage;   // internal: a long octave filter's spectra
struct SrcPhaseCycle; // internal: the order its outputs visit the bank's rows

/** One rational resampling step. The filter is symmetric with 2K - 1 taps; only its first K
    coefficients are stored (coefficients .. centre). The polyphase bank holds the same taps
    rearranged so each output is one contiguous dot product. */
struct SrcStage
{
    const double* coefficients = nullptr; // first coefficient of the half filter
    const double* centre = nullptr;       // last coefficient of the half filter: the centre tap
    double gain = 1.0;                    // applied to every output
    int32_t history = 0;                  // (K - 1) div L
    int32_t up = 1;                       // L
    int32_t down = 1;                     // M
    const double* bank = nullptr;         // L rows of bankStride taps: row p holds f[p + n*L]
    const int32_t* bankTaps = nullptr;    // taps used in each row
    int32_t bankStride = 0;
    // The order the outputs visit the bank's rows, for sums side by side over them (null: one
    // output at a time).
    const SrcPhaseCycle* cycle = nullptr;
    // The same bank rounded to float (same stride), where the stage's sums run in single
    // precision (null: double).
    const float* bankSingle = nullptr;
    // For stages with M > 1: each bank row split again into M rows, row (p, r) holding
    // f[p + (r + m*M) * L], so that outputs of the same phase are computed in blocks from
    // input de-interleaved by M.
    const double* splitBank = nullptr;
    const int32_t* splitTaps = nullptr;
    int32_t splitStride = 0;
    // For the long octave filters: their spectra, to compute the stage by fast convolution.
    const SrcFftStage* fft = nullptr;
};

struct SrcChain
{
    int32_t stageCount = 0; // 1 .. 5
    SrcStage stages[kSrcMaxStages];
    bool designed = false; // made by src_design_filter, freed with src_free_design
};

/** A block of doubles: begin, capacity end, fill pointer, and (for a stage's input queue)
    the stage's phase, counted in coefficients from the first tap. */
struct SrcQueue
{
    double* begin = nullptr;
    double* end = nullptr;
    double* fill = nullptr;
    int32_t phase = 0;
};

struct SrcState
{
    int32_t stageCount = 0;
    int32_t channels = 0;
    int32_t inputStride = 1;
    int32_t outputStride = 1;
    int64_t fed[kSrcMaxChannels] = {};      // frames fed; while draining, minus frames still due
    int64_t position[kSrcMaxChannels] = {}; // frames delivered; starts at -latency when trimming
    int32_t trim = 0;
    int32_t mode = 0;          // kSrcModePull or kSrcModePush once initialised
    int32_t latencyOffset = 0; // -latency when trimming, else 0
    int32_t latency = 0;       // the chain's latency in output frames
    int32_t maxInput = 0;      // frames one src_process call may pass
    int32_t maxOutput = 0;     // frames one call may deliver
    int64_t totalUp = 1;       // product of the stages' L
    int64_t totalDown = 1;     // product of the stages' M
    SrcStage stages[kSrcMaxStages];
    SrcQueue queues[kSrcMaxChannels][kSrcMaxStages];
    SrcQueue output[kSrcMaxChannels];
    double* scratch = nullptr; // input de-interleaved by a stage's M
    int64_t scratchSize = 0;
    double* fftWork = nullptr;        // transforms of the long octave stages
    SrcBlockTap* blockTaps = nullptr; // a rational stage's taps, laid out per call
};

/** The rate class of a rate: 0 (44100) .. 7 (384000). Even classes are the 44.1 kHz family. */
int32_t src_rate_class (double rate);

/** True when both rates are exactly the rates their classes stand for (44100, 48000, 88200,
    96000, 176400, 192000, 352800, 384000): only then does a class chain convert by the right ratio. */
bool src_has_class_chain (double inputRate, double outputRate);

/** The prebuilt chain for the two rates' classes at quality 0..2 (clamped); never null for
    positive rates, null otherwise. The chain is static: do not free it. */
const SrcChain* src_get_chain (double inputRate, double outputRate, int32_t quality);

/** A one-stage Kaiser-windowed sinc filter for the exact ratio of the two rates, designed
    now. Equal rates give a pass-through stage. Returns null for rates that are not positive
    whole numbers or whose reduced ratio would need an unreasonably large filter bank.
    Free it with src_free_design. */
SrcChain* src_design_filter (double inputRate, double outputRate, int32_t quality);
void src_free_design (SrcChain* chain);

/** Prepares the state (zero-filled, or freed with src_free) for calls of at most
    maxInputFrames frames. Returns the most frames one call can deliver, or 0 on bad arguments
    (no chain, channels outside 1..8, maxInputFrames < 1) or when memory runs out. */
int32_t src_init (const SrcChain* chain, int32_t maxInputFrames, int32_t inputStride, int32_t outputStride,
                  int32_t channels, bool trim, SrcState* state);

/** Output-driven preparation: each src_process call delivers exactly maxOutputFrames frames or
    kSrcNotReady. Returns the input frames one call should pass to fill a block (0 on bad
    arguments). */
int32_t src_init_from_output (const SrcChain* chain, int32_t maxOutputFrames, int32_t inputStride, int32_t outputStride,
                              int32_t channels, bool trim, SrcState* state);

/** Converts one block of one channel; writes at most the maximum src_init returned and
    returns the frames written, kSrcNotReady in pull mode, or kSrcBadArguments. */
int32_t src_process (SrcState* state, const float* input, int32_t frames, int32_t channel, float* output);

/** After the last input of a channel: delivers what the filters still hold, at most the
    maximum src_init returned per call. Returns the frames written, or -1 once everything has
    been delivered (at once when nothing is left). */
int32_t src_drain (SrcState* state, int32_t channel, float* output);

/** Lowers the vector instructions the converter uses, for every state at once: 0 plain, 1 AVX2,
    2 AVX-512 (the default). A level the processor lacks gives the widest it has. Every level
    computes the same sums; they round differently (fused multiply-adds from AVX2 on). For tests
    and benchmarks: not to be changed while another thread converts. */
void src_use_vector_level (int32_t level);

/** The level in use: 0 plain, 1 AVX2, 2 AVX-512. */
int32_t src_vector_level();

/** Empties every queue and restores the counters as right after src_init. */
void src_reset (SrcState* state);

/** Frees every queue; the state block itself stays with the caller. */
void src_free (SrcState* state);

/** Free room of channel 0's first queue, in frames. */
int32_t src_input_room (const SrcState* state);

/** A converter for one track, as the loader uses it: quality 1 by default, trimming on, the
    run-time design for sources below 44100 Hz and the prebuilt chains otherwise.

        SampleRateConverter src;
        if (! src.prepare (inRate, outRate, channels, blockFrames)) ...fail...
        float* out = ... room for src.getMaxOutputFrames() frames ...
        for each block, for each channel c: n = src.process (c, in[c], frames, out); use n frames
        at the end, for each channel c: while ((n = src.drain (c, out)) > 0) use n frames

    Without the drain the last latency's worth of frames (the tail of the track) is lost. */
class SampleRateConverter
{
public:
    SampleRateConverter() = default;
    ~SampleRateConverter();
    SampleRateConverter (const SampleRateConverter&) = delete;
    SampleRateConverter& operator= (const SampleRateConverter&) = delete;

    /** Returns false (and stays unprepared) for rates that are not positive, channels outside
        1..8, maxInputFrames < 1, or an unsupported ratio. May be called again to re-prepare. */
    bool prepare (double inputRate, double outputRate, int channels, int maxInputFrames, int quality = 1);
    void release();

    bool isPrepared() const { return m_prepared; }
    /** Room the output buffer of process and drain must have, in frames. */
    int getMaxOutputFrames() const { return m_state.maxOutput; }
    int getMaxInputFrames() const { return m_state.maxInput; }
    /** The chain's latency in output frames, removed from the start of the output. */
    int getLatency() const { return m_state.latency; }
    /** True when samples pass unchanged (equal rate classes, or equal rates below 44100). */
    bool isPassThrough() const;
    /** Output frames of one channel for this many input frames, drain included. */
    int64_t getOutputLength (int64_t inputFrames) const;
    /** The conversion ratio actually applied (out / in of the chain). */
    double getRatio() const;
    const SrcChain* getChain() const { return m_chain; }

    /** Converts frames (at most getMaxInputFrames) of one channel into output; returns the
        frames written (may be 0 while the filters fill), or -1 on bad arguments. */
    int process (int channel, const float* input, int frames, float* output);
    /** Delivers the channel's remaining frames; call until it returns 0. */
    int drain (int channel, float* output);

private:
    SrcState m_state{};
    const SrcChain* m_chain = nullptr;
    SrcChain* m_designed = nullptr;
    bool m_prepared = false;
};
