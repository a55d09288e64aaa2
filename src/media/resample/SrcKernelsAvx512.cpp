// The converter's kernels with eight-wide AVX-512 vectors; this file is compiled with
// -mavx512f and only called where the processor has it.
#include "media/resample/SrcKernels.h"

#if defined(__AVX512F__) && defined(__FMA__)
#define SRC_KERNEL_NAMESPACE srcKernelsAvx512Level
#define SRC_KERNEL_WIDTH 8
#include "media/resample/SrcKernels.inl"

const SrcKernels* srcKernelsAvx512()
{
    return &SRC_KERNEL_NAMESPACE::kKernels;
}
#else
const SrcKernels* srcKernelsAvx512()
{
    return nullptr;
}
#endif
