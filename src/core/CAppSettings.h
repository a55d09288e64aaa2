#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class CSecretStore;

/** One settings file in JUCE's properties-file XML form ("PROPERTIES" with one "VALUE" element
    per key): a set of key texts to value texts, matched case-sensitively, with an optional
    fallback set that answers the keys this one lacks. Changes are written a while after the
    last of a burst, or at once when the save delay is 0 or no message loop runs. Every write
    goes to a temporary file beside the settings file that is then renamed over it, so a crash
    or a failed write keeps the previous file whole. A read-only file is never written.
    Each single read or write is atomic under the set's lock; usable from any thread. */
class CSettingsFile : private juce::Timer
{
public:
    CSettingsFile (const juce::File& file, int saveDelayMs, bool readOnly);
    ~CSettingsFile() override;

    const juce::File& getFile() const noexcept { return m_file; }

    /** The temporary file that a save writes before renaming it over the settings file. */
    juce::File getTemporaryFile() const;

    /** True when the file existed and did not parse as a properties file (it then reads as empty). */
    bool wasUnreadable() const noexcept { return m_unreadable; }

    /** The set asked for keys this one lacks; it must outlive this one. */
    void setFallback (const CSettingsFile* fallback) noexcept { m_fallback = fallback; }

    /** The stored text of the key, here or in the fallback; false when neither holds it. */
    bool lookUp (const juce::String& key, juce::String& text) const;
    bool containsKey (const juce::String& key) const;

    juce::String getValue (const juce::String& key, const juce::String& fallbackValue) const;
    /** The text's leading sign and digits; text without digits reads as 0. */
    int getIntValue (const juce::String& key, int fallbackValue) const;
    double getDoubleValue (const juce::String& key, double fallbackValue) const;
    /** True when the text's integer value is not 0. */
    bool getBoolValue (const juce::String& key, bool fallbackValue) const;

    /** Stores the text; storing the text already held changes nothing. */
    void setValue (const juce::String& key, const juce::String& text);
    void setValue (const juce::String& key, int value);
    void setValue (const juce::String& key, bool value);
    void setValue (const juce::String& key, double value);
    void removeValue (const juce::String& key);

    /** Writes the file when it changed since its last write; false when that write failed. */
    bool saveIfNeeded();

    /** Writes the file now; false when it is read-only or the write failed (the changes then
        stay marked, so the next save tries again). */
    bool save();

    bool needsToBeSaved() const;

    /** Milliseconds between the last change and the write; 0 writes each change at once. */
    void setSaveDelay (int milliseconds);
    int getSaveDelay() const noexcept { return m_saveDelayMs; }

private:
    void changed();
    void timerCallback() override;
    void load();
    bool writeAtomically (const juce::String& text) const;

    const juce::File m_file;
    const bool m_readOnly;
    std::atomic<int> m_saveDelayMs;
    const CSettingsFile* m_fallback = nullptr;

    mutable std::recursive_mutex m_lock;
    std::map<juce::String, juce::String> m_values;
    bool m_needsWriting = false;
    bool m_unreadable = false;

    JUCE_DECLARE_NON_COPYABLE (CSettingsFile)
};

/** The program's settings store: one typed getter and one setter per key, kept in the user's
    settings file with the all-users file as a read-only fallback for keys the user file lacks.
    Changes reach the disk 3000 ms after the last of a burst; a few setters and the callers'
    explicit saves write at once. Passwords never go to the file: they live in the secret store.

    The process-wide store (getInstance) is created once and kept to the end of the process, so
    no thread can outlive it; there is never a second store whose changes are lost.
    Accessors may be called from any thread. */
class CAppSettings
{
public:
    // The streaming catalogue's built-in endpoint bases and API token.
    static constexpr const char* kDefaultTidalApiBase = "https://api.catalogue.invalid";
    static constexpr const char* kDefaultTidalImageBase = "https://images.catalogue.invalid";
    static constexpr const char* kDefaultTidalArtistPictureBase = "https://artists.catalogue.invalid";
    static constexpr const char* kDefaultTidalCompositionBase = "https://compose.catalogue.invalid";
    static constexpr const char* kDefaultTidalApiToken = "HarbellApiToken1";

    /** Where a store keeps its settings. */
    struct Location
    {
        juce::File userFile;
        juce::File commonFile; ///< read-only fallback; may name a file that does not exist
        int saveDelayMs = 3000;
    };

    /** $XDG_CONFIG_HOME/Harbell/harbell.settings, with ~/.config when the variable is unset,
        empty or not an absolute path. Read from the environment on every call. */
    static juce::File getDefaultUserFile();

    /** /etc/xdg/Harbell/harbell.settings: the all-users fallback, never written. */
    static juce::File getDefaultCommonFile();

    /** A store on the given files. Both files are read now; a password found in the user file
        moves to the secret store and the file is written again without it. */
    CAppSettings (const Location& location, std::shared_ptr<CSecretStore> secrets);

