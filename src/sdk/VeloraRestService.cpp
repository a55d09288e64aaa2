#include "VeloraRestService.h"

#include "Functions.h"

#include <cstring>

using web::json::value;

namespace
{
// What a client may do until the host authenticates it and sends its own capabilities.
constexpr int kUnauthenticatedCapabilities = 11777;

// Copies text into a 40-byte field, cut to its first 39 bytes and always NUL-terminated.
void copyField (char (&field)[40], const char* text)
{
    std::memset (field, 0, sizeof (field));
    if (text != nullptr)
        std::strncpy (field, text, sizeof (field) - 1);
}
} // namespace

VeloraRestService::VeloraRestService() : VeloraRestService (std::make_shared<BonjourNotifier>()) {}

VeloraRestService::VeloraRestService (std::shared_ptr<IServiceNotifier> notifier)
    : m_servicePort (mServicePort), m_statusChanged (false)
{
    log_str ("Velora Remote Service initiated. Version: " + getSDKVersionStr());
    m_notifier = notifier ? std::move (notifier) : std::make_shared<BonjourNotifier>();
    m_notifier->registerForNotification (this);
    m_statusChanged = false;
}

// Releases the members and tells no listener; a listener still open is closed as shutdown
// closes it.
VeloraRestService::~VeloraRestService()
{
    if (m_listener)
        shutdown();
}

// ---------------------------------------------------------------------------------------------
// Registration of the host's listeners: one list per listener interface. The lists' results are
// dropped: registering twice keeps one entry, removing an unknown listener does nothing.

void VeloraRestService::registerForNotification (IVeloraRemoteServiceListener* l)
{
    m_remoteListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraRemoteServiceListener* l)
{
    m_remoteListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraLibraryServiceListener* l)
{
    m_libraryListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraLibraryServiceListener* l)
{
    m_libraryListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraPlaybackServiceListener* l)
{
    m_playbackListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraPlaybackServiceListener* l)
{
    m_playbackListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraEqualizerServiceListener* l)
{
    m_equalizerListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraEqualizerServiceListener* l)
{
    m_equalizerListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraGVLServiceListener* l)
{
    m_gvlListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraGVLServiceListener* l)
{
    m_gvlListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraKTServiceListener* l)
{
    m_ktListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraKTServiceListener* l)
{
    m_ktListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraHPServiceListener* l)
{
    m_hpListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraHPServiceListener* l)
{
    m_hpListeners.cancel_subscription (l);
}
void VeloraRestService::registerForNotification (IVeloraSettingsServiceListener* l)
{
    m_settingsListeners.subscribe (l);
}
void VeloraRestService::unregisterFromNotification (IVeloraSettingsServiceListener* l)
{
    m_settingsListeners.cancel_subscription (l);
}

// ---------------------------------------------------------------------------------------------
// Status poll support

void VeloraRestService::Notify()
{
    // No lock: the setters call this while they hold m_responseMutex, and the poll takes
    // m_statusMutex before m_responseMutex. A wake-up that falls between the poll's test and its
    // wait is caught when the poll's wait times out and tests the flag again.
    m_statusChanged = true;
    m_statusCondition.notify_one();
    wakeStatusPoll(); // parked HTTP polls (VeloraRestServiceHttp.cpp)
}

void VeloraRestService::Init()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    for (value* section : { &m_equalizerSection, &m_gvlSection, &m_ktSection, &m_hpvxSection, &m_playbackSection,
                            &m_librarySection, &m_disconnectSection, &m_settingsSection })
        *section = value::object();
    for (value* answer : { &m_loginAnswer,    &m_itemsForSkuAnswer,      &m_downloadStatusAnswer,  &m_devicesAnswer,
                           &m_optionsAnswer,  &m_downloadLocationAnswer, &m_artworkLocationAnswer, &m_playStateAnswer,
                           &m_yearsAnswer,    &m_nowPlayingAnswer,       &m_artistAnswer,          &m_albumAnswer,
                           &m_playlistAnswer, &m_scanProgressAnswer,     &m_historyAnswer,         &m_searchAnswer,
                           &m_eqPresetAnswer, &m_hpPresetAnswer,         &m_gvlPresetAnswer,       &m_ktPresetAnswer })
        *answer = value::object();
    m_localLibraryText = "{\"artworkdata\":null}";
    std::lock_guard<std::mutex> heartbeatLock (m_heartbeatMutex);
    m_heartbeatAnswer = value::object();
}

value VeloraRestService::statusSnapshot()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    value reply = value::object();
    reply[U ("equalizer")] = m_equalizerSection;
    reply[U ("gvl")] = m_gvlSection;
    reply[U ("kt")] = m_ktSection;
    reply[U ("hpvx")] = m_hpvxSection;
    reply[U ("playback")] = m_playbackSection;
    reply[U ("library")] = m_librarySection;
    reply[U ("disconnect")] = m_disconnectSection;
    reply[U ("settings")] = m_settingsSection;
    return reply;
}

value VeloraRestService::readAnswer (const value VeloraRestService::*member)
{
    if (member == &VeloraRestService::m_heartbeatAnswer)
    {
        std::lock_guard<std::mutex> lock (m_heartbeatMutex);
        return this->*member;
    }
    std::lock_guard<std::mutex> lock (m_responseMutex);
    return this->*member;
}

std::string VeloraRestService::readStashText()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    return m_stashText;
}

void VeloraRestService::resetSearchAnswer()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_searchAnswer = value::null();
}

namespace
{
thread_local VeloraRestService::SectionCapture* t_sectionCapture = nullptr;
thread_local VeloraRestService::LibraryTextCapture* t_libraryTextCapture = nullptr;
} // namespace

