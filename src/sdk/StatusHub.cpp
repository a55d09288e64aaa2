/*
 * Keeps, under one mutex, what every polling client is still owed and hands it out as replies are
 * made. Changes are turned into shared values first, then numbered under the lock, merged into an
 * immutable whole-state snapshot where they are to be kept, and queued in the client table. A poll
 * calls admit for its client's name, then take, which empties that client's queue into the reply.
 * A reply cut short goes back through the cut method matching how it was taken, so nothing taken
 * is lost.
 */
#include "StatusHub.h"

#include <algorithm>

// The clock is copied into m_clock before it is moved into the table, because m_clock is declared
// ahead of m_table; swapping those declarations would leave m_clock a moved-from function.
StatusHub::StatusHub (std::size_t keptSection, ClientTable::Clock clock)
    : m_keptSection (keptSection), m_clock (clock), m_table (keptSection, std::move (clock))
{
}

// Needs no lock: m_clock is const after construction.
ClientTable::TimePoint StatusHub::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

namespace
{
// The values made shared before the lock is taken: under it, only pointers move.
ClientTable::SharedMembers shareOutsideTheLock (StatusHub::Members members)
{
    // The 0 is a placeholder until stamp writes the real number under the lock.
    return ClientTable::share (std::move (members), 0);
}
} // namespace

// One number serves the whole batch: if the first change has three members, all three get 1, and
// the next change gets 2.
void StatusHub::stamp (ClientTable::SharedMembers& members)
{
    // The lock is held: numbered in the order of the changes.
    const auto sequence = ++m_sequence;
    for (auto& member : members)
        member.second.sequence = sequence;
}

std::string StatusHub::admit (const RequestTrust::Caller& caller, const std::string& key)
{
    using Kind = RequestTrust::Caller::Kind;
    ClientTable::Identity identity;
    identity.address = caller.address;
    identity.local = caller.local;
    identity.page = caller.kind == Kind::thisComputersPage;
    // For any other kind of caller the remote name stays unset, so an unproven token never reaches
    // the identity.
    if (caller.kind == Kind::pairedRemote)
        identity.remote = ClientTable::remoteName (caller.token);
    identity.key = ClientTable::keyOf (key);
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_table.admit (identity);
}

void StatusHub::publish (std::size_t section, Members members, bool keep)
{
    // The section indexes the whole state below, so a number out of range is dropped before
    // anything is stamped.
    if (section >= ClientTable::kSectionCount)
        return;
    auto shared = shareOutsideTheLock (std::move (members));
    std::lock_guard<std::mutex> lock (m_mutex);
    stamp (shared);
    if (keep && section != m_keptSection)
    {
        // Copied on write: a client's whole state taken before stays as it was.
        auto next = std::make_shared<Pending> (*m_whole);
        // A later value replaces the earlier one of the same name, so the snapshot holds only the
        // latest of each member.
        for (const auto& member : shared)
            (*next)[section][member.first] = member.second;
        m_whole = std::move (next);
    }
    m_table.publish (section, shared);
}

// Never merged into m_whole: a client that is new later does not see another remote's answer.
void StatusHub::publishTo (const std::string& client, const std::string& address, std::size_t section, Members members)
{
    auto shared = shareOutsideTheLock (std::move (members));
    std::lock_guard<std::mutex> lock (m_mutex);
    stamp (shared);
    m_table.publishTo (client, address, section, shared);
}

void StatusHub::endRemote (const std::string& client, const std::string& address, Members members)
{
    auto shared = shareOutsideTheLock (std::move (members));
    std::lock_guard<std::mutex> lock (m_mutex);
    stamp (shared);
    m_table.keepFor (client, address, shared);
}

void StatusHub::wakeAll()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_table.wakeAll();
}

void StatusHub::reset()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    // Only the pointer is replaced, so replies already holding the old snapshot are unaffected.
    // Changes queued in the table and the running sequence stay.
    m_whole = std::make_shared<const Pending>();
    m_reset = true;
}

std::shared_ptr<const StatusHub::Pending> StatusHub::whole (bool& wasReset) const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    wasReset = m_reset;
    return m_whole;
}

bool StatusHub::take (const std::string& name, Changes& changes)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    ClientTable::Client& client = m_table.client (name);
    // A new client is given the whole state at once, also before the host has set any of it: it
    // learns then that there is nothing yet, instead of waiting a second for a 304.
    bool due = client.woken || client.fresh;
    for (const auto& pending : client.pending)
        due = due || ! pending.empty();
    if (! due)
        return false;
    changes.fresh = client.fresh;
    if (client.fresh)
        changes.whole = m_whole; // by reference: made into the reply outside the lock
    // Swapping leaves the client's queue empty only if the caller passes a Changes with empty
    // pending sections; old content would be queued for the client.
    for (std::size_t i = 0; i < ClientTable::kSectionCount; ++i)
        changes.pending[i].swap (client.pending[i]);
    client.fresh = false;
    client.woken = false;
    // Comes after the swap, since the changes now live in the reply. The whole state is passed
    // only for a new client, otherwise null.
    m_table.carry (name, changes.pending, changes.whole.get());
    return true;
}

