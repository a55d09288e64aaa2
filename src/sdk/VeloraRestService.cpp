/*
 * Links the host, the remotes' status polls and the HTTP requests being answered. What the host
 * sets goes into a hub by section and by client; Notify then wakes the waiting polls, and each
 * poll takes the changes pending for its own client. While a request runs, a RequestAnswers object
 * on its thread catches the answers and section members the host sets, so they reach that request
 * instead of the shared members. Without one, answers go to shared members under a mutex and
 * section members straight to the hub. Pairing changes come back from the registry as lists of
 * events, which are passed to the host's listeners afterwards.
 */
#include "VeloraRestService.h"

#include "Functions.h"
#include "ReplyGate.h"

#include <algorithm>
#include <cstring>
#include <iterator>

using web::json::value;

VeloraRestService::VeloraRestService() : VeloraRestService (std::make_shared<BonjourNotifier>()) {}

// The port is copied from the exported global mServicePort, so a host that wants another port for
// this member must change the global before the service is made.
VeloraRestService::VeloraRestService (std::shared_ptr<IServiceNotifier> notifier)
    : m_servicePort (mServicePort), m_statusChanged (false)
{
    log_str ("Velora Remote Service initiated. Version: " + getSDKVersionStr());
    // A null notifier is replaced by the Bonjour one, so m_notifier can be used on the next line
    // without a check.
    m_notifier = notifier ? std::move (notifier) : std::make_shared<BonjourNotifier>();
    m_notifier->registerForNotification (this);
    m_statusChanged = false;
}

// Releases the members and tells no listener; a listener still open is closed as shutdown
// closes it.
VeloraRestService::~VeloraRestService()
{
    // m_door is set while a listener is open, so a service that was already shut down skips this.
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
    // The pointer's static type picks the list. An object that implements several listener
    // interfaces must be registered once for each of them, and removed the same way.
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
    // No lock: the setters may call this while they hold a lock of theirs, and the poll takes
    // m_statusMutex before the status hub's. The parked polls are answered on the I/O service.
    m_statusChanged = true;
    // The flag is raised before the wake-up, so a thread that wakes finds it already true.
    m_statusCondition.notify_all();
    wakeStatusPoll(); // parked HTTP polls (StatusPolls.cpp)
}

namespace
{
// The status sections in the order of ClientTable::Pending, with their names in the reply.
struct SectionName
{
    // A pointer to member lets one static table serve any service object; publishChanges uses it
    // to turn a section reference into an index.
    value VeloraRestService::*member;
    const utility::char_t* name;
};
// The row number is the section index used throughout the hub, counted from 0: equalizer 0, gvl 1,
// kt 2, hpvx 3, playback 4, library 5, disconnect 6, settings 7. Moving a row changes which
// pending changes go out under which name.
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
// Must follow the table above by hand. The assertion below compares the disconnect index with the
// header's constant, but does not look at the table's rows.
constexpr std::size_t kLibrarySection = 5;
constexpr std::size_t kDisconnect = 6;
static_assert (kDisconnect == VeloraRestService::kDisconnectSection, "the client table keeps the disconnect section");
} // namespace

// Puts the service back to an empty state: the hub is reset and each stored answer becomes an
// empty object.
void VeloraRestService::Init()
{
    m_hub.reset();
    std::lock_guard<std::mutex> lock (m_responseMutex);
    for (value* answer : { &m_loginAnswer,    &m_itemsForSkuAnswer,      &m_downloadStatusAnswer,  &m_devicesAnswer,
                           &m_optionsAnswer,  &m_downloadLocationAnswer, &m_artworkLocationAnswer, &m_playStateAnswer,
                           &m_yearsAnswer,    &m_nowPlayingAnswer,       &m_artistAnswer,          &m_albumAnswer,
                           &m_playlistAnswer, &m_scanProgressAnswer,     &m_historyAnswer,         &m_searchAnswer,
                           &m_eqPresetAnswer, &m_hpPresetAnswer,         &m_gvlPresetAnswer,       &m_ktPresetAnswer })
        *answer = value::object();
    m_localLibraryText = "{\"artworkdata\":null}";
    // Taken while m_responseMutex is still held. Code that needs both must keep this order, or two
    // threads could block each other; the other methods here that use these mutexes hold one at a
    // time.
    std::lock_guard<std::mutex> heartbeatLock (m_heartbeatMutex);
    m_heartbeatAnswer = value::object();
}

