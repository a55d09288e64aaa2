/*
 * Keeps passwords in a memory map and mirrors them to the desktop's Secret Service through
 * libsecret. A call on CSecretStore takes the store's lock, works on the map first and turns to
 * the service only if that is still needed and usable. CLibsecretService wraps each request in a
 * lambda, which runWithTimeout runs on a detached thread, and resultOf folds GLib errors into the
 * answer. An unavailable answer latches twice, in m_gaveUp of the service object and in
 * m_serviceUsable of the store, and neither is set back during the run.
 */
#include "CSecretStore.h"

#include "DebugTrace.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

namespace
{
const SecretSchema* passwordSchema()
{
    // Built on the first call and then shared. The calls come from request threads, so it matters
    // that C++ initialises a local static only once even when threads race for it.
    static const SecretSchema schema = []
    {
        // Zeroing the struct also ends the attribute list: libsecret stops at the first entry
        // whose name is null.
        SecretSchema s{};
        // With no flags set, libsecret matches on this name too, so changing it would leave
        // passwords already stored unfound.
        s.name = "org.harbell.Password";
        s.flags = SECRET_SCHEMA_NONE;
        // Must stay the same word as the "key" argument in the store, lookup and clear calls
        // below.
        s.attributes[0].name = "key";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

/** What a request thread and its caller share; it lives as long as either of them needs it,
    so a request that outlives its time-out writes into nothing the caller still owns. */
struct PendingRequest
{
    PendingRequest() : cancellable (g_cancellable_new()) {}
    ~PendingRequest() { g_object_unref (cancellable); }

    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    SecretServiceResult result = SecretServiceResult::unavailable;
    std::string secret;
    // Holds one reference, dropped with the struct. The waiting thread may cancel it while the
    // request thread is using it, which GCancellable allows.
    GCancellable* cancellable;
};

using Request = std::function<SecretServiceResult (GCancellable*, std::string&)>;

/** Runs one libsecret request on a thread of its own and waits for it up to the time-out.
    libsecret's calls block while the D-Bus connection is being set up, and a bus that accepts
    the connection but never answers would hold them for D-Bus's own 25 s time-out, so the wait
    is bounded here; the request is cancelled and its thread left to finish on its own. */
SecretServiceResult runWithTimeout (const Request& request, int timeoutMs, std::string& secret)
{
    auto pending = std::make_shared<PendingRequest>();

    try
    {
        // Both captures are copies: the thread is detached and may still run after the caller's
        // stack frame is gone.
        std::thread (
            [pending, request]
            {
                // The request runs without the lock. Held across it, the lock would keep the
                // caller from returning from its timed wait.
                std::string found;
                auto result = request (pending->cancellable, found);
                std::lock_guard<std::mutex> guard (pending->lock);
                pending->result = result;
                pending->secret = std::move (found);
                pending->finished = true;
                pending->done.notify_all();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        // std::thread throws this when no thread can be started; the caller sees the same answer
        // as from a silent service.
        return SecretServiceResult::unavailable;
    }

    std::unique_lock<std::mutex> guard (pending->lock);
    // The predicate covers a request that finished before the wait began, whose notification
    // nobody heard, and wake-ups without cause.
    if (! pending->done.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return pending->finished; }))
    {
        g_cancellable_cancel (pending->cancellable);
        return SecretServiceResult::unavailable;
    }

    secret = std::move (pending->secret);
    return pending->result;
}

// Takes over the error and frees it, so the caller must not touch it afterwards. Whatever the kind
// of error, the answer is unavailable.
SecretServiceResult resultOf (GError* error)
{
    if (error == nullptr)
        return SecretServiceResult::ok;

    // The message may name the bus address; it never holds the secret.
    debugTrace ("Secret Service: %s", error->message);
    g_error_free (error);
    return SecretServiceResult::unavailable;
}
} // namespace

//==============================================================================
CLibsecretService::CLibsecretService (int timeoutMs) : m_timeoutMs (timeoutMs) {}

SecretServiceResult CLibsecretService::storeSecret (const juce::String& name, const juce::String& secret)
{
    // Without this check each call could wait out the time-out again: three calls at the default
    // 2000 ms would hold a caller for 6 s.
    if (m_gaveUp)
        return SecretServiceResult::unavailable;

    std::string key = name.toStdString();
    // The label is what keyring programs display; lookups go by the key attribute alone.
    std::string label = "harbell: " + key;
    std::string value = secret.toStdString();

    std::string unused;
    auto result = runWithTimeout (
        [key, label, value] (GCancellable* cancellable, std::string&)
        {
            GError* error = nullptr;
            // An item with the same attributes is updated, not doubled. The closing nullptr ends
            // the attribute list.
            secret_password_store_sync (passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                        cancellable, &error, "key", key.c_str(), nullptr);
            return resultOf (error);
        },
        m_timeoutMs, unused);

    if (result == SecretServiceResult::unavailable)
        m_gaveUp = true;
    return result;
}

SecretServiceResult CLibsecretService::lookupSecret (const juce::String& name, juce::String& secret)
{
    if (m_gaveUp)
        return SecretServiceResult::unavailable;

    std::string key = name.toStdString();
    std::string found;
    auto result = runWithTimeout (
        [key] (GCancellable* cancellable, std::string& out)
        {
            GError* error = nullptr;
            gchar* password =
                secret_password_lookup_sync (passwordSchema(), cancellable, &error, "key", key.c_str(), nullptr);
            // Must be asked before the null test: a null password means "no such item" only when
            // no error was set.
            auto answer = resultOf (error);
            if (answer == SecretServiceResult::ok)
            {
                if (password == nullptr)
                    answer = SecretServiceResult::notFound;
                else
                    out = password;
            }
            // out holds its own copy by now; libsecret's free wipes the buffer before releasing
            // it.
            if (password != nullptr)
                secret_password_free (password);
            return answer;
        },
        m_timeoutMs, found);

    if (result == SecretServiceResult::unavailable)
        m_gaveUp = true;
    else if (result == SecretServiceResult::ok)
        secret = juce::String::fromUTF8 (found.c_str());
    return result;
}

SecretServiceResult CLibsecretService::removeSecret (const juce::String& name)
{
    if (m_gaveUp)
        return SecretServiceResult::unavailable;

    std::string key = name.toStdString();
    std::string unused;
    auto result = runWithTimeout (
        [key] (GCancellable* cancellable, std::string&)
        {
            GError* error = nullptr;
            // False without an error means that nothing matched, which the store does not treat as
            // a failed service.
            const bool removed =
                secret_password_clear_sync (passwordSchema(), cancellable, &error, "key", key.c_str(), nullptr);
            auto answer = resultOf (error);
            if (answer == SecretServiceResult::ok && ! removed)
                answer = SecretServiceResult::notFound;
            return answer;
        },
        m_timeoutMs, unused);

    if (result == SecretServiceResult::unavailable)
        m_gaveUp = true;
    return result;
}

//==============================================================================
CSecretStore::CSecretStore (std::shared_ptr<CSecretService> service)
    : m_service (std::move (service)), m_serviceUsable (m_service != nullptr)
{
}

// Call with m_lock held. The test makes the trace line appear once per store.
void CSecretStore::giveUpService()
{
    if (m_serviceUsable)
        debugTrace ("Secret Service did not answer: passwords are kept in memory until the program quits");
    m_serviceUsable = false;
}

void CSecretStore::setSecret (const juce::String& name, const juce::String& secret)
{
    // Held through the service call as well, so another thread using the store may wait as long as
    // that request takes.
    std::lock_guard<std::mutex> guard (m_lock);
    // Written before the service is asked, so the secret survives a failure there. An empty secret
    // stays as an entry too, and getSecret then answers from memory.
    m_memory[name] = secret;

    if (! m_serviceUsable)
        return;

    const auto result = secret.isEmpty() ? m_service->removeSecret (name) : m_service->storeSecret (name, secret);
    if (result == SecretServiceResult::unavailable)
        giveUpService();
}

juce::String CSecretStore::getSecret (const juce::String& name)
{
    std::lock_guard<std::mutex> guard (m_lock);

    auto known = m_memory.find (name);
    if (known != m_memory.end())
        return known->second;

    if (! m_serviceUsable)
        return {};

    juce::String secret;
    switch (m_service->lookupSecret (name, secret))
    {
        case SecretServiceResult::ok:
            m_memory[name] = secret;
            return secret;
        case SecretServiceResult::notFound:
            // The miss is remembered as an empty text, so asking again for the same name does not
            // cost another request.
            m_memory[name] = {};
            return {};
        case SecretServiceResult::unavailable:
            giveUpService();
            return {};
    }
    // Each enumerator returns above; this serves only a value outside the enum.
    return {};
}

bool CSecretStore::isUsingService() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    return m_serviceUsable;
}

std::shared_ptr<CSecretStore> CSecretStore::createDesktopStore()
{
    return std::make_shared<CSecretStore> (std::make_shared<CLibsecretService>());
}
