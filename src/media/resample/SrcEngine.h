#pragma once

#include "media/SampleRateConverter.h"
#include "media/resample/SrcKernels.h"
#include "media/resample/VectorLevel.h"

#include <cstdint>

/** The kernels of the converter's current vector level. */
const SrcKernels& srcKernels();

/** The level the converter runs at: the processor's widest, unless a lower one was forced. */
VectorLevel srcVectorLevel();

/** 0 plain, 1 AVX2, 2 AVX-512 (the default: the widest the processor has). */
void srcForceVectorLevel (int level);

/** The parts of the engine the C API calls. */
namespace srcEngine
{
/** Runs every stage of a channel as far as its input and the room behind it allow. */
void runChain (SrcState& st, int channel);

/** Drops frames from the front of the output queue while the position is negative. */
void dropLatency (SrcState& st, int channel);

/** Writes up to limit frames of the output queue to the caller's buffer. */
int32_t deliver (SrcState& st, int channel, float* output, int64_t limit);

/** Empties every queue and primes each stage's history with zeros. */
void primeQueues (SrcState& st);

int64_t ceilDiv (int64_t a, int64_t b);

/** Shared part of src_init and src_init_from_output; maxIn[s] are the stages' maximum inputs. */
bool initCommon (const SrcChain* chain, const int64_t* maxIn, int64_t maxOut, int32_t inputStride, int32_t outputStride,
                 int32_t channels, bool trim, bool pull, SrcState* state);

bool argumentsUsable (const SrcChain* chain, int32_t frames, int32_t channels, const SrcState* state);
} // namespace srcEngine