// Builds a reply from the hub's whole state, with no client name involved, so it does not depend
// on who asks.
value VeloraRestService::statusSnapshot()
{
    bool reset = false;
    const auto whole = m_hub.whole (reset);
    value reply = value::object();
    for (std::size_t i = 0; i < std::size (kSections); ++i)
        // Null for a section nothing was set in since the service was made (Init makes each {}).
        reply[kSections[i].name] = (*whole)[i].empty() && ! reset ? value::null() : sectionOf ((*whole)[i]);
    return reply;
}

// Collects what the hub holds for one client and returns false when there is nothing to take.
bool VeloraRestService::takeStatusChanges (const std::string& name, StatusChanges& changes)
{
    if (! m_hub.take (name, changes))
        return false;
    // The flag is shared by all clients, so it drops only when no client has changes left. With
    // changes waiting for two remotes, the first one's poll leaves it true and the second one's
    // poll clears it.
    if (! m_hub.anyPending())
        m_statusChanged = false;
    return true;
}

// The hub's members hold their values by pointer; each value is copied into the new object, so the
// reply can be altered without touching the hub's state.
value VeloraRestService::sectionOf (const std::map<utility::string_t, ClientTable::Member>& members)
{
    value section = value::object();
    for (const auto& member : members)
        section[member.first] = *member.second.value;
    return section;
}

// Turns changes already taken from the hub into the reply, which has all eight sections each time.
// A fresh client starts from the whole state, others from empty sections. With {"x":1} in the
// whole state and {"x":2,"y":3} pending, a fresh client gets {"x":2,"y":3}; with just "y" pending
// it gets {"x":1,"y":3}, and another client {"y":3}.
value VeloraRestService::buildStatus (StatusChanges changes)
{
    // Runs for fresh clients alone, after the changes were taken and before the reply is built; an
    // unset hook is skipped.
    if (changes.fresh && m_wholeStateHookForTests)
        m_wholeStateHookForTests();
    value reply = value::object();
    for (std::size_t i = 0; i < std::size (kSections); ++i)
    {
        // A section the host has not set goes out as {}, as one where nothing changed; the
        // disconnect section is only ever the disconnected remote's own.
        value section =
            changes.fresh && changes.whole && i != kDisconnect ? sectionOf ((*changes.whole)[i]) : value::object();
        // Pending members are laid over the whole state, so this must come after it for the newer
        // value to win.
        for (auto& member : changes.pending[i])
            section[member.first] = *member.second.value;
        changes.pending[i].clear();
        reply[kSections[i].name] = std::move (section);
    }
    return reply;
}

// Takes and builds in one go. On false the caller's reply is left as it was.
bool VeloraRestService::takeStatus (const std::string& name, value& reply)
{
    StatusChanges changes;
    if (! takeStatusChanges (name, changes))
        return false;
    reply = buildStatus (std::move (changes));
    return true;
}

// Sends library members to the one client that asked, picked by name and address, instead of
// publishing them to everyone.
void VeloraRestService::publishLibraryAnswer (const std::string& client, const std::string& address,
                                              std::vector<std::pair<utility::string_t, value>> members)
{
    // No item carries its cover's bytes (nameArtwork): only the one picture asked for with
    // library/artwork, the section's own "artworkdata", does.
    m_hub.publishTo (client, address, kLibrarySection, std::move (members));
    Notify();
}

// The section argument serves purely as an identity: its address is looked up and its value is
// neither read nor written. The members go to the hub.
void VeloraRestService::publishChanges (value& section, std::vector<std::pair<utility::string_t, value>> members,
                                        bool keep)
{
    std::size_t index = 0;
    // Compares addresses, not contents, since two sections may hold equal values. For
    // m_playbackSection the search stops at row 4, and the hub is given index 4.
    while (index < std::size (kSections) && &(this->*kSections[index].member) != &section)
        ++index;
    // A value that is not one of the eight sections is ignored, and no poll is woken.
    if (index == std::size (kSections))
        return;
    m_hub.publish (index, std::move (members), keep);
    // Comes after the publish, so that a poll woken by it finds the new members in the hub.
    Notify();
}

// Notes are kept in the hub under the client's name, the one currentClient gives for the request
// being answered.
bool VeloraRestService::clientNote (const std::string& client, std::uint64_t& note)
{
    return m_hub.note (client, note);
}

void VeloraRestService::setClientNote (const std::string& client, std::uint64_t note)
{
    m_hub.setNote (client, note);
}

// Copies a shared answer under the mutex that guards it. It does not look at the current request's
// own answers; answerFor does that.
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

