// libFuzzer target: the settings file reader (CSettingsFile, JUCE's properties XML) and the
// settings store's typed getters over whatever the file holds. A settings file written once is
// written the same after it is read again: nothing stored drifts from one save to the next.
#include "FuzzSupport.h"

#include "core/CAppSettings.h"
#include "core/CSecretStore.h"

#include <cstddef>
#include <cstdint>

namespace
{
std::vector<std::string> seeds()
{
    // The first seed mixes number, text and window position values with one whose content is a
    // nested element instead of a val attribute. The second holds escaped markup inside a value
    // and an entry with an empty name.
    return {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
        "  <VALUE name=\"kAppLaunched\" val=\"3\"/>\n"
        "  <VALUE name=\"kMainGain\" val=\"-3.5\"/>\n"
        "  <VALUE name=\"kLoginUser\" val=\"someone &amp; co\"/>\n"
        "  <VALUE name=\"kLoginPassword\" val=\"secret\"/>\n"
        "  <VALUE name=\"remotename1\" val=\"Phone\"/>\n"
        "  <VALUE name=\"remotecode1\" val=\"1234\"/>\n"
        "  <VALUE name=\"kSystemWindowPos\" val=\"10 20 800 600\"/>\n"
        "  <VALUE name=\"audioDeviceState\">\n"
        "    <DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"default\" audioDeviceRate=\"96000.0\"/>\n"
        "  </VALUE>\n"
        "</PROPERTIES>\n",
        "<PROPERTIES><VALUE name=\"kUIHistory\" val=\"&lt;a/&gt;\"/><VALUE name=\"\" val=\"x\"/></PROPERTIES>",
    };
}

// Returns the bytes found on disk after the save, not the object's view of them, so a second call
// starts from exactly what the first one wrote.
std::string savedText (const juce::File& file)
{
    CSettingsFile settings (file, 0, false);
    settings.save();
    return harbell::fuzz::readFile (file.getFullPathName().toStdString());
}

// The results are dropped: the getters only have to cope with missing, malformed or wrongly typed
// values.
void readEverything (CAppSettings& settings)
{
    settings.getAppLaunched();
    settings.getSystemWindowPos();
    settings.getExclusiveMode();
    settings.getAudioDeviceState();
    settings.getFeatureStreamEnabled();
    settings.getFeatureDsdEnabled();
    settings.getLoginUser();
    settings.getLoginPassword();
    settings.getTidalPassword();
    settings.getStreamQualityLevel();
    settings.getTavoSecureApiBase();
    settings.getUserLocalLibraryLocation();
    settings.getUserMaxDownloads();
    settings.getMainGain();
    settings.getDsdGain();
    settings.getEQPreset();
    settings.getHPParams();
    settings.getUIHistory();
    // Covers a negative index, zero and a few slots above; the first seed fills only slot 1.
    for (int i = -1; i <= 4; ++i)
    {
        settings.getRemoteName (i);
        settings.getRemoteCode (i);
    }
    settings.getStreamingPort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Empty input is let through, because there is no selector byte and an empty settings file is
    // a case of its own.
    if (size > (1 << 20))
        return 0;
    const std::string folder = harbell::fuzz::scratchFolder() + "/settings";
    const juce::File userFile (juce::String (folder + "/harbell.settings"));
    const juce::File commonFile (juce::String (folder + "/common/harbell.settings")); // never exists
    ::mkdir (folder.c_str(), 0700);
    // The folder must exist by now, since writeFile does nothing when the file cannot be opened.
    // Later inputs reuse the folder, and the repeated mkdir then fails harmlessly.
    harbell::fuzz::writeFile (folder + "/harbell.settings", data, size);

    {
        // The inner scope destroys the store before the file is written again, so nothing it does
        // on destruction can touch the round trip below.
        CAppSettings settings (CAppSettings::Location{ userFile, commonFile, 0 },
                               std::make_shared<CSecretStore> (nullptr));
        readEverything (settings);
    }

    // Puts the raw input back, so the save test does not depend on what the store left on disk.
    harbell::fuzz::writeFile (folder + "/harbell.settings", data, size);
    const auto once = savedText (userFile);
    const auto twice = savedText (userFile);
    // Only the two saves are compared, not the input, whose layout may differ from what save()
    // writes.
    harbell::fuzz::check (once == twice, "a saved settings file reads back the same");
    return 0;
}
