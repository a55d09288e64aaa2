#pragma once

#include "core/CMirelError.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

class CMirelAudioFile;

/** Downloads one web URL with libcurl into the memory of the loader that owns it, so that the
    loader can decode the track while it arrives. The announced length is checked against the
    loader's memory cap before anything is allocated; a body without a length grows a buffer up
    to the same cap. Failures before the first body byte are retried a bounded number of times. */
class CCurlThread : public juce::Thread
{
public:
    static constexpr int kMaxAttempts = 3;

    CCurlThread (const juce::String& url, CMirelAudioFile* owner);
    ~CCurlThread() override;

    void run() override;

    /** True until a transfer has failed for good. */
    bool isOk() const { return m_ok.load(); }
    /** Why the transfer failed (curl's text or the HTTP status); success while it has not. */
    CMirelError getError() const;
    int getAttempts() const { return m_attempts.load(); }

    /** Reachability probe: a POST with no body, 10 s to connect, at most 5 redirects; succeeds once
        response headers have arrived (whatever the status). The body is not read. shouldStop,
        when given, is asked while the probe waits (several times a second): true abandons it. */
    static CMirelError probe (const juce::String& url, const std::function<bool()>& shouldStop = {});

    // libcurl callbacks (user data: this thread)
    static size_t headerCallback (char* line, size_t size, size_t count, void* self);
    static size_t writeCallback (char* data, size_t size, size_t count, void* self);

private:
    bool ownerStopping() const;
    void fail (const juce::String& text);

    CMirelAudioFile* m_owner;
    juce::String m_url;
    std::atomic<bool> m_ok{ true };
    std::atomic<int> m_attempts{ 0 };
    void* m_curl = nullptr;
    juce::int64 m_pendingLength = -1; // Content-Length of the response being received, -1 when none
    mutable juce::CriticalSection m_errorLock;
    CMirelError m_error;
};
