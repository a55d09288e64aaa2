#pragma once

#include "ArtworkFile.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A picture's base64 text as the store keeps it. A large one lives in a mapping of its own: kept
// for long and made on whichever request thread asked first, on the heap it would hold the block
// of that thread's arena it sits in, and with it every block freed below it, which the allocator
// can then not give back (a burst of answers left harbell 60 MB larger for good).
class PictureText
{
public:
    explicit PictureText (const std::vector<unsigned char>& bytes);
    ~PictureText();
    PictureText (const PictureText&) = delete;
    PictureText& operator= (const PictureText&) = delete;
    std::string_view view() const { return { m_data, m_size }; }
    std::size_t size() const { return m_size; }
    // What it takes of memory (a mapping is whole pages).
    std::size_t footprint() const { return m_mapped != 0 ? m_mapped : m_size; }

private:
    std::string m_small;
    char* m_data = nullptr;
    std::size_t m_size = 0, m_mapped = 0;
};

// The pictures the answers about one item carry (VeloraRestService::getArtwork), and what each
// client says it holds of them (artwork/cachedata). It owns its state and its lock, and knows
// nothing of requests: the service names the client.
//
// Making a picture (reading a cover and, for a large JPEG, decoding it at a smaller scale within
// kDecodeBudgetBytes: ArtworkFile.h) is the one costly step of an answer, so it is done once per
// version of a file (device, inode, size, time) and the text kept:
// - single flight: a request for a version that another request is making now waits for that one
//   and takes its text; N clients opening the same album cost one decode;
// - at most decodesAtOnce makings at once (each holds the file and the decoder's memory); the
//   others wait for a place in turn;
// - at most waitingAtOnce requests make or wait for a picture at once: each holds one of the HTTP
//   library's 40 request threads, which every other route needs (searches take at most 4). A
//   request beyond them is answered at once without the picture (its item names it, as a list
//   does): only a load far beyond a household's clients (16 opening albums of covers of 20 MB at
//   once wait their turn) meets it;
// - the texts kept are bounded in bytes (textBytes; the least recently sent go first, keeping their
//   hash), the versions remembered in number (versionsKept), so that an item names a picture by
//   the hash of what was sent long after its text went.
//
// What a client holds is kept per client, under the client's name (as the status poll names its
// clients: a paired remote by its token's name), and asked for that client alone: one client's
// list never changes what another is sent. At most hashesPerClient hashes per client (the first
// of its list) and clients lists in all; a list beyond them pushes out the one posted longest ago.
// A list forgotten costs that client only the bytes of a picture it already had.
//
// One lock (m_mutex), taken alone: nothing outside the store is called under it but the hooks.
class PictureStore
{
public:
    struct Limits
    {
        std::size_t textBytes = 16 * 1024 * 1024;
        std::size_t versionsKept = 4096;
        std::size_t decodesAtOnce = 2;
        std::size_t waitingAtOnce = 16;
        std::size_t hashesPerClient = 4096;
        std::size_t clients = 32;
    };

    // Makes the picture of the file at path: its bytes and the version of the file read; anything
    // but none leaves the picture named only. readAnswerPicture by default.
    using Maker = std::function<ArtworkFileProblem (const std::string& path, std::vector<unsigned char>& bytes,
                                                    ArtworkFileVersion& read)>;

    // What the store does, told as it happens (tests count with them). They run under the store's
    // lock and must not call the store.
    struct Hooks
    {
        std::function<void (const std::string& path)> joined; // a request waits for another's making
        std::function<void (const std::string& path)> queued; // a making waits for a place
    };

    PictureStore();
    explicit PictureStore (Limits limits, Maker maker = {}, Hooks hooks = {});
    PictureStore (const PictureStore&) = delete;
    PictureStore& operator= (const PictureStore&) = delete;

    struct Picture
    {
        enum class Outcome
        {
            sent,      // text holds the picture's base64 text, hash its SHA-1 (hex)
            namedOnly, // the file is no picture an answer carries (ArtworkFile.h)
            busy,      // waitingAtOnce requests make or wait for pictures now
        } outcome = Outcome::namedOnly;
        std::string hash;
        std::shared_ptr<const PictureText> text;
    };
    // The picture of that version of the file: kept, made by this call, or made by the call that
    // makes it now.
    Picture answer (const std::string& path, const ArtworkFileVersion& version);

    // The hash of what an answer sent of path, and the version of the file it was made of.
    bool sentHash (const std::string& path, std::string& hash, ArtworkFileVersion& version) const;

    // Replaces the client's list (an empty one forgets it); hashes that are no SHA-1 in hex are
    // left out (nothing sent could match them).
    void setHeld (const std::string& client, const std::vector<std::string>& hashes);
    bool holds (const std::string& client, const std::string& hash) const;
    std::size_t heldBy (const std::string& client) const;
    std::size_t clientsHolding() const;

    std::size_t keptTextBytes() const;
    const Limits& limits() const { return m_limits; }

private:
    using Digest = std::array<unsigned char, 20>;
    static bool digestOf (const std::string& hex, Digest& digest);

    struct Record
    {
        ArtworkFileVersion version;
        bool sendable = false;
        std::string hash;
        std::shared_ptr<const PictureText> text; // null once it gave way to others
        std::list<std::string>::iterator recent;
    };
    struct Flight
    {
        bool done = false;
        Picture picture;
    };
    struct Held
    {
        std::vector<Digest> digests; // sorted
        std::uint64_t posted = 0;
    };

    Picture make (const std::string& path, ArtworkFileVersion& read);
    void remember (const std::string& path, const ArtworkFileVersion& version, const Picture& picture);
    void touch (Record& record);
    void dropTextsBeyondBound();

    const Limits m_limits;
    const Maker m_maker;
    const Hooks m_hooks;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // a making ended, or a place came free
    std::unordered_map<std::string, Record> m_records;
    std::list<std::string> m_recent; // paths of m_records, the most recently sent first
    std::size_t m_textBytes = 0;
    std::map<std::string, std::shared_ptr<Flight>> m_flights; // by path and version
    std::size_t m_making = 0;
    std::size_t m_waiting = 0; // requests that make or wait for a picture
    std::map<std::string, Held> m_held;
    std::uint64_t m_posts = 0;
};
