#include "app/AppPairingBridge.h"
#include "app/VTPMainWindow.h"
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
    watches; remote apps are played by plain HTTP requests from another thread, each from a
    loopback address of the test's choice, while this (the message) thread pumps, as the
    program's message thread would. */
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
        // The service is the process's: clients an earlier test admitted, and remotes it let
        // wait, are still known to it.
        coordinator().disconnect (0);
        // The list shows the most recent remotes only: turned away address by address until none
        // is left, listed or not.
        for (int round = 0; round < 100 && ! coordinator().getRemotes().empty(); ++round)
            for (const auto& entry : coordinator().getRemotes())
                coordinator().dismissAddress (entry.address.c_str());
        ASSERT_TRUE (coordinator().getRemotes().empty());
        ASSERT_EQ (coordinator().getWaitingBeyondListed(), 0);
        // The service took the first free port of its range.
        for (int p = first; p < first + 10 && port == 0; ++p)
            if (request (p, "/getAppConfig").status == 200)
                port = p;
        ASSERT_NE (port, 0) << "the REST service did not open";
        CAppSettings::getInstance()->setRemoteAutoConnect (0);
    }

    void TearDown() override
    {
        window.reset();
        panel.reset();
        app->shutdown();
        app.reset();
        mServicePort = 35699;
    }

    IVeloraRemoteCoordinator& coordinator() { return *app->getRemoteManager()->getCoordinator(); }

    /** A request from the given loopback address, answered while this thread pumps. */
    velora::test::HttpReply requestFrom (const std::string& source, int p, const std::string& target)
    {
        auto reply = std::async (std::launch::async,
                                 [source, p, target] { return velora::test::httpGetFrom (source, p, target); });
        pumpUntil ([&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 8000);
        return reply.get();
    }
    velora::test::HttpReply request (int p, const std::string& target) { return requestFrom ("127.0.0.1", p, target); }
    /** A request of this machine's own page: with the page key. */
    velora::test::HttpReply pageRequest (const std::string& target)
    {
        return request (port, target + "&pagekey=" + VeloraRemoteSDK::getPageKey());
    }

    /** A remote app's announcement from an address (or a later check with its token): the
        service's answer. */
    web::json::value announceFrom (const std::string& source, int code, const std::string& name,
                                   const std::string& token = {})
    {
        const auto reply = requestFrom (source, port,
                                        "/authenticate?code=" + std::to_string (code) + "&name=" + name + "&version=1" +
                                            (token.empty() ? std::string() : "&token=" + token));
        EXPECT_EQ (reply.status, 200) << reply.body;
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
    web::json::value announce (int code, const std::string& name) { return announceFrom ("127.0.0.1", code, name); }
    bool admitted (const std::string& source, int code, const std::string& name)
    {
        return announceFrom (source, code, name).at ("authstatus").as_bool();
    }

    void makePanel() { panel = std::make_unique<AppPairingPanel> (*app->getRemoteManager()); }
    VLXPairingComponent& view() { return panel->getPanel(); }
    /** The panel on screen, in a window of its own as the program shows it. */
    void showPanel()
    {
        window = std::make_unique<juce::DocumentWindow> ("Pair Remote", juce::Colours::black, 0, false);
        window->setContentNonOwned (panel.get(), true);
        window->addToDesktop();
        window->setVisible (true);
        view().updateState();
        ASSERT_TRUE (pumpUntil ([&] { return view().isShowing(); }));
    }

    /** The user types the code and presses Return. */
    void type (const juce::String& code)
    {
        view().getCodeField().setText (code.dropLastCharacters (1), false);
        view().getCodeField().moveCaretToEnd();
        view().getCodeField().insertTextAtCaret (code.getLastCharacters (1));
        view().getCodeField().keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpMessageLoop (30); // the field reports its change through a posted message
    }

    /** The codes of the remotes the service lets wait, in its order. */
    std::vector<int> waitingCodes()
    {
        std::vector<int> codes;
        for (const auto& entry : coordinator().getRemotes())
            if (! entry.paired)
                codes.push_back (entry.code);
        return codes;
    }

    static int slotCode (int slot) { return CAppSettings::getInstance()->getRemoteCode (slot); }
    static juce::String slotName (int slot) { return CAppSettings::getInstance()->getRemoteName (slot); }

    std::unique_ptr<VeloraForTavoApplication> app;
    std::unique_ptr<AppPairingPanel> panel;
    std::unique_ptr<juce::DocumentWindow> window;
    int port = 0;
};

/** The tablet the user holds, and a stranger on the network. */
const std::string kTablet = "127.0.0.2";
const std::string kStranger = "127.0.0.3";
constexpr int kTabletCode = 4747;

/** The tablet asks to be paired; one device (or one web page) floods announcements, each a new
    code under one name, so that the service keeps one of them at a time; then a stranger
    announces the tablet's code from its own address. */
class FloodThenStrangerTest : public PairingBridgeTest
{
protected:
    void floodThenStranger()
    {
        EXPECT_FALSE (admitted (kTablet, kTabletCode, "Tablet"));
        for (int i = 0; i < 40; ++i)
            announceFrom ("127.0.0.9", 6000 + i, "Flood");
        EXPECT_FALSE (admitted (kStranger, kTabletCode, "Pixel"));
        // The service lists both that show the code: the tablet kept its place.
        std::vector<std::string> withCode;
        for (const auto& entry : coordinator().getRemotes())
            if (entry.code == kTabletCode && ! entry.paired)
                withCode.push_back (entry.address);
        ASSERT_EQ (withCode, std::vector<std::string> ({ kTablet, kStranger }));
    }

    /** The tablet alone is paired, in the first slot, under its own name. */
    void expectTabletPaired()
    {
        EXPECT_EQ (slotCode (0), kTabletCode);
        EXPECT_EQ (slotName (0), "Tablet");
        EXPECT_EQ (slotCode (1), 0);
        EXPECT_TRUE (admitted (kTablet, kTabletCode, "Tablet"));
        EXPECT_FALSE (admitted (kStranger, kTabletCode, "Pixel"));
    }
};
} // namespace

