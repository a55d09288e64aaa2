#include "PairingRegistry.h"

#include "Functions.h"
#include "sha1.h"

#include <algorithm>
#include <cstring>

namespace
{
// Names and product texts keep their first 39 bytes (the host's record has 40), cut at a
// character's boundary.
constexpr std::size_t kTextBytes = 39;

template <std::size_t N> void copyField (char (&field)[N], const std::string& text)
{
    std::memset (field, 0, N);
    std::memcpy (field, text.data(), std::min (text.size(), N - 1));
}
} // namespace

// ---------------------------------------------------------------------------------------------
// The snapshot the caller decision reads

const PairingRegistry::Snapshot::Token* PairingRegistry::Snapshot::find (const std::string& digest) const
{
    for (const auto& token : tokens)
        if (token.digest == digest)
            return &token;
    return nullptr;
}

bool PairingRegistry::Snapshot::isPairedAddress (const std::string& address) const
{
    return std::find (pairedAddresses.begin(), pairedAddresses.end(), address) != pairedAddresses.end();
}

PairingRegistry::Standing PairingRegistry::standingOf (const Snapshot& snapshot, const std::string& token,
                                                       const std::string& address, TimePoint now)
{
    if (token.empty())
        return Standing::none;
    const Snapshot::Token* found = snapshot.find (digestOf (token));
    // A token counts only from the address its remote announced itself from.
    if (found == nullptr || found->address != address)
        return Standing::none;
    if (! found->paired)
        return Standing::ended;
    const auto seen = TimePoint (TimePoint::duration (found->use->lastSeen.load()));
    return now - seen < snapshot.idleLimit ? Standing::paired : Standing::lapsed;
}

// ---------------------------------------------------------------------------------------------

PairingRegistry::PairingRegistry (Clock clock) : m_clock (std::move (clock))
{
    publish();
}

PairingRegistry::TimePoint PairingRegistry::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

std::string PairingRegistry::digestOf (const std::string& token)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (token.data(), static_cast<int> (token.size()), digest);
    return sha1::toHexString (digest, hex);
}

std::string PairingRegistry::cutText (const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    // Back to the first byte of the character the cut would split (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr (0, end);
}

ConnectionData PairingRegistry::dataOf (const ConnectionDataEx& record)
{
    return static_cast<const ConnectionData&> (record);
}

RemoteEntry PairingRegistry::entryOf (const ConnectionDataEx& record)
{
    return RemoteEntry{ record.code, record.name, record.address, record.authenticated };
}

// ---------------------------------------------------------------------------------------------
// The records

PairingRegistry::Record PairingRegistry::createConnection (int code, std::string name, int version)
{
    auto record = std::make_shared<ConnectionDataEx>();
    record->code = code;
    record->version = version;
    record->authenticated = false;
    record->disconnected = false;
    record->capabilities = kUnpairedCapabilities;
    copyField (record->name, cutText (name, kTextBytes));
    copyField (record->product, "");
    newToken (*record);
    m_connections.push_back (record);
    return record;
}

PairingRegistry::Record PairingRegistry::getConnection (int code)
{
    // The remote the user sees under the code: the paired one first.
    Record seen;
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

PairingRegistry::Record PairingRegistry::getConnection (const std::string& token)
{
    return ofDigest (digestOf (token));
}

bool PairingRegistry::hasConnection (const std::string& token)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    return getConnection (token) != nullptr;
}

void PairingRegistry::removeItem (const Record& record)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    m_connections.erase (std::remove (m_connections.begin(), m_connections.end(), record), m_connections.end());
    publish();
}

void PairingRegistry::printStatus()
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& record : m_connections)
        log_str ("Auth code: " + std::to_string (record->code) + " Status: " + (record->authenticated ? "1" : "0") +
                 " Capabilities: " + std::to_string (record->capabilities));
}

PairingRegistry::Record PairingRegistry::from (int code, const std::string& address) const
{
    for (const auto& record : m_connections)
        if (record->code == code && record->address == address)
            return record;
    return nullptr;
}

PairingRegistry::Record PairingRegistry::ofDigest (const std::string& digest) const
{
    for (const auto& record : m_connections)
        if (record->digest == digest)
            return record;
    return nullptr;
}

bool PairingRegistry::heldByPaired (int code, const std::string& exceptAddress) const
{
    return std::any_of (m_connections.begin(), m_connections.end(),
                        [&] (const Record& r)
                        { return r->code == code && r->authenticated && r->address != exceptAddress; });
}

