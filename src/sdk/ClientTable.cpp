/*
 * Gives each caller a name and keeps, under that name, the latest changes not yet sent to it.
 * admit chooses the name, and later calls use it to reach the entry in one map. Values wrapped by
 * share enter through publish or publishTo; carry notes the sequences a reply takes along, and
 * restore checks them before putting back what a cut reply lost, so carry has to come first.
 * Nothing here locks, so the owner must serialize the calls.
 */
#include "ClientTable.h"

#include "sha1.h"

namespace
{
// The prefixes keep the kinds of name apart in one map: a key remote:x sent from address A becomes
// address:A/remote:x, which never equals a paired remote's name.
const std::string kAddressPrefix = "address:";
const std::string kFoldedPrefix = "folded:";
const std::string kRemotePrefix = "remote:";
const std::string kPagePrefix = "page:";
// A client key longer than this is kept as its digest: the table's memory stays small whatever a
// client sends.
constexpr std::size_t kLongestKey = 64;

std::string digestOf (const std::string& text)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (text.data(), static_cast<int> (text.size()), digest);
    return sha1::toHexString (digest, hex);
}

bool isFoldName (const std::string& name)
{
    return name == ClientTable::kFoldedName || name.compare (0, kFoldedPrefix.size(), kFoldedPrefix) == 0;
}

bool isPageName (const std::string& name)
{
    return name.compare (0, kPagePrefix.size(), kPagePrefix) == 0;
}
} // namespace

ClientTable::ClientTable (std::size_t keptSection, Clock clock)
    : m_keptSection (keptSection), m_clock (std::move (clock))
{
}

ClientTable::TimePoint ClientTable::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

std::string ClientTable::remoteName (const std::string& token)
{
    return remoteNameOfDigest (digestOf (token));
}

std::string ClientTable::remoteNameOfDigest (const std::string& digest)
{
    return kRemotePrefix + digest;
}

// A key of 64 characters stays as it is, one of 65 becomes a digest. admit joins Identity::key as
// it comes, so shorten it before.
std::string ClientTable::keyOf (const std::string& key)
{
    return key.size() > kLongestKey ? digestOf (key) : key;
}

// The name is chosen in order: paired remote, page, then address with key. Only a name the table
// does not hold yet is measured against the caps, so a known client keeps its entry however full
// the table is.
std::string ClientTable::admit (const Identity& identity)
{
    const TimePoint seen = now();
    // The sweep runs before any lookup: a client back after 121 idle seconds with nothing kept is
    // dropped here and made anew below, with fresh set and no old changes.
    if (seen - m_lastSweep >= std::chrono::seconds (1))
    {
        m_lastSweep = seen;
        forgetIdle();
    }

    // A paired remote is named by its token, whatever address-less key it also sends.
    std::string name = identity.remote;
    if (name.empty() && identity.page)
    {
        name = kPagePrefix + identity.key;
        if (m_clients.count (name) == 0)
        {
            std::size_t pages = 0;
            auto stalest = m_clients.end();
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                if (isPageName (it->first))
                {
                    ++pages;
                    if (stalest == m_clients.end() || it->second.lastSeen < stalest->second.lastSeen)
                        stalest = it;
                }
            // A count this high means the loop met at least one page, so stalest is a real entry
            // here.
            if (pages >= kNamesPerAddress)
                m_clients.erase (stalest);
        }
    }
    if (name.empty())
    {
        name = kAddressPrefix + identity.address;
        if (! identity.key.empty())
            name += "/" + identity.key;
        if (m_clients.count (name) == 0)
        {
            std::size_t atAddress = 0, elsewhere = 0;
            auto stalest = m_clients.end();
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
            {
                const Client& entry = it->second;
                if (entry.verified || isFoldName (it->first) || isPageName (it->first))
                    continue;
                if (entry.address == identity.address)
                {
                    ++atAddress;
                    // An entry that still holds kept members is passed over, since erasing it
                    // would lose a disconnection not yet given.
                    if (! entry.forgotten && entry.pending[m_keptSection].empty() &&
                        seen - entry.lastSeen >= kReuseIdle &&
                        (stalest == m_clients.end() || entry.lastSeen < stalest->second.lastSeen))
                        stalest = it;
                }
                if (! entry.local)
                    ++elsewhere;
            }
            // A name of this address that has asked nothing for a while (a reloaded page's previous
            // one) makes room; a live client, which asks every second or few, never does.
            if (atAddress >= kNamesPerAddress && stalest != m_clients.end())
            {
                m_clients.erase (stalest);
                --atAddress;
            }
            // With eight names at address A all seen within the last 15 seconds, a ninth becomes
            // folded:A, shared by further new names there. If A has room but 256 unverified names
            // from other computers are held, a new one becomes plain folded, shared across
            // addresses.
            if (atAddress >= kNamesPerAddress)
                name = kFoldedPrefix + identity.address;
            else if (! identity.local && elsewhere >= kMaxUnverified)
                name = kFoldedName;
        }
    }

    auto found = m_clients.find (name);
    if (found == m_clients.end())
    {
        found = m_clients.emplace (name, Client()).first;
        found->second.address = name == kFoldedName ? std::string() : identity.address;
        found->second.local = identity.local;
    }
    Client& client = found->second;
    // True just for a paired remote, as name is never empty here. takeKept later compares its
    // address with this latest one.
    if (name == identity.remote)
    {
        client.verified = true;
        client.address = identity.address;
    }
    client.forgotten = false;
    client.lastSeen = seen;
    return name;
}

