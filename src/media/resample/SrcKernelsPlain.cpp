// The converter's kernels for any processor: two-wide vectors (SSE2 on x86-64).
#include "media/resample/SrcKernels.h"

#define SRC_KERNEL_NAMESPACE srcKernelsPlainLevel
#define SRC_KERNEL_WIDTH 2
#include "media/resample/SrcKernels.inl"

const SrcKernels* srcKernelsPlain()
{
    return &SRC_KERNEL_NAMESPACE::kKernels;
}
