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

namespace
{
// While the process loads, before main and before any thread of ours starts.
[[maybe_unused]] const bool setUpWhileLoading = ensureCurlSetUp();
} // namespace
