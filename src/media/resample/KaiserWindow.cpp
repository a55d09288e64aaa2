/*
 * Computes Kaiser window values, each from two sums of the Bessel series.
 */
#include "media/resample/KaiserWindow.h"

#include <cmath>

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        if (sum + term == sum)
            break;
        sum += term;
    }
    return sum;
}

double kaiserWindow (double r, double beta)
{
    // The negated test also catches a NaN r, which gives 0.
    if (! (r >= -1.0 && r <= 1.0))
        return 0.0;
    return besselI0 (beta * std::sqrt (1.0 - r * r)) / besselI0 (beta);
}
