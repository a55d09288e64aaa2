// A host program built against nothing but the SDK's public headers and shared library: it
// obtains the service, registers a listener and sees the listener called back. Exit code 0 and
// the line "public-api-host: ok" mean success.

#include "VeloraRemoteSDK.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
class RemoteListener final : public IVeloraRemoteServiceListener
{
public:
    void onServicePublishSuccess (int&) override {}
    void onServicePublishError() override {}
    void onAuthenticationRequest (ConnectionData&) override {}
    void onClientDisconnected (int&) override {}
    void onAuthenticationStatus (int& code, bool& authenticated) override
    {
        lastCode = code;
        lastAuthenticated = authenticated;
        ++statusCalls;
    }

    int lastCode = 0;
    bool lastAuthenticated = true;
    int statusCalls = 0;
};

int fail (const char* what)
{
    std::printf ("public-api-host: FAILED: %s\n", what);
    return 1;
}
} // namespace

int main (int argc, char* argv[])
{
    // Started as a browser helper would be: the library must have made no service while loading
    // (the test reads the output for its start-up line).
    if (argc > 1 && std::string (argv[1]) == "--juce-gtkwebkitfork-child")
    {
        std::printf ("public-api-host: helper\n");
        return 0;
    }

    IVeloraRemoteCoordinator* service = VeloraRemoteSDK::getVeloraService();
    if (service == nullptr)
        return fail ("no service");
    if (service != VeloraRemoteSDK::getVeloraService())
        return fail ("the entry point returned two different services");
    if (ZIP_THRESHOLD != 104857600 || mServicePort != 35699)
        return fail ("exported variables");

    RemoteListener listener;
    service->registerForNotification (&listener);
    Capabilities capabilities{ 5 };
    service->authenticate (4242, "public-api-host", capabilities);
    if (listener.statusCalls != 1 || listener.lastCode != 4242 || listener.lastAuthenticated)
        return fail ("the registered listener did not hear the authentication status");

    service->unregisterFromNotification (&listener);
    service->authenticate (4242, "public-api-host", capabilities);
    if (listener.statusCalls != 1)
        return fail ("an unregistered listener was called");

    // Items cross the boundary through the factories and go back through Release.
    Track* track = Track::getTrack ("0123456789abcdef0123456789abcdef");
    track->setTrackName ("Song");
    Album* album = Album::getAlbum (static_cast<VeloraLibraryItemSource> (1), "album-1");
    album->setTracks (std::vector<Track*>{ track });
    service->getLibraryService()->setAlbumList (std::vector<Album*>{ album }, 0);
    service->getLibraryService()->setTrackInfo (track);
    album->Release();
    track->Release();

    PlaybackState state{ 2, "0123456789abcdef0123456789abcdef", 180.0f, 12.5f, 0.5f, 0.5f };
    service->getPlaybackService()->setPlaybackState (state);
    EQPreset preset;
    preset.name = "Flat";
    preset.paramset.push_back (EQParamValue{ 1.0, 1000.0, 0.0, 0.7, 2 });
    service->getEqualizerService()->setEQCurrentPreset (preset);

    std::printf ("public-api-host: ok\n");
    return 0;
}