// Prefers the answer stored during the current request and falls back to the shared member. The
// request's answer is moved out, so a second call in the same request returns the shared one.
value VeloraRestService::answerFor (value& member)
{
    value answer;
    if (auto* own = RequestAnswers::of (*this))
        if (own->takeAnswer (&member, answer))
            return answer;
    // The heartbeat answer has its own mutex; this choice must match the one in readAnswer and the
    // mutex given to storeAnswer.
    std::lock_guard<std::mutex> lock (&member == &m_heartbeatAnswer ? m_heartbeatMutex : m_responseMutex);
    return member;
}

// The text counterpart of answerFor: the request's own text is used up by the first read, then the
// shared text is returned.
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
    // Null, not the empty object Init stores, so the two states can be told apart.
    m_searchAnswer = value::null();
}

// ---------------------------------------------------------------------------------------------
// Request answer contexts

namespace
{
// Innermost context of this thread; m_outer links to the ones around it, forming a stack. A host
// callback that answers from another thread finds no context here, so its answer goes to the
// shared member.
thread_local VeloraRestService::RequestAnswers* t_requestAnswers = nullptr;

// Entries are keyed by the address of the service member they stand for. The returned pointer is
// valid until the list next grows or loses an entry.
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
            // The value is moved out before its entry is erased, and the loop is left at once
            // because erasing invalidates the iterator.
            out = std::move (it->second);
            list.erase (it);
            return true;
        }
    return false;
}
} // namespace

// The sections listed here are the ones whose writes this context catches; writes to other
// sections pass it by. Contexts must end on the thread that made them, in reverse order, or the
// chain breaks.
VeloraRestService::RequestAnswers::RequestAnswers (VeloraRestService& service,
                                                   std::initializer_list<const value*> sections)
    : m_service (service), m_sections (sections.begin(), sections.end()), m_outer (t_requestAnswers)
{
    t_requestAnswers = this;
}

// Keeps pointers to the request and the caller, so both must outlive this object. It lists no
// sections, so a search for a section passes over it, while a search for the service alone accepts
// it.
VeloraRestService::RequestAnswers::RequestAnswers (VeloraRestService& service, const web::http::http_request& request,
                                                   const Caller& caller)
    : m_service (service), m_request (&request), m_caller (&caller), m_outer (t_requestAnswers)
{
    t_requestAnswers = this;
}

// Walks outwards to the nearest context that carries a request and gives its service and client
// name. On false both outputs are left unchanged.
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

// The nearest context with a request decides: if it belongs to another service or its caller is
// not a paired remote, the answer is false without looking further out.
bool VeloraRestService::RequestAnswers::currentRemote (const VeloraRestService& service, std::string& client)
{
    for (auto* context = t_requestAnswers; context != nullptr; context = context->m_outer)
        if (context->m_request != nullptr)
        {
            if (&context->m_service != &service || context->m_caller->kind != Caller::Kind::pairedRemote)
                return false;
            client = ClientTable::remoteName (context->m_caller->token);
            return true;
        }
    return false;
}

// Marks the innermost context, whichever service it belongs to; outside a request the call does
// nothing.
void VeloraRestService::RequestAnswers::setCurrentFailed (int failed)
{
    if (t_requestAnswers != nullptr)
        t_requestAnswers->m_failed = failed;
}

VeloraRestService::RequestAnswers::~RequestAnswers()
{
    // Unlinked first, so that nothing called below can find this dying context and store into it.
    t_requestAnswers = m_outer;
    // What the request wrote to its sections and did not send reaches the status poll.
    for (auto& written : m_written)
    {
        // Also skips a section the request already sent: takeSection leaves null in its place,
        // which is not an object.
        if (! written.second.is_object() || written.second.size() == 0)
            continue;
        std::vector<std::pair<utility::string_t, value>> members;
        for (auto& member : written.second.as_object())
            members.emplace_back (member.first, std::move (member.second));
        const bool library = written.first == &m_service.m_librarySection;
        // A library answer is meant for one asker. Without a name from answerOnlyTo there is
        // nobody to send it to, so it is dropped.
        if (library && m_asker.empty())
            continue;
        // An exception leaving a destructor would end the program. Catching inside the loop also
        // lets the remaining sections go out when one fails.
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

// Finds the innermost context for this service. With a section given, the context must also have
// listed it, so an outer context may be chosen over an inner one that did not.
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
    // One entry per member: a second answer in the same request replaces the first.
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
        // Fetched after the append, because growing the vector may move its entries.
        written = &m_written.back().second;
    }
    // A section that was taken earlier is null here. It starts again as an empty object, so later
    // writes are collected separately from those already sent.
    if (! written->is_object())
        *written = value::object();
    (*written)[key] = std::move (v);
}