ClientTable::Client& ClientTable::client (const std::string& name)
{
    auto found = m_clients.find (name);
    if (found == m_clients.end())
    {
        found = m_clients.emplace (name, Client()).first;
        // Without this the entry would keep the zero time point and could be dropped as idle by
        // the next sweep.
        found->second.lastSeen = now();
    }
    return found->second;
}

const ClientTable::Client* ClientTable::find (const std::string& name) const
{
    const auto found = m_clients.find (name);
    return found != m_clients.end() ? &found->second : nullptr;
}

// A later value replaces an unsent one: a member set to 3, 4 and 5 between two polls leaves only
// 5. Sequences are not compared, so publish in rising order.
void ClientTable::addPending (Client& client, std::size_t section, const SharedMembers& members)
{
    for (const auto& member : members)
        client.pending[section][member.first] = member.second;
}

ClientTable::SharedMembers ClientTable::share (std::vector<std::pair<utility::string_t, web::json::value>> members,
                                               std::uint64_t sequence)
{
    SharedMembers result;
    result.reserve (members.size());
    for (auto& member : members)
        result.emplace_back (std::move (member.first),
                             Member{ std::make_shared<const web::json::value> (std::move (member.second)), sequence });
    return result;
}

void ClientTable::publish (std::size_t section, const SharedMembers& members)
{
    if (section >= kSectionCount)
        return;
    for (auto& entry : m_clients)
        // A forgotten client is given the whole state when it comes back; only the disconnection,
        // which the whole state does not hold, is kept for it. A remote whose pairing ended reads
        // nothing more.
        if ((! entry.second.forgotten && ! entry.second.ended) || section == m_keptSection)
            addPending (entry.second, section, members);
}

// address and forgotten count only when the entry is made. One already held is returned unchanged,
// so keepFor does not mark a polling remote forgotten.
ClientTable::Client& ClientTable::remoteClient (const std::string& name, const std::string& address, bool forgotten)
{
    auto found = m_clients.find (name);
    if (found == m_clients.end())
    {
        found = m_clients.emplace (name, Client()).first;
        found->second.address = address;
        found->second.verified = true;
        found->second.forgotten = forgotten;
        found->second.lastSeen = now();
    }
    return found->second;
}

void ClientTable::keepFor (const std::string& name, const std::string& address, const SharedMembers& members)
{
    // Not polling now: kept as a forgotten client, given the disconnection when it comes back.
    Client& client = remoteClient (name, address, true);
    // An ended remote is owed only its disconnection, so its other changes go. Once ended is set,
    // publish and publishTo add only to the kept section, and restore and wakeAll skip it.
    for (std::size_t section = 0; section < kSectionCount; ++section)
        if (section != m_keptSection)
            client.pending[section].clear();
    client.ended = true;
    client.fresh = false;
    client.woken = false;
    addPending (client, m_keptSection, members);
}