    /** Writes unsaved changes of the user file. */
    ~CAppSettings();

    /** The process-wide store on the default files and the desktop's secret store, created by
        the first call (thread-safe) and never destroyed before the process ends. */
    static CAppSettings* getInstance();

    /** Writes the process-wide store's unsaved changes. The store itself stays, so threads that
        still run can use it; since the save timer no longer runs once the message loop has
        ended, every later change is written at once. */
    static void deleteInstance();

    /** Writes the user file when it changed since its last write; false when that write failed. */
    bool saveIfNeeded();

    juce::String getVersionString() const;

    const juce::File& getUserFile() const;
    const juce::File& getCommonFile() const;

    /** The save delay in milliseconds; 0 writes each change at once. */
    void setSaveDelay (int milliseconds);

    //==============================================================================
    // Forcing of the feature switches: the application shell calls this at three points of
    // every start, so stored values of the forced switches never survive a start.
    enum class FeatureForcing
    {
        startUp,     ///< after the main window is created, before the audio device opens
        firstLaunch, ///< when the main window builds its main component
        pageShown    ///< every later launch, when the page is shown
    };
    void forceFeatureSwitches (FeatureForcing step);

    // clang-format off
    // Start-up, windows and devices
    int getAppLaunched();                    void setAppLaunched (int value);   // saved at once
    int getLaunchApp();                      void setLaunchApp (int value);     // saved at once
    juce::String getSystemWindowPos();       void setSystemWindowPos (const juce::String& value);
    bool getLaunchInBrowser();               void setLaunchInBrowser (bool value);
    bool getUserCheckUpdate();               void setUserCheckUpdate (bool value);
    bool getExclusiveMode();                 void setExclusiveMode (bool value);
    bool getDeviceFollowSystem();            void setDeviceFollowSystem (bool value);

    /** The audio device manager's saved state, or null when none is stored or it does not parse. */
    std::unique_ptr<juce::XmlElement> getAudioDeviceState();
    void setAudioDeviceState (const juce::XmlElement& state);

    // Feature switches (the DSD, headphone and room-correction getters answer false whatever is stored)
    bool getFeatureStreamEnabled();          void setFeatureStreamEnabled (bool value);
    bool getFeatureDsdEnabled();             void setFeatureDsdEnabled (bool value);
    bool getFeatureTidalEnabled();           void setFeatureTidalEnabled (bool value);
    bool getFeatureRemoteEnabled();          void setFeatureRemoteEnabled (bool value);
    bool getFeatureEQRemoteEnabled();        void setFeatureEQRemoteEnabled (bool value);
    bool getFeatureHPRemoteEnabled();        void setFeatureHPRemoteEnabled (bool value);
    bool getFeatureGVLEnabled();             void setFeatureGVLEnabled (bool value);
    bool getFeatureDownloadEnabled();        void setFeatureDownloadEnabled (bool value);

    // Service logins (passwords live in the secret store, never in the file)
    juce::String getLoginUser();             void setLoginUser (const juce::String& value);
    juce::String getLoginPassword();         void setLoginPassword (const juce::String& value);
    juce::String getLoginService();          void setLoginService (const juce::String& value);
    bool getLoginValid();                    void setLoginValid (bool value);
    juce::String getLoginEmail();            void setLoginEmail (const juce::String& value);
    juce::String getTidalUserName();         void setTidalUserName (const juce::String& value);
    juce::String getTidalPassword();         void setTidalPassword (const juce::String& value);
    bool getActivationValid();               void setActivationValid (bool value);
    juce::String getStreamQualityLevel();    void setStreamQualityLevel (const juce::String& value);
    juce::String getHighestStreamQualityLevel(); void setHighestStreamQualityLevel (const juce::String& value);

    // Tavo service: credentials issued to the program and the endpoint bases of the three
    // service families (scheme included, no trailing slash); all empty until configured.
    juce::String getServiceClientId();       void setServiceClientId (const juce::String& value);
    juce::String getServiceDeveloperKey();   void setServiceDeveloperKey (const juce::String& value);
    juce::String getDownloadQueueSalt();     void setDownloadQueueSalt (const juce::String& value);
    juce::String getTavoSecureApiBase();     void setTavoSecureApiBase (const juce::String& value);
    juce::String getTavoDownloadBase();      void setTavoDownloadBase (const juce::String& value);
    juce::String getMarloSecureApiBase();    void setMarloSecureApiBase (const juce::String& value);
    juce::String getMarloBaseUrl();          void setMarloBaseUrl (const juce::String& value);
    juce::String getBrakewellSecureApiBase(); void setBrakewellSecureApiBase (const juce::String& value);
    juce::String getBrakewellBaseUrl();      void setBrakewellBaseUrl (const juce::String& value);

