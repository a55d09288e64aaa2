/*
 * Answers with a file's picture as base64 text, making it at most once at a time per version and
 * remembering the result by path. A request goes from the kept record, to a making already in
 * flight, to a making of its own that runs unlocked and is then recorded for those that follow.
 * Records and their recency list change together under one mutex, and one condition variable wakes
 * both those waiting for a result and those waiting for a place. The lists of hashes clients hold
 * sit beside this under the same mutex and do not affect which pictures are kept.
 */
#include "PictureStore.h"

#include "sha1.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace
{
std::string flightKey (const std::string& path, const ArtworkFileVersion& v)
{
    std::string key = path;
    // A path cannot contain a NUL, so the end of the path and the numbers after it cannot run
    // together into another file's key.
    key += '\0';
    key += std::to_string (v.device) + ' ' + std::to_string (v.inode) + ' ' + std::to_string (v.size) + ' ' +
           std::to_string (v.modified);
    return key;
}

std::string sha1Of (std::string_view data)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (data.data(), static_cast<int> (data.size()), digest);
    return sha1::toHexString (digest, hex);
}

// Texts from this size on go to a mapping of their own (below it, the heap's blocks are small).
constexpr std::size_t kMappedTextBytes = 64 * 1024;

// Writes exactly (n + 2) / 3 * 4 characters and no closing NUL, so out must have that room. One
// left-over byte 0x4D gives 19 and 16 from its bits, then padding: "TQ==".
void base64Into (const std::vector<unsigned char>& bytes, char* out)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        const unsigned v =
            static_cast<unsigned> (bytes[i]) << 16 | static_cast<unsigned> (bytes[i + 1]) << 8 | bytes[i + 2];
        *out++ = digits[v >> 18 & 63];
        *out++ = digits[v >> 12 & 63];
        *out++ = digits[v >> 6 & 63];
        *out++ = digits[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0)
    {
        const unsigned v =
            static_cast<unsigned> (bytes[i]) << 16 | (left > 1 ? static_cast<unsigned> (bytes[i + 1]) << 8 : 0);
        *out++ = digits[v >> 18 & 63];
        *out++ = digits[v >> 12 & 63];
        *out++ = left > 1 ? digits[v >> 6 & 63] : '=';
        *out++ = '=';
    }
}
} // namespace