bool ClientTable::takeKept (const std::string& name, const std::string& address,
                            std::map<utility::string_t, Member>& members)
{
    const auto found = m_clients.find (name);
    if (found == m_clients.end() || ! found->second.ended || found->second.address != address ||
        found->second.pending[m_keptSection].empty())
        return false;
    // Swap before erase, which destroys the entry; whatever the caller's map held before is
    // discarded with it.
    members.swap (found->second.pending[m_keptSection]);
    m_clients.erase (found);
    return true;
}

void ClientTable::publishTo (const std::string& name, const std::string& address, std::size_t section,
                             const SharedMembers& members)
{
    if (section >= kSectionCount)
        return;
    Client& client = remoteClient (name, address, false);
    // A forgotten client is given the whole state when it comes back, which holds no answers.
    if ((! client.forgotten && ! client.ended) || section == m_keptSection)
        addPending (client, section, members);
}

// Keeps the highest sequence per member: with 12 in the whole state and 9 in pending, 12 is noted,
// whichever comes first.
void ClientTable::carry (const std::string& name, const Pending& pending, const Pending* whole)
{
    const auto found = m_clients.find (name);
    if (found == m_clients.end())
        return;
    Client& client = found->second;
    for (const Pending* carried : { whole, &pending })
        if (carried != nullptr)
            for (std::size_t section = 0; section < kSectionCount; ++section)
                for (const auto& member : (*carried)[section])
                {
                    auto& latest = client.carried[section][member.first];
                    latest = std::max (latest, member.second.sequence);
                }
}

void ClientTable::restore (const std::string& name, const Pending& pending, bool fresh)
{
    const auto found = m_clients.find (name);
    if (found == m_clients.end() || found->second.forgotten || found->second.ended)
        return;
    Client& client = found->second;
    if (fresh)
        client.fresh = true;
    for (std::size_t section = 0; section < kSectionCount; ++section)
        for (const auto& member : pending[section])
        {
            // A later change of the member is pending, or a later reply carried one (the client
            // shows that one now): the cut one is older, and stays cut.
            const auto carried = client.carried[section].find (member.first);
            // If the cut reply carried sequence 5 and a later one 7, the 5 is dropped. If the cut
            // reply is the one with 7, 7 is not above 7, so it is due again.
            if (carried != client.carried[section].end() && carried->second > member.second.sequence)
                continue;
            // emplace leaves a value already pending alone, so the newer change wins.
            client.pending[section].emplace (member.first, member.second);
        }
}

void ClientTable::wakeAll()
{
    for (auto& entry : m_clients)
        if (! entry.second.forgotten && ! entry.second.ended)
            entry.second.woken = true;
}

bool ClientTable::anyPending() const
{
    for (const auto& entry : m_clients)
        if (! entry.second.forgotten)
            for (const auto& section : entry.second.pending)
                if (! section.empty())
                    return true;
    return false;
}

// Both limits run from the same lastSeen. A client holding a kept disconnection and last seen at
// second 0 is forgotten at 120 seconds and erased at 24 hours, not 24 hours after being forgotten.
// Without one it is erased at 120 seconds.
void ClientTable::forgetIdle()
{
    const TimePoint at = now();
    for (auto it = m_clients.begin(); it != m_clients.end();)
    {
        Client& client = it->second;
        const auto idle = at - client.lastSeen;
        if (client.forgotten ? idle >= kKeptLimit : idle >= kIdleLimit)
        {
            if (client.forgotten || client.pending[m_keptSection].empty())
            {
                it = m_clients.erase (it);
                continue;
            }
            // Forgotten, but its disconnection is kept until it comes back.
            client.forgotten = true;
            for (std::size_t section = 0; section < kSectionCount; ++section)
                if (section != m_keptSection)
                    client.pending[section].clear();
            // The cleared changes can no longer be sent, so the whole state must replace them.
            client.fresh = true;
            client.woken = false;
            client.hasNote = false;
            client.note = 0;
            client.heartbeatNumber = 0;
            client.heartbeatInterval = std::chrono::milliseconds (-1);
        }
        ++it;
    }
}
