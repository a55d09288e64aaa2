// The picture store without HTTP: a picture is made once per version of its file however many ask
// at once, at most a few are made at once, at most a few requests wait for pictures, the texts kept
// are bounded in bytes, and what a client holds is that client's alone, bounded per client and in
// all. The maker stands for the decode: each test counts its calls and holds it until the events it
// waits for have happened.

#include "PictureStore.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
ArtworkFileVersion versionOf (std::int64_t size, std::int64_t modified = 1)
{
    ArtworkFileVersion version;
    version.device = 1;
    version.inode = 2;
    version.size = size;
    version.modified = modified;
    return version;
}

// The maker and the store's events, counted under one lock: a test waits for a count, or holds
// the maker closed until it opens it.
class Workshop
{
public:
    // bytes: what the maker makes of each path (a path it does not know is no picture).
    std::map<std::string, std::vector<unsigned char>> bytes;

    PictureStore::Maker maker()
    {
        return [this] (const std::string& path, std::vector<unsigned char>& out, ArtworkFileVersion& read)
        {
            std::unique_lock<std::mutex> lock (m_mutex);
            ++m_made[path];
            ++m_making;
            m_mostAtOnce = std::max (m_mostAtOnce, m_making);
            m_changed.notify_all();
            m_changed.wait (lock, [this] { return m_open; });
            --m_making;
            const auto found = bytes.find (path);
            if (found == bytes.end())
                return ArtworkFileProblem::tooLarge;
            out = found->second;
            (void) read; // the version asked for is the one read
            return ArtworkFileProblem::none;
        };
    }

    PictureStore::Hooks hooks()
    {
        PictureStore::Hooks hooks;
        hooks.joined = [this] (const std::string&) { count (m_joined); };
        hooks.queued = [this] (const std::string&) { count (m_queued); };
        return hooks;
    }

    void open()
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until the counts reach these (making: makings in the maker now).
    void waitFor (std::size_t making, std::size_t joined, std::size_t queued)
    {
        std::unique_lock<std::mutex> lock (m_mutex);
        m_changed.wait (lock, [&] { return m_making >= making && m_joined >= joined && m_queued >= queued; });
    }
    std::size_t made (const std::string& path)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        return m_made[path];
    }
    std::size_t madeInAll()
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        std::size_t all = 0;
        for (const auto& entry : m_made)
            all += entry.second;
        return all;
    }
    std::size_t mostAtOnce()
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        return m_mostAtOnce;
    }

private:
    void count (std::size_t& counter)
    {
        // The hooks run under the store's lock; this lock is taken inside it only.
        std::lock_guard<std::mutex> lock (m_mutex);
        ++counter;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::map<std::string, std::size_t> m_made;
    std::size_t m_making = 0, m_mostAtOnce = 0, m_joined = 0, m_queued = 0;
};

using Outcome = PictureStore::Picture::Outcome;

std::string hex (char digit)
{
    return std::string (40, digit);
}
} // namespace