void PairingRegistry::newToken (ConnectionDataEx& record)
{
    // A new token at each pairing: one read off the network before is worth nothing.
    copyField (record.token, newUUID());
    record.digest = digestOf (record.token);
    record.use = std::make_shared<TokenUse>();
}

bool PairingRegistry::makeRoom (const std::string& address, TimePoint at)
{
    const auto waiting = [] (const Record& r) { return r->isWaiting(); };
    m_connections.erase (std::remove_if (m_connections.begin(), m_connections.end(),
                                         [&] (const Record& r)
                                         { return waiting (r) && at - r->lastAnnounced > kWaitingIdle; }),
                         m_connections.end());
    const auto silentLongest = [&] (auto&& among)
    {
        auto silent = m_connections.end();
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            if (waiting (*it) && among (**it) &&
                (silent == m_connections.end() || (*it)->lastAnnounced < (*silent)->lastAnnounced))
                silent = it;
        return silent;
    };
    const auto atAddress = std::count_if (m_connections.begin(), m_connections.end(),
                                          [&] (const Record& r) { return waiting (r) && r->address == address; });
    if (static_cast<std::size_t> (atAddress) >= kPlacesPerAddress)
    {
        // Another client of the address (a page in the phone's browser) never pushes out a remote
        // that goes on asking.
        const auto gives = silentLongest (
            [&] (const ConnectionDataEx& r)
            { return r.address == address && (r.announcements < 2 || at - r.lastAnnounced >= kWaitingLive); });
        if (gives == m_connections.end())
            return false;
        m_connections.erase (gives);
    }
    if (static_cast<std::size_t> (std::count_if (m_connections.begin(), m_connections.end(), waiting)) >= kMaxWaiting)
        m_connections.erase (silentLongest ([] (const ConnectionDataEx&) { return true; }));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Announcing and pairing

PairingRegistry::Answer PairingRegistry::announce (const Announcement& a, Events& events)
{
    Answer answer;
    const std::string name = cutText (a.name, kTextBytes);
    const TimePoint at = now();
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    Record record = from (a.code, a.address);
    bool changed = false;
    if (record == nullptr || record->disconnected)
    {
        // The version says what the client understands; no value can be assumed for it.
        if (! a.hasVersion && record == nullptr)
        {
            answer.missingVersion = true;
            return answer;
        }
        // A new code from the address, or a remote whose pairing ended announcing itself again:
        // what a sweep of codes makes, so what the address's budget counts. Announcing a code that
        // waits already costs nothing of it: another client of the same address (a page in the
        // phone's browser) never spends the announcements of a remote that goes on asking.
        // Each client of the address (by the name it announces) has a budget of its own, and the
        // names new to the address have one together, so that neither a sweep of codes nor one of
        // names runs faster than an address may announce.
        const auto seen = std::chrono::steady_clock::now();
        const bool newName =
            std::none_of (m_connections.begin(), m_connections.end(),
                          [&] (const Record& r) { return r->address == a.address && name == r->name; });
        if (! a.local &&
            ((newName && ! m_newNames.admit (a.address, seen)) || ! m_newCodes.admit (a.address, seen, name)))
        {
            answer.limited = true;
            return answer;
        }
        // The same app announcing a new code (it started again) replaces its own waiting request,
        // so the list shows each remote once.
        m_connections.erase (std::remove_if (m_connections.begin(), m_connections.end(),
                                             [&] (const Record& r) {
                                                 return r != record && r->isWaiting() && r->address == a.address &&
                                                        name == r->name;
                                             }),
                             m_connections.end());
        if (! makeRoom (a.address, at))
            return answer; // answered as any announcement is; it finds a place when one goes silent
        const bool taken = heldByPaired (a.code, a.address);
        if (record == nullptr)
        {
            record = createConnection (a.code, name, a.version);
            record->address = a.address;
        }
        else
        {
            // Pairing again: a new token; the user is shown the name it announces now (another
            // app may use the code).
            newToken (*record);
            if (a.hasName)
                copyField (record->name, name);
            if (a.hasVersion)
                record->version = a.version;
            copyField (record->product, "");
            record->capabilities = kUnpairedCapabilities;
            record->disconnected = false;
            record->authenticated = false;
        }
        record->hidden = taken;
        record->firstAnnounced = at;
        record->announcements = 0;
        changed = true;
        if (! taken)
            events.push_back (Event{ Event::Kind::announced, dataOf (*record), record->address, false });
    }
    else if (record->hidden && ! heldByPaired (a.code, a.address))
    {
        // The paired remote that held the code went: this one is shown now (from now on: the user
        // sees it begin to wait), and asked about once.
        record->hidden = false;
        record->firstAnnounced = at;
        if (record->isWaiting())
            events.push_back (Event{ Event::Kind::announced, dataOf (*record), record->address, false });
    }
    // A remote that asks again while it waits is not announced to the host again: the pairing
    // window comes forward once per remote.
    record->lastAnnounced = at;
    ++record->announcements;
    if (changed)
        publish();
    return answer;
}

PairingRegistry::Answer PairingRegistry::told (const Announcement& a) const
{
    Answer answer;
    const std::string name = cutText (a.name, kTextBytes);
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    const Record record = from (a.code, a.address);
    if (record && record->authenticated)
    {
        // The token goes to the remote the user paired: its own announcement (its address, its
        // name and version), again and again until the remote first sends it, so a lost answer
        // strands nobody; after that only to a request that sends it. A bare code, or another
        // client of the address that does not say what the remote said, gets nothing.
        const bool sentToken = ! a.token.empty() && digestOf (a.token) == record->digest;
        const bool sameRemote = a.hasName && a.hasVersion && name == record->name && a.version == record->version;
        if (sentToken || (sameRemote && ! record->use->used.load() && record->token[0] != '\0'))
        {
            answer.paired = true;
            answer.token = sentToken ? a.token : std::string (record->token);
            answer.product = record->product;
            answer.capabilities = record->capabilities;
        }
    }
    return answer;
}

bool PairingRegistry::pair (int code, const std::string& address, const std::string& product, int capabilities,
                            Events& events)
{
    bool paired = false;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        Record record;
        if (! address.empty())
        {
            record = from (code, address);
            // Only what the user could pick: a remote shown to them, waiting or paired. One that
            // took its announcement back is not paired.
            if (record && (record->hidden || record->disconnected))
                record = nullptr;
        }
        else
        {
            record = getConnection (code);
            if (record && ! record->authenticated)
            {
                std::vector<Record> waiting;
                for (const auto& r : m_connections)
                    if (r->code == code && r->isWaiting() && ! r->hidden)
                        waiting.push_back (r);
                // Several addresses wait with the code: typing it pairs neither (the user picks).
                record = waiting.size() == 1 ? waiting.front() : nullptr;
            }
        }
        if (record)
        {
            copyField (record->product, cutText (product, kTextBytes));
            record->capabilities = capabilities;
            if (! record->authenticated)
            {
                record->authenticated = true;
                record->use->lastSeen = now().time_since_epoch().count();
            }
            paired = true;
            // The code is the paired remote's now: another address that waits with it is no longer
            // shown, as one that announces it from now on is not.
            for (const auto& other : m_connections)
                if (other != record && other->code == code && other->isWaiting())
                    other->hidden = true;
            publish();
        }
    }
    ConnectionData data{};
    data.code = code;
    events.push_back (Event{ Event::Kind::pairingResult, data, address, paired });
    return paired;
}

