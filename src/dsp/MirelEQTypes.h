#pragma once

#include <cstdint>

/** The parameters of one equaliser band. */
struct MirelEQBand
{
    float sampleRate = 44100.0f; ///< Hz
    int32_t type = 0;            ///< filter type 0..14 (see MirelEQFilterType)
    float frequency = 1000.0f;   ///< corner or centre frequency in Hz
    float gain = 0.0f;           ///< boost or cut in dB
    float q = 1.07f;             ///< quality; bandwidth = frequency / q
    int32_t order = 1;           ///< order parameter, meaning per type
    float ripple = -0.1f;        ///< pass-band ripple in dB
    float stopband = -60.0f;     ///< stop-band level in dB
};

/** Filter types of a band. */
enum MirelEQFilterType : int32_t
{
    kEQTypeNone = 0,
    kEQTypePresence = 1,
    kEQTypeBandPass = 2,
    kEQTypeBandStop = 3,
    kEQTypeNotch = 4,
    kEQTypeHiShelf = 5,
    kEQTypeLoShelf = 6,
    kEQTypeHiPass = 7,
    kEQTypeLoPass = 8,
    kEQTypeNoDC = 9,
    kEQTypeEmph = 10,
    kEQTypeDeemph = 11,
    kEQTypeNoDCDeemph = 12,
    kEQTypeRIAA = 13,
    kEQTypeDeRIAA = 14,
    kEQNumFilterTypes = 15
};

/** The designed form of one second-order section:
    H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2); an inactive section is H = 1. */
struct MirelEQSection
{
    int16_t active = 0;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
};

/** The running (state-space) form of one section, c0..c7. With states s1, s2:
      y   = c7 x + c5 s1 + c6 s2
      s1' = c3 x + c0 s1 + c1 s2
      s2' = c4 x + c2 s1 + c0 s2
    A straight wire is (0, 0, 0, 0, 0, 0, 0, 1). */
struct MirelEQStateSection
{
    float c[8] = { 0, 0, 0, 0, 0, 0, 0, 1 };
};

/** Every band is designed as this many sections. */
constexpr int kEQSectionsPerBand = 4;
constexpr int kEQNumBands = 4;
