#pragma once

#include <cmath>
#include <limits>

/** A parameter value as a whole number, truncated toward zero as a cast would, but defined for
    every double: one beyond the int range holds at the range's end and one that is not a number
    reads as fallback. (Casting such a double to int is undefined.) */
inline int wholeNumberOf (double value, int fallback = 0)
{
    if (std::isnan (value))
        return fallback;
    if (value >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value <= (double) std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return (int) value;
}

/** The combo-box id of a list whose ids are the value plus one; 0 (nothing selected) for a value
    outside 0..int max - 1. */
inline int listIdOf (double value)
{
    const int whole = wholeNumberOf (value, -1);
    return whole >= 0 && whole < std::numeric_limits<int>::max() ? whole + 1 : 0;
}
