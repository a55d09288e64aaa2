/*
 * Checks that a secret store hands its secrets to a service that answers, and keeps them in its
 * own memory when there is none or it stops answering. The first tests use a fake service whose
 * stored secrets, call count and answering flag can be read or set directly. The last one runs
 * CLibsecretService against a session bus address that is either dead or silent, to show that a
 * request is given up in time.
 */
#include "FakeSecretService.h"
#include "HarbellTestSupport.h"
#include "core/CSecretStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
TEST (CSecretStore, SecretsGoToTheServiceAndAreFoundByTheNextRun)
{
    auto service = std::make_shared<FakeSecretService>();
    {
        CSecretStore store (service);
        store.setSecret ("kLoginPassword", "pw & <more>");
        EXPECT_TRUE (store.isUsingService());
        EXPECT_EQ (store.getSecret ("kLoginPassword"), "pw & <more>");
    }
    EXPECT_EQ (service->valueOf ("kLoginPassword"), "pw & <more>");

    // Shares nothing with the first store but the service, so what it finds must have been stored
    // there.
    CSecretStore nextRun (service);
    EXPECT_EQ (nextRun.getSecret ("kLoginPassword"), "pw & <more>");
    EXPECT_TRUE (nextRun.getSecret ("kTidalPassword").isEmpty());

    // Setting an empty secret removes the entry from the service instead of storing an empty one.
    nextRun.setSecret ("kLoginPassword", {});
    EXPECT_FALSE (service->holds ("kLoginPassword"));
    EXPECT_TRUE (nextRun.getSecret ("kLoginPassword").isEmpty());
}

TEST (CSecretStore, ASecretReadOnceIsNotFetchedAgain)
{
    auto service = std::make_shared<FakeSecretService>();
    // Put straight into the service, so the store has to fetch it on the first read.
    service->secrets["kTidalPassword"] = "t";
    CSecretStore store (service);

    EXPECT_EQ (store.getSecret ("kTidalPassword"), "t");
    const int callsAfterFirstRead = service->calls;
    EXPECT_EQ (store.getSecret ("kTidalPassword"), "t");
    EXPECT_TRUE (store.getSecret ("missing").isEmpty());
    EXPECT_TRUE (store.getSecret ("missing").isEmpty());
    // The second read of "t" costs no call, and the two reads of "missing" cost one between them:
    // that a secret is absent is remembered too.
    EXPECT_EQ (service->calls, callsAfterFirstRead + 1);
}

struct FallbackCase
{
    const char* name;
    bool answeringAtFirst; // the service answers the first request, then stops
};

class SecretStoreFallback : public ::testing::TestWithParam<FallbackCase>
{
};

TEST_P (SecretStoreFallback, WithoutAnAnsweringServiceSecretsStayInMemory)
{
    auto service = std::make_shared<FakeSecretService>();
    // In one case the very first request fails; in the other "a" still reaches the service and "b"
    // is the first to fail.
    service->answering = GetParam().answeringAtFirst;
    CSecretStore store (service);

    store.setSecret ("a", "first");
    service->answering = false;
    store.setSecret ("b", "second");

    EXPECT_FALSE (store.isUsingService());
    // Holds in both cases: even when "a" went to the service, the store can return it after the
    // service has stopped.
    EXPECT_EQ (store.getSecret ("a"), "first");
    EXPECT_EQ (store.getSecret ("b"), "second");

    // Once the service has failed, the store does not wait on it again.
    const int calls = service->calls;
    store.setSecret ("c", "third");
    EXPECT_TRUE (store.getSecret ("d").isEmpty());
    EXPECT_EQ (store.getSecret ("c"), "third");
    EXPECT_EQ (service->calls, calls);
}

// The suffix comes from the flag because GoogleTest allows no spaces in test names, and the name
// field has them.
INSTANTIATE_TEST_SUITE_P (Cases, SecretStoreFallback,
                          ::testing::Values (FallbackCase{ "never answers", false },
                                             FallbackCase{ "stops answering", true }),
                          [] (const auto& testInfo)
                          { return testInfo.param.answeringAtFirst ? "StopsAnswering" : "NeverAnswers"; });

