/*
 * Raises the track's m_loading around openAndRead and keeps the answer in an atomic that other
 * threads can poll; destruction waits without a time limit for run to return.
 */
#include "engine/CTrackOpenAndReadThread.h"

CTrackOpenAndReadThread::CTrackOpenAndReadThread (CTrackPtr track, juce::AudioFormatManager& formats)
    : juce::Thread ("Track Read"), m_track (std::move (track)), m_formats (formats)
{
}

CTrackOpenAndReadThread::~CTrackOpenAndReadThread()
{
    // openAndRead checks between blocks whether the thread should exit.
    stopThread (-1);
}

void CTrackOpenAndReadThread::run()
{
    if (m_track == nullptr)
        return;
    m_track->m_loading = true;
    m_result = m_track->openAndRead (this, m_formats);
    m_track->m_loading = false;
}
