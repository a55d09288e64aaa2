#pragma once

#include "core/CLoginCredentials.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>
#include <vector>

/* Requests of the purchases service's web API. Every request is a synchronous GET on the
   caller's thread. Query values are percent-encoded as they are sent, and the URLs written to
   the trace never carry a password, token, key or digest: only whether each one is set. */

/** Ordered query keys and values, as the service expects them. */
using TavoQuery = std::vector<std::pair<juce::String, juce::String>>;

/** Connection time-out of the service requests. */
constexpr int kTavoRequestTimeoutMs = 60000;
/** Error code of getUserToken when no reply came (also when the request was cancelled). */
constexpr int kTavoNoReplyError = 7;
/** Error code of getUserToken when the service's address or keys are not in the settings. */
constexpr int kTavoNotConfiguredError = 5;

/** The URL of a request: base + path, then the keys in order with encoded values. */
juce::URL makeTavoUrl (const juce::String& base, const juce::String& path, const TavoQuery& query);

/** The request target as the trace shows it: secret values replaced by "<set>" or "<empty>". */
juce::String describeTavoRequest (const juce::String& path, const TavoQuery& query);

/** A GET with the service's conventions; null when no reply came or the request was cancelled.
    The status code is filled whenever the server answered. The reply is read whole before this
    returns. */
std::unique_ptr<juce::InputStream> openTavoRequest (const juce::URL& url, int timeoutMs, int& statusCode);

/** Gives up every service request in flight (within a few milliseconds) and refuses new ones,
    until allowTavoRequests: the program's quit calls it, so no request thread holds the quit for
    a slow service's time-out. Process-wide, like the service's current addresses. */
void cancelTavoRequests();
void allowTavoRequests();
bool areTavoRequestsCancelled();

/** A reply's bytes as text: UTF-8 with every byte that does not start a well-formed sequence
    (and every NUL) replaced by U+FFFD, a leading byte-order mark dropped; UTF-16 with its mark is
    decoded. JUCE's text walks read past the end of malformed UTF-8, so no reply reaches them
    unchecked. */
juce::String tavoReplyText (const void* data, size_t size);
/** The whole stream read and made text as above. */
juce::String readTavoReply (juce::InputStream& stream);

/** A reply's JSON text parsed (void when it does not parse). A number of more than 18 digits
    before its point is read as a string of the same characters: JUCE's reader would overflow on
    it, and no value of the service needs that many digits. */
juce::var parseTavoJson (const juce::String& text);
/** The whole stream read as text and parsed as above. */
juce::var parseTavoJson (juce::InputStream& stream);

/** The value text of a key in a service reply (see the .cpp for the walk); empty when none. */
juce::String parseTavoResponse (const juce::String& jsonText, const juce::String& key);

/** An id as a reply gives it (user id, uid): its decimal digits; 0 when the text is empty, holds
    anything but digits or is too large for 64 bits, so that a garbled id never stands for
    another user. */
juce::int64 parseTavoId (const juce::String& text);

/** The text form of a reply value: arrays give empty, booleans 1 or 0, numbers decimal. */
juce::String tavoValueText (const juce::var& value);

/** The user token for the credentials' user and password; empty on failure (errorCode 7 when no
    reply came, 5 when the service is not configured). Stores the reply's uid into the
    credentials. */
juce::String getUserToken (CLoginCredentials& credentials, int& errorCode);

/** A session token of the program; empty on failure. */
juce::String getSessionToken();

/** The download-queue digest of a uid: MD5 of salt + "_" + uid, 32 lower-case hex digits. */
juce::String makeDownloadQueueDigest (const juce::String& salt, juce::int64 uid);
