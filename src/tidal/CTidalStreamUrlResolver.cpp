#include "CTidalStreamUrlResolver.h"

#include "core/CAppSettings.h"

CTidalStreamUrlResolver::CTidalStreamUrlResolver() = default;

CTidalStreamUrlResolver::~CTidalStreamUrlResolver()
{
    m_streamUrlScanner.stopThread (-1);
}

bool CTidalStreamUrlResolver::resolveStreamUrl (CTrack& track, juce::Thread* caller)
{
    if (track.TidalId.isEmpty() || ! CAppSettings::getInstance()->getFeatureTidalEnabled())
        return false;
    if (track.isStreamUrlFresh())
        return true;
    const juce::ScopedLock sl (m_lock);
    m_streamUrlScanner.stopThread (-1);
    CMirelError error;
    m_streamUrlScanner.prepareStreamUrl (&track, error);
    if (caller != nullptr && caller->threadShouldExit())
        return false;
    m_streamUrlScanner.m_lastScanOk = true;
    m_streamUrlScanner.startThread();
    // Each exchange is bounded by its time-outs, so this wait ends; a caller that is asked to stop
    // (the player's read thread at the next track or the quit) stops the request with it.
    bool stopped = false;
    while (! m_streamUrlScanner.waitForThreadToExit (50))
        if (! stopped && caller != nullptr && caller->threadShouldExit())
        {
            m_streamUrlScanner.signalThreadShouldExit();
            stopped = true;
        }
    return ! stopped && m_streamUrlScanner.m_lastScanOk && track.isStreamUrlFresh();
}