bool StatusHub::takeEnded (const std::string& client, const std::string& address, Changes& note)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_table.takeKept (client, address, note.pending[m_keptSection]);
}

bool StatusHub::tellPairAgain (const std::string& address, const std::string& what, bool local)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    auto& told = m_told[address];
    // A repeat returns before the limiter, so it uses up none of the address's allowance and does
    // not renew its place in the order.
    if (std::find (told.begin(), told.end(), what) != told.end())
        return false;
    // A stranger's polls naming codes by the thousand are limited as its announcements are, and
    // make room only among its own address's: another remote is never told twice for them.
    if (! local && ! m_tellings.admit (address, std::chrono::steady_clock::now()))
    {
        // The lookup above created an empty entry; removing it keeps refused addresses from
        // growing the map.
        if (told.empty())
            m_told.erase (address);
        return false;
    }
    told.push_back (what);
    // With a limit of 8, a ninth name pushes out the oldest, which would then be told again if it
    // polled.
    if (told.size() > kToldPerAddress)
        told.erase (told.begin());
    // Moving the address to the end keeps it listed once and leaves the least recently told at the
    // front, the one dropped when a 1025th address arrives.
    m_toldOrder.erase (std::remove (m_toldOrder.begin(), m_toldOrder.end(), address), m_toldOrder.end());
    m_toldOrder.push_back (address);
    if (m_toldOrder.size() > kToldAddresses)
    {
        m_told.erase (m_toldOrder.front());
        m_toldOrder.erase (m_toldOrder.begin());
    }
    return true;
}

// The fresh flag goes back too, since take cleared it and the client may not have received the
// whole state.
void StatusHub::cut (const std::string& client, const Changes& changes)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_table.restore (client, changes.pending, changes.fresh);
}

void StatusHub::cutEnded (const std::string& client, const std::string& address, const Changes& note)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    // The members keep the sequence they were first stamped with; unlike endRemote, this is no new
    // change.
    ClientTable::SharedMembers members (note.pending[m_keptSection].begin(), note.pending[m_keptSection].end());
    m_table.keepFor (client, address, members);
}

void StatusHub::cutPairAgain (const std::string& address, const std::string& what)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto found = m_told.find (address);
    // Forgetting the name lets the next tellPairAgain pass its duplicate check, though the limiter
    // still applies to callers that are not local.
    if (found != m_told.end())
        found->second.erase (std::remove (found->second.begin(), found->second.end(), what), found->second.end());
}

bool StatusHub::anyPending() const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_table.anyPending();
}

bool StatusHub::note (const std::string& client, std::uint64_t& note) const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    // Looks up without creating, so asking about an unknown client adds none; the output is left
    // untouched on false.
    const ClientTable::Client* known = m_table.find (client);
    if (known == nullptr || ! known->hasNote)
        return false;
    note = known->note;
    return true;
}

void StatusHub::setNote (const std::string& client, std::uint64_t note)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    ClientTable::Client& known = m_table.client (client);
    known.hasNote = true;
    known.note = note;
}

void StatusHub::noteHeartbeat (const std::string& client)
{
    const auto at = now();
    std::lock_guard<std::mutex> lock (m_mutex);
    ClientTable::Client& asking = m_table.client (client);
    // Number 0 means the client has never asked. The first request only assigns a number; an
    // interval needs two, so requests at 1000 ms and 1500 ms give 500.
    if (asking.heartbeatNumber == 0)
        asking.heartbeatNumber = ++m_heartbeatNumbers;
    else
        asking.heartbeatInterval = std::chrono::duration_cast<std::chrono::milliseconds> (at - asking.heartbeatAt);
    asking.heartbeatAt = at;
}

std::vector<HeartbeatClient> StatusHub::heartbeatClients() const
{
    // One reading of the clock before the lock, so every age in the list is measured from the same
    // moment.
    const auto at = now();
    std::vector<HeartbeatClient> clients;
    std::lock_guard<std::mutex> lock (m_mutex);
    m_table.forEachKnown (
        [&] (const ClientTable::Client& client)
        {
            // Clients that poll the status but never asked for the heartbeat are left out.
            if (client.heartbeatNumber == 0)
                return;
            HeartbeatClient seen{};
            seen.client = client.heartbeatNumber;
            seen.hasNote = client.hasNote;
            seen.note = client.note;
            seen.askedMsAgo = std::chrono::duration_cast<std::chrono::milliseconds> (at - client.heartbeatAt).count();
            seen.intervalMs = client.heartbeatInterval.count();
            clients.push_back (seen);
        });
    return clients;
}
