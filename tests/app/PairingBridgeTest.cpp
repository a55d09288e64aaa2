#include "app/AppPairingBridge.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"

#include "HarbellTestSupport.h"
#include "HttpTestSupport.h"
#include "ShellTestSupport.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <future>

using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
/** The application's remote manager on the program's REST service (127.0.0.1), with the graph it
    watches; remote apps are played by plain HTTP requests from another thread while this (the
    message) thread pumps, as the program's message thread would. */
class PairingBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
        // A port of our own: the program's range may be held by another harbell on this machine.
        {
            juce::StreamingSocket probe;
            ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
            mServicePort = probe.getBoundPort();
        }
        const int first = mServicePort;
        app = shelltest::makeApplicationWithWindow();
        app->createRemoteManager();
        ASSERT_NE (app->getRemoteManager(), nullptr);
        // The service is the process's: clients an earlier test admitted are still known to it.
        app->getRemoteManager()->getCoordinator()->disconnect (0);
        // The service took the first free port of its range.
        for (int p = first; p < first + 10 && port == 0; ++p)
            if (request (p, "/getAppConfig").status == 200)
                port = p;
        ASSERT_NE (port, 0) << "the REST service did not open";
        CAppSettings::getInstance()->setRemoteAutoConnect (0);
    }

    void TearDown() override
    {
        panel.reset();
        app->shutdown();
        app.reset();
        mServicePort = 35699;
    }

    velora::test::HttpReply request (int p, const std::string& target)
    {
        auto reply = std::async (std::launch::async, [p, target] { return velora::test::httpGet (p, target); });
        pumpUntil ([&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 8000);
        return reply.get();
    }

    /** A remote app's announcement (or a later check): the service's answer about that code. */
    web::json::value announce (int code, const std::string& name)
    {
        const auto reply =
            request (port, "/authenticate?code=" + std::to_string (code) + "&name=" + name + "&version=1");
        EXPECT_EQ (reply.status, 200);
        try
        {
            return web::json::value::parse (reply.body);
        }
        catch (const std::exception&)
        {
            ADD_FAILURE() << "not JSON: " << reply.body;
            return web::json::value::object();
        }
    }

    void makePanel() { panel = std::make_unique<AppPairingPanel> (*app->getRemoteManager()); }
    VLXPairingComponent& view() { return panel->getPanel(); }

    void type (const juce::String& code)
    {
        view().getCodeField().setText (code.dropLastCharacters (1), false);
        view().getCodeField().moveCaretToEnd();
        view().getCodeField().insertTextAtCaret (code.getLastCharacters (1));
        pumpMessageLoop (30); // the field reports its change through a posted message
    }

    static int slotCode (int slot) { return CAppSettings::getInstance()->getRemoteCode (slot); }
    static juce::String slotName (int slot) { return CAppSettings::getInstance()->getRemoteName (slot); }

    std::unique_ptr<VeloraForTavoApplication> app;
    std::unique_ptr<AppPairingPanel> panel;
    int port = 0;
};
} // namespace

