// The heartbeat's passing values reach each client once, whoever else asks: a stranger at another
// address cycling a hundred names between two heartbeats of the page leaves the page told every
// "PlaylistsChanged", once.

#include "RemoteFixture.h"

#include "HarbellTestSupport.h"

#include <future>
#include <string>

using namespace remotetest;

namespace
{
int playlistsChanged (const web::json::value& beat)
{
    return beat.has_field ("PlaylistsChanged") ? beat.at ("PlaylistsChanged").as_integer() : -1;
}
} // namespace

TEST_F (RemoteFixture, AStrangerCyclingHeartbeatNamesLeavesThePageToldEveryChange)
{
    makeBridge();
    const std::string page = "/getHeartbeat?client=page-1";
    ASSERT_EQ (get (page).status, 200);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        host.changes.playlists = true;
        // The stranger's heartbeats come first: the first of them takes the change from the
        // application, and every one of its names is told it once.
        const int p = port;
        auto flood = std::async (std::launch::async,
                                 [p, round]
                                 {
                                     int answered = 0;
                                     for (int i = 0; i < 100; ++i)
                                         answered += velora::test::httpGetFrom ("127.0.0.2", p,
                                                                                "/getHeartbeat?client=s" +
                                                                                    std::to_string (round * 100 + i))
                                                         .status == 200;
                                     return answered;
                                 });
        harbell::test::pumpUntil (
            [&] { return flood.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }, 120000);
        ASSERT_EQ (flood.get(), 100);
        EXPECT_EQ (playlistsChanged (json (get (page))), 1) << "the page missed the change";
        EXPECT_EQ (playlistsChanged (json (get (page))), 0) << "the page was told the change twice";
    }
}
