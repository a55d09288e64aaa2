#pragma once

#include <atomic>

/** The widest vector instructions code may use: chosen once from what the processor has, and
    lowered on request so that tests and benchmarks can run each level on one machine. */
enum class VectorLevel
{
    Plain = 0, // what every x86-64 processor has (SSE2), or portable C++ elsewhere
    Avx2 = 1,  // AVX2 with fused multiply-add
    Avx512 = 2 // AVX-512 F
};

/** The widest level this processor runs. */
VectorLevel detectedVectorLevel();

const char* vectorLevelName (VectorLevel level);

/** One component's level: the detected one unless a lower one was forced. Asking for more than
    the processor has gives what it has. */
class VectorLevelChoice
{
public:
    VectorLevel get() const
    {
        const int forced = m_forced.load (std::memory_order_relaxed);
        const int detected = (int) detectedVectorLevel();
        return (VectorLevel) (forced < detected ? forced : detected);
    }

    /** 0 plain, 1 AVX2, 2 AVX-512; values outside are clamped. */
    void force (int level) { m_forced.store (level < 0 ? 0 : (level > 2 ? 2 : level), std::memory_order_relaxed); }

private:
    std::atomic<int> m_forced{ 2 };
};
