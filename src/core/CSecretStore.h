#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

/** The answer of a secret service to one request. */
enum class SecretServiceResult
{
    ok,         ///< done; for a lookup, the secret was found
    notFound,   ///< the service answered and holds no secret of that name
    unavailable ///< the service did not answer (no D-Bus session, no Secret Service, time-out)
};

/** A place outside the settings file where secrets can outlive the run: the seam between the
    secret store and the desktop's Secret Service, so tests can stand a double in for it. */
class CSecretService
{
public:
    virtual ~CSecretService() = default;

    virtual SecretServiceResult storeSecret (const juce::String& name, const juce::String& secret) = 0;
    virtual SecretServiceResult lookupSecret (const juce::String& name, juce::String& secret) = 0;
    virtual SecretServiceResult removeSecret (const juce::String& name) = 0;
};

/** The desktop's Secret Service, reached through libsecret over the D-Bus session bus.
    Every request is given up after the time-out: a bus that is missing or does not answer must
    not hold up the caller, who then keeps the secret in memory instead. Once one request has
    gone unanswered every later one answers unavailable at once. */
class CLibsecretService : public CSecretService
{
public:
    static constexpr int defaultTimeoutMs = 2000;

    explicit CLibsecretService (int timeoutMs = defaultTimeoutMs);

    SecretServiceResult storeSecret (const juce::String& name, const juce::String& secret) override;
    SecretServiceResult lookupSecret (const juce::String& name, juce::String& secret) override;
    SecretServiceResult removeSecret (const juce::String& name) override;

private:
    int m_timeoutMs;
    std::atomic<bool> m_gaveUp{ false };
};

/** Where the program keeps its passwords. A secret goes to the secret service when one answers;
    otherwise it is kept in memory until the program quits. Secrets already read or written are
    also kept in memory, so reading a password does not go to the service each time. After the
    service has failed to answer once, the store keeps to memory for the rest of the run.
    Thread-safe. Secrets never reach the trace. */
class CSecretStore
{
public:
    /** With a null service the store keeps everything in memory. */
    explicit CSecretStore (std::shared_ptr<CSecretService> service);

    /** Stores the secret; an empty text removes it from the service. */
    void setSecret (const juce::String& name, const juce::String& secret);

    /** The secret of that name, or the empty string when there is none. */
    juce::String getSecret (const juce::String& name);

    /** True while secrets still go to the service (it exists and has not failed to answer). */
    bool isUsingService() const;

    /** The store the program uses: the desktop's Secret Service through libsecret. */
    static std::shared_ptr<CSecretStore> createDesktopStore();

private:
    void giveUpService();

    mutable std::mutex m_lock;
    std::shared_ptr<CSecretService> m_service;
    bool m_serviceUsable;
    std::map<juce::String, juce::String> m_memory;
};
