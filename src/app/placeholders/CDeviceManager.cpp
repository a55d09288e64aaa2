/*
 * Opens, reports on and closes the one JUCE device manager shared by the whole process.
 * getAudioDeviceManager builds it on first use, initDevices opens a device on it, saveDeviceState
 * copies its setup into the settings, and destroying a CDeviceManager closes and deletes it.
 * Pointers obtained earlier are dangling after that, and a later call builds a new manager with no
 * device open.
 */
#include "app/placeholders/CDeviceManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"

juce::AudioDeviceManager* getAudioDeviceManager()
{
    if (gAudioDeviceManagerHolder == nullptr)
        gAudioDeviceManagerHolder = std::make_unique<juce::AudioDeviceManager>();

    return gAudioDeviceManagerHolder.get();
}

CDeviceManager::~CDeviceManager()
{
    if (gAudioDeviceManagerHolder != nullptr)
    {
        gAudioDeviceManagerHolder->closeAudioDevice();
        gAudioDeviceManagerHolder.reset();
    }
}

bool CDeviceManager::initDevices (int& result, int numInputs, int numOutputs, bool enumerateOnly, bool,
                                  bool restoreSavedState)
{
    auto* manager = getAudioDeviceManager();

    for (auto* type : manager->getAvailableDeviceTypes())
    {
        // JUCE fills a type's name list during the scan, so this has to come before
        // getDeviceNames.
        type->scanForDevices();
        for (auto& name : type->getDeviceNames (false))
            debugTrace ("Placeholder devices: %s: %s", type->getTypeName().toRawUTF8(), name.toRawUTF8());
    }

    result = 0;
    if (enumerateOnly)
        return true;

    std::unique_ptr<juce::XmlElement> saved;
    if (restoreSavedState)
        saved = CAppSettings::getInstance()->getAudioDeviceState();

    juce::AudioDeviceManager::AudioDeviceSetup preferred;
    preferred.sampleRate = 44100.0;
    // At 44100 Hz a block of 1024 samples lasts about 23 ms.
    preferred.bufferSize = 1024;
    const auto error = manager->initialise (numInputs, numOutputs, saved.get(), true, {}, &preferred);

    // The result code depends on whether a device is open, not on the error text, which is only
    // logged.
    if (manager->getCurrentAudioDevice() == nullptr)
        result = 6;

    debugTrace ("Placeholder devices: opened %s (%s)",
                manager->getCurrentAudioDevice() != nullptr ? manager->getCurrentAudioDevice()->getName().toRawUTF8()
                                                             : "no device",
                error.toRawUTF8());
    return true;
}

void CDeviceManager::saveDeviceState()
{
    if (auto state = getAudioDeviceManager()->createStateXml())
    {
        CAppSettings::getInstance()->setAudioDeviceState (*state);
        // Writes at once instead of waiting for the settings' save delay.
        CAppSettings::getInstance()->saveIfNeeded();
    }
}
