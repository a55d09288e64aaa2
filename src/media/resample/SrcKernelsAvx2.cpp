// The converter's kernels with four-wide AVX2 vectors and fused multiply-adds; this file is
// compiled with -mavx2 -mfma and only called where the processor has them.
#include "media/resample/SrcKernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#define SRC_KERNEL_NAMESPACE srcKernelsAvx2Level
#define SRC_KERNEL_WIDTH 4
#include "media/resample/SrcKernels.inl"

const SrcKernels* srcKernelsAvx2()
{
    return &SRC_KERNEL_NAMESPACE::kKernels;
}
#else
const SrcKernels* srcKernelsAvx2()
{
    return nullptr;
}
#endif
