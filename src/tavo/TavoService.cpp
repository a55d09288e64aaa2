/*
 * Sends requests to the purchases service over libcurl and turns the replies into text, JSON
 * values or single fields. A caller lists its parameters in a TavoQuery, from which makeTavoUrl
 * builds the address and describeTavoRequest a trace line with the secrets masked. openTavoRequest
 * runs the blocking transfer and gives a stream, which readTavoReply decodes and parseTavoResponse
 * searches for one key. The token functions chain these steps. One atomic flag is shared by the
 * requests: once cancelTavoRequests sets it, running transfers are given up and new ones refused
 * until allowTavoRequests clears it.
 */
#include "tavo/TavoService.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "core/StringHelpers.h"
#include "media/CurlSetup.h"

#include <juce_cryptography/juce_cryptography.h>

#include <curl/curl.h>

#include <atomic>

#include <limits>
#include <string>

using namespace juce;

namespace
{
// Decides what describeTavoRequest masks, by exact spelling. A new query key that carries a
// credential must be added here, or its value is traced in full.
bool isSecretKey (const String& key)
{
    return key == "pw" || key == "token" || key == "uauth" || key == "developerKey" || key == "clientID";
}
/** Replies carry tokens: values under such names are traced as set or empty only. */
void traceReplyProperty (const char* prefix, const String& name, const var& value)
{
    // Matches on parts of the lower-cased name, so "tokenValue" counts as secret although only
    // "token" is listed.
    const auto lower = name.toLowerCase();
    const bool secret = lower.contains ("token") || lower == "pw" || lower.contains ("password") || lower == "uauth";
    const auto text = tavoValueText (value);
    debugTrace ("%sGot JSON%s child prop = %s, child = %s", prefix, *prefix ? " Response" : "", name.toRawUTF8(),
                secret ? (text.isEmpty() ? "<empty>" : "<set>") : text.toRawUTF8());
}
} // namespace

URL makeTavoUrl (const String& base, const String& path, const TavoQuery& query)
{
    URL url (base + path);
    // withParameter returns a changed copy, so the result has to be assigned back. The parameters
    // keep the order of the query.
    for (const auto& [key, value] : query)
        url = url.withParameter (key, value);
    return url;
}

// Gives the request as readable text for the trace, without URL escaping, so it is not an address
// to send. A clientID of abc after the method session.getToken shows as
// "/secureApi.aspx?method=session.getToken&clientID=<set>".
String describeTavoRequest (const String& path, const TavoQuery& query)
{
    String text = path;
    char separator = '?';
    for (const auto& [key, value] : query)
    {
        const auto shown = isSecretKey (key) ? String (value.isEmpty() ? "<empty>" : "<set>") : value;
        text << separator << key << "=" << shown;
        separator = '&';
    }
    return text;
}

namespace
{
// Atomic because it is set from outside while a request on another thread keeps reading it.
std::atomic<bool> gTavoRequestsCancelled{ false };

// A reply larger than this is no reply of this service: the transfer is given up.
constexpr size_t kMaxTavoReplyBytes = 16 * 1024 * 1024;

// Lets a unique_ptr own the curl handle, so that each return of openTavoRequest frees it.
struct CurlCleanup
{
    void operator() (CURL* easy) const { curl_easy_cleanup (easy); }
};
} // namespace

void cancelTavoRequests()
{
    gTavoRequestsCancelled = true;
}

void allowTavoRequests()
{
    gTavoRequestsCancelled = false;
}

bool areTavoRequestsCancelled()
{
    return gTavoRequestsCancelled.load();
}

