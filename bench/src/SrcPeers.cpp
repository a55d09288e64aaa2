/*
 * Converts a whole planar signal with libsoxr or libsamplerate, so that the benchmark can time and
 * measure them against its own converter. convertWithPeer picks the library and recipe; each
 * conversion creates its own engine, feeds it blocks of up to 4096 frames, flushes it and deletes
 * it, so no state passes between calls. Both paths write into output sized up front and trim it to
 * the frames produced. Input needs at least one channel, and every channel must be as long as the
 * first.
 */
#include "SrcPeers.h"

#include <samplerate.h>
#include <soxr.h>

#include <cstdio>
#include <cstdlib>

// BenchSrc.cpp builds benchmark names from these strings and finds the times again by them, so
// each peer needs a distinct one.
const char* peerName (SrcPeer peer)
{
    switch (peer)
    {
        case SrcPeer::SoxrHQ:
            return "soxr_HQ";
        case SrcPeer::SoxrVHQ:
            return "soxr_VHQ";
        case SrcPeer::SamplerateBest:
            return "lsr_SINC_BEST";
    }
    return "?";
}

namespace
{
Planar convertSoxr (unsigned long recipe, double inRate, double outRate, const Planar& input)
{
    const unsigned channels = (unsigned) input.size();
    const size_t frames = input[0].size();
    // The _S formats are split: soxr takes an array of channel pointers, so planar data goes in
    // and out without interleaving.
    const soxr_io_spec_t io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec (recipe, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create (inRate, outRate, channels, &error, &io, &quality, &runtime);
    if (soxr == nullptr || error != nullptr)
    {
        std::fprintf (stderr, "soxr_create: %s\n", error != nullptr ? error : "failed");
        std::abort();
    }

    // The 4096 frames are headroom over the nominal length: 220500 frames from 44100 to 48000 give
    // 240000 + 4096 = 244096.
    const size_t capacity = (size_t) ((double) frames * outRate / inRate) + 4096;
    Planar out (channels, std::vector<float> (capacity));
    std::vector<const float*> in (channels);
    std::vector<float*> dst (channels);
    size_t done = 0, consumed = 0;
    const size_t block = 4096;
    bool flushing = false;
    for (;;)
    {
        for (unsigned c = 0; c < channels; ++c)
        {
            in[c] = input[c].data() + consumed;
            dst[c] = out[c].data() + done;
        }
        const size_t n = flushing ? 0 : std::min (block, frames - consumed);
        size_t used = 0, produced = 0;
        // A null input tells soxr that the signal has ended; flushing calls then repeat until one
        // produces nothing.
        soxr_process (soxr, flushing ? nullptr : in.data(), n, &used, dst.data(), capacity - done, &produced);
        // soxr may take fewer frames than offered; advancing by the count used offers the rest
        // again next pass.
        consumed += used;
        done += produced;
        if (flushing && produced == 0)
            break;
        if (! flushing && consumed == frames)
            flushing = true;
        if (done >= capacity)
            break;
    }
    soxr_delete (soxr);
    for (auto& ch : out)
        ch.resize (done);
    return out;
}

Planar convertSamplerate (double inRate, double outRate, const Planar& input)
{
    const int channels = (int) input.size();
    const size_t frames = input[0].size();
    // libsamplerate works on interleaved frames, so this copy and the one back are part of its
    // conversion time.
    std::vector<float> interleaved (frames * (size_t) channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            interleaved[i * (size_t) channels + (size_t) c] = input[(size_t) c][i];

    int error = 0;
    SRC_STATE* state = src_new (SRC_SINC_BEST_QUALITY, channels, &error);
    if (state == nullptr)
    {
        std::fprintf (stderr, "src_new: %s\n", src_strerror (error));
        std::abort();
    }
    const size_t capacity = (size_t) ((double) frames * outRate / inRate) + 4096;
    std::vector<float> out (capacity * (size_t) channels);
    size_t consumed = 0, done = 0;
    const size_t block = 4096;
    for (;;)
    {
        SRC_DATA data{};
        const size_t n = std::min (block, frames - consumed);
        data.data_in = interleaved.data() + consumed * (size_t) channels;
        data.input_frames = (long) n;
        data.data_out = out.data() + done * (size_t) channels;
        data.output_frames = (long) (capacity - done);
        data.src_ratio = outRate / inRate;
        // Set from the block that reaches the last frame, and on later passes too, where n is 0
        // and only the tail is drawn out.
        data.end_of_input = consumed + n == frames ? 1 : 0;
        if (src_process (state, &data) != 0)
            break;
        consumed += (size_t) data.input_frames_used;
        // Counted in frames, not samples, hence the factor of channels in the buffer offsets.
        done += (size_t) data.output_frames_gen;
        if (data.end_of_input != 0 && data.output_frames_gen == 0 && consumed == frames)
            break;
        if (done >= capacity)
            break;
    }
    src_delete (state);

    Planar result ((size_t) channels, std::vector<float> (done));
    for (size_t i = 0; i < done; ++i)
        for (int c = 0; c < channels; ++c)
            result[(size_t) c][i] = out[i * (size_t) channels + (size_t) c];
    return result;
}
} // namespace

Planar convertWithPeer (SrcPeer peer, double inRate, double outRate, const Planar& input)
{
    switch (peer)
    {
        case SrcPeer::SoxrHQ:
            return convertSoxr (SOXR_HQ, inRate, outRate, input);
        case SrcPeer::SoxrVHQ:
            return convertSoxr (SOXR_VHQ, inRate, outRate, input);
        case SrcPeer::SamplerateBest:
            return convertSamplerate (inRate, outRate, input);
    }
    return {};
}
