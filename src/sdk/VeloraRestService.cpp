#include "VeloraRestService.h"

#include "Functions.h"
#include "HttpDoor.h"
#include "ReplyGate.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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
    if (m_door)
        shutdown();
    // A poll's timer or a wake-up still queued finds the gate ended and leaves the service alone.
    if (m_replyGate)
        m_replyGate->endWhenIdle (nullptr, std::chrono::milliseconds (0));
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
    // m_statusMutex before m_responseMutex. The parked polls are answered on the I/O service.
    m_statusChanged = true;
    m_statusCondition.notify_all();
    wakeStatusPoll(); // parked HTTP polls (StatusPolls.cpp)
}

namespace
{
// The status sections in the order of ClientTable::Pending, with their names in the reply.
struct SectionName
{
    value VeloraRestService::*member;
    const utility::char_t* name;
};
const SectionName kSections[] = {
    { &VeloraRestService::m_equalizerSection, U ("equalizer") },
    { &VeloraRestService::m_gvlSection, U ("gvl") },
    { &VeloraRestService::m_ktSection, U ("kt") },
    { &VeloraRestService::m_hpvxSection, U ("hpvx") },
    { &VeloraRestService::m_playbackSection, U ("playback") },
    { &VeloraRestService::m_librarySection, U ("library") },
    { &VeloraRestService::m_disconnectSection, U ("disconnect") },
    { &VeloraRestService::m_settingsSection, U ("settings") },
};
constexpr std::size_t kLibrarySection = 5;
constexpr std::size_t kDisconnect = 6;
static_assert (kDisconnect == VeloraRestService::kDisconnectSection, "the client table keeps the disconnect section");
} // namespace

void VeloraRestService::Init()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_wholeState = std::make_shared<const ClientTable::Pending>();
    m_stateReset = true;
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
    std::shared_ptr<const ClientTable::Pending> whole;
    bool reset = false;
    {
        std::lock_guard<std::mutex> lock (m_responseMutex);
        whole = m_wholeState;
        reset = m_stateReset;
    }
    value reply = value::object();
    for (std::size_t i = 0; i < std::size (kSections); ++i)
        // Null for a section nothing was set in since the service was made (Init makes each {}).
        reply[kSections[i].name] = (*whole)[i].empty() && ! reset ? value::null() : sectionOf ((*whole)[i]);
    return reply;
}

bool VeloraRestService::takeStatusChanges (const std::string& name, StatusChanges& changes)
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    ClientTable::Client& client = m_clients.client (name);
    // A new client is given the whole state at once, also before the host has set any of it: it
    // learns then that there is nothing yet, instead of waiting a second for a 304.
    bool due = client.woken || client.fresh;
    for (const auto& pending : client.pending)
        due = due || ! pending.empty();
    if (! due)
        return false;

    changes.fresh = client.fresh;
    if (client.fresh)
        changes.whole = m_wholeState; // by reference: made into the reply outside the lock
    for (std::size_t i = 0; i < std::size (kSections); ++i)
        changes.pending[i].swap (client.pending[i]);
    client.fresh = false;
    client.woken = false;
    if (! m_clients.anyPending())
        m_statusChanged = false;
    return true;
}

value VeloraRestService::sectionOf (const std::map<utility::string_t, std::shared_ptr<const value>>& members)
{
    value section = value::object();
    for (const auto& member : members)
        section[member.first] = *member.second;
    return section;
}

value VeloraRestService::buildStatus (StatusChanges changes)
{
    if (changes.fresh && m_wholeStateHookForTests)
        m_wholeStateHookForTests();
    value reply = value::object();
    for (std::size_t i = 0; i < std::size (kSections); ++i)
    {
        // A section the host has not set goes out as {}, as one where nothing changed; the
        // disconnect section is only ever the disconnected remote's own.
        value section =
            changes.fresh && changes.whole && i != kDisconnect ? sectionOf ((*changes.whole)[i]) : value::object();
        for (auto& member : changes.pending[i])
            section[member.first] = *member.second;
        changes.pending[i].clear();
        reply[kSections[i].name] = std::move (section);
    }
    return reply;
}