TEST_F (PairingBridgeTest, TheTypedCodePairsTheRemoteThatShowsItAndDisconnectUnpairsIt)
{
    makePanel();
    EXPECT_FALSE (view().isConnectedView());

    // The app announces itself; the service does not admit it on its own.
    auto first = announce (4321, "Ann%27s%20iPad");
    EXPECT_FALSE (first.at ("authstatus").as_bool());
    EXPECT_EQ (waitingCodes(), std::vector<int> ({ 4321 }));
    // The panel never fills the code in from the announcement: the user types what the app shows.
    view().updateState();
    EXPECT_TRUE (view().getCodeField().getText().isEmpty());

    type ("4321");
    ASSERT_TRUE (pumpUntil ([&] { return view().isConnectedView(); }));
    EXPECT_EQ (slotCode (0), 4321);
    EXPECT_EQ (slotName (0), "Ann's iPad");
    EXPECT_EQ (slotCode (1), 0);
    EXPECT_TRUE (panel->getBridge().lastAuthenticationSucceeded());
    EXPECT_EQ (view().getStatusLine().getText(), "Connected to Ann's iPad");
    EXPECT_EQ (view().getMessageLine().getText(), "Click on Disconnect to close connection");
    EXPECT_TRUE (waitingCodes().empty());
    EXPECT_TRUE (app->getRemoteManager()->isRemoteActive());

    // The app asks again: now it is admitted, under the program's name.
    auto admittedAnswer = announce (4321, "Ann%27s%20iPad");
    EXPECT_TRUE (admittedAnswer.at ("authstatus").as_bool());
    EXPECT_EQ (admittedAnswer.at ("product").as_string(), "harbell");

    // Disconnect from the panel's row: the slot is freed and the service drops the client.
    ASSERT_EQ (view().getShownRemotes().size(), 1u);
    EXPECT_EQ (view().getRowButton (0).getButtonText(), "Disconnect");
    view().getRowButton (0).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! view().isConnectedView(); }));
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
    EXPECT_EQ (waitingCodes(), std::vector<int> ({ 1111, 2222 }));

    // A code that no waiting remote shows.
    type ("9999");
    ASSERT_TRUE (pumpUntil ([&] { return view().getMessageLine().getText() == "Invalid Code"; }));
    EXPECT_FALSE (panel->getBridge().lastAuthenticationSucceeded());
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_EQ (slotCode (1), 0);
    EXPECT_FALSE (announce (1111, "Phone").at ("authstatus").as_bool());
    EXPECT_FALSE (announce (2222, "Tablet").at ("authstatus").as_bool());

    // Both remotes paired, each in its own slot.
    type ("1111");
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 1111; }));
    panel->getBridge().pairWithCode (2222);
    EXPECT_EQ (slotCode (1), 2222);
    EXPECT_EQ (slotName (1), "Tablet");
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone, and Tablet"; }));
    // The tablet's first question after the pairing gives it its token.
    const auto tablet = announce (2222, "Tablet");
    EXPECT_TRUE (tablet.at ("authstatus").as_bool());
    const auto token = tablet.at ("token").as_string();
    ASSERT_FALSE (token.empty());

    // The code alone, from the tablet's address, ends nothing: a page in its browser could send it.
    EXPECT_EQ (request (port, "/disconnect?code=2222").status, 200);
    pumpMessageLoop (100);
    EXPECT_EQ (slotCode (1), 2222);
    EXPECT_TRUE (announceFrom ("127.0.0.1", 2222, "Tablet", token).at ("authstatus").as_bool());

    // The tablet leaves on its own, with its token: its slot is given back and the panel follows.
    EXPECT_EQ (request (port, "/disconnect?code=2222&token=" + token).status, 200);
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (1) == 0; }));
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone"; }));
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
        const char* name; // the remote's, whose own announcement is told it is paired
        int status;
        int slot0, slot1;
    };
    // A code no remote shows, two remotes into the two slots, then a third with both taken: the
    // page is told that the places are taken, not that the code is wrong.
    const Case cases[] = { { 9999, "Nobody", 400, 0, 0 },
                           { 1111, "Phone", 200, 1111, 0 },
                           { 2222, "Tablet", 200, 1111, 2222 },
                           { 3333, "Watch", 409, 1111, 2222 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.code);
        const auto reply = request (port, "/pairing/accept?code=" + std::to_string (c.code) + key);
        EXPECT_EQ (reply.status, c.status) << reply.body;
        EXPECT_EQ (reply.body.find ("Invalid Code") != std::string::npos, c.status == 400) << reply.body;
        EXPECT_EQ (reply.body.find ("places are taken") != std::string::npos, c.status == 409) << reply.body;
        EXPECT_EQ (slotCode (0), c.slot0);
        EXPECT_EQ (slotCode (1), c.slot1);
        EXPECT_EQ (announce (c.code, c.name).at ("authstatus").as_bool(), c.status == 200);
    }
    EXPECT_EQ (slotName (0), "Phone");
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone, and Tablet"; }));

    // Disconnected from the page: the slot is given back and the panel follows.
    EXPECT_EQ (request (port, "/pairing/disconnect?code=2222" + key).status, 200);
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (1) == 0; }));
    ASSERT_TRUE (pumpUntil ([&] { return view().getStatusLine().getText() == "Connected to Phone"; }));
    EXPECT_FALSE (announce (2222, "Tablet").at ("authstatus").as_bool());
}

