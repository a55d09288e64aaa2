#pragma once

#include "VeloraValueTypes.h"

#include <string>

// The service's own record of one remote client. It begins with exactly the fields of
// ConnectionData, so the host can be handed it as that record.
struct ConnectionDataEx : ConnectionData
{
    char product[40];    // the host's product text, cut to 39 bytes; empty until authenticated
    char token[40];      // the client token: the 36-character text of a random UUID
    int capabilities;    // 11777 until the host authenticates the client
    std::string address; // the peer address of its last authenticate request, shown to the user who pairs it
};
