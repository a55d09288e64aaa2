#include "CMediaAudioFileProbe.h"

#include "CMirelAudioFile.h"

bool CMediaAudioFileProbe::probeAudioFile (const Request& request, Result& result)
{
    // Its facts would need the whole download: a web address is not probed at all.
    if (CMirelAudioFile::isWebUrl (request.path))
        return false;
    CMirelAudioFile loader (request.path, request.name, nullptr);
    if (! loader.openFile (false, request.targetRate, request.dsdMode, request.highestDeviceRate, request.dsdGainDb,
                           nullptr))
        return false;
    result.sampleRate = loader.m_sampleRate;
    result.numChannels = loader.m_numChannels;
    result.lengthInSamples = loader.m_numSamples;
    return result.sampleRate > 0;
}
