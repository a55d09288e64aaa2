#pragma once

#include "VeloraValueTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// When a paired remote last sent its token, and whether it ever did: read by the caller decision
// of every request's head through the registry's snapshot, written by the thread that handles the
// request, without the registry's lock.
struct TokenUse
{
    std::atomic<std::int64_t> lastSeen{ 0 }; // steady clock ticks of the last request with the token
    std::atomic<bool> used{ false };         // the remote sent it once: it is never handed out again
};

// The service's own record of one remote client (the pairing registry's, PairingRegistry.h). It
// begins with exactly the fields of ConnectionData; the host is handed a copy of those.
struct ConnectionDataEx : ConnectionData
{
    char product[40]; // the host's product text, cut to 39 bytes; empty until authenticated
    // The client token: the 36-character text of a random UUID, kept in clear only until the remote
    // first sent it (the registry hands it out until then); from then on only its digest is kept.
    char token[40];
    int capabilities;    // 11777 until the host authenticates the client
    std::string digest;  // of the token: what names the remote from then on
    std::string address; // the peer address it announced itself from: shown to the user who pairs it, and
                         // the only address its token counts from
    // Announced with a code that a remote of another address holds: kept for its own address
    // alone, answered as any announcement is, but never shown to the user nor paired.
    bool hidden = false;
    std::chrono::steady_clock::time_point firstAnnounced{}; // since it waits: the order the user sees
    std::chrono::steady_clock::time_point lastAnnounced{};  // the one silent longest gives way
    std::chrono::steady_clock::time_point endedAt{};        // the one ended longest ago is forgotten
    int announcements = 0; // since it waits: a remote that asks again is one that goes on asking
    std::shared_ptr<TokenUse> use = std::make_shared<TokenUse>();

    bool isWaiting() const { return ! authenticated && ! disconnected; }
};