TEST (PictureStore, manyAskingForOneVersionAtOnceCostOneMaking)
{
    Workshop workshop;
    workshop.bytes["/covers/a.jpg"] = std::vector<unsigned char> (3000, 0x11);
    PictureStore store (PictureStore::Limits(), workshop.maker(), workshop.hooks());
    constexpr std::size_t kAsking = 8;
    const ArtworkFileVersion version = versionOf (3000);
    std::vector<PictureStore::Picture> answers (kAsking);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kAsking; ++i)
        threads.emplace_back ([&, i] { answers[i] = store.answer ("/covers/a.jpg", version); });
    // One is in the maker and all the others wait for it; then the maker ends.
    workshop.waitFor (1, kAsking - 1, 0);
    workshop.open();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (1u, workshop.made ("/covers/a.jpg"));
    for (const auto& answer : answers)
    {
        EXPECT_EQ (Outcome::sent, answer.outcome);
        ASSERT_NE (nullptr, answer.text);
        EXPECT_EQ (answers.front().text, answer.text) << "one text, shared";
        EXPECT_EQ (answers.front().hash, answer.hash);
    }
    EXPECT_EQ (4000u, answers.front().text->size()); // 3000 bytes in base64
    // The text is the bytes in base64, padded.
    const std::pair<std::vector<unsigned char>, std::string> texts[] = { { { 0xfb }, "+w==" },
                                                                         { { 0xfb, 0xff }, "+/8=" },
                                                                         { { 'h', 'a', 'r' }, "aGFy" },
                                                                         { { 'b', 'e', 'l', 'l' }, "YmVsbA==" } };
    for (const auto& [bytes, text] : texts)
    {
        workshop.bytes["/covers/" + text] = bytes;
        EXPECT_EQ (text, store.answer ("/covers/" + text, versionOf (1)).text->view());
    }

    // Kept: asked again, the same version is not made again; another version of the file is, and
    // a picture that cannot be made is tried once per version too.
    EXPECT_EQ (answers.front().text, store.answer ("/covers/a.jpg", version).text);
    EXPECT_EQ (1u, workshop.made ("/covers/a.jpg"));
    EXPECT_EQ (Outcome::sent, store.answer ("/covers/a.jpg", versionOf (3000, 2)).outcome);
    EXPECT_EQ (2u, workshop.made ("/covers/a.jpg"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (Outcome::namedOnly, store.answer ("/covers/huge.jpg", versionOf (9)).outcome);
    EXPECT_EQ (1u, workshop.made ("/covers/huge.jpg"));
}

TEST (PictureStore, atMostAFewMakingsRunAtOnceAndAtMostAFewRequestsWait)
{
    Workshop workshop;
    PictureStore::Limits limits;
    limits.decodesAtOnce = 2;
    limits.waitingAtOnce = 4;
    PictureStore store (limits, workshop.maker(), workshop.hooks());
    for (const char* path : { "/a", "/b", "/c" })
        workshop.bytes[path] = std::vector<unsigned char> (30, 1);

    // Three pictures asked for at once, and one more request for the first: two are made, the
    // third waits for a place, the fourth request for the first picture's making.
    std::vector<PictureStore::Picture> answers (4);
    std::vector<std::thread> threads;
    const std::string paths[] = { "/a", "/b", "/c", "/a" };
    for (std::size_t i = 0; i < 4; ++i)
    {
        threads.emplace_back ([&, i] { answers[i] = store.answer (paths[i], versionOf (30)); });
        // In this order: the two makings first, then the one that waits for a place.
        workshop.waitFor (std::min<std::size_t> (i + 1, 2), i == 3 ? 1 : 0, i >= 2 ? 1 : 0);
    }
    // Four requests wait now: a fifth is answered at once, without the picture.
    EXPECT_EQ (Outcome::busy, store.answer ("/b", versionOf (30)).outcome);
    workshop.open();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (2u, workshop.mostAtOnce());
    EXPECT_EQ (3u, workshop.madeInAll());
    for (const auto& answer : answers)
        EXPECT_EQ (Outcome::sent, answer.outcome);
    EXPECT_EQ (answers[0].text, answers[3].text);
    EXPECT_EQ (Outcome::sent, store.answer ("/b", versionOf (30)).outcome) << "answered once the load is gone";
}

TEST (PictureStore, theTextsKeptAreBoundedInBytesTheOldestGoingFirst)
{
    Workshop workshop;
    workshop.open();
    PictureStore::Limits limits;
    limits.textBytes = 1000; // three texts of 300 bytes
    PictureStore store (limits, workshop.maker(), workshop.hooks());
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i)
    {
        paths.push_back ("/cover" + std::to_string (i));
        workshop.bytes[paths.back()] = std::vector<unsigned char> (225, static_cast<unsigned char> (i));
        EXPECT_EQ (300u, store.answer (paths.back(), versionOf (225)).text->size());
        EXPECT_LE (store.keptTextBytes(), limits.textBytes);
    }
    EXPECT_EQ (900u, store.keptTextBytes());
    // The last three are kept whole; the first gave its text up and is made again, and an item
    // still names it by the hash of what was sent meanwhile.
    for (std::size_t i = 7; i < 10; ++i)
        store.answer (paths[i], versionOf (225));
    EXPECT_EQ (10u, workshop.madeInAll());
    std::string hash;
    ArtworkFileVersion sent;
    EXPECT_TRUE (store.sentHash (paths[0], hash, sent));
    EXPECT_EQ (versionOf (225), sent);
    EXPECT_EQ (hash, store.answer (paths[0], versionOf (225)).hash);
    EXPECT_EQ (11u, workshop.madeInAll());

    // One asked for again is the most recent: a text that gives way is the one sent longest ago.
    store.answer (paths[8], versionOf (225)); // kept now: 8, 0, 9
    EXPECT_EQ (11u, workshop.madeInAll());
    store.answer (paths[1], versionOf (225)); // 9 gives way
    EXPECT_EQ (12u, workshop.madeInAll());
    store.answer (paths[8], versionOf (225));
    EXPECT_EQ (12u, workshop.madeInAll());
    store.answer (paths[9], versionOf (225));
    EXPECT_EQ (13u, workshop.madeInAll());
}

TEST (PictureStore, eachClientsListIsItsOwnAndBounded)
{
    PictureStore::Limits limits;
    limits.hashesPerClient = 3;
    limits.clients = 2;
    PictureStore store (limits);
    store.setHeld ("phone", { hex ('a'), hex ('b') });
    store.setHeld ("tablet", { hex ('c') });
    struct Case
    {
        const char* client;
        std::string hash;
        bool held;
    };
    const Case cases[] = {
        { "phone", hex ('a'), true },  { "phone", hex ('B'), true }, // the hex in either case
        { "phone", hex ('c'), false }, { "tablet", hex ('c'), true }, { "tablet", hex ('a'), false },
        { "page", hex ('a'), false },  { "", hex ('a'), false },      { "phone", "aaaa", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ (c.held, store.holds (c.client, c.hash)) << c.client << " " << c.hash;

    // A post replaces that client's list alone; what is no hash is left out; a list keeps its
    // first hashes up to the bound.
    store.setHeld ("tablet", { "not a hash", hex ('d'), hex ('e'), hex ('f'), hex ('1') });
    EXPECT_TRUE (store.holds ("phone", hex ('a')));
    EXPECT_FALSE (store.holds ("tablet", hex ('c')));
    EXPECT_EQ (3u, store.heldBy ("tablet"));
    EXPECT_TRUE (store.holds ("tablet", hex ('f')));
    EXPECT_FALSE (store.holds ("tablet", hex ('1')));

    // A third client's list pushes out the one posted longest ago (the phone's); an empty post
    // forgets the client's list.
    store.setHeld ("laptop", { hex ('2') });
    EXPECT_EQ (2u, store.clientsHolding());
    EXPECT_FALSE (store.holds ("phone", hex ('a')));
    EXPECT_TRUE (store.holds ("tablet", hex ('d')));
    EXPECT_TRUE (store.holds ("laptop", hex ('2')));
    store.setHeld ("laptop", {});
    EXPECT_EQ (1u, store.clientsHolding());
    EXPECT_FALSE (store.holds ("laptop", hex ('2')));
}
