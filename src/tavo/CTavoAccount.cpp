/*
 * Signs a user in and out while keeping three places in step: the shared user's credentials, the
 * login settings and the download queue. A login fills the credentials and selects the service
 * first, because the token request works from them, and touches settings and queue only once a
 * token has come back. A stored login takes its values from the settings instead, and a logout
 * empties all three.
 */
#include "tavo/CTavoAccount.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "tavo/TavoService.h"

using namespace juce;

namespace
{
bool isFamilyLogin (const String& service)
{
    return service == "tavo" || service == "marlo" || service == "brakewell" || service.isEmpty();
}

const char* tokenState (const String& token)
{
    return token.isEmpty() ? "token empty" : "token set";
}
} // namespace

CTavoAccount::CTavoAccount (CTavoUser& user, CTavoSession& session, CDownloadManager& downloads)
    : m_user (user), m_session (session), m_downloads (downloads)
{
}

int CTavoAccount::login (const String& user, const String& password, String service, String& token)
{
    token.clear();
    // Done before the family test, so "tidal" is both treated and stored as "tavo".
    if (service == "tidal")
        service = "tavo";
    if (service == "local")
        return kLoginRefused;
    if (user.isEmpty() || password.isEmpty())
        return kLoginIncomplete;
    const bool family = isFamilyLogin (service);
    if (family)
        selectTavoService (service);

    auto& credentials = m_user.m_credentials;
    credentials.setUser (user);
    credentials.setPassword (password);
    credentials.setService (service);
    int code = 0;
    token = getUserToken (credentials, code);
    debugTrace ("CTavoAccount::login: %s %s %s", service.toRawUTF8(), user.toRawUTF8(), tokenState (token));
    // The code matters only when there is no token; one that is neither no reply nor not
    // configured counts as a refusal.
    if (token.isEmpty())
        return code == kTavoNoReplyError         ? kLoginNoReply
               : code == kTavoNotConfiguredError ? kLoginNotConfigured
                                                 : kLoginRefused;

    auto& settings = *CAppSettings::getInstance();
    settings.setLoginUser (user);
    settings.setLoginPassword (password);
    settings.setLoginService (service);
    if (! family)
        settings.saveIfNeeded();
    // A name other than the queue's current one removes its downloads and deletes the queue file;
    // the same name keeps them.
    m_downloads.setUser (user);
    return kLoginOk;
}

int CTavoAccount::getLogin (StoredLogin& answer)
{
    auto& settings = *CAppSettings::getInstance();
    auto& credentials = m_user.m_credentials;
    answer = {};
    answer.user = settings.getLoginUser();
    answer.service = settings.getLoginService();
    const auto password = settings.getLoginPassword();
    credentials.setUser (answer.user);
    credentials.setPassword (password);
    credentials.setService (answer.service);
    selectTavoService (answer.service);
    if (answer.user.isEmpty() || password.isEmpty())
    {
        answer.user.clear();
        return kLoginOk;
    }
    int code = 0;
    answer.token = getUserToken (credentials, code);
    debugTrace ("CTavoAccount::getLogin: %s %s %s", answer.service.toRawUTF8(), answer.user.toRawUTF8(),
                tokenState (answer.token));
    // Without a token the queue is left alone, so a service that does not answer does not cost the
    // stored user the queued downloads.
    if (answer.token.isNotEmpty())
        m_downloads.setUser (answer.user);
    return kLoginOk;
}

int CTavoAccount::logout()
{
    auto& credentials = m_user.m_credentials;
    credentials.setUser ({});
    credentials.setPassword ({});
    credentials.setUid ({});
    credentials.setToken ({});
    credentials.setUauth ({});
    m_session.logout();
    auto& settings = *CAppSettings::getInstance();
    settings.setLoginUser ({});
    settings.setLoginPassword ({});
    settings.setLoginService ({});
    // The empty name differs from a signed-in one, so this empties the queue and deletes its file.
    m_downloads.setUser ({});
    settings.setTidalUserName ({});
    settings.setTidalPassword ({});
    return 0;
}
