#pragma once

// The limits that keep one client from holding the whole process, kept by the door (HttpDoor.h)
// at the accept and at each read, and by the reply gate (strangerHandlers):
// - every kind of caller has its share of connections, taken at the accept from the address (this
//   computer, a paired remote's address, anyone else) and decided again at each request's head
//   from the caller; a connection beyond its share is ended at the accept (the newest goes), or
//   answered 503 at its head when its caller's share is full; its place is let go when its socket
//   closes. This computer (its page and its programs, all its addresses together) has thisComputer
//   places, and beyond them pageReserve that only harbell's own page keeps (a request with the page
//   key; any other is answered 503): when those are all held too, the one that has waited longest
//   for its first head ends for a newcomer. A paired remote's address has perPairedAddress, whoever asks on its
//   connections (what a request may do is decided by its own proof; the remote announces itself
//   there to take its token); when they are all held, its connection that has waited longest for
//   a head ends for a newcomer; once the pairing ended, the address is a stranger's. A stranger has perAddress from one
//   address and strangers from all together; an address that holds fewer than the address that holds most still gets a
//   place when they are all held: that address's connection that has waited longest for a head
//   ends for it;
// - descriptors: a stranger's connection is ended at the accept when the process has fewer than
//   descriptorsKept left below its open-file limit, a paired remote's and this computer's when it
//   has fewer than descriptorsOwn + pageReserve, the page's reserve's when it has fewer than
//   descriptorsOwn, which are the program's own (its files, the audio device). Under a low limit
//   these are a half, a quarter and an eighth of it, so that a remote can still announce itself
//   under a user's low `ulimit -n`;
// - request bodies being received or handled hold at most bodiesInFlight bytes together, and at
//   most bodiesPerAddress from one address: a body announced beyond either is answered 503 (with
//   Retry-After) at its head, before a byte of it is read;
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
    // A paired remote keeps a status poll waiting and asks for its heartbeat, a page of the library
    // and its pictures side by side (an app's HTTP client opens 4 to 6 connections to a host): 32
    // is several times that, and the two remotes harbell pairs hold 64 at most.
    std::size_t perPairedAddress = 32;
    // This computer's page (a browser opens 6 connections to a host, a few tabs and reloads more)
    // and the programs on it that use the service: a few hundred, never every descriptor.
    std::size_t thisComputer = 256;
    std::size_t pageReserve = 32;
    // Bodies in flight: the largest a client sends is 8 MiB (bodyBytes), real ones are kilobytes;
    // 32 MiB takes four of the largest at once, and the memory they cost is bounded whatever the
    // number of connections that announce one.
    std::size_t bodiesInFlight = 32u << 20;
    // What one address's bodies hold of it: one of the largest, so that no client's keep the
    // others' out (two paired remotes and this computer leave a quarter).
    std::size_t bodiesPerAddress = 8u << 20;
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
    // Descriptors no connection but the page's reserve takes (the page's reserve above them): the
    // program's own files and its audio device keep them.
    std::size_t descriptorsOwn = 64;
};

namespace ServiceSockets
{
// The peer address of a connected socket as the HTTP library writes it ("192.168.1.5", "::1"; an
// IPv4-mapped IPv6 address as IPv4); empty when it has none.
std::string peerAddressOf (int fd);
} // namespace ServiceSockets
