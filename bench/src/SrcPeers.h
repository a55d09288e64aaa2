#pragma once

#include <vector>

/** The peers, kept in their own translation unit: libsamplerate's C names (src_process,
    src_reset...) would otherwise meet the converter's own functions of the same names. */
enum class SrcPeer
{
    SoxrHQ,
    SoxrVHQ,
    SamplerateBest,
};

using Planar = std::vector<std::vector<float>>;

const char* peerName (SrcPeer peer);

/** Converts every channel whole, end of input included (each peer flushed). */
Planar convertWithPeer (SrcPeer peer, double inRate, double outRate, const Planar& input);
