/*
 * Keeps one process-wide set of catalogue addresses and token behind a lock, and builds the login
 * form from its token. Settings are first turned into a complete set, which then replaces the
 * stored one in a single step, so a reader gets the old set or the new one and no mixture. Until a
 * set is stored, readers get copies of the built-in defaults.
 */
#include "TidalEndpoints.h"

#include "core/DebugTrace.h"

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

TidalEndpoints tidalEndpointsFromSettings (CAppSettings& settings)
{
    TidalEndpoints endpoints;
    const auto takeBase = [] (juce::String& base, const juce::String& configured, const char* key)
    {
        auto value = configured.trim();
        while (value.endsWithChar ('/'))
            value = value.dropLastCharacters (1);
        const bool web = value.startsWithIgnoreCase ("https://") || value.startsWithIgnoreCase ("http://");
        if (web && value.fromFirstOccurrenceOf ("://", false, false).isNotEmpty())
            base = value;
        else if (value.isNotEmpty())
            debugTrace ("%s is not an http or https address: the built-in base stays in use", key);
    };
    takeBase (endpoints.apiBase, settings.getTidalApiBase(), "kTidalApiBase");
    takeBase (endpoints.imageBase, settings.getTidalImageBase(), "kTidalImageBase");
    takeBase (endpoints.artistPictureBase, settings.getTidalArtistPictureBase(), "kTidalArtistPictureBase");
    takeBase (endpoints.compositionBase, settings.getTidalCompositionBase(), "kTidalCompositionBase");
    const auto token = settings.getTidalApiToken();
    if (token.isNotEmpty())
        endpoints.token = token;
    return endpoints;
}

void applyTidalSettings (CAppSettings& settings)
{
    setTidalEndpoints (tidalEndpointsFromSettings (settings));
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
    // Only the values are escaped, not the separators: a password "a&b=c" goes in as "a%26b%3Dc"
    // and stays one field.
    return "token=" + tidalEscape (tidalApiToken()) + "&username=" + tidalEscape (userName) +
           "&password=" + tidalEscape (password);
}
