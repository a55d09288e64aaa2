/*
 * Probes the processor on the first call for the widest vector level it runs, keeps the answer for
 * later calls, and gives levels their names.
 */
#include "media/resample/VectorLevel.h"

VectorLevel detectedVectorLevel()
{
    static const VectorLevel level = []
    {
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        // Tested widest first: whatever passes here also passes the AVX2 test below, which would
        // otherwise hide this level.
        if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
            return VectorLevel::Avx512;
        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
            return VectorLevel::Avx2;
#endif
        return VectorLevel::Plain;
    }();
    return level;
}

const char* vectorLevelName (VectorLevel level)
{
    switch (level)
    {
        case VectorLevel::Avx512:
            return "AVX-512";
        case VectorLevel::Avx2:
            return "AVX2";
        // Leaves the switch for the final return, which also covers values outside the enum.
        case VectorLevel::Plain:
            break;
    }
    return "plain";
}
