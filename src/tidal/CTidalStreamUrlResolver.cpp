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
    // Each exchange is bounded by its connection time-out, so this wait ends.
    while (! m_streamUrlScanner.waitForThreadToExit (50))
    {
    }
    return m_streamUrlScanner.m_lastScanOk && track.isStreamUrlFresh();
}
