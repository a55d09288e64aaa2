// The bridge's answers about the equaliser and module presets, the audio devices, the options
// and application configuration, the heartbeat, and the scan, cache and application commands.

#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteJson.h"
#include "remote/RemoteParams.h"
#include "remote/RemoteScales.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/StringHelpers.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"

#include <algorithm>
#include <iostream>

using namespace remoteparam;
using namespace remotejson;
using FP = CMirelFilePlayerAudioProcessor;
using EQ = MLMEQAudioProcessor;
using OS = MirelMeterAudioProcessor;
using web::json::value;

namespace
{
constexpr int kCommandDeviceSettings = 0x30000;
/** Preset numbers a remote may name. */
constexpr int kMaxRemotePreset = 15;
/** The number remotes know the custom preset by (bands of their own), and its name when the
    remote that posted them gave none. */
constexpr int kCustomPreset = 16;
const char* const kCustomPresetName = "Custom";

bool sameBands (const std::vector<EQParamValue>& a, const std::vector<EQParamValue>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(),
                       [] (const EQParamValue& x, const EQParamValue& y)
                       {
                           return x.order == y.order && x.fband == y.fband && x.bband == y.bband &&
                                  x.qband == y.qband && x.filter == y.filter;
                       });
}

/** The device types whose devices take part in the output list: this platform's own. */
bool isOutputListType (const juce::String& typeName)
{
    return typeName == "ALSA" || typeName == "JACK" || typeName == "Virtual";
}

const juce::StringArray kQualityWords{ "HI_RES", "HIGH", "LOSSLESS", "LOW" };

/** A local rescan refused (the SDK's failure texts say why): another scan or add runs, or there
    is no folder to scan (the music folder is not there and no folder added to the library is). */
constexpr int kScanRefusedBusy = 3;
constexpr int kScanRefusedNoFolder = 4;

/** What an add waits for while its chooser is open on the program's screen. */
const char* const kWaitingForChoiceText = "Waiting for the music to add to be chosen in harbell's window";
} // namespace

//==============================================================================
// Scan, cache and application commands.

void VeloraRemoteManager::stopPlayer()
{
    if (auto* fp = getFilePlayer())
    {
        // The fade is rendered before the list goes, and with no audio rendered the player stops at
        // once (else it would say "stopping" until a device played again).
        write (get (fp, FP::kPlayState), (int) playStateStopping);
        fp->waitForStop();
        fp->setTrackList (nullptr, false);
    }
}

void VeloraRemoteManager::handleQuit (int& failed)
{
    stopPlayer();
    failed = 0;
}

void VeloraRemoteManager::handleSave (int& failed)
{
    // The answer says whether the library reached its file: the save is written (or found
    // unnecessary) before the reply, within a bound.
    failed = m_library.saveLibrary() ? 0 : 1;
}

void VeloraRemoteManager::handleScanFiles (const juce::String& which, int& failed)
{
    if (which == "tidal")
        return;
    if (which == "itunes")
    {
        m_library.importITunesLibrary();
        return;
    }
    if (which != "local")
    {
        // Not a source this library scans (a folder is added with addToLibrary): nothing is
        // scanned, and the request says so, rather than rescanning the music folder.
        failed = 2;
        return;
    }
    if (m_library.isWorking())
    {
        failed = kScanRefusedBusy;
        return;
    }
    // The rescan covers the music folder and every folder the user added: each once, a folder
    // inside another with it. Folders that are not there now (a drive unplugged) are passed over.
    auto* settings = CAppSettings::getInstance();
    juce::StringArray candidates (settings->getUserLocalLibraryLocation());
    candidates.addArray (m_library.getLibraryFolders());
    // Shorter paths first, so that a folder is met before those inside it.
    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const juce::String& a, const juce::String& b) { return a.length() < b.length(); });
    juce::Array<juce::File> folders;
    for (const auto& path : candidates)
    {
        const juce::File folder (path);
        const bool covered =
            std::any_of (folders.begin(), folders.end(),
                         [&folder] (const juce::File& known) { return folder == known || folder.isAChildOf (known); });
        if (path.isNotEmpty() && folder.isDirectory() && ! covered)
            folders.add (folder);
    }
    if (folders.isEmpty())
    {
        failed = kScanRefusedNoFolder;
        return;
    }
    juce::StringArray paths;
    for (const auto& folder : folders)
        paths.add (folder.getFullPathName());
    failed = 0;
    if (! m_library.rescanFolders (paths, settings->getCreateDirectoryStructure()))
        failed = m_library.isWorking() ? kScanRefusedBusy : 1;
}

void VeloraRemoteManager::handleScanCancel (const juce::String& which, int& failed)
{
    m_library.cancelLoading (which);
    failed = 0;
}

void VeloraRemoteManager::handleScanGetProgress (const juce::String&, int& failed)
{
    juce::String status;
    float percent = m_library.getProgress (status);
    // The add request was answered before the user chose: until a folder is chosen (and its scan
    // speaks for itself) the progress says what the add waits for.
    if (m_choosingFolderToAdd.load() && (status.isEmpty() || percent >= 100.0f))
    {
        status = kWaitingForChoiceText;
        percent = 0.0f;
    }
    libraryService()->setScanProgressResponse (percent, status.toRawUTF8());
    failed = 0;
}

void VeloraRemoteManager::handleClearLocalCache (const juce::String& which, int& failed)
{
    stopPlayer();
    {
        RemoteRequestGate::MessageLock lock (m_gate);
        if (! lock.isLocked())
        {
            failed = 1;
            return;
        }
        m_library.clearLibrary (which, true);
    }
    failed = 0;
}

//==============================================================================
// Equaliser and module presets.

bool VeloraRemoteManager::buildPreset (int index, EQPreset& preset, std::string& nameStore)
{
    auto* eq = getEqualiser();
    if (eq == nullptr)
        return false;
    // A copy: the message thread may add or rewrite presets meanwhile. A preset number beyond
    // the stored presets names nothing.
    EQ::PresetCopy stored;
    if (! eq->copyPreset (index, stored))
        return false;
    nameStore = stored.name.toStdString();
    preset.name = nameStore.c_str();
    preset.id = index;
    preset.paramset.clear();
    for (int band = 0; band < 4; ++band)
    {
        EQParamValue v{};
        v.order = stored.value (EQ::orderParam (band));
        v.fband = stored.value (EQ::freqParam (band));
        v.bband = stored.value (EQ::boostParam (band));
        v.qband = stored.value (EQ::qParam (band));
        v.filter = (int) stored.value (EQ::filterParam (band));
        preset.paramset.push_back (v);
    }
    return true;
}

