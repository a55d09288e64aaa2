/*
 * Makes the audio files, tags and pictures that the import tests feed in, reads results back, and
 * implements a FakeLibrary that records what an importer hands over. The file writers replace
 * whatever is at the path, so a test can write the same file again. An importer reports through
 * setStatus, turns batches of metadata into tracks with createTrackFromMetadata, files them with
 * insertTracksIntoLocalMusic and swaps playlists by find, delete and append. The fake's methods
 * take no lock themselves.
 */
#include "ImportTestSupport.h"

#include "HarbellTestSupport.h"
#include "importers/MirelLocalFileScanner.h"
#include "media/AudioFormatRegistration.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/textidentificationframe.h>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace importtest
{
void ensureFormats()
{
    // Each test that needs the formats calls this itself, so it can run alone or in any order; the
    // flag keeps repeated calls from registering them again.
    static std::once_flag once;
    std::call_once (once, [] { registerAudioFormats (true); });
}

juce::File tempFolder (const juce::String& prefix)
{
    return harbell::test::makeTempFolder (prefix);
}

bool runTool (const juce::StringArray& args, juce::String* output)
{
    juce::ChildProcess process;
    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    // Reading to the end comes before waiting. A tool that fills the pipe blocks until someone
    // reads it, so waiting first could run into the timeout.
    const auto text = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (120000))
    {
        process.kill();
        return false;
    }
    // Handed over before the exit code is checked, so a caller also gets the text of a tool that
    // failed.
    if (output != nullptr)
        *output = text;
    if (process.getExitCode() != 0)
    {
        std::fprintf (stderr, "tool failed: %s\n%s\n", args.joinIntoString (" ").toRawUTF8(), text.toRawUTF8());
        return false;
    }
    return true;
}

bool writeWav (const juce::File& file, double seconds, double rate, int bits)
{
    // FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    // The fraction is cut off: 0.01 s at 44100 gives 441 frames.
    const int frames = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (2, frames);
    // Channel 0 carries 440 Hz and channel 1 carries 880 Hz, so the two can be told apart.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (
                c, i, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (440.0 * (c + 1)) * i / rate));
    juce::WavAudioFormat wav;
    // The writer owns the stream and completes the WAV header when it is destroyed, so the file is
    // finished when this function returns.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, bits, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

bool writeDsfWithTag (const juce::File& file, const harbell::fixtures::DsfSpec& spec, const TagLib::ID3v2::Tag* tag)
{
    auto block = harbell::fixtures::makeDsf (spec);
    if (tag != nullptr)
    {
        const auto rendered = tag->render (TagLib::ID3v2::v4);
        // Taken before the append: the old end of the data is where the tag will start.
        const juce::uint64 offset = block.getSize();
        block.append (rendered.data(), rendered.size());
        // Fetched after the append, which may move the block's memory.
        auto* p = static_cast<juce::uint8*> (block.getData());
        const juce::uint64 total = block.getSize();
        // Both fields are 64-bit little-endian, lowest byte first: a total of 0x1234 is stored as
        // 34 12 followed by six zero bytes.
        for (int i = 0; i < 8; ++i)
        {
            p[harbell::fixtures::DsfLayout::kTotalSize + i] = (juce::uint8) (total >> (8 * i));
            p[harbell::fixtures::DsfLayout::kMetadataPos + i] = (juce::uint8) (offset >> (8 * i));
        }
    }
    file.deleteFile();
    return file.replaceWithData (block.getData(), block.getSize());
}

void addTextFrame (TagLib::ID3v2::Tag& tag, const char* id, const juce::String& text)
{
    // The tag takes ownership in addFrame and deletes the frame, so it must be on the heap and not
    // be freed here.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame (TagLib::ByteVector (id), TagLib::String::UTF8);
    frame->setText (TagLib::String (text.toRawUTF8(), TagLib::String::UTF8));
    tag.addFrame (frame);
}

void addPictureFrame (TagLib::ID3v2::Tag& tag, const juce::MemoryBlock& bytes, const char* mimeType)
{
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
    frame->setMimeType (mimeType);
    frame->setType (TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    // ByteVector copies the bytes, so the caller's block need not outlive the tag.
    frame->setPicture (TagLib::ByteVector (static_cast<const char*> (bytes.getData()), (unsigned int) bytes.getSize()));
    tag.addFrame (frame);
}

juce::uint64 readLE64 (const juce::File& file, int offset)
{
    juce::FileInputStream in (file);
    // All bits set marks a failure, since 0 could be a real value of the field.
    if (! in.openedOk() || ! in.setPosition (offset))
        return ~(juce::uint64) 0;
    return (juce::uint64) in.readInt64();
}

juce::Image makeImage (int width, int height)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.setGradientFill (juce::ColourGradient (juce::Colours::darkblue, 0.0f, 0.0f, juce::Colours::orange, (float) width,
                                             (float) height, false));
    g.fillAll();
    g.setColour (juce::Colours::white);
    // At least one pixel each way, since a width of 2 divided by 3 would give an empty rectangle.
    g.fillRect (width / 4, height / 4, juce::jmax (1, width / 3), juce::jmax (1, height / 3));
    return image;
}

