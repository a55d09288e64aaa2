#pragma once

/** The result object that most operations return or fill: one integer code, 0 for success.
    Codes in use: 2 allocation failure while a parameter set is filled from text, 3 unreadable or
    refused document, 4 position out of range or null listener, 5 missing account texts. */
class CMirelError
{
public:
    CMirelError() = default;
    CMirelError (int code) : m_code (code) {}
    CMirelError (const CMirelError&) = default;
    CMirelError& operator= (const CMirelError&) = default;
    CMirelError& operator= (int code)
    {
        m_code = code;
        return *this;
    }
    virtual ~CMirelError() = default;

    bool setCode (int code)
    {
        m_code = code;
        return true;
    }
    int getCode() const { return m_code; }
    bool ok() const { return m_code == 0; }

    int m_code = 0;
};
