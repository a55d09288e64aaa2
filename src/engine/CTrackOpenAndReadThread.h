#pragma once

#include "core/CTrack.h"

/** An older read-ahead thread: reads one track whole into memory through CTrack::openAndRead
    (a local file, or the bytes at the track's stream address), on its own thread, stopping when
    asked to exit. The file player reads through its own loader instead and does not make one. */
class CTrackOpenAndReadThread : public juce::Thread
{
public:
    /** The track and the format manager are not owned and must outlive the thread. */
    CTrackOpenAndReadThread (CTrackPtr track, juce::AudioFormatManager& formats);
    ~CTrackOpenAndReadThread() override;

    void run() override;

    /** What openAndRead answered; false until the thread has read the track. */
    bool getResult() const { return m_result.load(); }
    CTrack* getTrack() const { return m_track.get(); }

private:
    CTrackPtr m_track;
    juce::AudioFormatManager& m_formats;
    std::atomic<bool> m_result{ false };

    JUCE_DECLARE_NON_COPYABLE (CTrackOpenAndReadThread)
};