// Each begun group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
PictureText::PictureText (const std::vector<unsigned char>& bytes) : m_size ((bytes.size() + 2) / 3 * 4)
{
    if (m_size >= kMappedTextBytes)
    {
        void* p = ::mmap (nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<char*> (p);
        // Rounded up to whole pages for footprint(): 70000 characters count as 18 * 4096 = 73728
        // bytes. A nonzero value also tells the destructor that there is a mapping to release.
        m_mapped = (m_size + 4095) / 4096 * 4096;
    }
    else
    {
        m_small.resize (m_size);
        // This may point into the object itself (a short string's own buffer), so the object must
        // stay where it was built.
        m_data = m_small.data();
    }
    base64Into (bytes, m_data);
}

PictureText::~PictureText()
{
    if (m_mapped != 0)
        ::munmap (m_data, m_size);
}

PictureStore::PictureStore() : PictureStore (Limits()) {}

PictureStore::PictureStore (Limits limits, Maker maker, Hooks hooks)
    : m_limits (limits),
      m_maker (maker ? std::move (maker)
                     : Maker ([] (const std::string& path, std::vector<unsigned char>& bytes, ArtworkFileVersion& read)
                              { return readAnswerPicture (path, bytes, &read); })),
      m_hooks (std::move (hooks))
{
}

PictureStore::Picture PictureStore::answer (const std::string& path, const ArtworkFileVersion& version)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    auto kept = m_records.find (path);
    // A record without text still answers when the file is not sendable, so such a file is not
    // read again until its version changes. A sendable one whose text was dropped is made anew.
    if (kept != m_records.end() && kept->second.version == version &&
        (kept->second.text != nullptr || ! kept->second.sendable))
    {
        touch (kept->second);
        Picture picture;
        picture.outcome = kept->second.sendable ? Picture::Outcome::sent : Picture::Outcome::namedOnly;
        picture.hash = kept->second.hash;
        picture.text = kept->second.text;
        return picture;
    }
    // Checked before looking for a flight, since a request that joins one occupies its thread too.
    // Kept pictures were answered above and are never refused.
    if (m_waiting >= m_limits.waitingAtOnce)
    {
        Picture busy;
        busy.outcome = Picture::Outcome::busy;
        return busy;
    }
    ++m_waiting;
    const std::string key = flightKey (path, version);
    auto found = m_flights.find (key);
    if (found != m_flights.end())
    {
        // Holds its own reference, because the maker erases the flight from the map before this
        // thread wakes.
        const std::shared_ptr<Flight> flight = found->second;
        if (m_hooks.joined)
            m_hooks.joined (path);
        m_changed.wait (lock, [&flight] { return flight->done; });
        --m_waiting;
        return flight->picture;
    }
    const auto flight = std::make_shared<Flight>();
    m_flights.emplace (key, flight);
    while (m_making >= m_limits.decodesAtOnce)
    {
        if (m_hooks.queued)
            m_hooks.queued (path);
        // Both kinds of waiter share m_changed, so a wake-up may be meant for another; the loop
        // checks for a free place again.
        m_changed.wait (lock);
    }
    ++m_making;
    lock.unlock();

    // Kept under the version the maker read (the file may have changed since it was asked of).
    ArtworkFileVersion read = version;
    // Runs unlocked, so kept pictures are still answered meanwhile. make() lets no exception out,
    // which the steps below rely on: without them the places stay taken and the joined requests
    // wait forever.
    const Picture made = make (path, read);
    lock.lock();
    --m_making;
    --m_waiting;
    // The flight goes and the record comes under one hold of the lock, so no newcomer sees the gap
    // between them.
    m_flights.erase (key);
    flight->picture = made;
    flight->done = true;
    remember (path, read, made);
    m_changed.notify_all();
    return made;
}

PictureStore::Picture PictureStore::make (const std::string& path, ArtworkFileVersion& read)
{
    Picture picture;
    // Nothing thrown reaches the host: a picture that could not be made is named only.
    try
    {
        std::vector<unsigned char> bytes;
        if (m_maker (path, bytes, read) != ArtworkFileProblem::none)
            return picture;
        auto text = std::make_shared<const PictureText> (bytes);
        // The hash is of the base64 text, not of the picture's bytes, so a client's list must name
        // the text's hash to match.
        picture.hash = sha1Of (text->view());
        picture.text = std::move (text);
        picture.outcome = Picture::Outcome::sent;
    }
    catch (...)
    {
        picture = Picture();
    }
    return picture;
}

// Keeps one record per path, so a new version replaces the old one. m_textBytes must follow each
// change of a text. Called with the lock held.
void PictureStore::remember (const std::string& path, const ArtworkFileVersion& version, const Picture& picture)
{
    auto found = m_records.find (path);
    if (found == m_records.end())
    {
        // The version remembered longest ago gives way; a list of thousands of covers keeps its
        // recent ones.
        while (m_records.size() >= m_limits.versionsKept && ! m_recent.empty())
        {
            auto oldest = m_records.find (m_recent.back());
            if (oldest->second.text != nullptr)
                m_textBytes -= oldest->second.text->footprint();
            m_records.erase (oldest);
            m_recent.pop_back();
        }
        if (m_limits.versionsKept == 0)
            return;
        m_recent.push_front (path);
        found = m_records.emplace (path, Record()).first;
        found->second.recent = m_recent.begin();
    }
    Record& record = found->second;
    if (record.text != nullptr)
        m_textBytes -= record.text->footprint();
    record.version = version;
    record.sendable = picture.outcome == Picture::Outcome::sent;
    record.hash = picture.hash;
    record.text = picture.text;
    if (record.text != nullptr)
        m_textBytes += record.text->footprint();
    touch (record);
    // The new text is now at the front and goes last, yet it goes too if it alone exceeds the
    // bound; the caller's answer keeps its own reference.
    dropTextsBeyondBound();
}

