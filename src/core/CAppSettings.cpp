/*
 * Keeps the program's settings as pairs of key and text, loaded from XML files and offered through
 * typed getters and setters. CSettingsFile holds one file's pairs behind a recursive lock, reads
 * them once when constructed, and writes the whole set back after a delay, by way of a temporary
 * file. A key it lacks is looked up in its fallback file. CAppSettings joins a writable user file
 * to a read-only common file in that way, and sends the passwords to a secret store instead. A
 * getter's own default counts only when neither file has the key.
 */
#include "CAppSettings.h"

#include "CSecretStore.h"
#include "DebugTrace.h"
#include "ServiceConstants.h"
#include "StringHelpers.h"
#include "Utf16TextFile.h"
#include "XmlHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <sstream>
#include <unistd.h>

namespace
{
// Key texts: each key's text is its own name.
constexpr const char* kAppLaunched = "kAppLaunched";
// These texts are the names written into the settings file. Changing one leaves a stored value
// behind under the old name, and the getter then answers its default.
constexpr const char* kLaunchApp = "kLaunchApp";
constexpr const char* kSystemWindowPos = "kSystemWindowPos";
constexpr const char* kLaunchInBrowser = "kLaunchInBrowser";
constexpr const char* kUserCheckUpdate = "kUserCheckUpdate";
constexpr const char* kExclusiveMode = "kExclusiveMode";
constexpr const char* kDeviceFollowSystem = "kDeviceFollowSystem";

constexpr const char* kFeatureStreamEnabled = "kFeatureStreamEnabled";
constexpr const char* kFeatureDsdEnabled = "kFeatureDsdEnabled";
constexpr const char* kFeatureTidalEnabled = "kFeatureTidalEnabled";
constexpr const char* kFeatureRemoteEnabled = "kFeatureRemoteEnabled";
constexpr const char* kFeatureEQRemoteEnabled = "kFeatureEQRemoteEnabled";
constexpr const char* kFeatureHPRemoteEnabled = "kFeatureHPRemoteEnabled";
constexpr const char* kFeatureGVLEnabled = "kFeatureGVLEnabled";
constexpr const char* kFeatureDownloadEnabled = "kFeatureDownloadEnabled";

constexpr const char* kLoginUser = "kLoginUser";
constexpr const char* kLoginPassword = "kLoginPassword";
constexpr const char* kLoginService = "kLoginService";
constexpr const char* kLoginValid = "kLoginValid";
constexpr const char* kLoginEmail = "kLoginEmail";
constexpr const char* kTidalUserName = "kTidalUserName";
constexpr const char* kTidalPassword = "kTidalPassword";
constexpr const char* kActivationValid = "kActivationValid";
constexpr const char* kStreamQualityLevel = "kStreamQualityLevel";
constexpr const char* kHighestStreamQualityLevel = "kHighestStreamQualityLevel";

constexpr const char* kServiceClientId = "kServiceClientId";
constexpr const char* kServiceDeveloperKey = "kServiceDeveloperKey";
constexpr const char* kDownloadQueueSalt = "kDownloadQueueSalt";
constexpr const char* kTavoSecureApiBase = "kTavoSecureApiBase";
constexpr const char* kTavoDownloadBase = "kTavoDownloadBase";
constexpr const char* kMarloSecureApiBase = "kMarloSecureApiBase";
constexpr const char* kMarloBaseUrl = "kMarloBaseUrl";
constexpr const char* kBrakewellSecureApiBase = "kBrakewellSecureApiBase";
constexpr const char* kBrakewellBaseUrl = "kBrakewellBaseUrl";
constexpr const char* kTidalApiBase = "kTidalApiBase";
constexpr const char* kTidalImageBase = "kTidalImageBase";
constexpr const char* kTidalArtistPictureBase = "kTidalArtistPictureBase";
constexpr const char* kTidalCompositionBase = "kTidalCompositionBase";
constexpr const char* kTidalApiToken = "kTidalApiToken";
constexpr const char* kUpdateServerBase = "kUpdateServerBase";
constexpr const char* kServiceWebSite = "kServiceWebSite";

constexpr const char* kUserLocalLibraryLocation = "kUserLocalLibraryLocation";
constexpr const char* kCreateDirectoryStructure = "kCreateDirectoryStructure";
constexpr const char* kUserMaxDownloads = "kUserMaxDownloads";
constexpr const char* kUserRetryTime = "kUserRetryTime";
constexpr const char* kUserRetryCount = "kUserRetryCount";
constexpr const char* kUserAddToITunes = "kUserAddToITunes";
constexpr const char* kUserCreateITunesPlaylist = "kUserCreateITunesPlaylist";
constexpr const char* kITunesPath = "kITunesPath";
constexpr const char* kArtworkFromITunes = "kArtworkFromITunes";
constexpr const char* kArtworkPath = "kArtworkPath";
constexpr const char* kArtCacheSize = "kArtCacheSize";
constexpr const char* kTrackCacheSize = "kTrackCacheSize";
constexpr const char* kScanLevel = "kScanLevel";

constexpr const char* kMainGain = "kMainGain";
constexpr const char* kBypassMode = "kBypassMode";
constexpr const char* kMQAEnabled = "kMQAEnabled";
constexpr const char* kDsdEnabled = "kDsdEnabled";
constexpr const char* kDsdFilterEnabled = "kDsdFilterEnabled";
constexpr const char* kDsdGain = "kDsdGain";
constexpr const char* kUpSample = "kUpSample";
constexpr const char* kRepeatMode = "kRepeatMode";
constexpr const char* kShuffleMode = "kShuffleMode";
constexpr const char* kEQEnabled = "kEQEnabled";
constexpr const char* kEQPreset = "kEQPreset";
constexpr const char* kGVLEnabled = "kGVLEnabled";
constexpr const char* kGVLPreset = "kGVLPreset";
constexpr const char* kGVLUser = "kGVLUser";
constexpr const char* kGVLPassword = "kGVLPassword";
constexpr const char* kHPEnabled = "kHPEnabled";
constexpr const char* kHPPreset = "kHPPreset";
constexpr const char* kNREnabled = "kNREnabled";
constexpr const char* kNRPreset = "kNRPreset";

constexpr const char* kUIHistory = "kUIHistory";
constexpr const char* kRemoteAutoConnect = "kRemoteAutoConnect";
constexpr const char* kStreamingEnabled = "kStreamingEnabled";
constexpr const char* kStreamingHost = "kStreamingHost";
constexpr const char* kStreamingPort = "kStreamingPort";

/** Keys that hold passwords: they live in the secret store and never in a settings file. */
constexpr const char* kPasswordKeys[] = { kLoginPassword, kTidalPassword, kGVLPassword };

// The file is a PROPERTIES root with one VALUE element per key: a repeat mode of 2 is a VALUE
// whose name is kRepeatMode and whose val is 2.
constexpr const char* kPropertiesTag = "PROPERTIES";
constexpr const char* kValueTag = "VALUE";
constexpr const char* kNameAttribute = "name";
constexpr const char* kValueAttribute = "val";
/** The one value that is XML: it stands in the file as the child element of its "VALUE". */
constexpr const char* kAudioDeviceState = "audioDeviceState";

// The path comes without a trailing separator, so callers add their own before appending a folder.
juce::String homeFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
}
} // namespace

