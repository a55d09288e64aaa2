#pragma once

/** The Kaiser window shared by every filter the media code designs (sample-rate converter,
    DSD decimator), so that they agree to the last bit on how it is computed. */

/** The modified Bessel function of the first kind, order 0, by its power series, summed until a
    term no longer changes the sum: exact to double precision for the betas of audio filters. */
double besselI0 (double x);

/** The Kaiser window at r in [-1, 1] (0 at the centre): I0 (beta sqrt (1 - r^2)) / I0 (beta);
    0 outside. */
double kaiserWindow (double r, double beta);
