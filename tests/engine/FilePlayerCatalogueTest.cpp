// The file player hands catalogue category loads and searches to the library.
#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "engine/CEngineServices.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace
{
// Writes each category load and search down as text, so one string comparison covers the call and
// its arguments; the other requests are answered with null or false.
class CatalogueManagerDouble : public CPlaylistManagerLink
{
public:
    juce::ChangeBroadcaster& getChangeBroadcaster() override { return broadcaster; }
    CPlaylistCollectionView* getCurrentCollection() override { return nullptr; }
    bool hasCurrentTrackList() override { return false; }
    bool selectPreviousCollection() override { return false; }
    bool selectNextCollection() override { return false; }
    bool selectPreviousTrackList() override { return false; }
    bool selectNextTrackList() override { return false; }
    bool scanTidalCategory (int command, int offset, const juce::String& text) override
    {
        // The brackets make an empty text visible: command 8 with offset -1 and no text reads
        // "scan 8 -1 []".
        calls.add ("scan " + juce::String (command) + " " + juce::String (offset) + " [" + text + "]");
        return true;
    }
    bool tidalSearch (const juce::String& text) override
    {
        calls.add ("search [" + text + "]");
        return true;
    }

    juce::ChangeBroadcaster broadcaster;
    juce::StringArray calls;
};
} // namespace

TEST (FilePlayerCatalogue, CategoryLoadsAndSearchesReachTheLibrary)
{
    // Declared outside the inner block so that it outlives the player, which is gone before the
    // manager is unregistered.
    CatalogueManagerDouble manager;
    CEngineServices::setPlaylistManager (&manager);
    {
        CMirelFilePlayerAudioProcessor player;
        auto list = makeList ({ 100, 100 }, 44100);
        player.setTrackList (list.get(), false);
        struct Case
        {
            // The result comes back through the player, so a true here also needs the player to
            // pass on the double's answer.
            std::function<bool()> call;
            const char* expected;
        } cases[] = {
            { [&] { return player.scanTidal (8); }, "scan 8 -1 []" },
            { [&] { return player.scanTidal (27); }, "scan 27 -1 []" },
            { [&] { return player.tidalSearch ("Simon & Garfunkel"); }, "search [Simon & Garfunkel]" },
        };
        for (auto& c : cases)
        {
            SCOPED_TRACE (c.expected);
            // Cleared for each case, so the joined text holds this case's calls alone; a second
            // call would show up after a "|" and fail the comparison.
            manager.calls.clear();
            EXPECT_TRUE (c.call());
            EXPECT_EQ (manager.calls.joinIntoString ("|"), c.expected);
        }
        // The list the player held is still there after the category request.
        EXPECT_EQ (player.getTrackList().getNumTracks(), 2);
    }
    CEngineServices::setPlaylistManager (nullptr);
    harbell::test::pumpMessageLoop (20);
}