//==============================================================================
CSettingsFile::CSettingsFile (const juce::File& file, int saveDelayMs, bool readOnly)
    : m_file (file), m_readOnly (readOnly), m_saveDelayMs (saveDelayMs)
{
    // Loading fills the map directly and not through setValue, so merely opening a file neither
    // marks it as changed nor schedules a save.
    load();
}

// The timer is stopped first so that no delayed save can start while the object goes away; a
// change still waiting for it is then written here.
CSettingsFile::~CSettingsFile()
{
    stopTimer();
    saveIfNeeded();
}

juce::File CSettingsFile::getTemporaryFile() const
{
    // The temporary file has to be in the same folder, because a rename replaces a file in one
    // step only within one file system. For harbell.settings it is harbell.settings.tmp.
    return m_file.getSiblingFile (m_file.getFileName() + ".tmp");
}

void CSettingsFile::load()
{
    // A missing file is the normal first start: the set stays empty and is not flagged as
    // unreadable.
    if (! m_file.existsAsFile())
        return;

    // The bytes are decoded here rather than by JUCE's file parser, which builds its text from
    // them unchecked: bytes that are not UTF-8 made its decoder read past the end of the text.
    // A few bad bytes become U+FFFD, so the file's other settings are kept.
    juce::MemoryBlock bytes;
    std::unique_ptr<juce::XmlElement> doc;
    if (m_file.loadFileAsData (bytes))
        doc = parseXmlText (decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize()), false);
    // Well-formed XML with a different root is not a settings file, and is handled like text that
    // does not parse.
    if (doc != nullptr && ! doc->hasTagName (kPropertiesTag))
        doc.reset();
    if (doc == nullptr)
    {
        // Reached by a failed read, by text that does not parse and by a foreign root alike. The
        // set stays empty, so lookups answer from the fallback file or from the caller's default.
        m_unreadable = true;
        debugTrace ("Settings file %s is not readable: starting from an empty set",
                    m_file.getFullPathName().toRawUTF8());
        return;
    }

    std::lock_guard<std::recursive_mutex> guard (m_lock);
    for (auto* e : doc->getChildWithTagNameIterator (kValueTag))
    {
        auto name = e->getStringAttribute (kNameAttribute);
        // An element without a name could not be looked up by any getter, so it is skipped and the
        // rest of the file still loads.
        if (name.isEmpty())
            continue;

        // The audio device state stands as the child element. Files written before only it did
        // may hold other values that way too: they read back as the element's text.
        auto* child = e->getFirstChildElement();
        // When a name occurs twice, the later element wins. A child element is flattened to text
        // here, so the map holds text alone and save turns the device state back into an element.
        m_values[name] = child != nullptr ? singleLineXml (*child) : e->getStringAttribute (kValueAttribute);
    }
}

// Searches this file first and then its fallback, so a user's value hides the common one. If
// kRepeatMode is missing here and 2 in the common file, the answer is 2. On a miss in both, text
// is left untouched and the answer is false. The inner block releases this file's lock before the
// fallback takes its own, so a lookup does not hold both at once.
bool CSettingsFile::lookUp (const juce::String& key, juce::String& text) const
{
    {
        std::lock_guard<std::recursive_mutex> guard (m_lock);
        auto found = m_values.find (key);
        if (found != m_values.end())
        {
            text = found->second;
            return true;
        }
    }
    return m_fallback != nullptr && m_fallback->lookUp (key, text);
}

// Looks at this file's own values and leaves the fallback out, unlike the getters.
// movePasswordsOutOfFile depends on that, since removeValue can erase only what this file holds.
bool CSettingsFile::containsKey (const juce::String& key) const
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    return m_values.count (key) > 0;
}

juce::String CSettingsFile::getValue (const juce::String& key, const juce::String& fallbackValue) const
{
    juce::String text;
    // A stored empty text counts as found and is returned as such; the fallback value stands in
    // for a missing key only.
    return lookUp (key, text) ? text : fallbackValue;
}

int CSettingsFile::getIntValue (const juce::String& key, int fallbackValue) const
{
    juce::String text;
    // Text that does not start with a number reads as 0 and not as the fallback value, because the
    // key was found.
    return lookUp (key, text) ? text.getIntValue() : fallbackValue;
}

double CSettingsFile::getDoubleValue (const juce::String& key, double fallbackValue) const
{
    juce::String text;
    return lookUp (key, text) ? parseDoubleText (text) : fallbackValue;
}