std::vector<RemoteEntry> PairingRegistry::waitingUnder (int code) const
{
    std::vector<RemoteEntry> waiting;
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& r : m_connections)
        if (r->code == code && r->isWaiting() && ! r->hidden)
            waiting.push_back (entryOf (*r));
    return waiting;
}

PairingRegistry::Listing PairingRegistry::list (std::size_t shownWaiting) const
{
    Listing listing;
    std::vector<Record> waiting;
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& r : m_connections)
        if (r->authenticated)
            listing.remotes.push_back (entryOf (*r));
        else if (r->isWaiting() && ! r->hidden)
            waiting.push_back (r);
    if (waiting.size() > shownWaiting)
    {
        std::stable_sort (waiting.begin(), waiting.end(),
                          [] (const Record& x, const Record& y) { return x->lastAnnounced > y->lastAnnounced; });
        listing.moreWaiting = waiting.size() - shownWaiting;
        waiting.resize (shownWaiting);
    }
    std::stable_sort (waiting.begin(), waiting.end(),
                      [] (const Record& x, const Record& y) { return x->firstAnnounced < y->firstAnnounced; });
    for (const auto& r : waiting)
        listing.remotes.push_back (entryOf (*r));
    return listing;
}

std::size_t PairingRegistry::dismiss (const std::string& address, const std::string& name)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    const auto before = m_connections.size();
    m_connections.erase (std::remove_if (m_connections.begin(), m_connections.end(),
                                         [&] (const Record& r) {
                                             return r->isWaiting() && ! r->hidden && r->address == address &&
                                                    name == r->name;
                                         }),
                         m_connections.end());
    return before - m_connections.size();
}