juce::MemoryBlock encodeJpeg (const juce::Image& image, float quality)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    juce::JPEGImageFormat jpeg;
    jpeg.setQuality (quality);
    jpeg.writeImageToStream (image, out);
    // The stream may allocate more than it has written; the flush trims the block to the real size
    // before it is returned.
    out.flush();
    return block;
}

juce::MemoryBlock encodePng (const juce::Image& image)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    juce::PNGImageFormat png;
    png.writeImageToStream (image, out);
    out.flush();
    return block;
}

std::vector<juce::uint8> toVector (const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const juce::uint8*> (block.getData());
    return std::vector<juce::uint8> (p, p + block.getSize());
}

juce::Rectangle<int> imageSizeOf (const juce::File& file)
{
    const auto image = juce::ImageFileFormat::loadFrom (file);
    return image.isValid() ? image.getBounds() : juce::Rectangle<int>();
}

// Goes by content and not by extension, so a PNG saved under a .jpg name still gives "PNG".
juce::String imageKindOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 4)
        return {};
    const auto* p = static_cast<const juce::uint8*> (bytes.getData());
    if (p[0] == 0x89 && p[1] == 'P')
        return "PNG";
    if (p[0] == 0xff && p[1] == 0xd8)
        return "JPEG";
    return {};
}

juce::StringArray namesOf (const std::vector<CNameValuePair*>& pairs)
{
    juce::StringArray names;
    for (auto* pair : pairs)
        names.add (pair->Name);
    return names;
}

const CNameValuePair* pairNamed (const std::vector<CNameValuePair*>& pairs, const juce::String& name)
{
    for (auto* pair : pairs)
        if (pair->Name == name)
            return pair;
    return nullptr;
}

juce::String valueOf (const std::vector<CNameValuePair*>& pairs, const juce::String& name)
{
    auto* pair = pairNamed (pairs, name);
    return pair != nullptr ? pair->Value : juce::String ("<missing>");
}

// A name may occur more than once in a set, which pairNamed hides by stopping at the first match.
int countOf (const std::vector<CNameValuePair*>& pairs, const juce::String& name)
{
    int count = 0;
    for (auto* pair : pairs)
        count += pair->Name == name ? 1 : 0;
    return count;
}

PairList::~PairList()
{
    for (auto* pair : pairs)
        delete pair;
}

//==============================================================================
void FakeLibrary::setStatus (bool busy, double progress, const juce::String& text)
{
    m_busy = busy;
    m_progress = progress;
    m_statusTexts.push_back (text);
    // Called last, so the callback sees the new state, and on the thread that reported it.
    if (m_onStatus)
        m_onStatus (text);
}

void FakeLibrary::setStatusText (const juce::String& text)
{
    // Unlike setStatus this leaves the busy flag and progress alone and does not call m_onStatus.
    m_statusTexts.push_back (text);
}

float FakeLibrary::getProgress (juce::String& statusText)
{
    statusText = m_statusTexts.empty() ? juce::String() : m_statusTexts.back();
    return (float) m_progress.load();
}

bool FakeLibrary::createTrackFromMetadata (std::vector<CMetadataSet*>& sets, CTrackList* list, bool)
{
    m_batchSizes.push_back ((int) sets.size());
    for (auto* set : sets)
    {
        auto track = std::make_shared<CTrack>();
        // Other names are ignored. With several pairs of one name the last wins, since each
        // overwrites the field. The sets stay with the caller.
        for (auto* pair : set->m_pairs)
        {
            if (pair->Name == "Title")
                track->Title = pair->Value;
            else if (pair->Name == "Artist")
                track->Artist = pair->Value;
            else if (pair->Name == "Album")
                track->Album = pair->Value;
            else if (pair->Name == "Track ID")
                track->m_iTunesTrackId = pair->Value;
            else if (pair->Name == "URL")
                track->File = pair->Value;
        }
        list->m_tracks.push_back (track);
    }
    return true;
}

void FakeLibrary::insertTracksIntoLocalMusic (CTrackList* list, bool)
{
    // The tracks are shared and not copied, and nothing is checked for duplicates.
    for (auto& track : list->m_tracks)
        m_localTracks.m_tracks.push_back (track);
}

CTrackList* FakeLibrary::findLocalPlaylist (const juce::String& name)
{
    for (auto& list : m_playlists)
        if (list->getName() == name)
            return list.get();
    return nullptr;
}

void FakeLibrary::deleteLocalPlaylist (const juce::String& uuid)
{
    for (auto it = m_playlists.begin(); it != m_playlists.end(); ++it)
    {
        if ((*it)->m_uuid.toString() == uuid)
        {
            m_playlists.erase (it);
            // The erase invalidates the iterator, so the loop has to end here. An unknown uuid
            // changes nothing and is not counted.
            ++m_deleted;
            return;
        }
    }
}

void FakeLibrary::appendLocalPlaylist (CTrackList* list)
{
    // Takes ownership: the caller must not delete the list afterwards.
    m_playlists.emplace_back (list);
}
} // namespace importtest
