/*
 * Creates a playlist on the service in two form posts: the first makes it under the target list's
 * name, the second adds the list's track ids. The constructor logs in on the calling thread, so
 * the session fields are set before run() reads them. The target list carries state between the
 * posts: the uuid and ETag of the first reply are written to it and used by the second.
 */
#include "CVLXPlaylistPostWimp.h"

#include "CVLXTrackScannerTidal.h"
#include "CVLXTrackScannerWimp.h"
#include "TidalEndpoints.h"
#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"

CVLXPlaylistPostWimp::CVLXPlaylistPostWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection,
                                            const juce::String& title, bool hasProgressBar, bool hasCancelButton,
                                            int cancellingTimeOutMs, const juce::String& cancelButtonText,
                                            juce::Component* componentToCentreAround)
    : juce::ThreadWithProgressWindow (title, hasProgressBar, hasCancelButton, cancellingTimeOutMs, cancelButtonText,
                                      componentToCentreAround),
      m_targetList (targetList), m_targetCollection (targetCollection)
{
    auto* settings = CAppSettings::getInstance();
    login ({}, settings->getTidalUserName(), settings->getTidalPassword());
}

CVLXPlaylistPostWimp::~CVLXPlaylistPostWimp()
{
    // run() uses this object's fields, so its thread gets up to ten seconds to end before they are
    // destroyed.
    stopThread (10000);
}

bool CVLXPlaylistPostWimp::login (const juce::String& url, const juce::String& userName, const juce::String& password)
{
    m_url = url;
    m_userName = userName;
    m_password = password;
    // Fills the three session fields by reference; a session id that is not empty is the only sign
    // of success used here.
    wimpLoginRequest (userName, password, m_userId, m_sessionId, m_countryCode);
    CAppSettings::getInstance()->setActivationValid (m_sessionId.isNotEmpty());
    return m_sessionId.isNotEmpty();
}

void CVLXPlaylistPostWimp::run()
{
    m_result = post();
}

bool CVLXPlaylistPostWimp::post()
{
    if (m_targetList == nullptr)
        return false;
    const auto api = getTidalEndpoints().apiBase;
    const auto keys = "&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode);
    const auto session = "sessionId=" + tidalEscape (m_sessionId);

    const auto createForm = session + "&title=" + tidalEscape (m_targetList->Name) + keys;
    const auto created =
        CVLXTrackScannerTidal::exchange (api + "/v1/users/" + tidalEscape (m_userId) + "/playlists", {}, &createForm);
    bool result = created.opened && created.status < 400;
    if (result)
    {
        if (created.etag.isNotEmpty())
            m_targetList->TidalETag = created.etag;
        CVLXTrackScannerTidal::walkProperties (
            created.json,
            [this] (const juce::String& name, const juce::String& text, const juce::var&)
            {
                if (name == "uuid")
                    m_targetList->TidalPlaylistUuid = text;
                return true;
            });
    }

    // The tracks go to the playlist the list names, also when the creation failed and the list
    // already named one.
    juce::String trackIds;
    {
        // Held just to copy the ids, so that the request below does not keep the list locked.
        const ScopedFilingLock sl (*m_targetList);
        // The last id gets a comma too: 11 and 22 become "11,22,", and an empty list gives an
        // empty string.
        for (const auto& track : m_targetList->m_tracks)
            trackIds += track->TidalId + ",";
    }
    const auto addForm = session + "&trackIds=" + tidalEscape (trackIds) + keys;
    const auto added = CVLXTrackScannerTidal::exchange (api + "/v1/playlists/" +
                                                            tidalEscape (m_targetList->TidalPlaylistUuid) + "/tracks",
                                                        m_targetList->TidalETag, &addForm, true);
    // This step can only lower the result: after a failed creation it stays false even if the
    // tracks were added.
    if (! added.opened || added.status >= 400)
        result = false;
    // An error reply is read as well, so that a userMessage in it reaches m_userMessage.
    if (added.opened)
        CVLXTrackScannerTidal::walkProperties (
            added.json,
            [&] (const juce::String& name, const juce::String& text, const juce::var&)
            {
                // The status in the body must be exactly 200: 201 fails here although an HTTP
                // status of 201 passes above. Text that is no number reads as 0 and fails too.
                if (name == "status" && text.getIntValue() != 200)
                    result = false;
                else if (name == "uuid" && added.status < 400)
                    m_targetList->TidalPlaylistUuid = text;
                else if (name == "userMessage")
                    m_userMessage = text;
                return true;
            });
    return result;
}