// Names the client that gets this request's unsent library members when the context ends; the
// destructor reads both values.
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

// Swaps null into the entry so that the destructor does not publish the same members again.
// Returns null when the request wrote nothing to the section.
value VeloraRestService::RequestAnswers::takeSection (const void* section)
{
    value taken;
    if (value* written = findStored (m_written, section))
        std::swap (taken, *written);
    return taken;
}

// Without a request context the shared member is written under the given mutex, which must be the
// one its readers use: m_heartbeatMutex for m_heartbeatAnswer, m_responseMutex for the others.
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

// Follows the same rule as storeAnswer, for a text: the current request keeps it, otherwise the
// shared copy is replaced.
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

// A write is held back only if a context on this thread listed the section; it is then sent with
// the request or published when the context ends. Otherwise it is published at once and wakes the
// polls.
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
// Remote clients: the registry decides, the host is told here once it let go of its lock.

void VeloraRestService::fire (const PairingRegistry::Events& events)
{
    // Listeners are told in the order the registry recorded the events.
    for (const auto& event : events)
    {
        // Copies: the host never holds the registry's record.
        ConnectionData data = event.data;
        int code = data.code;
        bool flag = event.flag;
        // Points into the event's own string, so a listener that needs the address after the event
        // list is gone must copy it.
        const char* address = event.address.c_str();
        switch (event.kind)
        {
            case PairingRegistry::Event::Kind::announced:
                m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationRequest, data);
                // An announcement fires two callbacks, first the one without the address and then
                // this one, so a listener that handles both hears of the same remote twice.
                m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationRequestFrom, data,
                                               address);
                break;
            case PairingRegistry::Event::Kind::pairingResult:
                m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationStatus, code, flag);
                break;
            case PairingRegistry::Event::Kind::disconnected:
                m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onClientDisconnected, code);
                break;
        }
    }
}

void VeloraRestService::tellEndings (const PairingRegistry::Endings& endings)
{
    // The token is the remote's secret: the disconnection goes to that remote's own status alone,
    // without it, and is kept for it when it is not polling now (or was forgotten): it is given the
    // disconnection when it polls again from its address. The page learns it from the pairing list.
    for (const auto& ending : endings)
    {
        std::vector<std::pair<utility::string_t, value>> members;
        members.emplace_back (U ("fromremote"), value::boolean (ending.fromRemote));
        // The remote is named by its token's digest, which avoids handling the token itself; the
        // address lets the hub match a remote that comes back later.
        m_hub.endRemote (ClientTable::remoteNameOfDigest (ending.digest), ending.address, std::move (members));
        Notify();
    }
}

void VeloraRestService::authenticate (int code, const char* product, Capabilities& capabilities)
{
    // No address is known on this path, so the empty text is passed on.
    authenticateFrom (code, "", product, capabilities);
}

// Null texts become empty before they reach the registry. The registry collects its events in the
// list, and the host hears them after pair has returned, so a listener may call back into the
// service.
void VeloraRestService::authenticateFrom (int code, const char* address, const char* product,
                                          Capabilities& capabilities)
{
    PairingRegistry::Events events;
    m_pairing.pair (code, RequestTrust::normalAddress (address != nullptr ? address : ""),
                    product != nullptr ? product : "", capabilities.capabilities, events);
    fire (events);
}

void VeloraRestService::disconnect (int code, bool fromRemote)
{
    log_str ("Calling disconnect for ", code);
    PairingRegistry::Events events;
    PairingRegistry::Endings endings;
    m_pairing.disconnect (code, fromRemote, events, endings);
    // The remote's own status is updated before the host's listeners run, so a slow listener does
    // not delay the news to the remote.
    tellEndings (endings);
    fire (events);
}

// With remotes 11 and 22 paired, code 0 ends 11 and then 22, while code 22 runs twice with 22.
// With none paired the loop body never runs, and the registry is not asked to disconnect anything.
void VeloraRestService::disconnect (int code)
{
    // One run per paired remote: code 0 ends each of them; another code ends that remote (the
    // later runs find it ended already and tell its remote again, firing nothing).
    for (const int paired : m_pairing.pairedCodes())
        disconnect (code == 0 ? paired : code, false);
}
