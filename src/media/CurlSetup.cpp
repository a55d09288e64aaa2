/*
 * Sets libcurl up through one call_once, which a namespace-scope constant triggers during static
 * initialisation, and drives a single easy handle on a temporary multi handle so that a stop can
 * take effect between polls.
 */
#include "CurlSetup.h"

#include <curl/curl.h>

#include <mutex>

bool ensureCurlSetUp()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once (once, [] { ready = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

CURLcode performStoppableTransfer (CURL* easy, const std::function<bool()>& shouldStop)
{
    // How often a transfer in flight looks whether it should stop.
    constexpr int kStopPollMs = 50;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle (multi, easy);
    bool stopped = false;
    int running = 1;
    while (running > 0)
    {
        if (curl_multi_perform (multi, &running) != CURLM_OK || running == 0)
            break;
        // Asked after each perform and before the wait, so an already requested stop costs no
        // further poll.
        if (shouldStop && shouldStop())
        {
            stopped = true;
            break;
        }
        curl_multi_poll (multi, nullptr, 0, kStopPollMs, nullptr);
    }
    // Stays the result when the loop ends without a DONE message for this handle.
    CURLcode result = CURLE_RECV_ERROR;
    int queued = 0;
    while (auto* message = curl_multi_info_read (multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    // The handle must leave the multi handle before that is destroyed, as the caller goes on
    // owning it.
    curl_multi_remove_handle (multi, easy);
    curl_multi_cleanup (multi);
    return stopped ? CURLE_ABORTED_BY_CALLBACK : result;
}

namespace
{
// While the process loads, before main and before any thread of ours starts.
[[maybe_unused]] const bool setUpWhileLoading = ensureCurlSetUp();
} // namespace