TEST_F (PairingBridgeTest, AFloodOfNewRemotesBringsThePairingWindowForwardOnce)
{
    int forwarded = 0;
    panel = std::make_unique<AppPairingPanel> (*app->getRemoteManager(), [&forwarded] { ++forwarded; });
    // Each announcement is a new remote (a code, a name and an address of its own): the first
    // brings the window forward, the burst that follows is listed in it without taking the
    // desktop again.
    constexpr int kFlood = 24;
    const auto from = [] (int i) { return "127.0.0." + std::to_string (10 + i); };
    for (int i = 0; i < kFlood; ++i)
        announceFrom (from (i), 5100 + i, "Stranger%20" + std::to_string (i));
    EXPECT_EQ (forwarded, 1);
    // A remote that asks again while it waits brings nothing forward either.
    announceFrom (from (kFlood - 1), 5100 + kFlood - 1, "Stranger%20" + std::to_string (kFlood - 1));
    EXPECT_EQ (forwarded, 1);
    // Every one of them is listed, by the service and by the panel.
    EXPECT_EQ (waitingCodes().size(), static_cast<size_t> (kFlood));
    ASSERT_TRUE (pumpUntil ([&] { return view().getShownRemotes().size() == static_cast<size_t> (kFlood); }));
}

TEST_F (PairingBridgeTest, ACodeTwoAddressesAnnouncedIsPairedOnlyWithTheRemotePicked)
{
    makePanel();
    // Another device announces the tablet's code first; the tablet after it.
    EXPECT_FALSE (admitted ("127.0.0.2", 4646, "Tablet"));
    EXPECT_FALSE (admitted ("127.0.0.3", 4646, "Tablet"));

    // The code typed pairs neither: the panel offers both, each with its address.
    type ("4646");
    ASSERT_TRUE (pumpUntil ([&] { return view().getNumPickButtons() == 2; }));
    EXPECT_EQ (view().getPickButton (0).getButtonText(), "Tablet (127.0.0.2)");
    EXPECT_EQ (view().getPickButton (1).getButtonText(), "Tablet (127.0.0.3)");
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_FALSE (admitted ("127.0.0.2", 4646, "Tablet"));
    EXPECT_FALSE (admitted ("127.0.0.3", 4646, "Tablet"));

    // The user picks the tablet: it alone is paired.
    view().getPickButton (1).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 4646; }));
    EXPECT_TRUE (admitted ("127.0.0.3", 4646, "Tablet"));
    EXPECT_FALSE (admitted ("127.0.0.2", 4646, "Tablet"));
    EXPECT_TRUE (pumpUntil ([&] { return view().getNumPickButtons() == 0; }));
}

