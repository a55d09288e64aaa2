#pragma once

#include "CMirelError.h"

#include <juce_core/juce_core.h>

#include <memory>

class CAppSettings;
class MirelPluginWindow;

namespace juce
{
class AudioFormatManager;
class AudioDeviceManager;
} // namespace juce

//==============================================================================
/** Where a library item comes from, indexed by CPlaylistItem::m_libraryLocation (0, 1 or 2). */
inline constexpr const char* kServiceIds[] = { "local", "tidal", "tavo" };
inline constexpr int kNumServiceIds = 3;

/** The sound qualities of the streaming service, as its requests and the quality settings hold them. */
inline constexpr const char* kStreamQualityHiRes = "HI_RES";
inline constexpr const char* kStreamQualityHigh = "HIGH";
inline constexpr const char* kStreamQualityLossless = "LOSSLESS";
inline constexpr const char* kStreamQualityLow = "LOW";

/** The value of a file-path parameter that means no file chosen. */
inline constexpr const char* kNoFileMarker = "-";
/** The name of the album-artist record in a track's metadata set. */
inline constexpr const char* kAlbumArtistTag = "ALBUMARTIST";
/** The main window's title and the application's name. */
inline constexpr const char* kProgramName = "harbell";
/** Folder of the playlist import, which nothing calls: a placeholder. */
inline constexpr const char* kPlaylistFolderPath = "TODO WINDOWS";

//==============================================================================
/** The program's own audio-format manager, filled at start-up and cleared at shutdown;
    a different object from the media reader's format manager. Used on the message thread and
    by the iTunes import thread. */
extern juce::AudioFormatManager gAppFormatManager;
/** Fills gAppFormatManager as the start-up does, in this order: WAV (the default format), AIFF,
    FLAC, Ogg Vorbis, and MP3 where a Windows build has Windows Media (which reads MP3 there); the
    formats it held before are dropped. */
void registerAppFormats();

/** Holds the process-wide audio device manager from its first use until the device list
    object deletes it; one still held at exit is deleted then. */
extern std::unique_ptr<juce::AudioDeviceManager> gAudioDeviceManagerHolder;

/** The open processor-editor windows (not owned); message thread only. */
extern juce::Array<MirelPluginWindow*> gOpenPluginWindows;

//==============================================================================
// The Tavo web API. Requests are built on two current bases: the secure-API base
// ("/secureApi.aspx?" requests) and the download base (download queue and catalogue). Their
// values come from the service family last selected, and each family's bases are settings
// (scheme included, no trailing slash), empty until configured. The tavo family is selected
// at start. Safe to use from any thread: a request reads each base once, whole.

/** The three service families, in the order selectTavoService compares their words. */
enum class TavoServiceFamily
{
    tavo = 0,
    marlo = 1,
    brakewell = 2
};

/** Selects the family whose word equals the given one exactly, case included ("tavo", "marlo",
    "brakewell"); any other word leaves the selection as it was. */
void selectTavoService (const juce::String& familyWord);

/** The family selected now. */
TavoServiceFamily getSelectedTavoServiceFamily();

/** The current secure-API base: the selected family's setting (empty until configured). */
juce::String getServiceSecureApiBase (CAppSettings& settings);
juce::String getServiceSecureApiBase();

/** The current download base: the selected family's setting (empty until configured). */
juce::String getServiceDownloadBase (CAppSettings& settings);
juce::String getServiceDownloadBase();

/** What a Tavo request may need that the program is not given and the user configures. */
enum class TavoServiceSetting
{
    clientId,          ///< kServiceClientId: the clientID of the token requests
    developerKey,      ///< kServiceDeveloperKey: the developerKey of every secure-API request
    downloadQueueSalt, ///< kDownloadQueueSalt: mixed into the download-queue digest
    secureApiBase,     ///< the selected family's secure-API base
    downloadBase       ///< the selected family's download base
};

/** The setting's key name as it stands in the settings file. */
juce::String getTavoServiceSettingKey (TavoServiceSetting which);

/** Reads a setting that a request needs. While it is empty the request cannot be made: the
    answer is false, the error's code is 5 (missing account texts) and the message names the
    setting to configure; the value is then empty. */
bool readTavoServiceSetting (TavoServiceSetting which, juce::String& value, CMirelError& error, juce::String& message,
                             CAppSettings& settings);
bool readTavoServiceSetting (TavoServiceSetting which, juce::String& value, CMirelError& error, juce::String& message);
