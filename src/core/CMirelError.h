#pragma once

#include <juce_core/juce_core.h>

/** The codes a CMirelError carries; 0 is success. */
enum CMirelErrorCode : int
{
    kMirelNoError = 0,
    kMirelOutOfMemory = 2,        // allocation failure while a parameter set is filled from text
    kMirelBadDocument = 3,        // unreadable or refused document (a text file read fails the same way)
    kMirelOutOfRange = 4,         // position out of range or null listener
    kMirelMissingAccountText = 5, // missing account texts
    kMirelFileWriteFailed = 6,    // a file could not be written
    kMirelMediaUnavailable = 7,   // a media file, stream or download that cannot be opened or decoded
};

/** The result that most operations return or fill: a code, 0 for success, and for failures that
    a person reads (media loads) the reason as text. Used like juce::Result: return
    CMirelError::success() or CMirelError::fail (...), test with ok() or failed(). */
class CMirelError
{
public:
    CMirelError() = default;
    CMirelError (int code) : m_code (code) {}
    CMirelError (int code, const juce::String& message) : m_code (code), m_message (message) {}
    CMirelError (const CMirelError&) = default;
    CMirelError& operator= (const CMirelError&) = default;
    CMirelError& operator= (int code)
    {
        m_code = code;
        m_message.clear();
        return *this;
    }
    virtual ~CMirelError() = default;

    static CMirelError success() { return CMirelError(); }
    /** A failure with its reason; media failures unless another code is given. */
    static CMirelError fail (const juce::String& message, int code = kMirelMediaUnavailable)
    {
        return CMirelError (code, message);
    }

    bool setCode (int code)
    {
        m_code = code;
        return true;
    }
    int getCode() const { return m_code; }
    bool ok() const { return m_code == kMirelNoError; }
    bool failed() const { return ! ok(); }
    explicit operator bool() const { return ok(); }
    /** The reason of a failure; empty on success and for failures that carry only a code. */
    const juce::String& getErrorMessage() const { return m_message; }

    int m_code = kMirelNoError;
    juce::String m_message;
};