bool VeloraRestService::takeStatus (const std::string& name, value& reply)
{
    StatusChanges changes;
    if (! takeStatusChanges (name, changes))
        return false;
    reply = buildStatus (std::move (changes));
    return true;
}

void VeloraRestService::publishLibraryAnswer (const std::string& client, const std::string& address,
                                              std::vector<std::pair<utility::string_t, value>> members)
{
    // No item carries its cover's bytes (nameArtwork): only the one picture asked for with
    // library/artwork, the section's own "artworkdata", does.
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_clients.publishTo (client, address, kLibrarySection, members);
    Notify();
}

void VeloraRestService::publishChanges (value& section, std::vector<std::pair<utility::string_t, value>> members,
                                        bool keep)
{
    std::size_t index = 0;
    while (index < std::size (kSections) && &(this->*kSections[index].member) != &section)
        ++index;
    if (index == std::size (kSections))
        return;
    // The values are shared from here on: the lock below only moves pointers.
    const ClientTable::SharedMembers shared = ClientTable::share (std::move (members));
    std::lock_guard<std::mutex> lock (m_responseMutex);
    if (keep)
    {
        // Copied on write: a client's snapshot taken before stays as it was.
        auto next = std::make_shared<ClientTable::Pending> (*m_wholeState);
        for (const auto& member : shared)
            (*next)[index][member.first] = member.second;
        m_wholeState = std::move (next);
    }
    m_clients.publish (index, shared);
    Notify();
}

bool VeloraRestService::clientNote (const std::string& client, std::uint64_t& note)
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    const ClientTable::Client* known = m_clients.find (client);
    if (known == nullptr || ! known->hasNote)
        return false;
    note = known->note;
    return true;
}

void VeloraRestService::setClientNote (const std::string& client, std::uint64_t note)
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    ClientTable::Client& known = m_clients.client (client);
    known.hasNote = true;
    known.note = note;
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

value VeloraRestService::answerFor (value& member)
{
    value answer;
    if (auto* own = RequestAnswers::of (*this))
        if (own->takeAnswer (&member, answer))
            return answer;
    std::lock_guard<std::mutex> lock (&member == &m_heartbeatAnswer ? m_heartbeatMutex : m_responseMutex);
    return member;
}

std::string VeloraRestService::readStashText()
{
    std::string text;
    if (auto* own = RequestAnswers::of (*this))
        if (own->takeText (&m_stashText, text))
            return text;
    std::lock_guard<std::mutex> lock (m_responseMutex);
    return m_stashText;
}

void VeloraRestService::resetSearchAnswer()
{
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_searchAnswer = value::null();
}

// ---------------------------------------------------------------------------------------------
// Request answer contexts

namespace
{
thread_local VeloraRestService::RequestAnswers* t_requestAnswers = nullptr;

template <class T> T* findStored (std::vector<std::pair<const void*, T>>& list, const void* member)
{
    for (auto& entry : list)
        if (entry.first == member)
            return &entry.second;
    return nullptr;
}

// Moves what was stored for member into out and forgets it; false when nothing was.
template <class T> bool takeStored (std::vector<std::pair<const void*, T>>& list, const void* member, T& out)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->first == member)
        {
            out = std::move (it->second);
            list.erase (it);
            return true;
        }
    return false;
}
} // namespace

VeloraRestService::RequestAnswers::RequestAnswers (VeloraRestService& service,
                                                   std::initializer_list<const value*> sections)
    : m_service (service), m_sections (sections.begin(), sections.end()), m_outer (t_requestAnswers)
{
    t_requestAnswers = this;
}

VeloraRestService::RequestAnswers::RequestAnswers (VeloraRestService& service, const web::http::http_request& request,
                                                   const Caller& caller)
    : m_service (service), m_request (&request), m_caller (&caller), m_outer (t_requestAnswers)
{
    t_requestAnswers = this;
}