TEST_F (FloodThenStrangerTest, ThePanelOffersTheTabletAndPairsTheOnePicked)
{
    makePanel();
    floodThenStranger();

    // The user types the code the tablet shows: two remotes show it, so neither is paired yet.
    type (juce::String (kTabletCode));
    ASSERT_TRUE (pumpUntil ([&] { return view().getNumPickButtons() == 2; }))
        << "slot 0 holds " << slotCode (0) << " (" << slotName (0) << ")";
    EXPECT_EQ (view().getPickButton (0).getButtonText(), "Tablet (127.0.0.2)");
    EXPECT_EQ (view().getPickButton (1).getButtonText(), "Pixel (127.0.0.3)");
    EXPECT_EQ (slotCode (0), 0);
    EXPECT_FALSE (admitted (kStranger, kTabletCode, "Pixel"));

    // Return after the code (the pair button's shortcut) keeps the choice offered.
    view().getPairButton().triggerClick();
    pumpMessageLoop (100);
    ASSERT_EQ (view().getNumPickButtons(), 2) << view().getMessageLine().getText();
    EXPECT_NE (view().getMessageLine().getText(), "Invalid Code");

    // The user presses the tablet's button.
    view().getPickButton (0).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == kTabletCode; }));
    expectTabletPaired();
}

TEST_F (FloodThenStrangerTest, ThePageOffersTheTabletAndPairsItByItsAddress)
{
    makePanel();
    floodThenStranger();

    // The code alone pairs neither: the page is told which remotes show it.
    const auto offered = pageRequest ("/pairing/accept?code=" + std::to_string (kTabletCode));
    EXPECT_EQ (offered.status, 200) << offered.body;
    const auto choose = web::json::value::parse (offered.body).at ("choose").as_array();
    ASSERT_EQ (choose.size(), 2u) << offered.body;
    EXPECT_EQ (choose.at (0).at ("address").as_string(), kTablet);
    EXPECT_EQ (choose.at (1).at ("address").as_string(), kStranger);
    EXPECT_EQ (slotCode (0), 0);

    // The user picks the tablet's address.
    const auto picked = pageRequest ("/pairing/accept?code=" + std::to_string (kTabletCode) + "&address=" + kTablet);
    EXPECT_EQ (picked.status, 200) << picked.body;
    expectTabletPaired();
}