void VeloraRemoteManager::handleGetEQPresetList (int& failed)
{
    debugTrace ("XB: handleGetEQPresetList: ");
    failed = 1;
    auto list = value::array();
    if (auto* eq = getEqualiser())
    {
        const int count = eq->getPresetCount();
        for (int i = 0; i < count; ++i)
        {
            EQ::PresetCopy preset;
            eq->copyPreset (i, preset);
            list[(size_t) i] =
                object ({ makeJsonMember ("id", value::number (i)), makeJsonMember ("name", string (preset.name)) });
        }
    }
    VeloraRemoteSDK::getVeloraService()->getEqualizerService()->setGetEQPresetListResponse (text (list).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleGetEQPreset (int& failed)
{
    debugTrace ("XB: handleGetEQPreset: ");
    failed = 1;
    auto* settings = CAppSettings::getInstance();
    // What sounds, as the status poll and the heartbeat tell it; the kept choice without an
    // equaliser.
    EqualiserState state;
    if (! readEqualiser (state))
    {
        state.enabled = settings->getEQEnabled();
        state.id = settings->getEQPreset();
    }
    const bool show = settings->getFeatureEQRemoteEnabled();
    debugTrace ("handleGetEQPreset: %d %d %d", (int) state.enabled, state.id, (int) show);
    const auto answer = object ({ makeJsonMember ("enable", value::boolean (state.enabled)),
                                  makeJsonMember ("preset", value::number (state.id)),
                                  makeJsonMember ("show", value::number (show ? 1 : 0)) });
    VeloraRemoteSDK::getVeloraService()->getEqualizerService()->setGetEQPresetResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSetEQPreset (const juce::String& enable, const juce::String& preset, int& failed)
{
    const int n = preset.getIntValue();
    auto* eq = getEqualiser();
    const bool enabled = enable.getIntValue() == 1;
    auto* settings = CAppSettings::getInstance();
    if (n == kCustomPreset && eq != nullptr)
    {
        // The custom preset is no stored one: named while it sounds, it is the switch alone that
        // is asked for (the page's box switched while a remote's bands play).
        EqualiserState state;
        if (! readEqualiser (state) || state.id != kCustomPreset)
        {
            debugTrace ("XB: handleSetEQPreset: no custom preset sounds");
            failed = 1;
            return;
        }
        settings->setEQEnabled (enabled);
        write (get (eq, EQ::kBypass), enabled ? 0 : 1);
        failed = 0;
        return;
    }
    if (n < 0 || n > kMaxRemotePreset || eq == nullptr)
    {
        // A preset number no equaliser can hold changes nothing, and the request says so.
        debugTrace ("XB: handleSetEQPreset: no preset %d", n);
        failed = 1;
        return;
    }
    const int stored = eq->getPresetCount();
    if (stored > 0 && n >= stored)
    {
        // A number beyond the stored presets names nothing: the request fails and changes nothing.
        debugTrace ("XB: handleSetEQPreset: no preset %d (%d stored)", n, stored);
        failed = 1;
        return;
    }
    // This verb is how the program's own page switches the equaliser, with or without a paired
    // remote: the switch it stores is the one that is heard (with nothing to select, the switch
    // alone is what was asked for). It is in place before the preset's bands are loaded, so that
    // what is told (and kept) from then on is the whole of what was asked.
    settings->setEQEnabled (enabled);
    write (get (eq, EQ::kBypass), enabled ? 0 : 1);
    if (stored > 0)
        selectStoredPreset (n);
    failed = 0;
}

void VeloraRemoteManager::selectStoredPreset (int index)
{
    auto* eq = getEqualiser();
    if (eq == nullptr)
        return;
    CAppSettings::getInstance()->setEQPreset (index);
    write (get (eq, EQ::kPreset), index);
    // The equaliser takes the stored preset's bands on the message thread, where its parameter
    // set is changed (the number alone left the bands that sounded before).
    m_gate.runOnMessageThread (
        [this, index]
        {
            if (auto* equaliser = getEqualiser())
                equaliser->loadMenuPreset ((unsigned int) index);
        });
}

bool VeloraRemoteManager::readEqualiser (EqualiserState& out)
{
    auto* eq = getEqualiser();
    if (eq == nullptr)
        return false;
    // "Bypass all processing" holds the equaliser off for its while and gives it back its switch
    // after: the user's switch is the one kept meanwhile.
    auto* settings = CAppSettings::getInstance();
    out.enabled = settings->getBypassMode() ? settings->getEQEnabled() : ! readBool (get (eq, EQ::kBypass));
    out.bands.clear();
    for (int band = 0; band < 4; ++band)
    {
        EQParamValue v{};
        v.order = readDouble (get (eq, EQ::orderParam (band)));
        v.fband = readDouble (get (eq, EQ::freqParam (band)));
        v.bband = readDouble (get (eq, EQ::boostParam (band)));
        v.qband = readDouble (get (eq, EQ::qParam (band)));
        v.filter = readInt (get (eq, EQ::filterParam (band)));
        out.bands.push_back (v);
    }
    // The chosen stored preset while the bands are still its own; bands changed since (a remote's,
    // the native editor's) are the custom preset's.
    const int chosen = readInt (get (eq, EQ::kPreset), -1);
    EQ::PresetCopy stored;
    bool same = chosen >= 0 && eq->copyPreset (chosen, stored);
    for (int band = 0; band < 4 && same; ++band)
    {
        const auto& v = out.bands[(size_t) band];
        same = stored.value (EQ::orderParam (band)) == v.order && stored.value (EQ::freqParam (band)) == v.fband &&
               stored.value (EQ::boostParam (band)) == v.bband && stored.value (EQ::qParam (band)) == v.qband &&
               (int) stored.value (EQ::filterParam (band)) == v.filter;
    }
    if (same)
    {
        out.id = chosen;
        out.name = stored.name;
        return true;
    }
    out.id = kCustomPreset;
    {
        const juce::ScopedLock sl (m_stateLock);
        if (sameBands (m_postedBands.bands, out.bands))
            out.name = m_postedBands.name;
    }
    if (out.name.isEmpty())
        out.name = kCustomPresetName;
    return true;
}

void VeloraRemoteManager::toPreset (const EqualiserState& state, EQPreset& preset, std::string& nameStore)
{
    nameStore = state.name.toStdString();
    preset.name = nameStore.c_str();
    preset.id = state.id;
    preset.paramset = state.bands;
}

void VeloraRemoteManager::pushEqualiser()
{
    auto* coordinator = m_coordinator.load();
    auto* eq = getEqualiser();
    EqualiserState state;
    if (coordinator == nullptr || eq == nullptr || ! readEqualiser (state))
        return;
    // Kept like the volume and the playback mode, whichever control changed it. With no stored
    // preset the equaliser is held off: the user's switch is kept for when there are presets.
    if (eq->getPresetCount() > 0)
    {
        auto* settings = CAppSettings::getInstance();
        settings->setEQEnabled (state.enabled);
        if (state.id != kCustomPreset)
            settings->setEQPreset (state.id);
    }
    const bool firstTime = ! m_equaliserTold;
    const auto told = std::exchange (m_toldEqualiser, state);
    m_equaliserTold = true;
    if (firstTime || told.enabled != state.enabled)
    {
        debugTrace ("Call EQ eqState= %d", (int) ! state.enabled);
        coordinator->getEqualizerService()->setEQState (state.enabled);
    }
    if (firstTime || told.id != state.id || told.name != state.name || ! sameBands (told.bands, state.bands))
    {
        EQPreset preset;
        std::string name;
        toPreset (state, preset, name);
        debugTrace ("Call EQ setEQCurrentPreset Preset Name = %s", name.c_str());
        coordinator->getEqualizerService()->setEQCurrentPreset (preset);
    }
}

void VeloraRemoteManager::handleGetHPPresetList (int& failed)
{
    debugTrace ("XB: handleGetHPPresetList: ");
    failed = 1;
    VeloraRemoteSDK::getVeloraService()->getHPService()->setGetHPPresetListResponse ("[]");
    failed = 0;
}

void VeloraRemoteManager::handleGetHPPreset (int& failed)
{
    debugTrace ("XB: handleGetHPPreset: ");
    failed = 1;
    auto* settings = CAppSettings::getInstance();
    const bool enable = settings->getHPEnabled();
    const int preset = settings->getHPPreset();
    const bool show = settings->getFeatureHPRemoteEnabled();
    debugTrace ("handleGetHPPreset: %d %d %d", (int) enable, preset, (int) show);
    const auto answer = text (
        object ({ makeJsonMember ("enable", value::boolean (enable)), makeJsonMember ("preset", value::number (preset)),
                  makeJsonMember ("show", value::boolean (show)) }));
    debugTrace ("handleGetHPPreset: %s", answer.c_str());
    VeloraRemoteSDK::getVeloraService()->getHPService()->setGetHPPresetResponse (answer.c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSetHPPreset (const juce::String& enable, const juce::String& preset, int& failed)
{
    const int n = preset.getIntValue();
    if (n < 0 || n > 2)
        return;
    // The headphone module is not part of the graph, so there is nothing to set.
    if (m_host.getProcessor (6) == nullptr)
        return;
    (void) enable.getIntValue();
    failed = 0;
}

void VeloraRemoteManager::handleGetGVLPresetList (int& failed)
{
    debugTrace ("XB: handleGetGVLPresetList: ");
    failed = 1;
    VeloraRemoteSDK::getVeloraService()->getGVLService()->setGetGVLPresetListResponse ("[]");
    failed = 0;
}

void VeloraRemoteManager::handleGetGVLPreset (int& failed)
{
    debugTrace ("XB: handleGetGVLPreset: ");
    failed = 1;
    auto* settings = CAppSettings::getInstance();
    const auto answer = text (object ({ makeJsonMember ("enable", value::boolean (settings->getGVLEnabled())),
                                        makeJsonMember ("preset", value::number (settings->getGVLPreset())),
                                        makeJsonMember ("show", value::boolean (settings->getFeatureGVLEnabled())) }));
    debugTrace ("handleGetGVLPreset: %s", answer.c_str());
    VeloraRemoteSDK::getVeloraService()->getGVLService()->setGetGVLPresetResponse (answer.c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSetGVLPreset (const juce::String&, const juce::String& preset, int&)
{
    (void) preset.getIntValue();
}

void VeloraRemoteManager::handleGetKTPresetList (int& failed)
{
    debugTrace ("XB: handleGetKTPresetList ");
    failed = 0;
}

void VeloraRemoteManager::handleGetKTPreset (int& failed)
{
    failed = 0;
}

void VeloraRemoteManager::handleSetKTPreset (const juce::String&, const juce::String&, int& failed)
{
    failed = 0;
}

void VeloraRemoteManager::eqEnableStateChange (bool enabled)
{
    debugTrace ("XB: onEQEnableStateChange: %d", (int) enabled);
    if (! m_remoteActive.load())
        return;
    if (auto* eq = getEqualiser())
        write (get (eq, EQ::kBypass), ! enabled);
}

void VeloraRemoteManager::eqStateRequest()
{
    debugTrace ("XB: onEQStateRequest");
    if (! m_remoteActive.load())
        return;
    if (auto* eq = getEqualiser())
        VeloraRemoteSDK::getVeloraService()->getEqualizerService()->setEQState (! readBool (get (eq, EQ::kBypass)));
}

void VeloraRemoteManager::eqPresetChanged (const EQPreset& preset)
{
    if (! m_remoteActive.load())
        return;
    debugTrace ("XB: onEQPresetChanged: %d", preset.id - 1);
    auto* eq = getEqualiser();
    EqualiserState sounding;
    if (preset.id - 1 >= 16 || eq == nullptr || ! readEqualiser (sounding))
        return;

    // The current preset is the one the remotes are told: the custom one (16) while bands of
    // their own sound, so a stored preset named then is chosen again, bands and all.
    if (preset.id >= 0 && preset.id <= kMaxRemotePreset && preset.id != sounding.id)
    {
        // Only a stored preset can be selected.
        if (preset.id >= eq->getPresetCount())
        {
            debugTrace ("XB: onEQPresetChanged: no preset %d", preset.id);
            return;
        }
        selectStoredPreset (preset.id);
        return;
    }

    // The bands that the preset carries are written where they differ; a preset with fewer bands
    // changes only those. Bands that are no stored preset's are told under the name they came
    // with, for as long as they are the ones that sound.
    const int bands = juce::jmin (4, (int) preset.paramset.size());
    {
        const juce::ScopedLock sl (m_stateLock);
        m_postedBands.name = juce::String::fromUTF8 (preset.name != nullptr ? preset.name : "");
        m_postedBands.bands = sounding.bands;
        for (int k = 0; k < bands; ++k)
            m_postedBands.bands[(size_t) k] = preset.paramset[(size_t) k];
    }
    const auto differs = [] (double a, double b) { return std::isnan (a) || std::isnan (b) || a != b; };
    for (int k = 0; k < bands; ++k)
    {
        const auto& band = preset.paramset[(size_t) k];
        const std::pair<int, double> reals[] = { { EQ::orderParam (k), band.order },
                                                 { EQ::freqParam (k), band.fband },
                                                 { EQ::boostParam (k), band.bband },
                                                 { EQ::qParam (k), band.qband } };
        for (auto& [index, v] : reals)
            if (differs (readDouble (get (eq, index)), v))
                write (get (eq, index), v);
        if (differs (readDouble (get (eq, EQ::filterParam (k))), (double) band.filter))
            write (get (eq, EQ::filterParam (k)), band.filter);
    }
    // Told even when no band differed (bands that sounded already, under another name).
    write (get (eq, EQ::kPresetUpdate), 1);
}

void VeloraRemoteManager::eqCurrentPresetRequest()
{
    debugTrace ("XB: onEQCurrentPresetRequest");
    EqualiserState state;
    if (! m_remoteActive.load() || ! readEqualiser (state))
        return;
    EQPreset preset;
    std::string name;
    toPreset (state, preset, name);
    debugTrace ("XB: onEQCurrentPresetRequest: Name %s", name.c_str());
    VeloraRemoteSDK::getVeloraService()->getEqualizerService()->setEQCurrentPreset (preset);
}

void VeloraRemoteManager::eqPresetListRequest()
{
    debugTrace ("XB: onEQPresetListRequest");
    auto* eq = getEqualiser();
    if (eq == nullptr)
        return;
    std::vector<EQPreset> list;
    const size_t count = (size_t) eq->getPresetCount();
    std::vector<std::string> names (count);
    for (size_t i = 0; i < count; ++i)
    {
        EQPreset preset;
        if (buildPreset ((int) i, preset, names[i]) && ! names[i].empty())
        {
            preset.name = names[i].c_str();
            list.push_back (preset);
        }
    }
    VeloraRemoteSDK::getVeloraService()->getEqualizerService()->setEQPresetList (list);
    eqCurrentPresetRequest();
}

//==============================================================================
// Devices and output.

void VeloraRemoteManager::handleGetDevices (int& failed)
{
    failed = 1;
    auto* devices = m_host.getDeviceManager();
    rescanDeviceListUnlessPlaying();

    const bool none = devices == nullptr || ! devices->hasDevices();
    auto list = value::array();
    if (! none)
    {
        auto outputs = value::array();
        outputs[0] = value::string ("Output");
        auto zero = value::array();
        zero[0] = value::number (0);
        list[0] = object (
            { makeJsonMember ("deviceName", value::string ("Use Device Settings Menu Command...")),
              makeJsonMember ("deviceType", value::string ("Windows")), makeJsonMember ("availableOutputs", outputs),
              makeJsonMember ("currentOutput", value::number (0)), makeJsonMember ("availableSampleRates", zero),
              makeJsonMember ("availableBufferSizes", zero), makeJsonMember ("currentBufferSize", value::number (0)) });
    }
    auto answer = value::array();
    answer[0] = list;
    answer[1] = object ({ makeJsonMember ("currentDevice", value::number (none ? 0 : -1)) });
    libraryService()->setGetDevicesResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::openDeviceWindow()
{
    m_gate.runOnMessageThread ([this] { m_host.invokeCommand (kCommandDeviceSettings); });
}

bool VeloraRemoteManager::rescanDeviceListUnlessPlaying()
{
    auto* devices = m_host.getDeviceManager();
    auto* fp = getFilePlayer();
    if (devices == nullptr || fp == nullptr || readInt (get (fp, FP::kPlayState)) == playStatePlay)
        return false;
    const CRankedLock::ScopedLockType lock (fp->getDeviceLock());
    int error = 0;
    devices->initDevices (error, 2, 2, true, true, true);
    return true;
}

void VeloraRemoteManager::handleSetDevice (const juce::String&, const juce::String&, const juce::String&,
                                           const juce::String&, int& failed)
{
    failed = 1;
    openDeviceWindow();
    failed = 0;
}

void VeloraRemoteManager::outputDeviceListRequested()
{
    debugTrace ("XB: onOutputDeviceListRequested");
    auto* manager = getAudioDeviceManager();
    juce::String current;
    {
        // Read while nobody re-opens the device.
        const AudioDeviceChange change (*manager);
        // Only an output that is open is current: a closed one (its server gone) keeps its name
        // in the setup, and may no longer be listed at all.
        if (manager->getCurrentAudioDevice() != nullptr)
            current = manager->getAudioDeviceSetup().outputDeviceName;
    }
    debugTrace ("XB: onOutputDeviceListRequested: current Device %s", current.toRawUTF8());

    // A separate set of types, as the device list's refresh uses: the running manager's own types
    // belong to the thread that opens devices.
    std::vector<std::string> names;
    for (auto& name : CDeviceManager::scanOutputNames (isOutputListType))
    {
        names.push_back (name.toStdString());
        debugTrace ("XB: onOutputDeviceListRequested: %s", name.toRawUTF8());
    }
    if (names.empty())
        return;
    std::vector<const char*> list;
    for (auto& name : names)
        list.push_back (name.c_str());
    const auto currentText = current.toStdString();
    VeloraRemoteSDK::getVeloraService()->getSettingsService()->setOutputDeviceList (list, currentText.c_str());
}

bool VeloraRemoteManager::outputDeviceListSet (const juce::String& name)
{
    debugTrace ("XB: onOutputDeviceListSet: %s", name.toRawUTF8());
    auto* devices = m_host.getDeviceManager();
    auto* graph = m_host.getGraph();
    auto* manager = graph != nullptr ? graph->getDeviceManager() : getAudioDeviceManager();
    if (devices == nullptr || manager == nullptr)
        return false;
    // A copy of the list: another request may rebuild it meanwhile.
    auto listed = devices->copyDevices();
    const auto matches = [&name] (const CDevice& device)
    { return isOutputListType (device.getTypeName()) && device.getName() == name; };
    auto device = std::find_if (listed.begin(), listed.end(), matches);
    // The names offered come from a scan made when they were asked for; the list may be older (a
    // JACK server started after harbell), so it is made again before the name is refused.
    if (device == listed.end() && rescanDeviceListUnlessPlaying())
    {
        listed = devices->copyDevices();
        device = std::find_if (listed.begin(), listed.end(), matches);
    }
    if (device == listed.end())
        return false;
    debugTrace ("XB: onOutputDeviceListSet: setting: %s", name.toRawUTF8());
    {
        // The re-open holds the device lock, as the player's rate switch does: a heartbeat or a
        // switch meanwhile reads the facts the device had before, never a device being closed.
        const AudioDeviceChange change (*manager);
        auto previous = manager->getAudioDeviceSetup();
        const auto previousType = manager->getCurrentAudioDeviceType();
        auto setup = previous;
        setup.outputDeviceName = name;
        if (previousType != device->getTypeName())
            manager->setCurrentAudioDeviceType (device->getTypeName(), true);
        // The manager's own device types keep the names of their first scan: an output that
        // appeared since is unknown to them until they scan again.
        if (auto* type = manager->getCurrentDeviceTypeObject())
        {
            if (! type->getDeviceNames (false).contains (name))
                type->scanForDevices();
            // The input named in the setup is the previous type's, which this type does not
            // know: the device's own input of that name, or none.
            if (previousType != device->getTypeName())
                setup.inputDeviceName = type->getDeviceNames (true).contains (name) ? name : juce::String();
        }
        const auto error = manager->setAudioDeviceSetup (setup, true);
        if (error.isNotEmpty() || manager->getCurrentAudioDevice() == nullptr)
        {
            // The device did not open: the previous one stays in place.
            debugTrace ("XB: onOutputDeviceListSet: %s did not open (%s); keeping %s", name.toRawUTF8(),
                        error.toRawUTF8(), previous.outputDeviceName.toRawUTF8());
            if (previousType != device->getTypeName())
                manager->setCurrentAudioDeviceType (previousType, true);
            manager->setAudioDeviceSetup (previous, true);
            return false;
        }
    }
    setAudioOutputProblem ({});
    // Recorded by name in the list as it now stands (the entry copied above may have gone).
    devices->chooseListedDevice (matches);
    return true;
}

//==============================================================================
// Options, configuration and locations.

void VeloraRemoteManager::handleGetOptions (int& failed)
{
    m_optionsRequested = true;
    failed = 1;
    auto* s = CAppSettings::getInstance();
    const auto answer = object ({
        makeJsonMember ("checkForUpdates", value::boolean (s->getUserCheckUpdate())),
        makeJsonMember ("maxDownloads", value::number (s->getUserMaxDownloads())),
        makeJsonMember ("addToITunes", value::boolean (s->getUserAddToITunes())),
        makeJsonMember ("createITunesPlaylist", value::boolean (s->getUserCreateITunesPlaylist())),
        makeJsonMember ("retryTime", value::number (s->getUserRetryTime())),
        makeJsonMember ("retryCount", value::number (s->getUserRetryCount())),
        makeJsonMember ("version", value::string ("1.1.232")),
        makeJsonMember ("bypassMode", value::number (s->getBypassMode() ? 1 : 0)),
        makeJsonMember ("mqa", value::number (s->getMQAEnabled() ? 1 : 0)),
        makeJsonMember ("dsdEnabled", value::number (s->getDsdEnabled() ? 1 : 0)),
        makeJsonMember ("dsdFilterEnabled", value::number (s->getDsdFilterEnabled() ? 1 : 0)),
        makeJsonMember ("dsdGain", value::number ((int) s->getDsdGain())),
        makeJsonMember ("featureDsdEnabled", value::boolean (s->getFeatureDsdEnabled())),
        makeJsonMember ("featureTidalEnabled", value::number (s->getFeatureTidalEnabled() ? 1 : 0)),
        makeJsonMember ("featureRemoteEnabled", value::number (0)),
        makeJsonMember ("featureEQEnabled", value::number (s->getFeatureEQRemoteEnabled() ? 1 : 0)),
        makeJsonMember ("featureDownloadEnabled", value::number (s->getFeatureDownloadEnabled() ? 1 : 0)),
        makeJsonMember ("tidalQuality", string (s->getStreamQualityLevel())),
        makeJsonMember ("tidalHighestQuality", string (s->getHighestStreamQualityLevel())),
        makeJsonMember ("upSample", value::number (s->getUpSample() ? 1 : 0)),
        makeJsonMember ("scanLevel", value::number (s->getScanLevel())),
    });
    libraryService()->setGetOptionsResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSetOptions (const juce::String& checkForUpdates, const juce::String& maxDownloads,
                                            const juce::String& addToITunes, const juce::String& createITunesPlaylist,
                                            const juce::String& retryTime, const juce::String& retryCount,
                                            const juce::String& dsdEnabled, const juce::String& dsdFilterEnabled,
                                            const juce::String& dsdGain, const juce::String& tidalQuality,
                                            const juce::String& upSample, const juce::String& bypassMode,
                                            const juce::String& mqa, int& failed)
{
    failed = 0;
    if (! m_optionsRequested.load())
    {
        std::cerr << "XB: setOptions called before getOptions." << std::flush;
        failed = 1;
        return;
    }
    auto* s = CAppSettings::getInstance();
    // A key the request does not give (its text empty) keeps its value: a remote may set one
    // option alone. Every value given is checked before any is stored: a value the program
    // cannot use (not a number, out of the option's range, a flag that is neither 0/1 nor
    // true/false) fails the whole request, and nothing changes.
    auto given = [] (const juce::String& text) { return text.isNotEmpty(); };
    auto isFlag = [] (const juce::String& text)
    { return text == "0" || text == "1" || text == "true" || text == "false"; };
    auto flag = [] (const juce::String& text) { return text == "1" || text == "true"; };
    auto isWhole = [] (const juce::String& text, int low, int high)
    {
        const auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
        if (digits.isEmpty() || digits.length() > 9 || ! digits.containsOnly ("0123456789"))
            return false;
        const int v = text.getIntValue();
        return v >= low && v <= high;
    };
    auto isReal = [] (const juce::String& text, double low, double high)
    {
        const auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
        if (digits.isEmpty() || digits.length() > 12 || ! digits.containsOnly ("0123456789.") ||
            digits.indexOfChar ('.') != digits.lastIndexOfChar ('.') || digits == ".")
            return false;
        const double v = text.getDoubleValue();
        return v >= low && v <= high;
    };
    // The ranges the options page offers.
    struct Check
    {
        const juce::String& text;
        bool ok;
    };
    const Check checks[] = {
        { checkForUpdates, isFlag (checkForUpdates) },
        { maxDownloads, isWhole (maxDownloads, 1, 16) },
        { addToITunes, isFlag (addToITunes) },
        { createITunesPlaylist, isFlag (createITunesPlaylist) },
        { retryTime, isWhole (retryTime, 1, 60) },
        { retryCount, isWhole (retryCount, 0, 20) },
        { dsdEnabled, isFlag (dsdEnabled) },
        { dsdFilterEnabled, isFlag (dsdFilterEnabled) },
        { dsdGain, isReal (dsdGain, 0.0, 12.0) },
        { tidalQuality, kQualityWords.contains (tidalQuality) },
        { upSample, isFlag (upSample) },
        { bypassMode, isFlag (bypassMode) },
        { mqa, isFlag (mqa) },
    };
    for (const auto& check : checks)
        if (given (check.text) && ! check.ok)
        {
            debugTrace ("XB: setOptions: '%s' is no value of its option; nothing stored", check.text.toRawUTF8());
            failed = 1;
            return;
        }

    if (given (checkForUpdates))
        s->setUserCheckUpdate (flag (checkForUpdates));
    if (given (maxDownloads))
        s->setUserMaxDownloads (maxDownloads.getIntValue());
    if (given (createITunesPlaylist))
        s->setUserCreateITunesPlaylist (flag (createITunesPlaylist));
    if (given (addToITunes))
        s->setUserAddToITunes (flag (addToITunes));
    if (given (retryTime))
        s->setUserRetryTime (retryTime.getIntValue());
    if (given (retryCount))
        s->setUserRetryCount (retryCount.getIntValue());
    if (given (mqa))
        s->setMQAEnabled (flag (mqa));

    auto* fp = getFilePlayer();
    if (given (dsdEnabled))
    {
        int d = flag (dsdEnabled) ? 1 : 0;
        auto* devices = m_host.getDeviceManager();
        if (devices == nullptr || ! devices->isAsioEnabled())
            d = 0;
        if (d == 1 && s->getMainGain() < -10.0 && ! s->getDsdEnabled())
        {
            d = 0;
            m_gate.runOnMessageThread (
                [this] { m_host.showMessage ("Native DSD is not supported.", "Support coming in a future update."); });
        }
        if (fp != nullptr)
            write (get (fp, FP::kDsdOverPcm), d);
    }
    if (given (dsdFilterEnabled))
    {
        s->setDsdFilterEnabled (flag (dsdFilterEnabled));
        if (fp != nullptr)
            write (get (fp, FP::kDsdFilter), flag (dsdFilterEnabled) ? 1 : 0);
    }
    if (given (dsdGain))
    {
        const double gain = dsdGain.getDoubleValue();
        s->setDsdGain ((float) gain);
        if (fp != nullptr)
            write (get (fp, FP::kDsdGain), gain);
    }
    if (given (upSample))
    {
        s->setUpSample (flag (upSample));
        if (fp != nullptr)
            write (get (fp, FP::kUpSample), flag (upSample) ? 1 : 0);
    }
    if (given (bypassMode))
    {
        // The setting is what getOptions, the heartbeat and the next start read; the player's
        // parameter follows it, so the answers never say "off" while the processing is bypassed.
        s->setBypassMode (flag (bypassMode));
        if (fp != nullptr)
            write (get (fp, FP::kBypassMode), flag (bypassMode) ? 1 : 0);
    }
    if (given (tidalQuality))
        s->setStreamQualityLevel (tidalQuality);
}

void VeloraRemoteManager::handleGetAppConfig (int& failed)
{
    std::cerr << "Velora 4: Application Configuration.\n";
    failed = 1;
    auto* s = CAppSettings::getInstance();
    const auto features = object ({
        makeJsonMember ("featureDsdEnabled", value::number (s->getFeatureDsdEnabled() ? 1 : 0)),
        makeJsonMember ("featureTidalEnabled", value::number (s->getFeatureTidalEnabled() ? 1 : 0)),
        makeJsonMember ("featureRemoteEnabled", value::number (s->getFeatureRemoteEnabled() ? 1 : 0)),
        makeJsonMember ("featureEQEnabled", value::number (s->getFeatureEQRemoteEnabled() ? 1 : 0)),
        makeJsonMember ("featureHPEnabled", value::number (s->getFeatureHPRemoteEnabled() ? 1 : 0)),
        makeJsonMember ("featureGVLEnabled", value::number (s->getFeatureGVLEnabled() ? 1 : 0)),
        makeJsonMember ("featureDownloadEnabled", value::number (s->getFeatureDownloadEnabled() ? 1 : 0)),
        // The application's own answer (whether it offers the native equaliser window) is always
        // no; the bridge sits below the application shell and cannot ask it, so it carries the value.
        makeJsonMember ("gildEnabled", value::number (0)),
        makeJsonMember ("browser", value::number (s->getLaunchInBrowser() ? 1 : 0)),
        makeJsonMember ("enableEdit", value::number (1)),
        makeJsonMember ("heartBeatTimer", value::number (500)),
        makeJsonMember ("os", value::string ("win")),
    });
    const auto limits = object ({ makeJsonMember ("trackLimit", value::number (45000)),
                                  makeJsonMember ("artistLimit", value::number (3000)),
                                  makeJsonMember ("albumLimit", value::number (3000)) });
    const auto answer = object ({ makeJsonMember ("features", features), makeJsonMember ("sortLimits", limits) });
    libraryService()->setGetAppConfigResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSelectLocalDownloadLocation (int& failed)
{
    auto* s = CAppSettings::getInstance();
    // The chooser starts where the downloads go now.
    juce::String current;
    m_downloadManager.getDownloadLocation (current);
    const juce::File start (current.isNotEmpty() ? current : s->getUserLocalLibraryLocation());
    // The choice applies on the message thread when the user makes it; the request waits for it
    // at most m_chooserWaitMs and answers with the folder set by then.
    m_gate.runOnMessageThreadFor (
        [this, start]
        {
            juce::File chosen;
            if (! m_host.choose (IRemoteHost::ChooserKind::folder, "Choose the Download Folder", start, {}, chosen) ||
                chosen.getFullPathName().isEmpty())
                return;
            // The downloads (new ones and those queued) go to the chosen folder from now on. A
            // folder that cannot be made is not stored: the answer keeps reporting where downloads go.
            if (m_downloadManager.setDownloadLocation (chosen.getFullPathName()) == 0)
            {
                CAppSettings::getInstance()->setUserLocalLibraryLocation (chosen.getFullPathName());
                debugTrace ("Set Local Library: %s\n", chosen.getFullPathName().toRawUTF8());
            }
            else
                debugTrace ("Set Local Library: %s cannot be made; the download folder stays\n",
                            chosen.getFullPathName().toRawUTF8());
        },
        m_chooserWaitMs.load());
    handleGetLocalDownloadLocation (failed);
}

void VeloraRemoteManager::handleGetLocalDownloadLocation (int& failed)
{
    const auto answer = object ({ makeJsonMember (
        "localDownloadLocation", string (CAppSettings::getInstance()->getUserLocalLibraryLocation())) });
    libraryService()->setGetLocalDownloadLocationResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSelectLocalArtworkLocation (const juce::String& id, int& failed)
{
    juce::String path;
    auto list = m_library.findTrackListById (id);
    // An id that names no list has no picture to choose: the request fails, no chooser opens.
    if (list == nullptr)
    {
        failed = 1;
        return;
    }
    {
        path = list->getLocalThumbImageFile();
        // The chooser's answer is this request's: one that comes after the bounded wait is dropped.
        struct Choice
        {
            juce::File chosen;
            bool ok = false;
        };
        auto choice = std::make_shared<Choice>();
        const juce::File start (path);
        if (m_gate.runOnMessageThreadFor (
                [this, choice, start] {
                    choice->ok = m_host.choose (IRemoteHost::ChooserKind::file, "Local File Location", start, "*",
                                                choice->chosen);
                },
                m_chooserWaitMs.load()) &&
            choice->ok && choice->chosen.getFullPathName().isNotEmpty())
            path = choice->chosen.getFullPathName();
    }
    libraryService()->setGetArtworkLocationResponse (
        text (object ({ makeJsonMember ("artworkLocation", string (path)) })).c_str());
}

void VeloraRemoteManager::handleGetLocalArtworkLocation (const juce::String& id, int& failed)
{
    auto list = m_library.findTrackListById (id);
    failed = list == nullptr ? 1 : 0;
    if (list == nullptr)
        return;
    libraryService()->setGetArtworkLocationResponse (
        text (object ({ makeJsonMember ("localArtworkLocation", string (list->getLocalThumbImageFile())) })).c_str());
}

//==============================================================================
// Heartbeat.

std::uint64_t VeloraRemoteManager::toldToRequestClient() const
{
    unsigned long long noted = 0;
    // A note of another bridge's (an earlier one's) names a client this one does not know.
    if (! VeloraRemoteSDK::getRequestClientNote (&noted) || (noted >> 48) != m_noteGeneration)
        return m_oneShots.toldUpTo;
    return noted & ((std::uint64_t (1) << 48) - 1);
}

VeloraRemoteManager::ToldOnce VeloraRemoteManager::takeOneShotsForRequestClient()
{
    const juce::ScopedLock sl (m_stateLock);
    auto& o = m_oneShots;
    // The application's flags are taken once and numbered here, for every client to be told.
    const auto changes = m_host.takeLibraryChanges();
    for (auto [set, number] : { std::pair<bool, std::uint64_t*> (changes.tracks, &o.tracks),
                                { changes.artists, &o.artists },
                                { changes.albums, &o.albums },
                                { changes.playlists, &o.playlists } })
        if (set)
            *number = ++o.numbered;
    const std::uint64_t told = toldToRequestClient();
    ToldOnce result;
    if (o.navigation > told)
        result.navigation = m_navigation;
    result.changes.tracks = o.tracks > told;
    result.changes.artists = o.artists > told;
    result.changes.albums = o.albums > told;
    result.changes.playlists = o.playlists > told;
    VeloraRemoteSDK::setRequestClientNote (noteOf (o.numbered));
    o.toldUpTo = o.numbered;
    return result;
}

bool VeloraRemoteManager::answerHeartbeatWhileQuitting()
{
    std::string answer;
    {
        const juce::ScopedLock sl (m_stateLock);
        if (toldToRequestClient() >= m_quit.word)
            return false;
        VeloraRemoteSDK::setRequestClientNote (noteOf (m_quit.word));
        m_oneShots.toldUpTo = std::max (m_oneShots.toldUpTo, m_quit.word);
        answer = m_quit.heartbeat;
    }
    m_quitHeartbeatAnswered.signal();
    libraryService()->setGetHeartbeatResponse (answer.c_str());
    return true;
}

void VeloraRemoteManager::handleGetHeartbeat (int& failed)
{
    bool quitBegun = false;
    {
        const juce::ScopedLock sl (m_stateLock);
        quitBegun = m_quit.begun;
    }
    if (quitBegun)
    {
        failed = answerHeartbeatWhileQuitting() ? 0 : 1;
        return;
    }
    if (m_host.isQuitting())
    {
        failed = 1;
        return;
    }
    libraryService()->setGetHeartbeatResponse (heartbeatAnswer (takeOneShotsForRequestClient()).c_str());
    failed = 0;
}

std::string VeloraRemoteManager::heartbeatAnswer (const ToldOnce& told)
{
    auto* s = CAppSettings::getInstance();
    auto* fp = getFilePlayer();
    auto* os = getOutputStage();
    Members top;
    juce::String message;

    if (fp != nullptr && os != nullptr)
    {
        Members play;
        bool dsf = false;
        int trackRate = 0;
        {
            // Never waits for a device re-open in progress: then the facts the device had before it.
            const auto device = readAudioDeviceFacts (*getAudioDeviceManager());
            const int deviceRate = device.sampleRate;
            const int deviceBuffer = device.bufferSize;
            const CRankedLock::ScopedLockType lock (fp->getLock());
            auto& list = fp->getTrackList();
            play.push_back (makeJsonMember ("currentPlaylistName", string (list.getName())));
            play.push_back (makeJsonMember ("currentPlaylistUuid", string (list.m_uuid.toString())));
            play.push_back (makeJsonMember ("deviceSampleRate", string (juce::String (deviceRate))));
            // The device's buffer in samples beside its rate: the placeholder of getDevices carries
            // neither, and a page shows both.
            play.push_back (makeJsonMember ("deviceBufferSize", value::number (deviceBuffer)));
            // The track, position and state the listener hears, not those the player renders ahead.
            const auto heard = fp->getHeardState();
            play.push_back (makeJsonMember ("playState", value::number (heard.state)));
            play.push_back (makeJsonMember ("totalTracks", value::number (list.getNumTracks())));
            const int current = heard.index;
            if (auto* track = list.getTrack (current))
            {
                dsf = track->getFile().endsWith (".dsf");
                play.push_back (makeJsonMember ("currentTrackName", string (track->getTitle())));
                play.push_back (makeJsonMember ("currentTrackUuid", string (track->m_uuid.toString())));
                play.push_back (makeJsonMember ("currentAlbumName", string (track->getAlbum())));
                play.push_back (makeJsonMember ("currentAlbumId", string (track->getAlbumId())));
                play.push_back (makeJsonMember ("currentArtistName", string (track->getArtist())));
                play.push_back (makeJsonMember ("currentArtistId", string (track->getArtistId())));
                juce::String artwork = track->getLocalImageFile();
                if (artwork.isEmpty())
                {
                    artwork = m_host.getDefaultTrackArtPath();
                    if (track->m_libraryLocation == 1 && track->getArtworkUrl().isNotEmpty())
                        artwork = track->getArtworkUrl();
                }
                play.push_back (makeJsonMember ("currentArtwork", string (artwork)));
                trackRate = track->getSampleRate (false);
                // A track whose rate is not known reports 0 s.
                const double perSample = trackRate > 0 ? 1.0 / trackRate : 0.0;
                play.push_back (
                    makeJsonMember ("playPosition", value::number ((int) ((double) heard.position * perSample))));
                // The heard track's own length in whole seconds (what the player holds for its
                // current track is written after the track's index, so it may still be the one
                // before's).
                play.push_back (
                    makeJsonMember ("trackLength", value::number ((int) (track->EndPosition - track->StartPosition))));
            }
            else
            {
                for (auto* name : { "currentTrackName", "currentAlbumName", "currentArtistName", "currentArtwork" })
                    play.push_back (makeJsonMember (name, value::string ("")));
                play.push_back (makeJsonMember ("playPosition", value::number (0)));
                play.push_back (makeJsonMember ("trackLength", value::number (0)));
            }
        }
        top.push_back (makeJsonMember ("playState", object (std::move (play))));
        top.push_back (makeJsonMember (
            "volume",
            object ({ makeJsonMember ("volumeLevel", value::number (remotescale::gainToLevel (s->getMainGain()))) })));
        top.push_back (makeJsonMember (
            "mute", object ({ makeJsonMember ("muteState", value::number (readInt (get (os, OS::kGainBypass)))) })));

        top.push_back (makeJsonMember ("remote", object ({ makeJsonMember ("navigation", string (told.navigation)),
                                                           makeJsonMember ("action", value::number (0)) })));
        // The equaliser as it sounds, as the status poll and getEQ tell it; its preset's name
        // too, for the custom one (a remote's bands) is in no list of presets.
        EqualiserState equaliser;
        if (! readEqualiser (equaliser))
        {
            equaliser.enabled = s->getEQEnabled();
            equaliser.id = s->getEQPreset();
        }
        top.push_back (makeJsonMember ("eq", object ({ makeJsonMember ("enable", value::boolean (equaliser.enabled)),
                                                       makeJsonMember ("name", string (equaliser.name)),
                                                       makeJsonMember ("preset", value::number (equaliser.id)) })));
        // The levels are read under the meter's lock: a re-preparation frees its channel records.
        if (os->getMeteringData (0) != nullptr && os->getMeteringData (1) != nullptr)
        {
            const auto reading = [os] (int channel)
            { return (int) (100.0 * remotescale::meterReading (os->getPeakLevel (channel))); };
            top.push_back (
                makeJsonMember ("meter", object ({ makeJsonMember ("left", value::number (reading (0))),
                                                   makeJsonMember ("right", value::number (reading (1))) })));
        }
        double progress = 0.0;
        juce::String statusText;
        const bool busy = m_library.getStatus ("tidal", progress, statusText);
        top.push_back (makeJsonMember ("isScanningTidal", value::number (busy ? 1 : 0)));
        top.push_back (makeJsonMember ("scanningTidalPercentComplete", value::number (progress)));

        const auto status = m_library.getStatusText();
        if (status.isNotEmpty())
            message = status == "Complete" ? juce::String() : status;
        if (m_choosingFolderToAdd.load())
            message = kWaitingForChoiceText;
        if (equaliser.enabled && equaliser.name.isNotEmpty())
            message = equaliser.name;
        if (s->getBypassMode())
            message = "DSP Bypass";
        if (dsf)
        {
            message = "DSD (PCM)";
            if (readBool (get (fp, FP::kDsdOverPcm)))
                message = trackRate > 192000 ? "DSD (2x)" : "DSD (1x)";
        }
        // That the library's file could not be saved at the last quit (and where it was kept), or
        // could not be read, is said over the equaliser's name and the output's mode while it is
        // said at all: the user may otherwise never learn it.
        if (m_library.isLibraryFileNotice (status))
            message = status;
        // A track is read whole into memory before it sounds: a long one takes seconds, shown as
        // they pass rather than a time standing at 0:00.
        juce::String loadingTitle;
        float loaded = 0.0f;
        if (readInt (get (fp, FP::kPlayState)) == playStatePlay && fp->getCurrentTrackLoading (loadingTitle, loaded))
            message = "Loading " + loadingTitle + ": " + juce::String ((int) loaded) + " %";
        // What went wrong with playback (a track whose file is gone) is said over everything else
        // for a while: the user hears nothing of that track and should know why.
        if (const auto notice = fp->getNotice(); notice.isNotEmpty())
            message = notice;
    }
    // An output that went away on its own outweighs everything else the line could say.
    if (const auto problem = getAudioOutputProblem(); problem.isNotEmpty())
        message = problem;

    // Each flag is reported on its own, once to each client.
    top.push_back (makeJsonMember ("TracksChanged", value::number (told.changes.tracks ? 1 : 0)));
    top.push_back (makeJsonMember ("ArtistsChanged", value::number (told.changes.artists ? 1 : 0)));
    top.push_back (makeJsonMember ("AlbumsChanged", value::number (told.changes.albums ? 1 : 0)));
    top.push_back (makeJsonMember ("PlaylistsChanged", value::number (told.changes.playlists ? 1 : 0)));

    int inputMode = -1;
    auto* devices = m_host.getDeviceManager();
    if (s->getFeatureStreamEnabled() && devices != nullptr && devices->hasVeloraWaveDevice())
    {
        auto* graph = m_host.getGraph();
        inputMode = graph != nullptr && graph->getGraphMode() == 1 ? 1 : 0;
    }
    top.push_back (makeJsonMember ("inputMode", value::number (inputMode)));
    top.push_back (makeJsonMember ("bypassMode", value::number (s->getBypassMode() ? 1 : 0)));
    top.push_back (makeJsonMember ("msg", string (message)));
    top.push_back (makeJsonMember ("msgImage", string (m_host.getDefaultAlbumArtPath())));

    return text (object (std::move (top)));
}