bool CSettingsFile::getBoolValue (const juce::String& key, bool fallbackValue) const
{
    juce::String text;
    // Any whole number other than 0 is true. The text "1" reads as true, while the word "true" has
    // no digits, reads as 0 and so gives false.
    return lookUp (key, text) ? text.getIntValue() != 0 : fallbackValue;
}

// The setter that the typed overloads end in. The lock is held from the comparison to the end of
// changed, so another thread cannot slip a different value in between; it has to be recursive
// because an immediate save takes it again.
void CSettingsFile::setValue (const juce::String& key, const juce::String& text)
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    auto found = m_values.find (key);
    // Setting the same text again is no change: it neither marks the file nor restarts the save
    // timer. The comparison covers this file only, so a value equal to the common file's is still
    // stored here.
    if (found != m_values.end() && found->second == text)
        return;

    m_values[key] = text;
    changed();
}

void CSettingsFile::setValue (const juce::String& key, int value)
{
    setValue (key, juce::String (value));
}

void CSettingsFile::setValue (const juce::String& key, bool value)
{
    // The text has to be wrapped in a juce::String. A bare character pointer converts to bool more
    // readily than to a string, so this overload would call itself without end.
    setValue (key, juce::String (value ? "1" : "0"));
}

void CSettingsFile::setValue (const juce::String& key, double value)
{
    // Up to 20 significant digits, as the file has always held them: 6.0 is "6", a value set from
    // a float shows the float's exact value. More than enough to read back the same double.
    std::ostringstream text;
    // The classic locale keeps the decimal point a point; under a global locale that uses a comma,
    // 0.5 would be written as 0,5.
    text.imbue (std::locale::classic());
    // For example, 0.1 set from a float is stored as 0.10000000149011611938.
    text.precision (20);
    text << value;
    setValue (key, juce::String (text.str()));
}

void CSettingsFile::removeValue (const juce::String& key)
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    // Removing a key that is not there changes nothing and so triggers no save. After a real
    // removal, lookups reach the fallback file again, which storing an empty text would prevent.
    if (m_values.erase (key) > 0)
        changed();
}

bool CSettingsFile::needsToBeSaved() const
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    return m_needsWriting;
}

// A delay of 0 writes waiting changes now and makes later ones go to disk immediately. Any other
// value applies from the next change on; a timer that is already running keeps its interval.
void CSettingsFile::setSaveDelay (int milliseconds)
{
    m_saveDelayMs = milliseconds;
    if (milliseconds == 0)
    {
        stopTimer();
        saveIfNeeded();
    }
}

void CSettingsFile::changed()
{
    // Called under the lock by every change.
    m_needsWriting = true;
    // A read-only file accepts the new value in memory, where getters see it, but starts no timer
    // and no write.
    if (m_readOnly)
        return;

    // Without a message loop no timer would ever fire (before start-up or after the loop has
    // ended): the change is then written at once.
    const int delay = m_saveDelayMs;
    // Starting a running timer resets its countdown, so a burst of changes ends in one write. With
    // a delay of 3000, changes at 0 s and 2 s are written together at about 5 s.
    if (delay > 0 && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        startTimer (delay);
    else
        save();
}

void CSettingsFile::timerCallback()
{
    // Another caller may have saved in the meantime, so the flag is checked again rather than
    // writing the same content twice.
    saveIfNeeded();
}

// True means that nothing is left to write, either because there was no change or because the save
// succeeded. False means that changes are still in memory only.
bool CSettingsFile::saveIfNeeded()
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    return ! m_needsWriting || save();
}

// Rewrites the complete file from the map. The lock stays held during the disk write, so no change
// can arrive between collecting the values and clearing the flag, where it would be taken for
// saved.
bool CSettingsFile::save()
{
    std::lock_guard<std::recursive_mutex> guard (m_lock);
    // This write covers everything the pending timer was waiting to save.
    stopTimer();

    if (m_readOnly)
        return false;

    juce::XmlElement doc (kPropertiesTag);
    for (const auto& [key, text] : m_values)
    {
        auto* e = doc.createNewChildElement (kValueTag);
        e->setAttribute (kNameAttribute, key);

        // Every other value is text, kept whole in its attribute: a text that happens to parse
        // as XML would come back changed from an element (what follows the root, blanks lost).
        if (key == kAudioDeviceState)
            if (auto childElement = parseXmlText (text, false))
            {
                // The new parent takes ownership of the child, hence the release. The continue
                // skips the attribute, because load prefers a child element over it.
                e->addChildElement (childElement.release());
                continue;
            }
        // Device state text that does not parse also ends up here, so it is kept as it stands
        // instead of being dropped.
        e->setAttribute (kValueAttribute, text);
    }

    if (! writeAtomically (doc.toString()))
    {
        debugTrace ("Settings file %s could not be written", m_file.getFullPathName().toRawUTF8());
        // The changed flag stays set, so the next change, timer or explicit save tries again.
        return false;
    }

    // Cleared only once the new file is in place.
    m_needsWriting = false;
    return true;
}

