#pragma once

#include "VeloraValueTypes.h"

#include <chrono>
#include <string>

// The service's own record of one remote client. It begins with exactly the fields of
// ConnectionData, so the host can be handed it as that record.
struct ConnectionDataEx : ConnectionData
{
    char product[40];    // the host's product text, cut to 39 bytes; empty until authenticated
    char token[40];      // the client token: the 36-character text of a random UUID
    int capabilities;    // 11777 until the host authenticates the client
    std::string address; // the peer address it announced itself from: shown to the user who pairs it, and
                         // the only address its token counts from
    // Announced with a code that a remote of another address holds: kept for its own address
    // alone, answered as any announcement is, but never shown to the user nor paired.
    bool hidden = false;
    std::chrono::steady_clock::time_point lastAnnounced{};  // waiting records are forgotten when idle
    std::chrono::steady_clock::time_point firstAnnounced{}; // the oldest gives way in its address's places
    // Paired: its token was given to the remote, in the first answer that told it it is paired.
    // From then on only a request that sends the token is given it again.
    bool tokenGiven = false;
    std::chrono::steady_clock::time_point lastSeen{}; // paired: the last request with its token
};
