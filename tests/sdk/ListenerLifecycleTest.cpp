// The listener owns its connections until they end: started and shut down again and again, with or
// without a request held inside the host, it leaves no thread, no descriptor and no listener
// behind, and the held request's client gets its answer or the end of its connection; a status
// reply cut short gives its changes back to its client; a body's text is looked at in bounded
// memory.

#include "HttpTestSupport.h"
#include "RequestLimits.h"
#include "ServiceFixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace
{
using namespace velora::test;
using SdkListenerLifecycle = ServiceTest;

constexpr auto kCeiling = std::chrono::seconds (30); // reached only when the event never comes

// A request's answer, waited for up to the ceiling.
HttpReply answerTo (int port, const std::string& target)
{
    return httpRequest (port, "GET", target, {}, {}, {},
                        static_cast<int> (std::chrono::milliseconds (kCeiling).count()));
}

std::size_t entriesOf (const char* folder)
{
    std::size_t count = 0;
    if (DIR* d = ::opendir (folder))
    {
        while (const dirent* entry = ::readdir (d))
            count += entry->d_name[0] != '.';
        ::closedir (d);
    }
    return count;
}

std::size_t openDescriptors()
{
    return entriesOf ("/proc/self/fd") - 1; // the folder's own
}

// What each open descriptor is ("socket:[123]", "anon_inode:[eventpoll]", a path): told when more
// are open than before.
std::string describeDescriptors()
{
    std::string text;
    if (DIR* d = ::opendir ("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir (d))
        {
            if (entry->d_name[0] == '.')
                continue;
            char target[256] = {};
            const std::string path = std::string ("/proc/self/fd/") + entry->d_name;
            const auto n = ::readlink (path.c_str(), target, sizeof (target) - 1);
            text += std::string (entry->d_name) + " " +
                    (n > 0 ? std::string (target, static_cast<std::size_t> (n)) : "?") + "\n";
        }
        ::closedir (d);
    }
    return text;
}

std::size_t threads()
{
    return entriesOf ("/proc/self/task");
}

TEST_F (SdkListenerLifecycle, StartedAndShutDownAHundredTimesItLeavesNothingBehind)
{
    // The HTTP library's own pool grows on its first uses and stays, and so does its I/O service's
    // reactor (three descriptors), made for the first timer set on it, a parked status poll's: one
    // round with a parked poll first. (A poll parks in the rounds below too, when its handler, held
    // while the service closed, reaches the sections only once the service listens again.)
    service->startListening();
    const int firstPort = service->getListeningPort();
    ASSERT_GT (firstPort, 0);
    ASSERT_EQ (answerTo (firstPort, "/debug").status, 200);
    ASSERT_EQ (answerTo (firstPort, "/status?client=first").status, 200); // its whole state
    {
        PendingRequest parkedPoll (firstPort, "/status?client=first");
        ASSERT_TRUE (parkedPoll.sent());
        ASSERT_TRUE (waitUntilParked());
        service->shutdown();
        EXPECT_NE (parkedPoll.finish (30000).status, 0);
    }
    const std::size_t descriptors = openDescriptors();
    const std::string descriptorsBefore = describeDescriptors();
    const std::size_t threadsBefore = threads();

    // The hook is set once and stays: a handler let go may still be waking inside it when the next
    // round begins. Each holding round's latch is held by the handler that waits on it (the round
    // goes on, and ends, meanwhile), and is opened once the service has closed, or when the test
    // ends.
    struct Holds
    {
        std::mutex mutex;
        std::shared_ptr<Latch> current;
        std::atomic<int> inHost{ 0 };
        void open()
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (current)
                current->open();
        }
    };
    const auto holds = std::make_shared<Holds>();
    service->m_statusPollHookForTests = [holds]
    {
        std::shared_ptr<Latch> hold;
        {
            std::lock_guard<std::mutex> lock (holds->mutex);
            hold = holds->current;
        }
        ++holds->inHost;
        if (hold)
            hold->wait();
    };
    struct OpenAtTheEnd
    {
        std::shared_ptr<Holds> holds;
        ~OpenAtTheEnd() { holds->open(); }
    } openAtTheEnd{ holds };

    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE (round);
        service->startListening();
        const int port = service->getListeningPort();
        ASSERT_GT (port, 0);
        // Every fourth round a status poll is held inside the host while the service closes: its
        // client gets an answer or the end of its connection, never a wait without end.
        const bool holding = round % 4 == 1;
        std::unique_ptr<PendingRequest> waiting;
        if (holding)
        {
            {
                std::lock_guard<std::mutex> lock (holds->mutex);
                holds->current = std::make_shared<Latch>();
            }
            const int inHostBefore = holds->inHost;
            waiting = std::make_unique<PendingRequest> (port, "/status?client=held");
            ASSERT_TRUE (waiting->sent());
            ASSERT_TRUE (waitFor ([&] { return holds->inHost > inHostBefore; }, kCeiling));
        }
        else
            EXPECT_EQ (answerTo (port, "/debug").status, 200);
        auto closing = std::async (std::launch::async, [&] { service->shutdown(); });
        ASSERT_EQ (closing.wait_for (kCeiling), std::future_status::ready) << "shutdown did not return";
        if (holding)
            EXPECT_TRUE (waitFor ([&] { return waiting->answered(); }, kCeiling))
                << "the held request's client was left waiting";
        holds->open();
        EXPECT_EQ (service->getListeningPort(), 0);
        EXPECT_EQ (httpGet (port, "/debug").status, 0) << "the port still takes connections";
    }
    // A held handler that was let go finishes on its own thread; then nothing of the listener is
    // left: its threads joined, its sockets and descriptors closed.
    EXPECT_TRUE (waitFor ([&] { return openDescriptors() <= descriptors; }, kCeiling))
        << openDescriptors() << " descriptors open, " << descriptors << " before:\n"
        << descriptorsBefore << "now:\n"
        << describeDescriptors();
    EXPECT_TRUE (waitFor ([&] { return threads() <= threadsBefore; }, kCeiling))
        << threads() << " threads, " << threadsBefore << " before";
}

