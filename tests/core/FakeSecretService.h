/*
 * Stands in for the secret service with a map in memory, so that code using CSecretService can be
 * tested without a keyring. Storing, looking up and removing go through the same steps under one
 * lock: count the call, refuse it as unavailable when answering is false, then work on the map. A
 * refused call is therefore counted too, and changes nothing.
 */
#pragma once

#include "core/CSecretStore.h"

#include <map>
#include <mutex>

/** A secret service double: a map that outlives the stores using it (as the desktop's keyring
    outlives a run), and that can be told to stop answering. */
class FakeSecretService : public CSecretService
{
public:
    SecretServiceResult storeSecret (const juce::String& name, const juce::String& secret) override
    {
        std::lock_guard<std::mutex> guard (lock);
        ++calls;
        if (! answering)
            return SecretServiceResult::unavailable;
        secrets[name] = secret;
        return SecretServiceResult::ok;
    }

    SecretServiceResult lookupSecret (const juce::String& name, juce::String& secret) override
    {
        std::lock_guard<std::mutex> guard (lock);
        ++calls;
        if (! answering)
            return SecretServiceResult::unavailable;
        auto found = secrets.find (name);
        if (found == secrets.end())
            return SecretServiceResult::notFound;
        secret = found->second;
        return SecretServiceResult::ok;
    }

    SecretServiceResult removeSecret (const juce::String& name) override
    {
        std::lock_guard<std::mutex> guard (lock);
        ++calls;
        if (! answering)
            return SecretServiceResult::unavailable;
        return secrets.erase (name) > 0 ? SecretServiceResult::ok : SecretServiceResult::notFound;
    }

    /* Neither counts as a call nor asks answering, so a test can look into the map while the
       service refuses its callers. */
    bool holds (const juce::String& name) const
    {
        std::lock_guard<std::mutex> guard (lock);
        return secrets.count (name) > 0;
    }

    juce::String valueOf (const juce::String& name) const
    {
        std::lock_guard<std::mutex> guard (lock);
        auto found = secrets.find (name);
        return found == secrets.end() ? juce::String() : found->second;
    }

    /* Not recursive: a test may hold it to change answering or read calls while another thread
       uses the service, but must release it before calling a method here. */
    mutable std::mutex lock;
    std::map<juce::String, juce::String> secrets;
    bool answering = true;
    int calls = 0;
};
