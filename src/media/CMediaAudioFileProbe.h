#pragma once

#include "core/CCoreServices.h"

/** The track list's file probe, over the audio-file loader: opens the source as for playing it,
    reads its rate, channels and length, and lets it go. Only local files are probed: a web
    address gives false without any request. Register it with
    CCoreServices::setAudioFileProbe at start-up. */
class CMediaAudioFileProbe : public CAudioFileProbe
{
public:
    bool probeAudioFile (const Request& request, Result& result) override;
};