// Replaces the settings file in one step: the text goes to the temporary file, is flushed to disk,
// and is then renamed over the old file. A reader or a crash therefore meets either the complete
// old file or the complete new one. Each failure before the rename leaves the old file untouched
// and answers false.
bool CSettingsFile::writeAtomically (const juce::String& text) const
{
    // An empty path means there is no file to write to, and a rename could not put a file in a
    // directory's place.
    if (m_file.getFullPathName().isEmpty() || m_file.isDirectory())
        return false;
    // Creates missing parent folders as well, as on a first start; a folder that already exists
    // counts as success.
    if (! m_file.getParentDirectory().createDirectory())
        return false;

    // A temporary file of fixed name: one left over by a crash is simply written over.
    const auto tempPath = getTemporaryFile().getFullPathName().toStdString();
    // Mode 0600 lets only the owner read and write the file, and the rename carries that mode over
    // to the settings file. The mode applies when the file is created; O_TRUNC empties one that
    // already exists, so no old bytes remain behind a shorter text. O_CLOEXEC closes the
    // descriptor in programs this process starts.
    const int fd = ::open (tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    const char* data = text.toRawUTF8();
    // Counts bytes and not characters: a letter outside ASCII takes two or more bytes in UTF-8,
    // and write needs the byte count.
    size_t remaining = std::strlen (data);
    bool ok = true;
    while (remaining > 0)
    {
        const auto written = ::write (fd, data, remaining);
        if (written < 0)
        {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // The system may accept fewer bytes than it was offered. If it takes 4096 of 10000, the
        // pointer moves on by 4096 and the loop continues with the remaining 5904.
        data += written;
        remaining -= (size_t) written;
    }

    // The data must be on disk before the rename makes it the settings file.
    ok = ok && ::fsync (fd) == 0;
    // close stands to the left of the && so that it runs even after a failure; the other way
    // round, a failed write would leak the descriptor. Its own result counts as well, since some
    // file systems report a write error only here.
    ok = (::close (fd) == 0) && ok;
    // Skipped after any earlier failure, so an incomplete temporary file does not replace the
    // settings.
    ok = ok && ::rename (tempPath.c_str(), m_file.getFullPathName().toRawUTF8()) == 0;

    // Even a failed rename leaves the old settings in place, so only the temporary file has to go.
    if (! ok)
    {
        ::unlink (tempPath.c_str());
        return false;
    }

    // Make the rename itself durable.
    const int dirFd =
        ::open (m_file.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place at this point, so a folder that cannot be opened or synced
    // does not turn the save into a failure.
    if (dirFd >= 0)
    {
        ::fsync (dirFd);
        ::close (dirFd);
    }
    return true;
}

//==============================================================================
juce::File CAppSettings::getDefaultUserFile()
{
    juce::File configHome;
    // The variable counts only when it holds an absolute path; an empty or relative one is
    // ignored. With /srv/cfg the file is /srv/cfg/Harbell/harbell.settings, and without the
    // variable it is .config/Harbell/harbell.settings in the home folder.
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        configHome = juce::File (juce::String::fromUTF8 (xdg));
    else
        configHome = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");

    return configHome.getChildFile ("Harbell").getChildFile ("harbell.settings");
}

juce::File CAppSettings::getDefaultCommonFile()
{
    return juce::File ("/etc/xdg/Harbell/harbell.settings");
}

// The common file is opened read-only, so its delay of 0 does not matter. A null secret store is
// replaced by one built without a backend argument, so m_secrets is not null and the password
// getters need no check.
CAppSettings::CAppSettings (const Location& location, std::shared_ptr<CSecretStore> secrets)
    : m_commonFile (std::make_unique<CSettingsFile> (location.commonFile, 0, true)),
      m_userFile (std::make_unique<CSettingsFile> (location.userFile, location.saveDelayMs, false)),
      m_secrets (secrets != nullptr ? std::move (secrets) : std::make_shared<CSecretStore> (nullptr))
{
    // The user file keeps a plain pointer, so the common file has to exist for as long as lookups
    // are made.
    m_userFile->setFallback (m_commonFile.get());
    movePasswordsOutOfFile();
}

CAppSettings::~CAppSettings()
{
    m_userFile->saveIfNeeded();
}

// Moves passwords found in the user file into the secret store. It runs at each construction; once
// the keys are gone from the file it finds nothing and writes nothing.
void CAppSettings::movePasswordsOutOfFile()
{
    bool moved = false;
    for (auto* key : kPasswordKeys)
    {
        if (! m_userFile->containsKey (key))
            continue;

        // The copy has to come before the removal, which erases the text that is being copied.
        m_secrets->setSecret (key, m_userFile->getValue (key, {}));
        m_userFile->removeValue (key);
        moved = true;
    }

    // Written at once, so the clear text leaves the disk now and not 3 s later.
    if (moved)
        m_userFile->save();
}

// The language runs the initialiser of a static local once even when several threads call
// together; the others wait for it. Callers do not own the pointer and must not delete it.
CAppSettings* CAppSettings::getInstance()
{
    // Created once, on first use, and deliberately never destroyed: request and worker threads
    // may still read settings while the program shuts down.
    static CAppSettings* const instance = []
    {
        // User changes are written 3000 ms after the last one.
        auto* store = new CAppSettings (Location{ getDefaultUserFile(), getDefaultCommonFile(), 3000 },
                                        CSecretStore::createDesktopStore());
        // The last changes reach the disk even when the program ends without deleteInstance.
        std::atexit ([] { CAppSettings::getInstance()->saveIfNeeded(); });
        return store;
    }();
    // The exit handler registered above calls back into this function. That works because it runs
    // after the initialiser has finished and the instance still exists at exit.
    return instance;
}

// Deletes nothing: it writes waiting changes and sets the save delay to 0, so that changes made
// later in the shutdown reach the disk at once. The instance stays usable, and is created here if
// nobody asked for it before.
void CAppSettings::deleteInstance()
{
    getInstance()->setSaveDelay (0);
}

bool CAppSettings::saveIfNeeded()
{
    return m_userFile->saveIfNeeded();
}

juce::String CAppSettings::getVersionString() const
{
    return "1.1.232";
}

const juce::File& CAppSettings::getUserFile() const
{
    return m_userFile->getFile();
}

const juce::File& CAppSettings::getCommonFile() const
{
    return m_commonFile->getFile();
}

void CAppSettings::setSaveDelay (int milliseconds)
{
    // Only the user file is affected, as the common file is never written.
    m_userFile->setSaveDelay (milliseconds);
}

//==============================================================================
bool CAppSettings::getBool (const char* key, bool fallback) const
{
    // Typed reads go through the user file, which passes a missing key on to the common file, so
    // no getter has to ask both.
    return m_userFile->getBoolValue (key, fallback);
}

int CAppSettings::getInt (const char* key, int fallback) const
{
    return m_userFile->getIntValue (key, fallback);
}

double CAppSettings::getDouble (const char* key, double fallback) const
{
    return m_userFile->getDoubleValue (key, fallback);
}

juce::String CAppSettings::getString (const char* key, const juce::String& fallback) const
{
    return m_userFile->getValue (key, fallback);
}

void CAppSettings::setBool (const char* key, bool value)
{
    // Writes go to the user file alone. From then on the user's value hides the common one, even
    // when the two are equal.
    m_userFile->setValue (key, value);
}

void CAppSettings::setInt (const char* key, int value)
{
    m_userFile->setValue (key, value);
}

void CAppSettings::setDouble (const char* key, double value)
{
    m_userFile->setValue (key, value);
}

void CAppSettings::setString (const char* key, const juce::String& value)
{
    m_userFile->setValue (key, value);
}

//==============================================================================
void CAppSettings::forceFeatureSwitches (FeatureForcing step)
{
    // Overwrites the stored switches with fixed values at three points of the program's run. A
    // switch that a step does not list keeps its stored value. Repeating a step costs no disk
    // write, because setting an equal value is not a change.
    switch (step)
    {
        case FeatureForcing::startUp:
            // This step leaves the GVL switch alone; the two others turn it off.
            setArtworkFromITunes (false);
            setFeatureDsdEnabled (true);
            setFeatureEQRemoteEnabled (false);
            setFeatureHPRemoteEnabled (false);
            setFeatureTidalEnabled (false);
            setFeatureRemoteEnabled (false);
            setFeatureStreamEnabled (false);
            break;

        case FeatureForcing::firstLaunch:
            // The DSD, equaliser remote and stream switches are not touched here.
            setFeatureRemoteEnabled (false);
            setFeatureGVLEnabled (false);
            setFeatureHPRemoteEnabled (false);
            setFeatureTidalEnabled (false);
            break;

        case FeatureForcing::pageShown:
            setFeatureDsdEnabled (true);
            // The one step that turns the equaliser remote on. Start-up turns it off, so it reads
            // as false from start-up until the page is shown.
            setFeatureEQRemoteEnabled (true);
            setFeatureTidalEnabled (false);
            setFeatureRemoteEnabled (false);
            setFeatureStreamEnabled (false);
            setFeatureGVLEnabled (false);
            setFeatureHPRemoteEnabled (false);
            break;
    }
}

// clang-format off
// Start-up, windows and devices
int CAppSettings::getAppLaunched() { return getInt (kAppLaunched, 1); }
void CAppSettings::setAppLaunched (int value)
{
    // The start-up's crash marker must be on disk before the audio device is opened.
    setInt (kAppLaunched, value);
    // Skips the save delay, since a process that dies within those seconds would take the marker
    // with it. Other waiting changes are written along with it.
    saveIfNeeded();
}

// The second argument of these getters is the answer while neither file has the key. An
// administrator's value in the common file therefore takes precedence over it.
int CAppSettings::getLaunchApp() { return getInt (kLaunchApp, 0); }
void CAppSettings::setLaunchApp (int value)
{
    setInt (kLaunchApp, value);
    // Written at once, like the launch marker above.
    saveIfNeeded();
}

juce::String CAppSettings::getSystemWindowPos() { return getString (kSystemWindowPos, {}); }
void CAppSettings::setSystemWindowPos (const juce::String& value) { setString (kSystemWindowPos, value); }
bool CAppSettings::getLaunchInBrowser() { return getBool (kLaunchInBrowser, false); }
void CAppSettings::setLaunchInBrowser (bool value) { setBool (kLaunchInBrowser, value); }
bool CAppSettings::getUserCheckUpdate() { return getBool (kUserCheckUpdate, true); }
void CAppSettings::setUserCheckUpdate (bool value) { setBool (kUserCheckUpdate, value); }
bool CAppSettings::getExclusiveMode() { return getBool (kExclusiveMode, false); }
void CAppSettings::setExclusiveMode (bool value) { setBool (kExclusiveMode, value); }
bool CAppSettings::getDeviceFollowSystem() { return getBool (kDeviceFollowSystem, false); }
void CAppSettings::setDeviceFollowSystem (bool value) { setBool (kDeviceFollowSystem, value); }

// Null when nothing is stored or the stored text does not parse; the caller then opens a default
// device. Each call parses the text again and gives the caller a tree of its own.
std::unique_ptr<juce::XmlElement> CAppSettings::getAudioDeviceState()
{
    const auto text = getString (kAudioDeviceState, {});
    if (text.isEmpty())
        return nullptr;
    return parseXmlText (text, false);
}

void CAppSettings::setAudioDeviceState (const juce::XmlElement& state)
{
    // The state is stored as text, so the caller's element is not kept. A fixed layout also lets
    // an unchanged state compare equal in setValue and cause no save.
    setString (kAudioDeviceState, state.toString (juce::XmlElement::TextFormat().singleLine()));
}

// Feature switches
bool CAppSettings::getFeatureStreamEnabled() { return getBool (kFeatureStreamEnabled, false); }
void CAppSettings::setFeatureStreamEnabled (bool value) { setBool (kFeatureStreamEnabled, value); }
// Answers false whatever is stored or forced; the setter still writes the key. The HP remote and
// GVL switches below behave the same way.
bool CAppSettings::getFeatureDsdEnabled() { return false; }
void CAppSettings::setFeatureDsdEnabled (bool value) { setBool (kFeatureDsdEnabled, value); }
bool CAppSettings::getFeatureTidalEnabled() { return getBool (kFeatureTidalEnabled, false); }
void CAppSettings::setFeatureTidalEnabled (bool value) { setBool (kFeatureTidalEnabled, value); }
bool CAppSettings::getFeatureRemoteEnabled() { return getBool (kFeatureRemoteEnabled, false); }
void CAppSettings::setFeatureRemoteEnabled (bool value) { setBool (kFeatureRemoteEnabled, value); }
bool CAppSettings::getFeatureEQRemoteEnabled() { return getBool (kFeatureEQRemoteEnabled, false); }
void CAppSettings::setFeatureEQRemoteEnabled (bool value) { setBool (kFeatureEQRemoteEnabled, value); }
bool CAppSettings::getFeatureHPRemoteEnabled() { return false; }
void CAppSettings::setFeatureHPRemoteEnabled (bool value) { setBool (kFeatureHPRemoteEnabled, value); }
bool CAppSettings::getFeatureGVLEnabled() { return false; }
void CAppSettings::setFeatureGVLEnabled (bool value) { setBool (kFeatureGVLEnabled, value); }
bool CAppSettings::getFeatureDownloadEnabled() { return getBool (kFeatureDownloadEnabled, true); }
void CAppSettings::setFeatureDownloadEnabled (bool value) { setBool (kFeatureDownloadEnabled, value); }

// Service logins
juce::String CAppSettings::getLoginUser() { return getString (kLoginUser, {}); }
void CAppSettings::setLoginUser (const juce::String& value) { setString (kLoginUser, value); }
// Passwords bypass the settings files, so the common file, the defaults and the save delay do not
// apply to them.
juce::String CAppSettings::getLoginPassword() { return m_secrets->getSecret (kLoginPassword); }
void CAppSettings::setLoginPassword (const juce::String& value) { m_secrets->setSecret (kLoginPassword, value); }
juce::String CAppSettings::getLoginService() { return getString (kLoginService, "tavo"); }
void CAppSettings::setLoginService (const juce::String& value) { setString (kLoginService, value); }
bool CAppSettings::getLoginValid() { return getBool (kLoginValid, false); }
void CAppSettings::setLoginValid (bool value) { setBool (kLoginValid, value); }
juce::String CAppSettings::getLoginEmail() { return getString (kLoginEmail, {}); }
void CAppSettings::setLoginEmail (const juce::String& value) { setString (kLoginEmail, value); }
juce::String CAppSettings::getTidalUserName() { return getString (kTidalUserName, {}); }
void CAppSettings::setTidalUserName (const juce::String& value) { setString (kTidalUserName, value); }
juce::String CAppSettings::getTidalPassword() { return m_secrets->getSecret (kTidalPassword); }
void CAppSettings::setTidalPassword (const juce::String& value) { m_secrets->setSecret (kTidalPassword, value); }
bool CAppSettings::getActivationValid() { return getBool (kActivationValid, false); }
void CAppSettings::setActivationValid (bool value) { setBool (kActivationValid, value); }
juce::String CAppSettings::getStreamQualityLevel() { return getString (kStreamQualityLevel, kStreamQualityLossless); }
void CAppSettings::setStreamQualityLevel (const juce::String& value) { setString (kStreamQualityLevel, value); }
// The two quality settings are independent of each other. Nothing here holds the chosen level down
// to the highest one, so a caller that needs that limit has to apply it.
juce::String CAppSettings::getHighestStreamQualityLevel() { return getString (kHighestStreamQualityLevel, kStreamQualityLossless); }
void CAppSettings::setHighestStreamQualityLevel (const juce::String& value) { setString (kHighestStreamQualityLevel, value); }

// Tavo service credentials and endpoint bases
juce::String CAppSettings::getServiceClientId() { return getString (kServiceClientId, {}); }
void CAppSettings::setServiceClientId (const juce::String& value) { setString (kServiceClientId, value); }
// The credentials and endpoint bases of this group have no built-in default. An empty answer means
// not configured, and a caller has to check for it before building a request.
juce::String CAppSettings::getServiceDeveloperKey() { return getString (kServiceDeveloperKey, {}); }
void CAppSettings::setServiceDeveloperKey (const juce::String& value) { setString (kServiceDeveloperKey, value); }
juce::String CAppSettings::getDownloadQueueSalt() { return getString (kDownloadQueueSalt, {}); }
void CAppSettings::setDownloadQueueSalt (const juce::String& value) { setString (kDownloadQueueSalt, value); }
juce::String CAppSettings::getTavoSecureApiBase() { return getString (kTavoSecureApiBase, {}); }
void CAppSettings::setTavoSecureApiBase (const juce::String& value) { setString (kTavoSecureApiBase, value); }
juce::String CAppSettings::getTavoDownloadBase() { return getString (kTavoDownloadBase, {}); }
void CAppSettings::setTavoDownloadBase (const juce::String& value) { setString (kTavoDownloadBase, value); }
juce::String CAppSettings::getMarloSecureApiBase() { return getString (kMarloSecureApiBase, {}); }
void CAppSettings::setMarloSecureApiBase (const juce::String& value) { setString (kMarloSecureApiBase, value); }
juce::String CAppSettings::getMarloBaseUrl() { return getString (kMarloBaseUrl, {}); }
void CAppSettings::setMarloBaseUrl (const juce::String& value) { setString (kMarloBaseUrl, value); }
juce::String CAppSettings::getBrakewellSecureApiBase() { return getString (kBrakewellSecureApiBase, {}); }
void CAppSettings::setBrakewellSecureApiBase (const juce::String& value) { setString (kBrakewellSecureApiBase, value); }
juce::String CAppSettings::getBrakewellBaseUrl() { return getString (kBrakewellBaseUrl, {}); }
void CAppSettings::setBrakewellBaseUrl (const juce::String& value) { setString (kBrakewellBaseUrl, value); }
// Streaming catalogue endpoint bases and API token
juce::String CAppSettings::getTidalApiBase() { return getString (kTidalApiBase, kDefaultTidalApiBase); }
void CAppSettings::setTidalApiBase (const juce::String& value) { setString (kTidalApiBase, value); }
// The streaming catalogue getters fall back to built-in constants instead of an empty text, so
// they work without any entry in the files.
juce::String CAppSettings::getTidalImageBase() { return getString (kTidalImageBase, kDefaultTidalImageBase); }
void CAppSettings::setTidalImageBase (const juce::String& value) { setString (kTidalImageBase, value); }
juce::String CAppSettings::getTidalArtistPictureBase() { return getString (kTidalArtistPictureBase, kDefaultTidalArtistPictureBase); }
void CAppSettings::setTidalArtistPictureBase (const juce::String& value) { setString (kTidalArtistPictureBase, value); }
juce::String CAppSettings::getTidalCompositionBase() { return getString (kTidalCompositionBase, kDefaultTidalCompositionBase); }
void CAppSettings::setTidalCompositionBase (const juce::String& value) { setString (kTidalCompositionBase, value); }
juce::String CAppSettings::getTidalApiToken() { return getString (kTidalApiToken, kDefaultTidalApiToken); }
void CAppSettings::setTidalApiToken (const juce::String& value) { setString (kTidalApiToken, value); }

juce::String CAppSettings::getUpdateServerBase() { return getString (kUpdateServerBase, {}); }
void CAppSettings::setUpdateServerBase (const juce::String& value) { setString (kUpdateServerBase, value); }
juce::String CAppSettings::getServiceWebSite() { return getString (kServiceWebSite, {}); }
void CAppSettings::setServiceWebSite (const juce::String& value) { setString (kServiceWebSite, value); }

// Downloads, library and artwork
juce::String CAppSettings::getUserLocalLibraryLocation()
{
    // The default is worked out on each call and not stored, so it follows the home folder: for
    // /home/user it is /home/user/Music.
    return getString (kUserLocalLibraryLocation, homeFolder() + juce::File::getSeparatorString() + "Music");
}
void CAppSettings::setUserLocalLibraryLocation (const juce::String& value) { setString (kUserLocalLibraryLocation, value); }
bool CAppSettings::getCreateDirectoryStructure() { return getBool (kCreateDirectoryStructure, false); }
void CAppSettings::setCreateDirectoryStructure (bool value) { setBool (kCreateDirectoryStructure, value); }
// The number is returned as stored, without a range check, so a hand-edited 0 or negative value
// reaches the caller.
int CAppSettings::getUserMaxDownloads() { return getInt (kUserMaxDownloads, 2); }
void CAppSettings::setUserMaxDownloads (int value) { setInt (kUserMaxDownloads, value); }
int CAppSettings::getUserRetryTime() { return getInt (kUserRetryTime, 4); }
void CAppSettings::setUserRetryTime (int value) { setInt (kUserRetryTime, value); }
int CAppSettings::getUserRetryCount() { return getInt (kUserRetryCount, 4); }
void CAppSettings::setUserRetryCount (int value) { setInt (kUserRetryCount, value); }
bool CAppSettings::getUserAddToITunes() { return getBool (kUserAddToITunes, false); }
void CAppSettings::setUserAddToITunes (bool value) { setBool (kUserAddToITunes, value); }
bool CAppSettings::getUserCreateITunesPlaylist() { return getBool (kUserCreateITunesPlaylist, false); }
void CAppSettings::setUserCreateITunesPlaylist (bool value) { setBool (kUserCreateITunesPlaylist, value); }
juce::String CAppSettings::getITunesPath() { return getString (kITunesPath, homeFolder() + "/Music/iTunes"); }
void CAppSettings::setITunesPath (const juce::String& value) { setString (kITunesPath, value); }
bool CAppSettings::getArtworkFromITunes() { return getBool (kArtworkFromITunes, false); }
void CAppSettings::setArtworkFromITunes (bool value) { setBool (kArtworkFromITunes, value); }
juce::String CAppSettings::getArtworkPath()
{
    // Derived from the user file's folder on each call, for example .config/Harbell/Artwork in the
    // home folder. A settings object built on another location thus gets its own artwork folder.
    // The stored kArtworkPath value plays no part in the answer.
    return getUserFile().getParentDirectory().getChildFile ("Artwork").getFullPathName();
}
void CAppSettings::setArtworkPath (const juce::String& value) { setString (kArtworkPath, value); }
int CAppSettings::getArtCacheSize() { return getInt (kArtCacheSize, 1500); }
void CAppSettings::setArtCacheSize (int value) { setInt (kArtCacheSize, value); }
int CAppSettings::getTrackCacheSize() { return getInt (kTrackCacheSize, 4); }
void CAppSettings::setTrackCacheSize (int value) { setInt (kTrackCacheSize, value); }
int CAppSettings::getScanLevel() { return getInt (kScanLevel, 0); }
void CAppSettings::setScanLevel (int value) { setInt (kScanLevel, value); }

// Playback and processing
double CAppSettings::getMainGain() { return getDouble (kMainGain, 0.0); }
// Widening a float to a double is exact, and the text keeps enough digits, so casting the value
// read back to float gives the same number.
void CAppSettings::setMainGain (float value) { setDouble (kMainGain, (double) value); }
bool CAppSettings::getBypassMode() { return getBool (kBypassMode, false); }
void CAppSettings::setBypassMode (bool value) { setBool (kBypassMode, value); }
// A fixed false, independent of the stored value. The DSD, GVL, HP and NR enabled getters below
// answer in the same way.
bool CAppSettings::getMQAEnabled() { return false; }
void CAppSettings::setMQAEnabled (bool value) { setBool (kMQAEnabled, value); }
bool CAppSettings::getDsdEnabled() { return false; }
void CAppSettings::setDsdEnabled (bool value) { setBool (kDsdEnabled, value); }
bool CAppSettings::getDsdFilterEnabled() { return getBool (kDsdFilterEnabled, false); }
void CAppSettings::setDsdFilterEnabled (bool value) { setBool (kDsdFilterEnabled, value); }
double CAppSettings::getDsdGain() { return getDouble (kDsdGain, 6.0); }
void CAppSettings::setDsdGain (float value) { setDouble (kDsdGain, (double) value); }
bool CAppSettings::getUpSample() { return getBool (kUpSample, false); }
void CAppSettings::setUpSample (bool value) { setBool (kUpSample, value); }
// The setter stores what it is given and the limit is applied on reading, which covers hand-edited
// files too: a stored 7 reads as 3, and -1 reads as 0.
int CAppSettings::getRepeatMode() { return juce::jlimit (0, 3, getInt (kRepeatMode, 0)); }
void CAppSettings::setRepeatMode (int value) { setInt (kRepeatMode, value); }
bool CAppSettings::getShuffleMode() { return getBool (kShuffleMode, false); }
void CAppSettings::setShuffleMode (bool value) { setBool (kShuffleMode, value); }
bool CAppSettings::getEQEnabled() { return getBool (kEQEnabled, false); }
void CAppSettings::setEQEnabled (bool value) { setBool (kEQEnabled, value); }
int CAppSettings::getEQPreset() { return getInt (kEQPreset, 0); }
void CAppSettings::setEQPreset (int value) { setInt (kEQPreset, value); }
bool CAppSettings::getGVLEnabled() { return false; }
void CAppSettings::setGVLEnabled (bool value) { setBool (kGVLEnabled, value); }
int CAppSettings::getGVLPreset() { return getInt (kGVLPreset, 0); }
void CAppSettings::setGVLPreset (int value) { setInt (kGVLPreset, value); }
juce::String CAppSettings::getGVLUser() { return getString (kGVLUser, {}); }
void CAppSettings::setGVLUser (const juce::String& value) { setString (kGVLUser, value); }
juce::String CAppSettings::getGVLPassword() { return m_secrets->getSecret (kGVLPassword); }
void CAppSettings::setGVLPassword (const juce::String& value) { m_secrets->setSecret (kGVLPassword, value); }
// The three parameter keys are lower-case literals, unlike the constants above. Renaming them to
// match would cut off values already stored.
juce::String CAppSettings::getGVLParams() { return getString ("gvlparams", {}); }
void CAppSettings::setGVLParams (const juce::String& value) { setString ("gvlparams", value); }
bool CAppSettings::getHPEnabled() { return false; }
void CAppSettings::setHPEnabled (bool value) { setBool (kHPEnabled, value); }
int CAppSettings::getHPPreset() { return getInt (kHPPreset, 0); }
void CAppSettings::setHPPreset (int value) { setInt (kHPPreset, value); }
juce::String CAppSettings::getHPParams() { return getString ("hpparams", {}); }
void CAppSettings::setHPParams (const juce::String& value) { setString ("hpparams", value); }
bool CAppSettings::getNREnabled() { return false; }
void CAppSettings::setNREnabled (bool value) { setBool (kNREnabled, value); }
int CAppSettings::getNRPreset() { return getInt (kNRPreset, 0); }
void CAppSettings::setNRPreset (int value) { setInt (kNRPreset, value); }
juce::String CAppSettings::getNRParams() { return getString ("nrparams", {}); }
void CAppSettings::setNRParams (const juce::String& value) { setString ("nrparams", value); }

// Remote control and the page
juce::String CAppSettings::getUIHistory() { return getString (kUIHistory, {}); }
void CAppSettings::setUIHistory (const juce::String& value) { setString (kUIHistory, value); }

// Index 0 to 3 maps to the keys remotename1 to remotename4, so index 0 reads remotename1. Any
// other index gives an empty text, the same answer as a slot without a name.
juce::String CAppSettings::getRemoteName (int index)
{
    if (index < 0 || index > 3)
        return {};
    // The character pointer belongs to a temporary string that lives until the end of this
    // statement. Keeping the pointer in a variable for later use would leave it dangling.
    return getString (("remotename" + juce::String (index + 1)).toRawUTF8(), {});
}

void CAppSettings::setRemoteName (int index, const juce::String& name)
{
    // An index outside 0 to 3 is ignored without a message, so no stray key enters the file.
    if (index >= 0 && index <= 3)
        setString (("remotename" + juce::String (index + 1)).toRawUTF8(), name);
}

int CAppSettings::getRemoteCode (int index)
{
    // 0 stands both for an invalid index and for a slot without a code, so a caller cannot tell
    // them apart.
    if (index < 0 || index > 3)
        return 0;
    return getInt (("remotecode" + juce::String (index + 1)).toRawUTF8(), 0);
}

void CAppSettings::setRemoteCode (int index, int code)
{
    // The same range and numbering as for the names, so the code stored for index 2 belongs to the
    // name in remotename3.
    if (index >= 0 && index <= 3)
        setInt (("remotecode" + juce::String (index + 1)).toRawUTF8(), code);
}

int CAppSettings::getRemoteAutoConnect() { return getInt (kRemoteAutoConnect, 0); }
void CAppSettings::setRemoteAutoConnect (int value) { setInt (kRemoteAutoConnect, value); }
bool CAppSettings::getStreamingEnabled() { return getBool (kStreamingEnabled, false); }
void CAppSettings::setStreamingEnabled (bool value) { setBool (kStreamingEnabled, value); }
juce::String CAppSettings::getStreamingHost() { return getString (kStreamingHost, {}); }
void CAppSettings::setStreamingHost (const juce::String& value) { setString (kStreamingHost, value); }
// 0 means that no port is stored; the value is not checked against the valid port range.
int CAppSettings::getStreamingPort() { return getInt (kStreamingPort, 0); }
void CAppSettings::setStreamingPort (int value) { setInt (kStreamingPort, value); }
// clang-format on
