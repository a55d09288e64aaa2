#pragma once

#include "media/DDPDescriptors.h"
#include "media/DDPTS.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <string>
#include <vector>

/*  Reads the audio of a CD master delivered as a DDP 2.00 file set: a folder with the image
    "IMAGE.DAT" (16-bit stereo frames, little-endian, 44100 Hz), "DDPID", "DDPMS", the PQ
    descriptor the map names, and optionally CD-TEXT ("TS", or packs in "CDTEXT.BIN" or
    "cd_text.cdt").

    A juce::AudioFormatReader in name only (format "DDP"): readSamples answers false and the
    reader's properties stay at their defaults; audio is read track by track with readTrack.
    Nothing in the program opens one. One thread at a time.

    Descriptor problems (missing files, lying lengths, names that leave the folder) are written
    as "<error>" lines to standard output; the reader then has fewer or no tracks and readTrack
    reads nothing, or only what the image really holds.                                        */
class DDPReader : public juce::AudioFormatReader
{
public:
    static constexpr int kChunkFrames = 12288;

    /** Opens the folder's image and reads its descriptors and CD-TEXT. */
    explicit DDPReader (const juce::File& folder);
    /** Not supported: a file set is a folder, not a stream. Asserts; the reader stays empty. */
    DDPReader (juce::InputStream* stream, const juce::String& formatName);
    ~DDPReader() override;

    /** Opens folder + "IMAGE.DAT" read-only: 0, or 12 when it cannot be opened. */
    int open (const std::string& folderPath);
    void loadDescriptors();
    void reset();
    int buildTrackList();

    /** Reads frames of one track into channels 0 and 1 of buffer from index 0, at most
        numFrames, the buffer's length and what the track and the image hold. Returns the
        frames read. */
    int readTrack (int track, juce::AudioSampleBuffer& buffer, juce::int64 startFrame, int numFrames);

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** Reads a CD-TEXT pack file and asks DDPTS to write the text file: WriteFile's code, or
        -100 when the pack file cannot be read. */
    int convertCdTextPacks (const std::string& packPath, const std::string& textPath);

    /** Called by DDPMS for the map packet of the audio image. */
    void setImageStream (const std::string& name, int start, int length);

    int getNumTracks() const { return (int) m_tracks.size(); }
    const TrackInfo* getTrack (int index) const;
    const TrackInfo& getDisc() const { return m_disc; }
    const std::string& getImageName() const { return m_imageName; }
    int getImageStart() const { return m_imageStart; }
    int getImageLength() const { return m_imageLength; }
    const DDPID& getIdentifier() const { return m_ddpid; }
    const DDPMS& getMap() const { return m_ddpms; }
    const PQ& getPQ() const { return m_pq; }
    const DDPTS& getCdText() const { return m_ddpts; }

private:
    std::string folderWithSeparator() const;
    void closeImage();

    std::string m_path;
    DDPID m_ddpid;
    DDPMS m_ddpms;
    PQ m_pq;
    DDPTS m_ddpts;
    std::string m_imageName;
    int m_imageStart = 0;
    int m_imageLength = 0;
    std::vector<TrackInfo*> m_tracks;
    juce::int64 m_imagePosition = 0;
    FILE* m_image = nullptr;
    juce::int64 m_imageBytes = 0;
    TrackInfo m_disc;
    std::vector<unsigned char> m_readBuffer;
};