    // Streaming catalogue: the web API's base and its three picture bases (scheme included, no
    // trailing slash) and the API token sent with every request; the built-in values until set.
    // The token is a credential: nothing logs it or answers it to a remote.
    juce::String getTidalApiBase();          void setTidalApiBase (const juce::String& value);
    juce::String getTidalImageBase();        void setTidalImageBase (const juce::String& value);
    juce::String getTidalArtistPictureBase(); void setTidalArtistPictureBase (const juce::String& value);
    juce::String getTidalCompositionBase();  void setTidalCompositionBase (const juce::String& value);
    juce::String getTidalApiToken();         void setTidalApiToken (const juce::String& value);

    // Software update: the update server's base (scheme included, no trailing slash) and the
    // service's web site offered after a failed download; both empty until configured.
    juce::String getUpdateServerBase();      void setUpdateServerBase (const juce::String& value);
    juce::String getServiceWebSite();        void setServiceWebSite (const juce::String& value);

    // Downloads, library and artwork
    juce::String getUserLocalLibraryLocation(); void setUserLocalLibraryLocation (const juce::String& value);
    bool getCreateDirectoryStructure();      void setCreateDirectoryStructure (bool value);
    int getUserMaxDownloads();               void setUserMaxDownloads (int value);
    int getUserRetryTime();                  void setUserRetryTime (int value);
    int getUserRetryCount();                 void setUserRetryCount (int value);
    bool getUserAddToITunes();               void setUserAddToITunes (bool value);
    bool getUserCreateITunesPlaylist();      void setUserCreateITunesPlaylist (bool value);
    juce::String getITunesPath();            void setITunesPath (const juce::String& value);
    bool getArtworkFromITunes();             void setArtworkFromITunes (bool value);
    /** The artwork folder beside the settings file; the stored key is not read. */
    juce::String getArtworkPath();           void setArtworkPath (const juce::String& value);
    int getArtCacheSize();                   void setArtCacheSize (int value);
    int getTrackCacheSize();                 void setTrackCacheSize (int value);
    int getScanLevel();                      void setScanLevel (int value);

    // Playback and processing (the MQA, DSD, room-correction, headphone and noise-reduction
    // switches answer false whatever is stored)
    double getMainGain();                    void setMainGain (float value);
    bool getBypassMode();                    void setBypassMode (bool value);
    bool getMQAEnabled();                    void setMQAEnabled (bool value);
    bool getDsdEnabled();                    void setDsdEnabled (bool value);
    bool getDsdFilterEnabled();              void setDsdFilterEnabled (bool value);
    double getDsdGain();                     void setDsdGain (float value);
    bool getUpSample();                      void setUpSample (bool value);
    // The player's repeat (0 off, 1 the list, 2 the track) and shuffle, kept for the next start.
    int getRepeatMode();                     void setRepeatMode (int value);
    bool getShuffleMode();                   void setShuffleMode (bool value);
    bool getEQEnabled();                     void setEQEnabled (bool value);
    int getEQPreset();                       void setEQPreset (int value);
    bool getGVLEnabled();                    void setGVLEnabled (bool value);
    int getGVLPreset();                      void setGVLPreset (int value);
    juce::String getGVLUser();               void setGVLUser (const juce::String& value);
    juce::String getGVLPassword();           void setGVLPassword (const juce::String& value);
    juce::String getGVLParams();             void setGVLParams (const juce::String& value);
    bool getHPEnabled();                     void setHPEnabled (bool value);
    int getHPPreset();                       void setHPPreset (int value);
    juce::String getHPParams();              void setHPParams (const juce::String& value);
    bool getNREnabled();                     void setNREnabled (bool value);
    int getNRPreset();                       void setNRPreset (int value);
    juce::String getNRParams();              void setNRParams (const juce::String& value);

    // Remote control and the page
    juce::String getUIHistory();             void setUIHistory (const juce::String& value);
    /** Pairing slots 0 to 3; any other index reads empty and 0 and stores nothing. */
    juce::String getRemoteName (int index);  void setRemoteName (int index, const juce::String& name);
    int getRemoteCode (int index);           void setRemoteCode (int index, int code);
    int getRemoteAutoConnect();              void setRemoteAutoConnect (int value);
    bool getStreamingEnabled();              void setStreamingEnabled (bool value);
    juce::String getStreamingHost();         void setStreamingHost (const juce::String& value);
    int getStreamingPort();                  void setStreamingPort (int value);
    // clang-format on

private:
    bool getBool (const char* key, bool fallback) const;
    int getInt (const char* key, int fallback) const;
    double getDouble (const char* key, double fallback) const;
    juce::String getString (const char* key, const juce::String& fallback) const;
    void setBool (const char* key, bool value);
    void setInt (const char* key, int value);
    void setDouble (const char* key, double value);
    void setString (const char* key, const juce::String& value);

    void movePasswordsOutOfFile();

    std::unique_ptr<CSettingsFile> m_commonFile;
    std::unique_ptr<CSettingsFile> m_userFile;
    std::shared_ptr<CSecretStore> m_secrets;

    JUCE_DECLARE_NON_COPYABLE (CAppSettings)
};
