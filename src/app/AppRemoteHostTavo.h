#pragma once

#include "remote/VeloraRemoteManagerTavo.h"
#include "tavo/ITavoLibraryFiler.h"

class VeloraForTavoApplication;
class VLXPlaylistManager;

/** The application's side of the purchases service: the streaming login and the library-change
    flags for the bridge's account requests, and the filing of finished downloads into the music
    library (on the download threads). */
class AppRemoteHostTavo : public IRemoteTavoHost, public ITavoLibraryFiler
{
public:
    explicit AppRemoteHostTavo (VeloraForTavoApplication& app) : m_app (app) {}

    int tidalLogin (const juce::String& user, const juce::String& password, bool flag) override;
    void setLibraryChanges (const IRemoteHost::LibraryChanges& changes) override;
    bool addFilesToLibrary (const juce::String& path, juce::String& location, bool organise, bool addToITunes) override;

private:
    VeloraForTavoApplication& m_app;
};

/** Files a finished download through the library's filing operation and reports the folder where
    the file lies afterwards. A file the library could not read is moved into a subfolder named
    after the part of its name before the first "_" (the whole name without extension when there
    is none), which is reported instead; the result is false then. */
bool fileDownloadIntoLibrary (VLXPlaylistManager& library, const juce::String& path, juce::String& location,
                              bool organise, bool addToITunes);
