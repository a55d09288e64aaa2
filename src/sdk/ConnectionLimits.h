#pragma once

// The limits that keep one client from holding the whole process, kept by the door (HttpDoor.h)
// at the accept and at each read, and by the reply gate (strangerHandlers):
// - a stranger's connections (neither this computer nor a paired remote) beyond perAddress from
//   one address, or beyond strangers from all strangers together, or when the process has fewer
//   than descriptorsKept descriptors left below its open-file limit (half the limit, under a limit
//   below twice that), are ended as they are accepted. This computer and paired remotes are never
//   capped, so the room kept for them is everything that strangers cannot take;
// - a connection whose request's head is not whole within requestStart of its first byte ends, and
//   so does a kept-alive one silent for keepAliveIdle after its answer (and a body not read within
//   it); the listening socket defers the accept until data comes (for requestStart), so a
//   connection opened and never used stays in the kernel;
// - a request's head and body are bounded at the read (headBytes, bodyBytes).

#include <chrono>
#include <cstddef>
#include <string>

struct ConnectionLimits
{
    std::size_t perAddress = 16; // connections from one stranger address (a browser opens 6)
    std::size_t strangers = 256; // connections from all strangers together
    std::chrono::milliseconds keepAliveIdle{ 60000 };
    std::chrono::milliseconds requestStart{ 15000 };
    // Handlers of strangers' requests running at once; more are answered 429 at once, so that a
    // flood of requests never takes every thread of the HTTP library's pool (40).
    int strangerHandlers = 16;
    // A request's head: its line (an address of at most 65536 characters, RequestLimits.h) and
    // 64 KiB of header fields; a body of at most 8 MiB (the largest a client sends is the list of
    // artwork hashes it holds, 41 bytes an image), announced by its length.
    std::size_t headBytes = 65536 + 65536;
    std::size_t bodyBytes = 8 * 1024 * 1024;
    // Descriptors below the process's open-file limit that strangers never take: this computer's
    // page, paired remotes and the program's own files keep them.
    std::size_t descriptorsKept = 256;
};

namespace ServiceSockets
{
// The peer address of a connected socket as the HTTP library writes it ("192.168.1.5", "::1"; an
// IPv4-mapped IPv6 address as IPv4); empty when it has none.
std::string peerAddressOf (int fd);
} // namespace ServiceSockets
