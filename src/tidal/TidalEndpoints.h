#pragma once

#include <juce_core/juce_core.h>

/** Where the catalogue client sends its requests: the API base and the three artwork bases, each
    with its scheme, and the API token (16 characters). The build's real values replace these
    placeholders. HTTPS by default; a plain http base is used only when one is
    configured (the tests point every base at a loopback mock). */
struct TidalEndpoints
{
    juce::String apiBase = "https://api.catalogue.invalid";
    juce::String imageBase = "https://images.catalogue.invalid";
    juce::String artistPictureBase = "https://artists.catalogue.invalid";
    juce::String compositionBase = "https://compose.catalogue.invalid";
    juce::String token = "HarbellApiToken1";
};

/** The endpoints in force (a copy, safe to read from any thread). */
TidalEndpoints getTidalEndpoints();
void setTidalEndpoints (const TidalEndpoints& endpoints);

/** The API token sent with every request. */
juce::String tidalApiToken();

/** A query or form value, percent-encoded (letters, digits and _ - . * ! ' ( ) stay). */
juce::String tidalEscape (const juce::String& value);

/** The login form: token, user name and password, every value escaped so that none can add
    fields. */
juce::String tidalLoginForm (const juce::String& userName, const juce::String& password);