bool VeloraRestService::RequestAnswers::currentClient (VeloraRestService*& service, std::string& client)
{
    for (auto* context = t_requestAnswers; context != nullptr; context = context->m_outer)
        if (context->m_request != nullptr)
        {
            // Named when first asked: most requests never ask, and naming asks the connections.
            if (! context->m_clientNamed)
            {
                context->m_client = context->m_service.statusClientOf (*context->m_request, *context->m_caller);
                context->m_clientNamed = true;
            }
            service = &context->m_service;
            client = context->m_client;
            return true;
        }
    return false;
}

void VeloraRestService::RequestAnswers::setCurrentFailed (int failed)
{
    if (t_requestAnswers != nullptr)
        t_requestAnswers->m_failed = failed;
}

VeloraRestService::RequestAnswers::~RequestAnswers()
{
    t_requestAnswers = m_outer;
    // What the request wrote to its sections and did not send reaches the status poll.
    for (auto& written : m_written)
    {
        if (! written.second.is_object() || written.second.size() == 0)
            continue;
        std::vector<std::pair<utility::string_t, value>> members;
        for (auto& member : written.second.as_object())
            members.emplace_back (member.first, std::move (member.second));
        const bool library = written.first == &m_service.m_librarySection;
        if (library && m_asker.empty())
            continue;
        try
        {
            if (library)
                m_service.publishLibraryAnswer (m_asker, m_askerAddress, std::move (members));
            else
                m_service.publishChanges (*const_cast<value*> (static_cast<const value*> (written.first)),
                                          std::move (members), true);
        }
        catch (...)
        {
        }
    }
}

VeloraRestService::RequestAnswers* VeloraRestService::RequestAnswers::of (const VeloraRestService& service,
                                                                          const void* section)
{
    for (auto* context = t_requestAnswers; context != nullptr; context = context->m_outer)
        if (&context->m_service == &service &&
            (section == nullptr ||
             std::find (context->m_sections.begin(), context->m_sections.end(), section) != context->m_sections.end()))
            return context;
    return nullptr;
}

void VeloraRestService::RequestAnswers::storeAnswer (const void* member, value v)
{
    if (auto* stored = findStored (m_answers, member))
        *stored = std::move (v);
    else
        m_answers.emplace_back (member, std::move (v));
}

void VeloraRestService::RequestAnswers::storeText (const void* member, std::string text)
{
    if (auto* stored = findStored (m_texts, member))
        *stored = std::move (text);
    else
        m_texts.emplace_back (member, std::move (text));
}

void VeloraRestService::RequestAnswers::storeSectionMember (const void* section, const utility::string_t& key, value v)
{
    value* written = findStored (m_written, section);
    if (written == nullptr)
    {
        m_written.emplace_back (section, value::object());
        written = &m_written.back().second;
    }
    if (! written->is_object())
        *written = value::object();
    (*written)[key] = std::move (v);
}

void VeloraRestService::RequestAnswers::answerOnlyTo (std::string client, std::string address)
{
    m_asker = std::move (client);
    m_askerAddress = std::move (address);
}

bool VeloraRestService::RequestAnswers::takeAnswer (const void* member, value& out)
{
    return takeStored (m_answers, member, out);
}

bool VeloraRestService::RequestAnswers::takeText (const void* member, std::string& out)
{
    return takeStored (m_texts, member, out);
}

value VeloraRestService::RequestAnswers::takeSection (const void* section)
{
    value taken;
    if (value* written = findStored (m_written, section))
        std::swap (taken, *written);
    return taken;
}

void VeloraRestService::storeAnswer (value& member, value answer, std::mutex& lock)
{
    if (auto* own = RequestAnswers::of (*this))
    {
        own->storeAnswer (&member, std::move (answer));
        return;
    }
    std::lock_guard<std::mutex> guard (lock);
    member = std::move (answer);
}

void VeloraRestService::storeLocalLibraryText (std::string text)
{
    if (auto* own = RequestAnswers::of (*this))
    {
        own->storeText (&m_localLibraryText, std::move (text));
        return;
    }
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_localLibraryText = std::move (text);
}

