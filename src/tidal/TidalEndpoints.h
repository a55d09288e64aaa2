#pragma once

#include <juce_core/juce_core.h>

#include "core/CAppSettings.h"

/** Where the catalogue client sends its requests: the API base and the three artwork bases, each
    with its scheme, and the API token (16 characters). The built-in values are the settings'
    defaults; start-up takes the configured ones (applyTidalSettings). HTTPS by default; a plain
    http base is used only when one is configured (the tests point every base at a loopback mock). */
struct TidalEndpoints
{
    juce::String apiBase = CAppSettings::kDefaultTidalApiBase;
    juce::String imageBase = CAppSettings::kDefaultTidalImageBase;
    juce::String artistPictureBase = CAppSettings::kDefaultTidalArtistPictureBase;
    juce::String compositionBase = CAppSettings::kDefaultTidalCompositionBase;
    juce::String token = CAppSettings::kDefaultTidalApiToken;
};

/** The endpoints in force (a copy, safe to read from any thread). */
TidalEndpoints getTidalEndpoints();
void setTidalEndpoints (const TidalEndpoints& endpoints);

/** The endpoints the settings configure. A base that is empty or not an http or https address
    keeps its built-in value, and trailing slashes are dropped; an empty token keeps the built-in
    one. */
TidalEndpoints tidalEndpointsFromSettings (CAppSettings& settings);

/** Puts the configured endpoints in force (start-up). */
void applyTidalSettings (CAppSettings& settings);

/** The API token sent with every request. */
juce::String tidalApiToken();

/** A query or form value, percent-encoded (letters, digits and _ - . ~ ( ) stay). */
juce::String tidalEscape (const juce::String& value);

/** The login form: token, user name and password, every value escaped so that none can add
    fields. */
juce::String tidalLoginForm (const juce::String& userName, const juce::String& password);
