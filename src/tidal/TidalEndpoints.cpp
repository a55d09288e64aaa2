#include "TidalEndpoints.h"

namespace
{
juce::CriticalSection& endpointLock()
{
    static juce::CriticalSection lock;
    return lock;
}

TidalEndpoints& endpointStore()
{
    static TidalEndpoints endpoints;
    return endpoints;
}
} // namespace

TidalEndpoints getTidalEndpoints()
{
    const juce::ScopedLock sl (endpointLock());
    return endpointStore();
}

void setTidalEndpoints (const TidalEndpoints& endpoints)
{
    const juce::ScopedLock sl (endpointLock());
    endpointStore() = endpoints;
}

juce::String tidalApiToken()
{
    return getTidalEndpoints().token;
}

juce::String tidalEscape (const juce::String& value)
{
    return juce::URL::addEscapeChars (value, true, true);
}

juce::String tidalLoginForm (const juce::String& userName, const juce::String& password)
{
    return "token=" + tidalEscape (tidalApiToken()) + "&username=" + tidalEscape (userName) +
           "&password=" + tidalEscape (password);
}
