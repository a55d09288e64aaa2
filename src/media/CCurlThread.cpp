#include "CCurlThread.h"

#include "CMirelAudioFile.h"
#include "CurlSetup.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
/** The value of a header line when its name matches, case-insensitively (HTTP/2 sends lower case). */
bool headerValue (const char* line, size_t length, const char* name, juce::String& value)
{
    const size_t n = std::strlen (name);
    if (length <= n || line[n] != ':')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower ((unsigned char) line[i]) != std::tolower ((unsigned char) name[i]))
            return false;
    value = juce::String (line + n + 1, length - n - 1).trim();
    return true;
}
} // namespace

namespace
{
/** Lets a stop request end a transfer that is still waiting for the server. */
int stopWhenAsked (void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<CCurlThread*> (self)->threadShouldExit() ? 1 : 0;
}

size_t discardBody (char*, size_t, size_t, void*)
{
    return 0; // the headers are all the probe wants: stop at the first body byte
}

constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutMs = 10000;
constexpr long kProbeTimeoutMs = 20000;
constexpr long kTransferTimeoutMs = 240000;
// A failed attempt waits this long times its number before the next one.
constexpr int kRetryBackoffMs = 200;

/** The options every transfer shares: the address, web protocols only (redirects too, up to
    kMaxRedirects), no signals (the transfers run on worker threads), the time limits, and curl's
    own reason text in errorText. */
void setCommonOptions (CURL* curl, const juce::String& url, char* errorText, long timeoutMs)
{
    curl_easy_setopt (curl, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt (curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_ERRORBUFFER, errorText);
}

/** curl's reason for a failed transfer: its error text, or the text of its code. */
juce::String curlReason (const char* errorText, CURLcode result)
{
    return errorText[0] != 0 ? juce::String (errorText) : juce::String (curl_easy_strerror (result));
}
} // namespace

namespace
{
int probeStopWhenAsked (void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& shouldStop = *static_cast<const std::function<bool()>*> (stop);
    return shouldStop() ? 1 : 0;
}
} // namespace

CMirelError CCurlThread::probe (const juce::String& url, const std::function<bool()>& shouldStop)
{
    ensureCurlSetUp();
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return CMirelError::fail ("cannot create a transfer");
    char errorText[CURL_ERROR_SIZE] = {};
    setCommonOptions (curl, url, errorText, kProbeTimeoutMs);
    curl_easy_setopt (curl, CURLOPT_POST, 1L);
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, &discardBody);
    if (shouldStop)
    {
        // curl asks about once a second, and more often while data moves; a stop ends the wait.
        curl_easy_setopt (curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (curl, CURLOPT_XFERINFOFUNCTION, &probeStopWhenAsked);
        curl_easy_setopt (curl, CURLOPT_XFERINFODATA, &shouldStop);
    }
    const CURLcode result = curl_easy_perform (curl);
    long status = 0;
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup (curl);
    if (status > 0)
        return CMirelError::success();
    if (result == CURLE_ABORTED_BY_CALLBACK)
        return CMirelError::fail ("stopped");
    return CMirelError::fail (curlReason (errorText, result));
}

CCurlThread::CCurlThread (const juce::String& url, CMirelAudioFile* owner)
    : juce::Thread ("CCurlThread"), m_owner (owner), m_url (url)
{
}

CCurlThread::~CCurlThread()
{
    stopThread (30000);
}

CMirelError CCurlThread::getError() const
{
    const juce::ScopedLock lock (m_errorLock);
    return m_error;
}

void CCurlThread::fail (const juce::String& text)
{
    {
        const juce::ScopedLock lock (m_errorLock);
        m_error = CMirelError::fail (text);
    }
    m_ok = false;
}

bool CCurlThread::ownerStopping() const
{
    return m_owner == nullptr || m_owner->threadShouldExit() || threadShouldExit();
}

void CCurlThread::run()
{
    ensureCurlSetUp();
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt)
    {
        m_attempts = attempt;
        CURL* curl = curl_easy_init();
        if (curl == nullptr)
        {
            fail ("cannot create a transfer");
            return;
        }
        m_curl = curl;
        m_pendingLength = -1;
        char errorText[CURL_ERROR_SIZE] = {};
        setCommonOptions (curl, m_url, errorText, kTransferTimeoutMs);
        curl_easy_setopt (curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt (curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, &CCurlThread::writeCallback);
        curl_easy_setopt (curl, CURLOPT_HEADERFUNCTION, &CCurlThread::headerCallback);
        curl_easy_setopt (curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt (curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (curl, CURLOPT_XFERINFOFUNCTION, &stopWhenAsked);
        curl_easy_setopt (curl, CURLOPT_XFERINFODATA, this);

        const CURLcode result = curl_easy_perform (curl);
        long httpStatus = 0;
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &httpStatus);
        curl_easy_cleanup (curl);
        m_curl = nullptr;

        if (result == CURLE_OK)
        {
            const bool ok = m_owner != nullptr && (m_owner->m_contentLength.load() <= 0 ||
                                                   m_owner->m_bytesReceived.load() == m_owner->m_contentLength.load());
            if (! ok)
                fail ("the transfer ended before the announced length");
            if (m_owner != nullptr)
                m_owner->m_dataArrived.signal();
            return;
        }

        const juce::String text = curlReason (errorText, result);
        std::printf ("CURL ERROR: %s\n", text.toRawUTF8());
        std::fflush (stdout);
        // A retry can only start over: once body bytes have arrived, or the server refused the
        // request itself (4xx), or the loader is stopping, the failure stands.
        const bool clientError = result == CURLE_HTTP_RETURNED_ERROR && httpStatus >= 400 && httpStatus < 500;
        const bool retry = attempt < kMaxAttempts && ! clientError && ! ownerStopping() && m_owner != nullptr &&
                           m_owner->m_bytesReceived.load() == 0 && getError().ok();
        if (! retry)
        {
            if (getError().ok())
                fail (text);
            else
                m_ok = false;
            if (m_owner != nullptr)
                m_owner->m_dataArrived.signal();
            return;
        }
        wait (kRetryBackoffMs * attempt);
        if (ownerStopping())
        {
            fail ("stopped");
            break;
        }
    }
    if (m_owner != nullptr)
        m_owner->m_dataArrived.signal();
}

size_t CCurlThread::headerCallback (char* line, size_t size, size_t count, void* self)
{
    auto* t = static_cast<CCurlThread*> (self);
    const size_t length = size * count;
    if (length >= 5 && std::memcmp (line, "HTTP/", 5) == 0)
    {
        // A new response (after a redirect, or a 100 Continue): its own length counts.
        t->m_pendingLength = -1;
        return length;
    }
    juce::String value;
    if (! headerValue (line, length, "Content-Length", value))
        return length;
    if (t->m_owner == nullptr)
    {
        std::printf ("curl_header_callback maf is NULL!!\n");
        return 0;
    }
    if (t->ownerStopping())
    {
        std::printf ("curl_header_callback thread exit signalled\n");
        return 0;
    }
    if (! value.containsOnly ("0123456789") || value.length() > 18)
    {
        t->fail ("bad Content-Length header \"" + value + "\"");
        return 0;
    }
    const juce::int64 announced = value.getLargeIntValue();
    if (announced > CMirelAudioFile::getMemoryCap())
    {
        t->fail ("the server announces " + juce::String (announced) + " bytes, more than the memory cap of " +
                 juce::String (CMirelAudioFile::getMemoryCap()) + " bytes");
        return 0;
    }
    t->m_pendingLength = announced;
    return length;
}

size_t CCurlThread::writeCallback (char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<CCurlThread*> (self);
    const size_t length = size * count;
    auto* owner = t->m_owner;
    if (owner == nullptr)
    {
        std::printf ("curl_callback maf is NULL!!\n");
        return 0;
    }
    if (t->ownerStopping())
    {
        std::printf ("curl_callback thread exit signalled\n");
        return 0;
    }
    const juce::int64 received = owner->m_bytesReceived.load();
    juce::int64 capacity = owner->m_streamCapacity.load();
    if (owner->m_streamData == nullptr)
    {
        // The buffer is made once, when the body starts, so a redirect's length never leaves a
        // buffer behind that the decoder might still look at. Without a length it grows, and the
        // loader reads it only after the transfer has ended.
        const juce::int64 initial = t->m_pendingLength > 0 ? t->m_pendingLength : (juce::int64) 1 << 20;
        owner->m_streamData.calloc ((size_t) initial);
        owner->m_streamCapacity = capacity = initial;
        if (t->m_pendingLength > 0)
            owner->m_contentLength = t->m_pendingLength;
    }
    if (received + (juce::int64) length > capacity)
    {
        if (owner->m_contentLength.load() > 0)
        {
            t->fail ("the server sent more than the " + juce::String (owner->m_contentLength.load()) +
                     " bytes it announced");
            return 0;
        }
        juce::int64 grown = capacity;
        while (grown < received + (juce::int64) length)
            grown *= 2;
        if (grown > CMirelAudioFile::getMemoryCap())
        {
            t->fail ("the download passes the memory cap of " + juce::String (CMirelAudioFile::getMemoryCap()) +
                     " bytes");
            return 0;
        }
        owner->m_streamData.realloc ((size_t) grown);
        owner->m_streamCapacity = capacity = grown;
    }
    std::memcpy (owner->m_streamData.get() + received, data, length);
    owner->m_bytesReceived.store (received + (juce::int64) length);
    owner->m_dataArrived.signal();
    return length;
}
