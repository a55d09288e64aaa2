/*
 * Checks that a number written to an equaliser parameter is limited before it shows up in an
 * engine's live band, and that NaN and infinities are dropped. Each test prepares a processor,
 * writes through its parameter set, pumps the message loop so the change is handled, then reads
 * the band back from the engine.
 */
#include "dsp/MLMEQAudioProcessor.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using harbell::test::pumpMessageLoop;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The values double as the parameter's offset within a band, so parameter 5 * band + 1 + field is
// the one read back, and as the field argument of toEngineValue. Renumbering breaks both.
enum Field
{
    kOrder = 0,
    kFreq = 1,
    kBoost = 2,
    kQ = 3,
    kType = 4
};

float liveField (const MirelEQBand& band, int field)
{
    switch (field)
    {
        case kOrder:
            return (float) band.order;
        case kFreq:
            return band.frequency;
        case kBoost:
            return band.gain;
        case kQ:
            return band.q;
        default:
            return (float) band.type;
    }
}
} // namespace

TEST (EqualiserRanges, ParameterValuesReachTheEngineOnlyInsideTheirRanges)
{
    struct Case
    {
        int field;
        double sampleRate;
        double written;
        float expected;
    };
    // The frequency ceiling is the lower of 22000 Hz and 0.49 of the sample rate: 32000 gives
    // 15680 and 8000 gives 3920, while 44100 gives 21609, so 21000 passes unchanged.
    const Case cases[] = {
        { kType, 48000, 20, 14 },       { kType, 48000, -3, 0 },        { kType, 48000, 6, 6 },
        { kOrder, 48000, 0, 1 },        { kOrder, 48000, 9, 4 },        { kOrder, 48000, 3, 3 },
        { kQ, 48000, 0.1, 0.5f },       { kQ, 48000, 1000, 100 },       { kQ, 48000, 2.5, 2.5f },
        { kBoost, 48000, 9, 6 },        { kBoost, 48000, -7.5, -6 },    { kFreq, 48000, 5, 15 },
        { kFreq, 48000, 30000, 22000 }, { kFreq, 32000, 20000, 15680 }, { kFreq, 44100, 21000, 21000 },
        { kFreq, 8000, 5000, 3920 },
    };

    for (const auto& c : cases)
    {
        // A fresh processor per case keeps an earlier write from satisfying a later check.
        MLMEQAudioProcessor eq;
        eq.prepareToPlay (c.sampleRate, 512);
        auto* value = eq.getParamSet()->getParam (5 * 1 + 1 + c.field); // band 2
        ASSERT_NE (value, nullptr);
        value->setValue (c.written);
        pumpMessageLoop (20);
        for (int e = 0; e < eq.getNumEngines(); ++e)
            EXPECT_FLOAT_EQ (liveField (eq.getEngine (e)->getLiveBand (1), c.field), c.expected)
                << "field " << c.field << " written " << c.written << " at " << c.sampleRate;
    }
}

TEST (EqualiserRanges, NotANumberAndInfinitiesAreRefusedOnEveryField)
{
    MLMEQAudioProcessor eq;
    eq.prepareToPlay (48000, 512);
    auto* set = eq.getParamSet();
    // A known setting first.
    const double known[5] = { 2, 1000, 3, 2, 1 };
    for (int field = 0; field < 5; ++field)
        set->getParam (5 * 2 + 1 + field)->setValue (known[field]); // band 3
    pumpMessageLoop (20);
    const MirelEQBand before = eq.getEngine (0)->getLiveBand (2);

    for (double bad : { kNaN, kInf, -kInf })
        for (int field = 0; field < 5; ++field)
        {
            set->getParam (5 * 2 + 1 + field)->setValue (bad);
            pumpMessageLoop (10);
            const MirelEQBand after = eq.getEngine (0)->getLiveBand (2);
            // Exact comparison also catches a leaked NaN, which equals nothing.
            EXPECT_EQ (liveField (after, field), liveField (before, field)) << "field " << field << " value " << bad;
        }

    // The static mapping says the same for any field.
    float out = 7.0f;
    for (int field = 0; field < 5; ++field)
    {
        EXPECT_FALSE (MLMEQAudioProcessor::toEngineValue (field, kNaN, 48000, out));
        EXPECT_FALSE (MLMEQAudioProcessor::toEngineValue (field, kInf, 48000, out));
    }
    // The 7 set beforehand shows that a refused value leaves the output argument untouched.
    EXPECT_EQ (out, 7.0f);

    // Bypass written as NaN does not switch the equaliser.
    set->getParam (MLMEQAudioProcessor::kBypass)->setValue (0);
    pumpMessageLoop (10);
    // Bypass has to be off first, or the last check would prove nothing.
    ASSERT_FALSE (eq.isBypassed());
    set->getParam (MLMEQAudioProcessor::kBypass)->setValue (kNaN);
    pumpMessageLoop (10);
    EXPECT_FALSE (eq.isBypassed());
}