TEST_F (PairingBridgeTest, TheTypedCodePairsTheRemoteThatShowsItAndDisconnectUnpairsIt)
{
    makePanel();
    EXPECT_FALSE (view().isConnectedView());

    // The app announces itself; the service does not admit it on its own.
    auto first = announce (4321, "Ann%27s%20iPad");
    EXPECT_FALSE (first.at ("authstatus").as_bool());
    EXPECT_EQ (panel->getBridge().getWaitingCodes(), std::vector<int> ({ 4321 }));
    // The panel never fills the code in from the announcement: the user types what the app shows.
    view().updateState();
    EXPECT_TRUE (view().getCodeField().getText().isEmpty());

    type ("4321");
    ASSERT_TRUE (pumpUntil ([&] { return view().isConnectedView(); }, 3000));
    EXPECT_EQ (slotCode (0), 4321);
    EXPECT_EQ (slotName (0), "Ann's iPad");
    EXPECT_EQ (slotCode (1), 0);
    EXPECT_TRUE (panel->getBridge().lastAuthenticationSucceeded());
    EXPECT_EQ (view().getStatusLine().getText(), "Connected to Ann's iPad");
    EXPECT_EQ (view().getMessageLine().getText(), "Click on Disconnect to close connection");
    EXPECT_TRUE (panel->getBridge().getWaitingCodes().empty());
    EXPECT_TRUE (app->getRemoteManager()->isRemoteActive());

    // The app asks again: now it is admitted, under the program's name.
    auto admitted = announce (4321, "Ann%27s%20iPad");
    EXPECT_TRUE (admitted.at ("authstatus").as_bool());
    EXPECT_EQ (admitted.at ("product").as_string(), "harbell");

    // Disconnect from the panel: the slot is freed and the service drops the client.
    view().getDisconnectButton (0).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! view().isConnectedView(); }, 3000));
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_EQ (slotName (0), "");
    EXPECT_FALSE (app->getRemoteManager()->isRemoteActive());
    auto dropped = announce (4321, "Ann%27s%20iPad");
    EXPECT_FALSE (dropped.at ("authstatus").as_bool());
}

TEST_F (PairingBridgeTest, AWrongCodeAdmitsNobodyAndARemoteThatLeavesFreesItsSlot)
{
    makePanel();
    announce (1111, "Phone");
    announce (2222, "Tablet");
    EXPECT_EQ (panel->getBridge().getWaitingCodes(), std::vector<int> ({ 1111, 2222 }));

    // A code that no waiting remote shows.
    type ("9999");
    ASSERT_TRUE (pumpUntil ([&] { return view().getMessageLine().getText() == "Invalid Code"; }, 3000));
    EXPECT_FALSE (panel->getBridge().lastAuthenticationSucceeded());
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_EQ (slotCode (1), 0);
    EXPECT_FALSE (announce (1111, "Phone").at ("authstatus").as_bool());
    EXPECT_FALSE (announce (2222, "Tablet").at ("authstatus").as_bool());

    // Both remotes paired, each in its own slot.
    type ("1111");
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 1111; }, 3000));
    view().getCodeField().clear();
    panel->getBridge().pairWithCode (2222);
    EXPECT_EQ (slotCode (1), 2222);
    EXPECT_EQ (slotName (1), "Tablet");
    ASSERT_TRUE (
        pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone, and Tablet"; }, 3000));
    EXPECT_TRUE (announce (2222, "Tablet").at ("authstatus").as_bool());

    // The tablet leaves on its own: its slot is given back and the panel follows.
    EXPECT_EQ (request (port, "/disconnect?code=2222").status, 200);
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (1) == 0; }, 3000));
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone"; }, 3000));
    EXPECT_EQ (slotCode (0), 1111);
    EXPECT_TRUE (app->getRemoteManager()->isRemoteActive());

    // Unpairing code 0 would drop every client: nothing happens.
    panel->getBridge().unpair (0);
    EXPECT_EQ (slotCode (0), 1111);
    EXPECT_TRUE (announce (1111, "Phone").at ("authstatus").as_bool());
}