TEST_F (PairingBridgeTest, ThePanelShowsTheServicesRemotesAndNoNameItNoLongerHolds)
{
    // An earlier run left a name in the second slot (the codes are cleared at every start).
    CAppSettings::getInstance()->setRemoteName (1, "Tab");
    makePanel();
    showPanel();
    // What the panel must show: the service's list, as it stands.
    const auto listed = [this]
    {
        std::vector<VLXPairingBridge::Remote> remotes;
        for (const auto& entry : coordinator().getRemotes())
            remotes.push_back ({ juce::String::fromUTF8 (entry.name.c_str()), entry.address, entry.paired,
                                 entry.paired ? entry.code : 0 });
        return remotes;
    };
    const auto shownAsListed = [&] (size_t count)
    {
        const bool same = pumpUntil (
            [&]
            {
                const auto now = listed();
                return now.size() == count && view().getShownRemotes() == now;
            },
            15000);
        EXPECT_TRUE (same) << listed().size() << " listed, " << view().getShownRemotes().size() << " shown";
        return same;
    };

    announceFrom ("127.0.0.2", 5151, "Tab");
    announceFrom ("127.0.0.3", 5252, "Phone");
    announceFrom ("127.0.0.4", 5353, "Stranger");
    ASSERT_TRUE (shownAsListed (3));
    EXPECT_EQ (view().getRowText (0).getText(), "Tab (127.0.0.2) - asks to be paired");
    EXPECT_EQ (view().getRowButton (2).getButtonText(), "Turn away");

    // The tab is paired: its name is shown once.
    type ("5151");
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 5151; }));
    ASSERT_TRUE (shownAsListed (3));
    EXPECT_EQ (view().getStatusLine().getText(), "Connected to Tab");
    EXPECT_EQ (view().getRowText (0).getText(), "Tab (127.0.0.2) - paired");

    // A place is free: the code field is there for a second remote.
    EXPECT_TRUE (view().getCodeField().isShowing());
    EXPECT_TRUE (view().getPairButton().isShowing());
    type ("5252");
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (1) == 5252; }));
    ASSERT_TRUE (shownAsListed (3));
    EXPECT_EQ (view().getStatusLine().getText(), "Connected to Tab, and Phone");
    // Both places taken: no code can be typed.
    EXPECT_FALSE (view().getCodeField().isVisible());

    // The tab ends its pairing itself.
    const auto token = announceFrom ("127.0.0.2", 5151, "Tab").at ("token").as_string();
    EXPECT_EQ (requestFrom ("127.0.0.2", port, "/disconnect?code=5151&token=" + token).status, 200);
    ASSERT_TRUE (shownAsListed (2));
    EXPECT_EQ (view().getStatusLine().getText(), "Connected to Phone");
    EXPECT_TRUE (view().getCodeField().isShowing());

    // The page turns the stranger away (the service tells the program nothing of it).
    EXPECT_EQ (pageRequest ("/pairing/dismiss?address=127.0.0.4&name=Stranger").status, 200);
    ASSERT_TRUE (shownAsListed (1));

    // The panel turns a newcomer away.
    announceFrom ("127.0.0.5", 5454, "Watch");
    ASSERT_TRUE (shownAsListed (2));
    ASSERT_EQ (view().getRowButton (1).getButtonText(), "Turn away");
    view().getRowButton (1).triggerClick();
    ASSERT_TRUE (shownAsListed (1));
    EXPECT_EQ (waitingCodes(), std::vector<int>());

    // And disconnects the phone: nothing is left, and no name.
    view().getRowButton (0).triggerClick();
    ASSERT_TRUE (shownAsListed (0));
    EXPECT_EQ (view().getStatusLine().getText(), "Launch the remote app and type the code it shows.");
    EXPECT_EQ (slotCode (1), 0);
    EXPECT_EQ (slotName (1), "");
}

// Strangers crowding the list never keep the user's remote out: the panel says that more remotes
// wait than it lists, turns a flooding address away with one button, and the remote that is not
// listed is paired by the code the user types.
TEST_F (PairingBridgeTest, ACrowdedListIsSaidAFloodingAddressGoesWholeAndTheUnlistedRemoteIsPairedByItsCode)
{
    makePanel();
    showPanel();
    announceFrom ("127.0.0.2", 5151, "Tablet");
    for (int i = 0; i < 40; ++i)
        announceFrom ("127.0.1." + std::to_string (i + 1), 6000 + i, "Stranger");
    for (int k = 0; k < 3; ++k)
        announceFrom ("127.0.2.1", 7000 + k, "Flood" + std::to_string (k));
    // 44 wait, the 32 heard from most recently are listed: the tablet is not.
    ASSERT_TRUE (pumpUntil ([&] { return view().getCrowdedLine().getText().startsWith ("12 more waiting remotes"); }))
        << view().getCrowdedLine().getText();
    EXPECT_TRUE (view().getCrowdedLine().isShowing());
    const auto listed = waitingCodes();
    EXPECT_EQ (std::count (listed.begin(), listed.end(), 5151), 0);
    ASSERT_TRUE (pumpUntil ([&] { return view().getNumAddressButtons() == 1; }));
    EXPECT_EQ (view().getAddressButton (0).getButtonText(), "Turn away all 3 from 127.0.2.1");
    view().getAddressButton (0).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return view().getNumAddressButtons() == 0; }));
    EXPECT_EQ (coordinator().getWaitingBeyondListed(), 41 - 32);
    for (const auto& entry : coordinator().getRemotes())
        EXPECT_NE (entry.address, "127.0.2.1");

    type ("5151");
    view().pairWithEnteredCode();
    ASSERT_TRUE (pumpUntil ([&] { return slotCode (0) == 5151; }));
    EXPECT_TRUE (announceFrom ("127.0.0.2", 5151, "Tablet").at ("authstatus").as_bool());
}

