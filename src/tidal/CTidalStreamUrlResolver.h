#pragma once

#include "CVLXTrackScannerTidal.h"
#include "engine/CEngineServices.h"

/** The file player's stream-address service: resolves catalogue tracks through its own
    CVLXTrackStreamURLScannerTidal. Only a track with a catalogue id is asked for, and only while
    the catalogue feature is on, so a local track never waits on the network. */
class CTidalStreamUrlResolver : public CStreamUrlResolver
{
public:
    CTidalStreamUrlResolver();
    ~CTidalStreamUrlResolver() override;

    bool resolveStreamUrl (CTrack& track, juce::Thread* caller) override;

    CVLXTrackStreamURLScannerTidal& getScanner() { return m_streamUrlScanner; }

private:
    juce::CriticalSection m_lock; // one resolution at a time
    CVLXTrackStreamURLScannerTidal m_streamUrlScanner;
};
