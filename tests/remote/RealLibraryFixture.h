#pragma once

// The bridge over the program's real music library (the playlist manager behind the adapter the
// application uses), and client threads that send rounds of requests at it at once.

#include "DefaultArtworkStore.h"
#include "RemoteFixture.h"

#include "remote/RemotePlaylistLibrary.h"

#include "library/VLXPlaylistManager.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

namespace remotetest
{
/** A client thread that makes rounds of requests; the first answer that was not as expected is
    kept in failure, and the thread stops there. */
struct ClientThread
{
    std::string name;
    std::atomic<int> rounds{ 0 };
    std::atomic<bool> finished{ false };
    std::string failure;
    std::thread thread;
};

class RealLibraryFixture : public RemoteFixture
{
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        CMirelError error;
        manager.createParameters (error);
    }

    void TearDown() override
    {
        RemoteFixture::TearDown();
        manager.setFileScanner (nullptr);
        manager.setFilePlayerProcessor (nullptr);
        manager.setArtworkStore (nullptr);
    }

    /** The bridge over the real library, made once the test's library is set up. */
    void makeLibraryBridge()
    {
        adapter = std::make_unique<RemotePlaylistLibrary> (manager);
        makeBridge (adapter.get());
    }

    /** Files the album's tracks (encoded WAV files made by addAlbum) into "Local Music". */
    void fileAlbum (const CTrackList* album)
    {
        CTrackList batch;
        for (const auto& source : album->m_tracks)
        {
            auto t = std::make_shared<CTrack>();
            t->Title = source->Title;
            t->Artist = source->Artist;
            t->Album = source->Album;
            t->TrackIndex = source->TrackIndex;
            t->DiscNumber = source->DiscNumber;
            t->File = source->File;
            t->m_sampleRate = source->m_sampleRate;
            t->EndPosition = source->EndPosition;
            t->m_localImageFile = source->m_localImageFile;
            t->m_localThumbImageFile = source->m_localThumbImageFile;
            t->m_containsArtwork = source->m_containsArtwork;
            batch.m_tracks.push_back (t);
        }
        manager.insertTracksIntoLocalMusic (&batch);
    }

    /** The id of the local album with that name. */
    std::string albumId (const std::string& name)
    {
        const auto page = json (get ("/getLocalLibrary?id=42&index=0&count=100"));
        for (auto& item : page.at ("tracks").as_array())
            if (item.at ("name").as_string() == name)
                return item.at ("id").as_string();
        ADD_FAILURE() << "no album " << name;
        return {};
    }

    /** "" when a GET (sent from the calling thread) answers one of the statuses, and, with a JSON
        body wanted, a 200 whose body parses; otherwise what was answered. */
    std::string expect (const std::string& target, std::initializer_list<int> statuses, bool jsonBody = false,
                        velora::test::HttpReply* out = nullptr)
    {
        const auto reply = velora::test::httpRequest (port, "GET", withPageKey (target), {}, {}, {}, 30000);
        if (out != nullptr)
            *out = reply;
        for (int s : statuses)
            if (reply.status == s)
            {
                if (jsonBody && s == 200)
                {
                    std::error_code error;
                    web::json::value::parse (reply.body, error);
                    if (error)
                        return target + " answered a body that is not JSON: " + reply.body.substr (0, 80);
                }
                return {};
            }
        return target + " answered " + std::to_string (reply.status);
    }

    /** Runs body(round) on the client's own thread for as long as goOn(round) holds and no answer
        has failed. */
    static void start (ClientThread& client, std::function<bool (int)> goOn, std::function<std::string (int)> body)
    {
        client.thread = std::thread (
            [&client, goOn, body]
            {
                for (int round = 0; goOn (round) && client.failure.empty(); ++round)
                {
                    client.failure = body (round);
                    ++client.rounds;
                }
                client.finished = true;
            });
    }

    harbell::test::DefaultArtworkStore pictures; // outlives the manager that points at it
    VLXPlaylistManager manager;
    std::unique_ptr<RemotePlaylistLibrary> adapter;
};
} // namespace remotetest