std::size_t PairingRegistry::dismissAddress (const std::string& address)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    const auto before = m_connections.size();
    m_connections.erase (std::remove_if (m_connections.begin(), m_connections.end(),
                                         [&] (const Record& r) { return r->isWaiting() && r->address == address; }),
                         m_connections.end());
    return before - m_connections.size();
}

// ---------------------------------------------------------------------------------------------
// Ending

void PairingRegistry::end (ConnectionDataEx& record, bool fromRemote, Events& events, Endings& endings)
{
    const bool wasPaired = record.authenticated;
    record.disconnected = true;
    record.authenticated = false;
    record.hidden = false;
    record.endedAt = now();
    // The token counts no more and is never handed out: its digest alone names the remote's status
    // client, which is told of the disconnection once.
    copyField (record.token, "");
    endings.push_back (Ending{ record.digest, record.address, fromRemote });
    if (wasPaired)
        events.push_back (Event{ Event::Kind::disconnected, dataOf (record), record.address, fromRemote });
    // Bounded: the remote ended longest ago is forgotten (should it poll, it is told to pair again,
    // as after a restart).
    std::vector<Record> ended;
    for (const auto& r : m_connections)
        if (r->disconnected)
            ended.push_back (r);
    if (ended.size() > kMaxEnded)
    {
        const auto oldest = *std::min_element (
            ended.begin(), ended.end(), [] (const Record& x, const Record& y) { return x->endedAt < y->endedAt; });
        m_connections.erase (std::remove (m_connections.begin(), m_connections.end(), oldest), m_connections.end());
    }
}

void PairingRegistry::disconnect (int code, bool fromRemote, Events& events, Endings& endings)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    if (const auto record = getConnection (code))
    {
        end (*record, fromRemote, events, endings);
        publish();
    }
}

std::vector<int> PairingRegistry::pairedCodes() const
{
    std::vector<int> codes;
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& r : m_connections)
        if (r->authenticated)
            codes.push_back (r->code);
    return codes;
}

void PairingRegistry::disconnectOwn (int code, const std::string& address, const std::string& verifiedToken,
                                     Events& events, Endings& endings)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    const auto record = from (code, address);
    if (! record)
        return;
    const bool own = record->isWaiting() ||
                     (record->authenticated && ! verifiedToken.empty() && digestOf (verifiedToken) == record->digest);
    if (! own)
        return;
    end (*record, true, events, endings);
    publish();
}

void PairingRegistry::lapse (const std::string& token, const std::string& address, Events& events, Endings& endings)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    const auto record = ofDigest (digestOf (token));
    if (! record || record->address != address || ! record->authenticated)
        return;
    const auto seen = TimePoint (TimePoint::duration (record->use->lastSeen.load()));
    if (now() - seen < m_idleLimit)
        return;
    end (*record, false, events, endings);
    publish();
}

void PairingRegistry::noteUse (const std::string& token)
{
    const auto digest = digestOf (token);
    const auto snapshot = this->snapshot();
    const Snapshot::Token* found = snapshot->find (digest);
    if (found == nullptr)
        return;
    found->use->lastSeen = now().time_since_epoch().count();
    if (found->use->used.exchange (true))
        return;
    // Its first use: the token is no longer kept in clear.
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    if (const auto record = ofDigest (digest))
        copyField (record->token, "");
}

PairingRegistry::Named PairingRegistry::named (const std::string& token, int code, const std::string& address,
                                               std::string& digest) const
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    Record record = token.empty() ? from (code, address) : ofDigest (digestOf (token));
    if (! record || record->address != address)
        return Named::unknown;
    if (! record->disconnected)
        return Named::current;
    digest = record->digest;
    return Named::ended;
}

std::shared_ptr<const PairingRegistry::Snapshot> PairingRegistry::snapshot() const
{
    return std::atomic_load (&m_snapshot);
}

void PairingRegistry::setIdleLimit (std::chrono::nanoseconds limit)
{
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    m_idleLimit = limit;
    publish();
}

void PairingRegistry::publish()
{
    auto next = std::make_shared<Snapshot>();
    next->idleLimit = m_idleLimit;
    for (const auto& r : m_connections)
    {
        if (r->isWaiting())
            continue;
        next->tokens.push_back (Snapshot::Token{ r->digest, r->address, r->authenticated, r->use });
        if (r->authenticated && ! next->isPairedAddress (r->address))
            next->pairedAddresses.push_back (r->address);
    }
    std::atomic_store (&m_snapshot, std::shared_ptr<const Snapshot> (std::move (next)));
}