// Blocks until the reply is complete. Null means not sent, given up, failed or too large. An HTTP
// error status is not a failure here: its body comes back as a stream, and statusCode is the only
// sign of it. statusCode stays 0 when no response arrived.
std::unique_ptr<InputStream> openTavoRequest (const URL& url, int timeoutMs, int& statusCode)
{
    statusCode = 0;
    if (gTavoRequestsCancelled)
    {
        debugTrace ("openTavoRequest: not sent, the program is quitting");
        return nullptr;
    }
    // Looked at every few milliseconds, so that a request still waiting for a slow service is
    // given up at once when the program quits instead of holding the request thread (and the
    // quit) for the whole time-out.
    const auto address = url.toString (true).toStdString();
    ensureCurlSetUp();
    std::unique_ptr<CURL, CurlCleanup> easy (curl_easy_init());
    if (easy == nullptr)
        return nullptr;
    std::string body;
    // Has no captures because curl needs a plain function pointer; the body arrives through the
    // user pointer instead. Returning 0 for a block that has bytes makes curl end the transfer
    // with an error, so an oversized reply gives null rather than a cut-off text.
    curl_write_callback onBody = [] (char* data, size_t size, size_t count, void* user) -> size_t
    {
        auto& out = *static_cast<std::string*> (user);
        const size_t bytes = size * count;
        if (out.size() + bytes > kMaxTavoReplyBytes)
            return 0;
        out.append (data, bytes);
        return bytes;
    };
    // Rounded up to whole seconds, as curl takes them: 1500 ms gives 2499 / 1000 = 2. The minimum
    // of 1 matters because 0 would switch the low-speed check off.
    const long timeoutSecs = (long) std::max (1, (timeoutMs + 999) / 1000);
    curl_easy_setopt (easy.get(), CURLOPT_URL, address.c_str());
    // Keeps curl from using signals for its time-outs, which is not safe in a program with several
    // threads.
    curl_easy_setopt (easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (easy.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (easy.get(), CURLOPT_CONNECTTIMEOUT_MS, (long) timeoutMs);
    // A service that accepted the connection but sends (almost) nothing for the time-out has not
    // answered.
    curl_easy_setopt (easy.get(), CURLOPT_LOW_SPEED_LIMIT, 100L);
    // Works together with the limit of 100 bytes per second above: the transfer fails once it has
    // stayed below that rate for this long. There is no limit on the total time, so a long reply
    // that keeps flowing is not cut off.
    curl_easy_setopt (easy.get(), CURLOPT_LOW_SPEED_TIME, timeoutSecs);
    curl_easy_setopt (easy.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt (easy.get(), CURLOPT_WRITEDATA, &body);

    const auto result = performStoppableTransfer (easy.get(), [] { return gTavoRequestsCancelled.load(); });
    // Read before the result is judged, so the caller also gets the status of a transfer that
    // broke off after the response had begun.
    long status = 0;
    curl_easy_getinfo (easy.get(), CURLINFO_RESPONSE_CODE, &status);
    statusCode = (int) status;
    if (result == CURLE_ABORTED_BY_CALLBACK)
    {
        debugTrace ("openTavoRequest: given up, the program is quitting");
        return nullptr;
    }
    if (result != CURLE_OK)
        return nullptr;
    // An empty reply is an empty stream. Not one made from an empty block: JUCE would copy that
    // block from its null pointer.
    if (body.empty())
        return std::make_unique<MemoryInputStream> ("", 0, false);
    // The stream takes over its own copy of the bytes, since body is destroyed on return.
    return std::make_unique<MemoryInputStream> (MemoryBlock (body.data(), body.size()));
}

String tavoValueText (const var& value)
{
    if (value.isArray() || value.isVoid())
        return {};
    if (value.isBool())
        return (bool) value ? "1" : "0";
    return value.toString();
}

// Accepts plain digits only, so a sign, a space or a decimal point gives 0, the same value that
// stands for no id.
int64 parseTavoId (const String& text)
{
    if (text.isEmpty() || ! text.containsOnly ("0123456789"))
        return 0;
    int64 id = 0;
    for (auto c : text)
    {
        const int digit = (int) (c - '0');
        // Tests before multiplying, so id never overflows. At 922337203685477580 a next digit of 7
        // gives the largest int64 and passes; with 8 the bound drops to 922337203685477579 and the
        // result is 0.
        if (id > (std::numeric_limits<int64>::max() - digit) / 10)
            return 0;
        id = id * 10 + digit;
    }
    return id;
}

// Turns reply bytes into a String that is valid whatever the service sent. Text with a UTF-16 byte
// order mark is left to JUCE; the rest is taken as UTF-8 and checked character by character, with
// U+FFFD put in place of bad bytes.
String tavoReplyText (const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8*> (data);
    if (size >= 2 && ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff)))
        return String::createStringFromData (data, (int) size);
    // Skips a UTF-8 byte order mark, which is no part of the JSON text.
    size_t i = (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) ? 3 : 0;
    std::string out;
    out.reserve (size);
    while (i < size)
    {
        const uint8 b = bytes[i];
        // The length that the lead byte announces. 0 marks bytes that cannot start a character:
        // stray continuation bytes, 0xc0 and 0xc1, values above 0xf4, and the zero byte, which
        // would end the String early.
        const size_t length = (b >= 0x01 && b < 0x80)    ? 1
                              : (b >= 0xc2 && b <= 0xdf) ? 2
                              : (b >= 0xe0 && b <= 0xef) ? 3
                              : (b >= 0xf0 && b <= 0xf4) ? 4
                                                         : 0;
        // A character cut off by the end of the data fails here, before its missing bytes could be
        // read.
        bool ok = length > 0 && length <= size - i;
        for (size_t k = 1; ok && k < length; ++k)
            ok = (bytes[i + k] & 0xc0) == 0x80;
        // No overlong forms, surrogates or code points above U+10FFFF.
        if (ok && length >= 3)
        {
            const uint8 next = bytes[i + 1];
            ok = ! ((b == 0xe0 && next < 0xa0) || (b == 0xed && next >= 0xa0) || (b == 0xf0 && next < 0x90) ||
                    (b == 0xf4 && next >= 0x90));
        }
        if (ok)
        {
            out.append (reinterpret_cast<const char*> (bytes + i), length);
            i += length;
        }
        else
        {
            out += "\xef\xbf\xbd";
            // Moves on by one byte only, so a good character right after a bad byte survives: 0xc3
            // 0x41 becomes U+FFFD followed by "A".
            ++i;
        }
    }
    return String::fromUTF8 (out.data(), (int) out.size());
}

String readTavoReply (InputStream& stream)
{
    MemoryBlock block;
    stream.readIntoMemoryBlock (block);
    return tavoReplyText (block.getData(), block.getSize());
}

var parseTavoJson (const String& text)
{
    var parsed;
    // Text that does not parse gives a void value, which the walks in the record code report as
    // false.
    return parseJsonText (text, parsed).wasOk() ? parsed : var();
}

var parseTavoJson (InputStream& stream)
{
    return parseTavoJson (readTavoReply (stream));
}

// Looks for key only among the direct properties of the top-level "Response" object and gives its
// text. Empty stands for a bad reply, a missing key, a null and an empty value alike.
String parseTavoResponse (const String& jsonText, const String& key)
{
    const auto parsed = parseTavoJson (jsonText);
    if (parsed.getDynamicObject() == nullptr)
        return {};

    String result;
    for (const auto& property : parsed.getDynamicObject()->getProperties())
    {
        if (property.value.isVoid())
            continue;
        const auto name = property.name.toString();
        traceReplyProperty ("", name, property.value);
        auto* response = property.value.getDynamicObject();
        if (name != "Response" || response == nullptr)
            continue;
        for (const auto& inner : response->getProperties())
        {
            if (inner.value.isVoid())
                continue;
            const auto innerName = inner.name.toString();
            traceReplyProperty ("   ", innerName, inner.value);
            if (innerName == key)
                result = tavoValueText (inner.value);
            // The uid may also sit one level deeper. Whichever comes later in the reply wins: with
            // "uid": 5 followed by a qzCustomerAuth holding uid 7, the result is 7. A
            // qzCustomerAuth object without a uid sets the result back to empty.
            if (key == "uid" && innerName == "qzCustomerAuth")
            {
                String customerUid;
                if (auto* auth = inner.value.getDynamicObject())
                    for (const auto& a : auth->getProperties())
                        if (! a.value.isVoid() && a.name.toString() == "uid")
                            customerUid = tavoValueText (a.value);
                result = customerUid;
            }
        }
    }
    return result;
}

// Signs the user in and stores the uid in the credentials as a side effect. errorCode covers only
// missing settings and a missing reply; a refused sign-in leaves it at 0, so the caller must also
// check the token for being empty.
String getUserToken (CLoginCredentials& credentials, int& errorCode)
{
    errorCode = 0;
    String base, clientId, developerKey, message;
    CMirelError error;
    // Stops at the first setting that cannot be read, so message is about that one.
    if (! readTavoServiceSetting (TavoServiceSetting::secureApiBase, base, error, message) ||
        ! readTavoServiceSetting (TavoServiceSetting::clientId, clientId, error, message) ||
        ! readTavoServiceSetting (TavoServiceSetting::developerKey, developerKey, error, message))
    {
        debugTrace ("getUserToken: %s", message.toRawUTF8());
        errorCode = kTavoNotConfiguredError;
        return {};
    }

    const TavoQuery query{ { "method", "session.getUserToken" },
                           { "clientID", clientId },
                           { "developerKey", developerKey },
                           { "user", credentials.getUser() },
                           { "pw", credentials.getPassword() } };
    debugTrace ("getUserToken = %s", describeTavoRequest ("/secureApi.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/secureApi.aspx", query), kTavoRequestTimeoutMs, status);
    if (stream == nullptr)
    {
        errorCode = kTavoNoReplyError;
        return {};
    }

    const auto reply = readTavoReply (*stream);
    // The reply carries the token itself, so only its status is traced.
    debugTrace ("getUserToken callResults = status %d, %d bytes", status, (int) reply.getNumBytesAsUTF8());
    const auto token = parseTavoResponse (reply, "tokenValue");
    const auto uid = parseTavoResponse (reply, "uid");
    if (uid.isNotEmpty())
        debugTrace ("getUserToken uid = %s", uid.toRawUTF8());
    // Reached only once a reply came, so the earlier failures leave the old uid alone. A reply
    // without a uid replaces it with an empty one.
    credentials.setUid (uid);
    return token;
}

// Asks for a token that belongs to no user, so no credentials are needed. Each kind of failure
// gives an empty string, without an error code to tell them apart.
String getSessionToken()
{
    String base, clientId, developerKey, message;
    CMirelError error;
    if (! readTavoServiceSetting (TavoServiceSetting::secureApiBase, base, error, message) ||
        ! readTavoServiceSetting (TavoServiceSetting::clientId, clientId, error, message) ||
        ! readTavoServiceSetting (TavoServiceSetting::developerKey, developerKey, error, message))
        return {};
    const TavoQuery query{ { "method", "session.getToken" },
                           { "clientID", clientId },
                           { "developerKey", developerKey } };
    debugTrace ("Calling Tavo = %s", describeTavoRequest ("/secureApi.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/secureApi.aspx", query), kTavoRequestTimeoutMs, status);
    if (stream == nullptr)
        return {};
    return parseTavoResponse (readTavoReply (*stream), "tokenValue");
}

// Hashes the salt, an underscore and the decimal uid as UTF-8: salt "abc" and uid 42 hash the text
// "abc_42". The result is 32 lower-case hex digits.
String makeDownloadQueueDigest (const String& salt, int64 uid)
{
    return MD5 ((salt + "_" + String (uid)).toUTF8()).toHexString();
}
