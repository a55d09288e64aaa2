/*
 * Checks the file player's editor and panels against a real player, with the playlist library
 * replaced by doubles. The fixture registers the manager double, then builds the player and a
 * three-track list; each test drives the player's parameters or a panel's own methods and looks at
 * the widgets, the parameters or the double's counters. A parameter change can reach the editor's
 * panel later, through the message loop, so that test pumps messages until the panel has followed.
 */
#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "engine/CEngineServices.h"
#include "engine/MLFilePlayerAudioProcessorEditor.h"

#include <gtest/gtest.h>

using namespace enginetest;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
// Both XML conversions report success and touch nothing; the strip test uses only what the base
// class stores, such as the thumb image path.
class ItemDouble : public CPlaylistItem
{
public:
    bool toXml (juce::String&) override { return true; }
    bool fromXml (const juce::String&, int) override { return true; }
};

class CollectionDouble : public CPlaylistCollectionView
{
public:
    int getNumChildCollections() const override { return (int) children.size(); }
    // There is no range check, so the index must lie below getNumChildCollections(). The
    // collection keeps ownership and the caller borrows the pointer.
    CPlaylistItem* getChildCollection (int index) const override { return children[(size_t) index].get(); }
    int getNumTrackLists() const override { return 0; }
    CPlaylistItem* getTrackList (int) const override { return nullptr; }
    std::vector<std::unique_ptr<ItemDouble>> children;
};

class ManagerDouble : public CPlaylistManagerLink
{
public:
    juce::ChangeBroadcaster& getChangeBroadcaster() override { return broadcaster; }
    CPlaylistCollectionView* getCurrentCollection() override { return current; }
    bool hasCurrentTrackList() override { return false; }
    // The comma expression counts the call first and then yields true, so a test can see how many
    // steps reached the library.
    bool selectPreviousCollection() override { return ++previous, true; }
    bool selectNextCollection() override { return ++next, true; }
    bool selectPreviousTrackList() override { return false; }
    bool selectNextTrackList() override { return false; }

    juce::ChangeBroadcaster broadcaster;
    CPlaylistCollectionView* current = nullptr;
    int previous = 0, next = 0;
};

class Panels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registered before the player exists, so that requests to the library from the player or
        // a panel go to the double.
        CEngineServices::setPlaylistManager (&manager);
        player = std::make_unique<FP>();
        list = makeList ({ 100, 100, 100 }, 44100);
        list->getTrack (0)->Title = "First";
        list->getTrack (0)->Album = "Album A";
        list->getTrack (0)->Artist = "Artist A";
        player->setTrackList (list.get(), false);
    }
    void TearDown() override
    {
        // The player goes first, while the manager is still registered. The registration points at
        // a member of this fixture, so it is cleared next, and the pump lets queued messages run
        // before the members are destroyed.
        player.reset();
        CEngineServices::setPlaylistManager (nullptr);
        harbell::test::pumpMessageLoop (20);
    }

    ManagerDouble manager;
    std::unique_ptr<FP> player;
    std::unique_ptr<CTrackList> list;
};
} // namespace

TEST_F (Panels, TheEditorRegistersWithTheSetAndFollowsTheCurrentFile)
{
    CollectionDouble collection;
    manager.current = &collection;
    {
        // The inner scope ends the editor's life while the player lives on, so the last check can
        // see that the parameter set has let go of it.
        MLFilePlayerAudioProcessorEditor editor (player.get());
        EXPECT_EQ (player->getParamSet()->getEditor(), &editor);
        EXPECT_EQ (editor.getWidth(), 832);
        EXPECT_EQ (editor.getInitialised(), 1);
        auto* panel = editor.getPanel();
        ASSERT_NE (panel, nullptr);
        EXPECT_EQ (panel->m_trackList, &player->getTrackList());
        EXPECT_EQ (panel->m_collection, &collection);

        // A change from the library hands the panel the collection and no track list.
        manager.broadcaster.sendSynchronousChangeMessage();
        // A synchronous message calls its listeners before it returns, so this needs no pumping,
        // unlike the parameter change that follows.
        EXPECT_EQ (panel->m_trackList, nullptr);
        // "Current File" changes hand it the player's list again.
        player->getParam (FP::kCurrentFile)->setValue (1);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return panel->m_trackList == &player->getTrackList(); }));

        editor.setEditorSize (300, 200);
        EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> (0, 0, 300, 200));
        // Control runs the other way here: a state set on the panel is in the player's parameter
        // at once.
        panel->setPlayState (playStatePause);
        EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePause);
        EXPECT_TRUE (editor.createPanel (3));
        // The class's fallback value holds nothing, whatever the panel did.
        EXPECT_TRUE (MLFilePlayerPanelComponent2::sPanelNullValue.getValue().isVoid());
    }
    EXPECT_EQ (player->getParamSet()->getEditor(), nullptr);
}

