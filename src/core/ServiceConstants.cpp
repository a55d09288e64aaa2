/*
 * Holds the process-wide audio objects and answers which web bases and settings a Tavo request
 * uses. The selected family is one atomic index into a constant table, whose rows pair each base's
 * settings key with the getter that reads it. A base is looked up anew at each call, so it follows
 * both the selection and the settings. The overloads without a settings argument use the
 * CAppSettings instance.
 */
#include "ServiceConstants.h"

#include "CAppSettings.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>

juce::AudioFormatManager gAppFormatManager;

// Clearing first lets this run again without registering a format twice. The manager takes
// ownership of the new objects, and just one of them may be flagged as the default.
void registerAppFormats()
{
    gAppFormatManager.clearFormats();
    gAppFormatManager.registerFormat (new juce::WavAudioFormat(), true);
    gAppFormatManager.registerFormat (new juce::AiffAudioFormat(), false);
    gAppFormatManager.registerFormat (new juce::FlacAudioFormat(), false);
    gAppFormatManager.registerFormat (new juce::OggVorbisAudioFormat(), false);
    gAppFormatManager.registerFormat (new juce::MP3AudioFormat(), false);
}
std::unique_ptr<juce::AudioDeviceManager> gAudioDeviceManagerHolder;
juce::Array<MirelPluginWindow*> gOpenPluginWindows;

namespace
{
// Index into kFamilyTable, also cast directly to TavoServiceFamily, so rows and enumerators must
// keep the same order. After its start value only selectTavoService writes it, with an index from
// its loop, which is why selectedRow needs no bounds check.
std::atomic<int> gSelectedFamily{ (int) TavoServiceFamily::tavo };

// Key and getter of a base must belong to the same setting: the getter supplies the value, and the
// key is what the user is told to fill in when that value is empty.
struct FamilyRow
{
    const char* word;
    const char* secureApiBaseKey;
    const char* downloadBaseKey;
    juce::String (CAppSettings::*secureApiBase)();
    juce::String (CAppSettings::*downloadBase)();
};

// For marlo and brakewell both bases are normally the same web host; they are still two settings,
// so each kind of request can be pointed elsewhere on its own.
const FamilyRow kFamilyTable[] = {
    { "tavo", "kTavoSecureApiBase", "kTavoDownloadBase", &CAppSettings::getTavoSecureApiBase,
      &CAppSettings::getTavoDownloadBase },
    { "marlo", "kMarloSecureApiBase", "kMarloBaseUrl", &CAppSettings::getMarloSecureApiBase,
      &CAppSettings::getMarloBaseUrl },
    { "brakewell", "kBrakewellSecureApiBase", "kBrakewellBaseUrl", &CAppSettings::getBrakewellSecureApiBase,
      &CAppSettings::getBrakewellBaseUrl },
};

// The table is constant, so the reference stays valid when another thread changes the selection;
// take several fields from one reference if they must belong to one family.
const FamilyRow& selectedRow()
{
    return kFamilyTable[gSelectedFamily.load()];
}
} // namespace

void selectTavoService (const juce::String& familyWord)
{
    for (int i = 0; i < (int) std::size (kFamilyTable); ++i)
    {
        if (familyWord == kFamilyTable[i].word)
        {
            gSelectedFamily = i;
            return;
        }
    }
}

TavoServiceFamily getSelectedTavoServiceFamily()
{
    return (TavoServiceFamily) gSelectedFamily.load();
}

juce::String getServiceSecureApiBase (CAppSettings& settings)
{
    // The outer parentheses are required, as a call binds tighter than the .* operator.
    return (settings.*(selectedRow().secureApiBase))();
}

juce::String getServiceSecureApiBase()
{
    return getServiceSecureApiBase (*CAppSettings::getInstance());
}

juce::String getServiceDownloadBase (CAppSettings& settings)
{
    return (settings.*(selectedRow().downloadBase))();
}

juce::String getServiceDownloadBase()
{
    return getServiceDownloadBase (*CAppSettings::getInstance());
}

// The first three keys are fixed, the two base keys follow the selection: with brakewell selected,
// downloadBase gives "kBrakewellBaseUrl".
juce::String getTavoServiceSettingKey (TavoServiceSetting which)
{
    switch (which)
    {
        case TavoServiceSetting::clientId:
            return "kServiceClientId";
        case TavoServiceSetting::developerKey:
            return "kServiceDeveloperKey";
        case TavoServiceSetting::downloadQueueSalt:
            return "kDownloadQueueSalt";
        case TavoServiceSetting::secureApiBase:
            return selectedRow().secureApiBaseKey;
        case TavoServiceSetting::downloadBase:
            return selectedRow().downloadBaseKey;
    }
    return {};
}

bool readTavoServiceSetting (TavoServiceSetting which, juce::String& value, CMirelError& error, juce::String& message,
                             CAppSettings& settings)
{
    switch (which)
    {
        case TavoServiceSetting::clientId:
            value = settings.getServiceClientId();
            break;
        case TavoServiceSetting::developerKey:
            value = settings.getServiceDeveloperKey();
            break;
        case TavoServiceSetting::downloadQueueSalt:
            value = settings.getDownloadQueueSalt();
            break;
        case TavoServiceSetting::secureApiBase:
            value = getServiceSecureApiBase (settings);
            break;
        case TavoServiceSetting::downloadBase:
            value = getServiceDownloadBase (settings);
            break;
    }

    // On success error and message stay as the caller passed them, so go by the answer and not by
    // the error's code when an error object is reused.
    if (value.isNotEmpty())
        return true;

    error.setCode (kMirelMissingAccountText);
    message = "The Tavo service is not configured: the setting " + getTavoServiceSettingKey (which) + " is empty in " +
              settings.getUserFile().getFullPathName();
    return false;
}

bool readTavoServiceSetting (TavoServiceSetting which, juce::String& value, CMirelError& error, juce::String& message)
{
    return readTavoServiceSetting (which, value, error, message, *CAppSettings::getInstance());
}