void PictureStore::touch (Record& record)
{
    // Splicing moves the node without invalidating its iterator, so record.recent stays valid.
    m_recent.splice (m_recent.begin(), m_recent, record.recent);
}

// With a bound of 16 MB and three texts of 6 MB, only the least recent goes, leaving 12. Records
// stay in place, so the list is not changed while walked.
void PictureStore::dropTextsBeyondBound()
{
    for (auto it = m_recent.rbegin(); it != m_recent.rend() && m_textBytes > m_limits.textBytes; ++it)
    {
        Record& record = m_records.find (*it)->second;
        if (record.text == nullptr)
            continue;
        m_textBytes -= record.text->footprint();
        record.text.reset();
    }
}

// Still succeeds after the text was dropped. On false, hash and version are left as they were.
bool PictureStore::sentHash (const std::string& path, std::string& hash, ArtworkFileVersion& version) const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto found = m_records.find (path);
    if (found == m_records.end() || ! found->second.sendable)
        return false;
    hash = found->second.hash;
    version = found->second.version;
    return true;
}

// Takes 40 hex digits of either case: "a3" becomes 10 << 4 | 3 = 163. On false, digest may be
// partly written.
bool PictureStore::digestOf (const std::string& hex, Digest& digest)
{
    if (hex.size() != 2 * digest.size())
        return false;
    const auto nibble = [] (char c) -> int
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i)
    {
        const int high = nibble (hex[2 * i]), low = nibble (hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<unsigned char> (high << 4 | low);
    }
    return true;
}

void PictureStore::setHeld (const std::string& client, const std::vector<std::string>& hashes)
{
    Held held;
    for (const std::string& hash : hashes)
    {
        // Counts the valid hashes taken so far, repeats included, since repeats are removed only
        // afterwards.
        if (held.digests.size() >= m_limits.hashesPerClient)
            break;
        Digest digest;
        if (digestOf (hash, digest))
            held.digests.push_back (digest);
    }
    // Sorted order is needed both by unique, which drops only neighbouring repeats, and by the
    // binary search in holds().
    std::sort (held.digests.begin(), held.digests.end());
    held.digests.erase (std::unique (held.digests.begin(), held.digests.end()), held.digests.end());

    std::lock_guard<std::mutex> lock (m_mutex);
    // A list with no valid hash in it forgets the client as an empty one does.
    if (held.digests.empty())
    {
        m_held.erase (client);
        return;
    }
    held.posted = ++m_posts;
    // A client already listed replaces its own entry, so nobody has to give way for it.
    if (m_held.count (client) == 0)
        while (! m_held.empty() && m_held.size() >= m_limits.clients)
            m_held.erase (std::min_element (m_held.begin(), m_held.end(),
                                            [] (const auto& a, const auto& b)
                                            { return a.second.posted < b.second.posted; }));
    if (m_limits.clients > 0)
        m_held[client] = std::move (held);
}

bool PictureStore::holds (const std::string& client, const std::string& hash) const
{
    Digest digest;
    if (client.empty() || ! digestOf (hash, digest))
        return false;
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto found = m_held.find (client);
    return found != m_held.end() &&
           std::binary_search (found->second.digests.begin(), found->second.digests.end(), digest);
}

std::size_t PictureStore::heldBy (const std::string& client) const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto found = m_held.find (client);
    return found == m_held.end() ? 0 : found->second.digests.size();
}

std::size_t PictureStore::clientsHolding() const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_held.size();
}

// Counts the texts the records hold; one dropped here but still referenced by an answer is no
// longer included.
std::size_t PictureStore::keptTextBytes() const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_textBytes;
}