TEST_F (PairingBridgeTest, TheCodeTypedOnThisMachinesPagePairsAsThePanelDoes)
{
    makePanel();
    announce (1111, "Phone");
    announce (2222, "Tablet");
    announce (3333, "Watch");
    const std::string key = std::string ("&pagekey=") + VeloraRemoteSDK::getPageKey();

    struct Case
    {
        int code;
        int status;
        int slot0, slot1;
    };
    // A code no remote shows, two remotes into the two slots, then a third with both taken: the
    // page is told that the places are taken, not that the code is wrong.
    const Case cases[] = {
        { 9999, 400, 0, 0 }, { 1111, 200, 1111, 0 }, { 2222, 200, 1111, 2222 }, { 3333, 409, 1111, 2222 }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.code);
        const auto reply = request (port, "/pairing/accept?code=" + std::to_string (c.code) + key);
        EXPECT_EQ (reply.status, c.status) << reply.body;
        EXPECT_EQ (reply.body.find ("Invalid Code") != std::string::npos, c.status == 400) << reply.body;
        EXPECT_EQ (reply.body.find ("places are taken") != std::string::npos, c.status == 409) << reply.body;
        EXPECT_EQ (slotCode (0), c.slot0);
        EXPECT_EQ (slotCode (1), c.slot1);
        EXPECT_EQ (announce (c.code, "x").at ("authstatus").as_bool(), c.status == 200);
    }
    EXPECT_EQ (slotName (0), "Phone");
    ASSERT_TRUE (
        pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone, and Tablet"; }, 3000));

    // Disconnected from the page: the slot is given back and the panel follows.
    EXPECT_EQ (request (port, "/pairing/disconnect?code=2222" + key).status, 200);
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (1) == 0; }, 3000));
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone"; }, 3000));
    EXPECT_FALSE (announce (2222, "Tablet").at ("authstatus").as_bool());
}

TEST_F (PairingBridgeTest, AFloodOfNewRemotesBringsThePairingWindowForwardOnce)
{
    int forwarded = 0;
    panel = std::make_unique<AppPairingPanel> (*app->getRemoteManager(), [&forwarded] { ++forwarded; });
    // Each announcement is a new remote (a code and name of its own): the first brings the window
    // forward, the burst that follows is listed in it without taking the desktop again.
    constexpr int kFlood = 24;
    for (int i = 0; i < kFlood; ++i)
        announce (5100 + i, "Stranger%20" + std::to_string (i));
    EXPECT_EQ (forwarded, 1);
    // A remote that asks again while it waits brings nothing forward either.
    announce (5100 + kFlood - 1, "Stranger%20" + std::to_string (kFlood - 1));
    EXPECT_EQ (forwarded, 1);
    // Every one of them is listed.
    EXPECT_EQ (panel->getBridge().getWaitingCodes().size(), static_cast<size_t> (kFlood));
}

TEST_F (PairingBridgeTest, ACodeTwoAddressesAnnouncedIsPairedOnlyWithTheRemotePicked)
{
    makePanel();
    const auto announceFrom = [this] (const std::string& source)
    {
        auto reply = std::async (
            std::launch::async, [this, source]
            { return velora::test::httpGetFrom (source, port, "/authenticate?code=4646&name=Tablet&version=1"); });
        pumpUntil ([&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 8000);
        const auto answer = reply.get();
        EXPECT_EQ (answer.status, 200) << answer.body;
        return answer.body.find ("\"authstatus\":true") != std::string::npos;
    };
    // Another device announces the tablet's code first; the tablet after it.
    EXPECT_FALSE (announceFrom ("127.0.0.2"));
    EXPECT_FALSE (announceFrom ("127.0.0.3"));

    // The code typed pairs neither: the panel offers both, each with its address.
    type ("4646");
    ASSERT_TRUE (pumpUntil ([&] { return view().getNumPickButtons() == 2; }, 3000));
    EXPECT_EQ (view().getPickButton (0).getButtonText(), "Tablet (127.0.0.2)");
    EXPECT_EQ (view().getPickButton (1).getButtonText(), "Tablet (127.0.0.3)");
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_FALSE (announceFrom ("127.0.0.2"));
    EXPECT_FALSE (announceFrom ("127.0.0.3"));

    // The user picks the tablet: it alone is paired.
    view().getPickButton (1).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 4646; }, 3000));
    EXPECT_TRUE (announceFrom ("127.0.0.3"));
    EXPECT_FALSE (announceFrom ("127.0.0.2"));
    EXPECT_TRUE (pumpUntil ([&] { return view().getNumPickButtons() == 0; }, 3000));
}