void VeloraRestService::setSectionMember (value& section, const char* key, value v)
{
    const auto name = utility::conversions::to_string_t (key);
    if (auto* own = RequestAnswers::of (*this, &section))
    {
        own->storeSectionMember (&section, name, std::move (v));
        return;
    }
    std::vector<std::pair<utility::string_t, value>> members;
    members.emplace_back (name, std::move (v));
    publishChanges (section, std::move (members), true);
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
    std::shared_ptr<ConnectionDataEx> seen;
    for (const auto& record : m_connections)
        if (record->code == code && ! record->hidden)
        {
            if (record->authenticated)
                return record;
            if (! seen)
                seen = record;
        }
    return seen;
}

std::vector<std::shared_ptr<ConnectionDataEx>> VeloraRestService::waitingUnder (int code)
{
    std::vector<std::shared_ptr<ConnectionDataEx>> waiting;
    for (const auto& record : m_connections)
        if (record->code == code && ! record->hidden && ! record->authenticated && ! record->disconnected)
            waiting.push_back (record);
    return waiting;
}

std::shared_ptr<ConnectionDataEx> VeloraRestService::pairableConnection (int code, const std::string& address)
{
    if (! address.empty())
    {
        auto record = connectionFrom (code, address);
        return record && ! record->hidden ? record : nullptr;
    }
    auto record = getConnection (code);
    if (record && record->authenticated)
        return record;
    const auto waiting = waitingUnder (code);
    if (waiting.size() != 1)
        return nullptr; // two addresses wait with the code: typing it pairs neither; none: nothing to pair
    return waiting.front();
}

std::shared_ptr<ConnectionDataEx> VeloraRestService::connectionFrom (int code, const std::string& address)
{
    for (const auto& record : m_connections)
        if (record->code == code && record->address == RequestTrust::normalAddress (address))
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
    authenticateFrom (code, "", product, capabilities);
}

void VeloraRestService::authenticateFrom (int code, const char* address, const char* product,
                                          Capabilities& capabilities)
{
    bool authenticated = false;
    {
        // The record's fields are written under the lock too, so that the authenticate route
        // resetting the same record on another thread cannot race with this.
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        if (auto record = pairableConnection (code, address == nullptr ? std::string() : std::string (address)))
        {
            copyField (record->product, product);
            record->authenticated = true;
            record->lastSeen = now();
            record->capabilities = capabilities.capabilities;
            authenticated = record->authenticated;
            // The code is the paired remote's now: another address that waits with it is no
            // longer shown, as one that announces it from now on is not.
            for (const auto& other : waitingUnder (code))
                other->hidden = true;
        }
    }
    m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationStatus, code, authenticated);
}

void VeloraRestService::disconnect (int code, bool fromRemote)
{
    log_str ("Calling disconnect for ", code);
    std::shared_ptr<ConnectionDataEx> record;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        record = getConnection (code);
    }
    if (record)
        disconnectRecord (record, fromRemote);
}

void VeloraRestService::disconnectRecord (const std::shared_ptr<ConnectionDataEx>& record, bool fromRemote)
{
    bool wasAuthenticated = false;
    std::string token;
    std::string address;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        wasAuthenticated = record->authenticated;
        record->disconnected = true;
        record->authenticated = false;
        token = record->token;
        address = record->address;
    }
    // The token is the remote's secret: the disconnection goes to that remote's own status alone,
    // without it, and is kept for it when it is not polling now (or was forgotten): it is given the
    // disconnection when it polls again from its address. The page learns it from the pairing list.
    std::vector<std::pair<utility::string_t, value>> members;
    members.emplace_back (U ("fromremote"), value::boolean (fromRemote));
    {
        std::lock_guard<std::mutex> lock (m_responseMutex);
        m_clients.keepFor (ClientTable::remoteName (token), address, members);
        Notify();
    }
    // The remote's connections are a stranger's from now on: the door ends those it holds as the
    // paired remote's (its waiting poll once it was told), unless another remote is paired from
    // that address. (After the service's locks are let go: the door takes its own.)
    if (wasAuthenticated && ! isPairedAddress (address))
        if (const auto door = std::atomic_load (&m_door))
            door->pairingEnded (address);
    if (wasAuthenticated)
    {
        int code = record->code;
        m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onClientDisconnected, code);
    }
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