TEST_F (Panels, TheDetailPanelShowsTheCurrentTrackWithNoneReadAsTheFirst)
{
    player->getParam (FP::kCurrentFile)->setValue (-1);
    CFilePlayerPlaylistComponent component;
    // A track list without a collection makes the component build the detail view and no album
    // strip; the strip test passes the opposite pair.
    component.setData (player->getParamSet(), &player->getTrackList(), nullptr);
    component.updateViewFromParamSet();
    ASSERT_NE (component.m_detail, nullptr);
    EXPECT_EQ (component.m_album, nullptr);
    EXPECT_EQ (component.m_detail->m_title.getText(), "First");
    EXPECT_EQ (component.m_detail->m_album.getText(), "Album A");
    EXPECT_EQ (component.m_detail->m_artist.getText(), "Artist A");
    EXPECT_EQ (component.m_viewport->getViewedComponent(), component.m_detail.get());
}

TEST_F (Panels, TheArrowsStepThroughTheTrackList)
{
    MLFilePlayerTrackAlbumComponent strip;
    strip.setData (player->getParamSet(), &player->getTrackList(), nullptr);
    // Index 2 is the last of the three tracks, so selectNext() stays at 2 instead of wrapping to
    // 0, and selectPrevious() then gives 1.
    player->getParam (FP::kCurrentFile)->setValue (2);
    strip.selectNext();
    EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 2);
    strip.selectPrevious();
    EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 1);
}

TEST_F (Panels, TheAlbumStripCentresTheEntryAndStepsThroughTheLibrary)
{
    CollectionDouble collection;
    for (int i = 0; i < 4; ++i)
        collection.children.push_back (std::make_unique<ItemDouble>());
    auto folder = harbell::test::makeTempFolder ("artwork");
    auto artwork = folder.getChildFile ("cover.png");
    {
        juce::Image image (juce::Image::RGB, 40, 40, true);
        // The stream's destructor writes out what is still buffered, so the block has to end
        // before the strip loads the file.
        juce::FileOutputStream out (artwork);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
    collection.children[1]->setLocalThumbImageFile (artwork.getFullPathName());
    manager.current = &collection;

    CFilePlayerPlaylistComponent component;
    component.setData (player->getParamSet(), nullptr, &collection);
    component.updateViewFromParamSet();
    ASSERT_NE (component.m_album, nullptr);
    auto& strip = *component.m_album;
    // Slot 2 is the centre, and slot s shows entry current + s - 2. With entry 0 current, slots 0
    // and 1 lie before the first entry and give -1, while slot 4 gives 2.
    EXPECT_EQ (strip.getSlotEntry (0), -1);
    EXPECT_EQ (strip.getSlotEntry (1), -1);
    EXPECT_EQ (strip.getSlotEntry (2), 0);
    EXPECT_EQ (strip.getSlotEntry (4), 2);
    EXPECT_FALSE (strip.getSlotImage (0).isValid());
    // Slot 3 holds entry 1, the only one with a file of its own. That image is 40 pixels wide, so
    // a width of 164 proves the rescaling.
    EXPECT_EQ (strip.getSlotImage (3).getWidth(), 164); // the stored artwork, rescaled
    EXPECT_EQ (strip.getSlotImage (2).getWidth(), 164); // the default artwork, rescaled

    strip.show (3);
    EXPECT_EQ (strip.getSlotEntry (0), 1);
    EXPECT_EQ (strip.getSlotEntry (2), 3);

    // With no track list to step through, the arrows go to the playlist manager, one call for each
    // step.
    strip.selectNext();
    strip.selectPrevious();
    EXPECT_EQ (manager.next, 1);
    EXPECT_EQ (manager.previous, 1);
}