VeloraRestService::LibraryTextCapture::LibraryTextCapture (const VeloraRestService& service)
    : m_service (&service), m_outer (t_libraryTextCapture)
{
    t_libraryTextCapture = this;
}

VeloraRestService::LibraryTextCapture::~LibraryTextCapture()
{
    t_libraryTextCapture = m_outer;
}

void VeloraRestService::LibraryTextCapture::keep (const VeloraRestService& service, const std::string& text)
{
    for (auto* capture = this; capture != nullptr; capture = capture->m_outer)
        if (capture->m_service == &service)
        {
            capture->m_page = text;
            capture->m_stored = true;
            return;
        }
}

void VeloraRestService::storeLocalLibraryText (std::string text)
{
    if (t_libraryTextCapture != nullptr)
        t_libraryTextCapture->keep (*this, text);
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_localLibraryText = std::move (text);
}

VeloraRestService::SectionCapture::SectionCapture (const value& section)
    : m_section (&section), m_written (value::object()), m_outer (t_sectionCapture)
{
    t_sectionCapture = this;
}

VeloraRestService::SectionCapture::~SectionCapture()
{
    t_sectionCapture = m_outer;
}

void VeloraRestService::SectionCapture::keep (const value& section, const utility::string_t& key, const value& v)
{
    for (auto* capture = this; capture != nullptr; capture = capture->m_outer)
        if (capture->m_section == &section)
            capture->m_written[key] = v;
}

value VeloraRestService::SectionCapture::over (const value& section) const
{
    value reply = section.is_object() ? section : value::object();
    for (const auto& member : m_written.as_object())
        reply[member.first] = member.second;
    return reply;
}

void VeloraRestService::setSectionMember (value& section, const char* key, value v)
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    const auto name = utility::conversions::to_string_t (key);
    if (t_sectionCapture != nullptr)
        t_sectionCapture->keep (section, name, v);
    section[name] = std::move (v);
    Notify();
}

// ---------------------------------------------------------------------------------------------
// Listener start-up and publishing

// startListening and shutdown live with the HTTP side (VeloraRestServiceHttp.cpp).

void VeloraRestService::onServicePublishSuccess()
{
    int port = m_servicePort;
    m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onServicePublishSuccess, port);
}

void VeloraRestService::onServicePublishError()
{
    m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onServicePublishError);
}

// ---------------------------------------------------------------------------------------------
// Remote clients

std::shared_ptr<ConnectionDataEx> VeloraRestService::createConnection (int code, std::string name, int version)
{
    auto record = std::make_shared<ConnectionDataEx>();
    record->code = code;
    record->version = version;
    record->authenticated = false;
    record->disconnected = false;
    record->capabilities = kUnauthenticatedCapabilities;
    copyField (record->name, name.c_str());
    copyField (record->product, "");
    copyField (record->token, newUUID().c_str());
    m_connections.push_back (record);
    return record;
}

std::shared_ptr<ConnectionDataEx> VeloraRestService::getConnection (int code)
{
    for (const auto& record : m_connections)
        if (record->code == code)
            return record;
    return nullptr;
}

std::shared_ptr<ConnectionDataEx> VeloraRestService::getConnection (std::string token)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& record : m_connections)
        if (token == record->token)
            return record;
    return nullptr;
}

bool VeloraRestService::hasConnection (std::string token)
{
    return getConnection (std::move (token)) != nullptr;
}

void VeloraRestService::removeItem (std::shared_ptr<ConnectionDataEx> record)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
    {
        if (*it == record)
        {
            m_connections.erase (it);
            return;
        }
    }
}

void VeloraRestService::authenticate (int code, const char* product, Capabilities& capabilities)
{
    bool authenticated = false;
    {
        // The record's fields are written under the lock too, so that the authenticate route
        // resetting the same record on another thread cannot race with this.
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        if (auto record = getConnection (code))
        {
            copyField (record->product, product);
            record->authenticated = true;
            record->capabilities = capabilities.capabilities;
            authenticated = record->authenticated;
        }
    }
    m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationStatus, code, authenticated);
}

void VeloraRestService::disconnect (int code, bool fromRemote)
{
    log_str ("Calling disconnect for ", code);
    bool wasAuthenticated = false;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        auto record = getConnection (code);
        if (! record)
            return;
        wasAuthenticated = record->authenticated;
        record->disconnected = true;
        record->authenticated = false;
        value section = value::object();
        section[U ("token")] = value::string (utility::conversions::to_string_t (record->token));
        section[U ("fromremote")] = value::boolean (fromRemote);
        std::lock_guard<std::mutex> responseLock (m_responseMutex);
        m_disconnectSection = section;
        Notify();
    }
    if (wasAuthenticated)
        m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onClientDisconnected, code);
}

void VeloraRestService::disconnect (int code)
{
    // Walk a snapshot: each disconnect(c, false) takes m_connectionsMutex itself, which is not
    // recursive. A record counts when it is authenticated at the moment the walk reaches it.
    std::vector<std::shared_ptr<ConnectionDataEx>> records;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        records = m_connections;
    }
    for (const auto& record : records)
    {
        int recordCode = 0;
        {
            std::lock_guard<std::mutex> lock (m_connectionsMutex);
            if (! record->authenticated)
                continue;
            recordCode = record->code;
        }
        disconnect (code == 0 ? recordCode : code, false);
    }
}

void VeloraRestService::printStatus()
{
    // Tokens are credentials: they never reach the log.
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& record : m_connections)
        log_str ("Auth code: " + std::to_string (record->code) + " Status: " + (record->authenticated ? "1" : "0") +
                 " Capabilities: " + std::to_string (record->capabilities));
}
