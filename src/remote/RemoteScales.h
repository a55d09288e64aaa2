#pragma once

// The volume and meter scales that remotes use: an integer level 0..100 (100 at 0 dB) and a
// meter reading of ((dB + 144) / 144) to the power 4.

#include <algorithm>
#include <cmath>

namespace remotescale
{
/** The lowest gain the remotes know; at or below it the level and the meter read 0. */
constexpr double kFloorDb = -144.0;

/** Level (clamped to 0..100) to gain in dB: 144 * (level / 100)^0.25 - 144. */
inline double levelToGain (int level)
{
    double x = std::clamp (level, 0, 100) * 0.01;
    if (x > 0.0)
        x = std::exp (std::log (x) * 0.25);
    return 144.0 * x - 144.0;
}

/** Gain in dB to level: the nearest integer (halves up) of 100 * ((gain + 144) / 144)^4, at most
    100; 0 at or below the floor, so a very low gain never flips sign through the fourth power. */
inline int gainToLevel (double gain)
{
    if (! (gain > kFloorDb))
        return 0;
    const double v = std::pow ((gain + 144.0) / 144.0, 4.0);
    return std::min (100, (int) (v * 100.0 + 0.5));
}

/** A channel's linear level to the meter reading ((20 log10 L + 144) / 144)^4; 0 for silence and
    for levels at or below the floor. */
inline float meterReading (float linear)
{
    if (! (linear > 0.0f))
        return 0.0f;
    const double db = 20.0 * (double) std::log10 (linear);
    if (! (db > kFloorDb))
        return 0.0f;
    return (float) std::pow ((db + 144.0) / 144.0, 4.0);
}
} // namespace remotescale
