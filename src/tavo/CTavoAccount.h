#pragma once

#include "tavo/CDownloadManager.h"
#include "tavo/CTavoUser.h"

#include <juce_core/juce_core.h>

/** The account side of the remote bridge's login, getLogin and logout: checks the credentials
    against the service, keeps the account in the settings and switches the download queue to the
    user. The bridge adds what lies outside the service (playback, the streaming login, the
    library flags) and turns the results into its replies. */
class CTavoAccount
{
public:
    CTavoAccount (CTavoUser& user, CTavoSession& session, CDownloadManager& downloads);

    /** Failure codes: 0 success, 1 the service refused the user name or password (or the service
        word allows no login), 2 no user name or no password was given, 5 the service is not
        configured (its address or keys are missing from the settings), 7 the service did not
        answer. */
    static constexpr int kLoginOk = 0;
    static constexpr int kLoginRefused = 1;
    static constexpr int kLoginIncomplete = 2;
    static constexpr int kLoginNotConfigured = 5;
    static constexpr int kLoginNoReply = 7;

    /** Logs in; on success token holds the user token and the account is stored. */
    int login (const juce::String& user, const juce::String& password, juce::String service, juce::String& token);

    struct StoredLogin
    {
        juce::String user, token, service;
    };
    /** Reloads the stored account and asks for a token: success with an empty token when the
        service refuses or does not answer. Without a stored user or password there is nobody to
        report: success with an empty user and token (nothing is asked of the service). The stored
        password stays here: it is never handed to a remote. */
    int getLogin (StoredLogin& answer);

    /** Forgets the account: credentials, stored keys and the download queue. Never fails. */
    int logout();

private:
    CTavoUser& m_user;
    CTavoSession& m_session;
    CDownloadManager& m_downloads;
};
