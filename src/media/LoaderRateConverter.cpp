#include "LoaderRateConverter.h"

std::unique_ptr<CLoaderRateConverter> CLoaderRateConverter::create (int inputRate, int outputRate, int, int,
                                                                     juce::String& error)
{
    // The sample-rate converter is not part of this build yet: tracks load at their own rate.
    error = "sample-rate conversion from " + juce::String (inputRate) + " Hz to " + juce::String (outputRate)
            + " Hz is not available in this build";
    return nullptr;
}