TEST_F (SdkListenerLifecycle, AStartWhileListeningLetsTheFirstListenerGo)
{
    service->startListening();
    const int first = service->getListeningPort();
    ASSERT_GT (first, 0);
    const std::size_t descriptors = openDescriptors();
    const std::size_t threadsBefore = threads();
    constexpr std::size_t kStarts = 10;
    for (std::size_t i = 0; i < kStarts; ++i)
        service->startListening();
    EXPECT_EQ (service->getListeningPort(), first) << "the port of the first listener was still held";
    EXPECT_LE (openDescriptors(), descriptors);
    // A listener kept would keep its I/O threads, one start's at least each time; the HTTP library's
    // pool may grow by a thread of its own once, whenever its work first needs it.
    EXPECT_LT (threads(), threadsBefore + kStarts);
}

// A status reply that cannot be written whole (its client stopped reading and went away) leaves
// what it carried due to that client: none of the changes is lost.
TEST_F (SdkListenerLifecycle, AStatusReplyCutShortLeavesItsChangesDue)
{
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    ASSERT_EQ (httpGet (port, "/status?client=slow").status, 200); // its whole state: known from now on

    // A change far larger than the sockets' buffers, then a poll whose client never reads it.
    const std::string name (20u << 20, 'x');
    EQPreset preset;
    preset.name = name.c_str();
    preset.id = 7;
    service->setEQCurrentPreset (preset);
    std::atomic<bool> building{ false };
    service->m_statusReplyHookForTests = [&] (const std::string& client)
    {
        if (client.find ("slow") != std::string::npos)
            building = true;
    };
    {
        PendingRequest cut (port, "/status?client=slow");
        ASSERT_TRUE (cut.sent());
        ASSERT_TRUE (waitFor ([&] { return building.load(); }, kCeiling));
    } // the client goes away without reading: the reply cannot be written whole
    service->m_statusReplyHookForTests = nullptr;

    // Once the listener finds the reply cut, the client's polls are given the change again (until
    // then they are told nothing changed).
    HttpReply again;
    const bool given = waitFor (
        [&]
        {
            again = httpRequest (port, "GET", "/status?client=slow", {}, {}, {}, 60000);
            return again.status != 304;
        },
        kCeiling);
    EXPECT_TRUE (given) << "the change carried by the cut reply was lost";
    EXPECT_EQ (again.status, 200);
    EXPECT_NE (again.body.find (name.substr (0, 1000)), std::string::npos);
}

// A body's text is looked at before it is parsed, in memory that does not grow with the body: a
// body nested deeper than any route takes is dropped (the parser would recurse as deep), and bytes
// that are no UTF-8 text in a string are refused naming the member.
TEST (SdkBodyText, ADeepOrByteBrokenBodyIsToldApartInOneBoundedWalk)
{
    EXPECT_THROW (checkBodyEscapes ("{\"name\":" + std::string (8u << 20, '[')), std::invalid_argument);
    EXPECT_THROW (checkBodyEscapes (std::string (kMaxBodyDepth + 1, '[') + "1" + std::string (kMaxBodyDepth + 1, ']')),
                  std::invalid_argument);
    EXPECT_NO_THROW (checkBodyEscapes (std::string (kMaxBodyDepth, '[') + "1" + std::string (kMaxBodyDepth, ']')));
    const struct
    {
        std::string body;
        std::string answer;
    } refused[] = {
        { "[\"\xFF\xFE\"]", "Bad Request: a body element is not UTF-8 text" },
        { "{\"name\":\"Caf\xE9\",\"id\":3}", "Bad Request: name is not UTF-8 text" },
        { "{\"paramset\":[{\"label\":\"\xC0\xAF\"}]}", "Bad Request: label is not UTF-8 text" },
        { "{\"\xC3\":1}", "Bad Request: a body member's name is not UTF-8 text" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.answer);
        try
        {
            checkBodyEscapes (c.body);
            ADD_FAILURE() << "not refused";
        }
        catch (const RefusedRequest& e)
        {
            EXPECT_EQ (e.status(), 400);
            EXPECT_EQ (std::string (e.what()), c.answer);
        }
    }
    EXPECT_NO_THROW (checkBodyEscapes ("{\"name\":\"Caf\xC3\xA9 \\u00e9\",\"id\":3}"));
}
} // namespace
