#pragma once

#include <curl/curl.h>

#include <functional>

/** libcurl's process-wide set-up (curl_global_init), done once for the whole process.

    curl_global_init must run before any thread uses libcurl and never while another thread does.
    Left to itself, libcurl sets itself up inside the first curl_easy_init, on whatever thread
    makes the first transfer (a request thread, a download thread), and OpenSSL's set-up then runs
    there and keeps per-thread state on it. So the set-up runs once, while the process loads and
    only its main thread exists, in every program, test program or library that makes transfers
    (this file's objects are linked into each of them); every module that makes transfers also
    calls ensureCurlSetUp() before its first handle, which costs nothing after the first call and
    covers a module loaded later. It is never undone: curl_global_cleanup while another thread may
    still make a transfer would take the state away under it; the process's exit releases it.

    Returns true when libcurl is set up. */
bool ensureCurlSetUp();

/** Performs one prepared transfer on the calling thread through libcurl's multi interface, asking
    shouldStop every few milliseconds; a transfer it answers true for is given up at once. A
    request waiting on a slow or silent server so never holds its thread (and whoever stops that
    thread: a destructor, the next track, the quit) for the whole of its time-outs. The easy
    handle keeps its own options (time-outs included) and is left for the caller to clean up.

    Returns the transfer's result; CURLE_ABORTED_BY_CALLBACK when it was stopped. */
CURLcode performStoppableTransfer (CURL* easy, const std::function<bool()>& shouldStop);
