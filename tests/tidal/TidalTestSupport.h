#pragma once

#include "HarbellTestSupport.h"
#include "TidalCatalogueMock.h"
#include "tidal/CVLXTrackScannerTidal.h"
#include "tidal/TidalEndpoints.h"
#include "tidal/TidalNotices.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

/** A catalogue mock with one account ("listener" / "pass word&1"), every endpoint base pointed
    at it, the account stored in the settings, the feature on and both qualities at "LOSSLESS". */
class TidalFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** Points every base at a port where nothing listens. */
    static void pointAtClosedPort();
    static juce::String str (const std::string& text) { return juce::String (text); }

    static constexpr const char* kUser = "listener";
    static constexpr const char* kPassword = "pass word&1";
    std::unique_ptr<harbell::mocks::TidalCatalogueMock> mock;

    /** The message boxes the client asked for (none is shown while a test runs). */
    struct Notice
    {
        TidalNoticeKind kind;
        juce::String title, text;
    };
    std::vector<Notice> notices() const;

private:
    mutable std::mutex m_noticeLock;
    std::vector<Notice> m_notices;
};

/** Runs work on a thread of its own while use runs over and over on another, and this thread runs
    the message loop (the workers empty first pages through it) until work has ended. For workers
    that file into nodes of the tree while use reads or files them as the message thread and the
    savers do, under the tree's lock: a worker that touches the node outside that lock races with
    use, which the ThreadSanitizer run of the suite reports. */
void runBeside (const std::function<void()>& work, const std::function<void()>& use);

/** The work runBeside runs for a worker that is a thread of its own: starts it and waits until it
    has ended. */
void runThreadToItsEnd (juce::Thread& worker);

/** Pumps the message loop until every message posted before the call has been delivered (a marker
    posted now is delivered after them): the change messages of a worker that has ended, and so its
    completion handling. False only when the marker never came (a ceiling of 30 s). */
bool deliverPendingMessages();

/** Waits (without running the message loop) until ready holds; false only when it never did (a
    ceiling of 30 s). */
bool waitFor (const std::function<bool()>& ready);

/** True when the suite has an X display with the window-manager atoms JUCE's windows read
    (progress windows and message boxes are made on it). */
bool xDisplayReady();

/** A reply with a JSON (or any) body and the status. */
harbell::mocks::LoopbackHttpServer::Reply jsonReply (const std::string& body, int status = 200);

/** A JSON track object with the given id, served at a page URL. */
std::string trackJson (int id, bool withCover = true);

/** A JSON album object of a catalogue list: id, "Album <id>" and its cover. */
std::string catalogueAlbumItem (int id);
