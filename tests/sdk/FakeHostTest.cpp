// The fake host that the SDK's request tests drive: each slot, fired through the service's
// listener lists as a request handler fires it, is recorded with its arguments, and verbs report
// the failure the test asked for.

#include "FakeHost.h"
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

using velora::test::FakeHost;
using velora::test::makeService;
using velora::test::RecordedCall;

namespace
{

// Fixture for the tests below. SetUp gives each test a new service and registers the fake host
// with it. The host is declared after the service, so it is destroyed first, while the service it
// registered with still exists.
class SdkFakeHost : public testing::Test
{
protected:
    void SetUp() override
    {
        // Captures what the service prints while it is built and drops the text, so it stays out
        // of the test's own output.
        testing::internal::CaptureStdout();
        service = makeService();
        testing::internal::GetCapturedStdout();
        host.registerWith (service.get());
    }
    // Compares the newest record only, so it has to be called straight after the fire it checks.
    // Arguments are compared as text: an int -3 is expected as "-3" and a bool as "true". A failed
    // ASSERT leaves this helper, not the calling test, but it does keep back() from being used on
    // an empty list.
    void expectLast (const std::string& slot, std::vector<std::string> args)
    {
        const auto calls = host.calls();
        ASSERT_FALSE (calls.empty());
        EXPECT_EQ (slot, calls.back().slot);
        EXPECT_EQ (args, calls.back().args) << slot;
    }

    std::unique_ptr<TestService> service;
    FakeHost host;
};

TEST_F (SdkFakeHost, recordsSlotsOfEveryInterfaceWithTheirArguments)
{
    int level = -3;
    service->m_playbackListeners.stable_fire (&IVeloraPlaybackServiceListener::onVolumeChange, level);
    expectLast ("onVolumeChange", { "-3" });

    // The command field is left unset, so the "0" recorded first is its default value; the 4 and
    // "abc" follow in field order.
    PlaybackCommand command;
    command.item = 4;
    command.itemId = "abc";
    service->m_playbackListeners.stable_fire (&IVeloraPlaybackServiceListener::onPlaybackControl, command);
    expectLast ("onPlaybackControl", { "0", "4", "abc" });

    const char* trackId = "t%201";
    int position = 30;
    service->m_playbackListeners.stable_fire (&IVeloraPlaybackServiceListener::onPlaybackSetPosition, trackId,
                                              position);
    expectLast ("onPlaybackSetPosition", { "t%201", "30" });

    bool on = true;
    service->m_equalizerListeners.stable_fire (&IVeloraEqualizerServiceListener::onEQEnableStateChange, on);
    expectLast ("onEQEnableStateChange", { "true" });

    // A preset is recorded as its name, its id and the number of its bands, not their values:
    // resizing to 4 gives the final "4". The quotes inside the name must come through unescaped.
    EQPreset preset;
    preset.name = "\"Flat\"";
    preset.id = 3;
    preset.paramset.resize (4);
    service->m_equalizerListeners.stable_fire (&IVeloraEqualizerServiceListener::onEQPresetChanged, preset);
    expectLast ("onEQPresetChanged", { "\"Flat\"", "3", "4" });

    // A null name has to be recorded as readable text, since a std::string cannot be built from a
    // null pointer.
    GVLPreset room{ nullptr, 9 };
    service->m_gvlListeners.stable_fire (&IVeloraGVLServiceListener::onGVLPresetChanged, room);
    expectLast ("onGVLPresetChanged", { "(null)", "9" });

    service->m_ktListeners.stable_fire (&IVeloraKTServiceListener::onKTCurrentPresetRequest);
    expectLast ("onKTCurrentPresetRequest", {});
    service->m_hpListeners.stable_fire (&IVeloraHPServiceListener::onHPStateRequest);
    expectLast ("onHPStateRequest", {});

    const char* device = "USB DAC";
    service->m_settingsListeners.stable_fire (&IVeloraSettingsServiceListener::onOutputDeviceListSet, device);
    expectLast ("onOutputDeviceListSet", { "USB DAC" });

    int index = 0, count = 50;
    VeloraLibraryItemSource source = static_cast<VeloraLibraryItemSource> (2);
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::onAlbumListRequested, index, count,
                                             source);
    expectLast ("onAlbumListRequested", { "0", "50", "2" });

    // The struct is flattened into five texts in field order, with both flags written as words.
    ConnectionData connection{ 17, "Phone", false, false, 2 };
    service->m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationRequest, connection);
    expectLast ("onAuthenticationRequest", { "17", "Phone", "false", "false", "2" });

    // Eleven fires above, eleven records: a slot reached twice through two lists would raise the
    // number.
    EXPECT_EQ (11u, host.calls().size());
    host.clear();
    EXPECT_TRUE (host.calls().empty());
}

// A verb reports failure through its last argument, which it changes in place. That argument is an
// output and so is missing from the recorded list: seven texts are expected although eight
// arguments are passed.
TEST_F (SdkFakeHost, verbsLeaveOrSetTheFailureFlagAsConfigured)
{
    const char* a = "1";
    const char* b = "2";
    const char* c = "3";
    const char* d = "4";
    const char* e = "5";
    const char* f = "6";
    const char* g = "7";
    int failed = 0;
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::handleGetLocalLibrary, a, b, c, d, e, f, g,
                                             failed);
    expectLast ("handleGetLocalLibrary", { "1", "2", "3", "4", "5", "6", "7" });
    EXPECT_EQ (0, failed);

    // This failure is tied to one verb by name, and the next fire of that verb writes the 8 into
    // the caller's variable.
    host.setFailure ("handleGetLocalLibrary", 8);
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::handleGetLocalLibrary, a, b, c, d, e, f, g,
                                             failed);
    EXPECT_EQ (8, failed);

    failed = 0;
    host.setFailure (1); // every other verb
    service->m_equalizerListeners.stable_fire (&IVeloraEqualizerServiceListener::handleSetEQPreset, a, b, failed);
    expectLast ("handleSetEQPreset", { "1", "2" });
    EXPECT_EQ (1, failed);

    // Without this reset the variable would still hold the 1 from the verb before, and the check
    // below would pass even if handleQuit wrote nothing.
    failed = 0;
    service->m_libraryListeners.stable_fire (&IVeloraLibraryServiceListener::handleQuit, failed);
    EXPECT_EQ (1, failed);
    EXPECT_EQ (1u, host.count ("handleQuit"));
}

TEST_F (SdkFakeHost, unregisteredHostHearsNothing)
{
    // Undoes the registration made in SetUp. The checks then cover a slot fired directly at a list
    // and a call into the service itself, neither of which may reach the host.
    host.unregisterFrom (service.get());
    int level = 1;
    service->m_playbackListeners.stable_fire (&IVeloraPlaybackServiceListener::onVolumeChange, level);
    Capabilities caps{ 1 };
    service->authenticate (5, "x", caps);
    EXPECT_TRUE (host.calls().empty());
}

} // namespace
