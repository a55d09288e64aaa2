#pragma once

// What the bridge's purchases-service requests need beyond the service client: the streaming
// login and the application's library-change flags (the application implements it), and the
// download-status answer.

#include "remote/RemoteHost.h"
#include "tavo/CDownloadManager.h"
#include "tavo/CTavoUser.h"

#include <juce_core/juce_core.h>

#include <string>

/** The application's side of the account requests. Called on the request threads. */
class IRemoteTavoHost
{
public:
    virtual ~IRemoteTavoHost() = default;
    /** Logs in to the streaming catalogue; 0 on success. */
    virtual int tidalLogin (const juce::String& user, const juce::String& password, bool flag) = 0;
    /** Sets the application's four library-change flags to these values. */
    virtual void setLibraryChanges (const IRemoteHost::LibraryChanges& changes) = 0;
};

/** The download-status answer: one object per media id of the queued items (ascending), with
    its tracks in list order. The caller holds the manager's instance-list lock. */
std::string makeDownloadStatusText (const CDownloadManager& manager);