TEST (CSecretStore, WithNoServiceEverythingIsInMemory)
{
    CSecretStore store (nullptr);
    EXPECT_FALSE (store.isUsingService());
    store.setSecret ("k", "v");
    EXPECT_EQ (store.getSecret ("k"), "v");
    // A second store does not see "v": the memory belongs to one store and is not shared.
    EXPECT_TRUE (CSecretStore (nullptr).getSecret ("k").isEmpty());
}

//==============================================================================
/** Points the D-Bus session address somewhere for the life of the object. */
class ScopedSessionBus
{
public:
    // The environment belongs to the whole process, so the old value is put back by the
    // destructor.
    explicit ScopedSessionBus (const juce::String& address)
    {
        // Copies the text, as the pointer from getenv() may not survive the setenv() below. The
        // flag tells a variable that was unset from one that was empty.
        if (const char* old = std::getenv ("DBUS_SESSION_BUS_ADDRESS"))
            saved = old, hadOne = true;
        setenv ("DBUS_SESSION_BUS_ADDRESS", address.toRawUTF8(), 1);
    }

    ~ScopedSessionBus()
    {
        if (hadOne)
            setenv ("DBUS_SESSION_BUS_ADDRESS", saved.toRawUTF8(), 1);
        else
            unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    juce::String saved;
    bool hadOne = false;
};

/** A Unix socket that accepts connections into its backlog and never says a word. */
class SilentSocket
{
public:
    explicit SilentSocket (const juce::File& path)
    {
        fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array, and a longer path would be cut to fit, so the folder's
        // path has to be short.
        path.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        // With listen() active the kernel completes a client's connect() without any accept(), so
        // the client gets through and then waits for a reply that never comes.
        ok = fd >= 0 && ::bind (fd, (const sockaddr*) &address, sizeof (address)) == 0 && ::listen (fd, 8) == 0;
    }

    ~SilentSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // A constructor returns no result, so a test checks this before it relies on the socket.
    bool ok = false;
    int fd = -1;
};

struct BusCase
{
    const char* name;
    bool silentListener;
};

class LibsecretWithoutASessionBus : public ::testing::TestWithParam<BusCase>
{
};

TEST_P (LibsecretWithoutASessionBus, GivesUpWithinItsTimeOutAndTheStoreFallsBackToMemory)
{
    const auto folder = harbell::test::makeTempFolder ("bus");
    const auto socketPath = folder.getChildFile ("bus");
    // Declared before the bus, service and store, so it is destroyed after them and the socket
    // stays open while they exist.
    std::unique_ptr<SilentSocket> listener;
    if (GetParam().silentListener)
    {
        listener = std::make_unique<SilentSocket> (socketPath);
        ASSERT_TRUE (listener->ok);
    }
    // Must come before the service is made and used, so that its connection goes to this address.
    // Without a listener no socket file exists at the path, and connecting fails.
    ScopedSessionBus bus ("unix:path=" + socketPath.getFullPathName());

    // The clock covers both making the service and the first write, whichever of them connects.
    const auto start = std::chrono::steady_clock::now();
    auto service = std::make_shared<CLibsecretService> (500);
    CSecretStore store (service);
    store.setSecret ("kLoginPassword", "in-memory");
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE (store.isUsingService());
    EXPECT_EQ (store.getSecret ("kLoginPassword"), "in-memory");
    // Far below D-Bus's own 25 s reply time-out: the request was given up, not waited out.
    EXPECT_LT (elapsed, std::chrono::seconds (10));

    // The service keeps answering unavailable without trying again.
    juce::String secret;
    EXPECT_EQ (service->lookupSecret ("kLoginPassword", secret), SecretServiceResult::unavailable);
}

INSTANTIATE_TEST_SUITE_P (Cases, LibsecretWithoutASessionBus,
                          ::testing::Values (BusCase{ "nothing listens", false }, BusCase{ "silent listener", true }),
                          [] (const auto& testInfo)
                          { return testInfo.param.silentListener ? "SilentListener" : "NothingListens"; });
} // namespace