TEST_F (PairingBridgeTest, ThePairingWindowShowsEveryControlInsideItself)
{
    // The program's own pairing window, at the size it gives it.
    app->getMainWindow()->showPairingPage();
    juce::DocumentWindow* shown = nullptr;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* w = dynamic_cast<juce::DocumentWindow*> (juce::Desktop::getInstance().getComponent (i)))
            if (w->getName() == "Pair Remote")
                shown = w;
    ASSERT_NE (shown, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return shown->isShowing(); }));
    auto* content = shown->getContentComponent();
    ASSERT_NE (content, nullptr);
    VLXPairingComponent* pairing = nullptr;
    for (auto* child : content->getChildren())
        if (auto* p = dynamic_cast<VLXPairingComponent*> (child))
            pairing = p;
    ASSERT_NE (pairing, nullptr);

    const auto everythingInside = [&] (const char* when)
    {
        SCOPED_TRACE (when);
        pumpMessageLoop (50);
        EXPECT_TRUE (content->getLocalBounds().contains (pairing->getBounds())) << pairing->getBounds().toString();
        for (auto* child : pairing->getChildren())
            EXPECT_TRUE (pairing->getLocalBounds().contains (child->getBounds()))
                << child->getName() << " at " << child->getBounds().toString() << " in "
                << pairing->getLocalBounds().toString();
        EXPECT_TRUE (pairing->getCodeField().isShowing());
        EXPECT_FALSE (pairing->getCodeField().getBounds().isEmpty());
        EXPECT_TRUE (pairing->getPairButton().isShowing());
        // Whatever the list holds lies within its width: only its height scrolls.
        for (auto* child : pairing->getChildren())
            if (auto* list = dynamic_cast<juce::Viewport*> (child))
                if (auto* inside = list->getViewedComponent())
                {
                    EXPECT_LE (inside->getWidth(), list->getMaximumVisibleWidth());
                    for (auto* row : inside->getChildren())
                        for (auto* part : row->getChildren())
                            EXPECT_TRUE (row->getLocalBounds().contains (part->getBounds()))
                                << part->getName() << " at " << part->getBounds().toString();
                }
    };
    everythingInside ("nothing paired");

    // A crowd of waiting remotes, one paired, two that show one code and are offered to pick.
    for (int i = 0; i < 12; ++i)
        announceFrom ("127.0.0." + std::to_string (20 + i), 7100 + i,
                      "A%20remote%20with%20a%20long%20name%20" + std::to_string (i));
    EXPECT_EQ (request (port, "/pairing/accept?code=7100&pagekey=" + VeloraRemoteSDK::getPageKey()).status, 200);
    announceFrom ("127.0.0.40", 7200, "Tablet");
    announceFrom ("127.0.0.41", 7200, "Pixel");
    pairing->getCodeField().setText ("7200", false);
    pairing->getCodeField().keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (pumpUntil ([&] { return pairing->getNumPickButtons() == 2; }));
    everythingInside ("a crowd, one paired, two to pick from");

    // Its close button closes it, and the menu's command shows it again.
    shown->closeButtonPressed();
    EXPECT_TRUE (pumpUntil ([&] { return ! shown->isShowing(); })) << "the close button did nothing";
    app->getMainWindow()->showPairingPage();
    EXPECT_TRUE (pumpUntil ([&] { return shown->isShowing(); }));
}
