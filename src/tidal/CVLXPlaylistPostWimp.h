#pragma once

#include "core/CTrackList.h"

#include <juce_gui_basics/juce_gui_basics.h>

class VLXPlaylistCollection;

/** The older catalogue API's playlist writer: creates a user playlist named after its target list
    and adds the list's tracks to it, on a thread behind a progress window. Logs in with the stored
    account when made; its creator starts it with the window's own start operations. */
class CVLXPlaylistPostWimp : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CVLXPlaylistPostWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection, const juce::String& title,
                          bool hasProgressBar, bool hasCancelButton, int cancellingTimeOutMs,
                          const juce::String& cancelButtonText, juce::Component* componentToCentreAround);
    ~CVLXPlaylistPostWimp() override;

    void run() override;
    /** Creates the playlist and adds the tracks; false when the list was missing, a request could
        not be made or was refused, or the server's "status" was not 200. */
    virtual bool post();
    /** Logs in (always a request) and records whether the account gave a session. */
    bool login (const juce::String& url, const juce::String& userName, const juce::String& password);

    CTrackList* m_targetList = nullptr;
    VLXPlaylistCollection* m_targetCollection = nullptr;
    bool m_result = true;
    juce::String m_userMessage;
    juce::String m_url;
    juce::String m_userName, m_password;
    juce::String m_sessionId, m_userId, m_countryCode;
};
