// libFuzzer target: the "MirelTrackList", "MirelTrack" and "CMirelMetadata" XML forms (the
// library's cache files and the track list file). Whatever a text gives a record, the record
// written, read into a new record and written again gives the same text.
//
// The first byte picks the record: 0 track list, 1 track, 2 metadata; the rest is the text.
#include "FuzzSupport.h"

#include "core/CMirelMetadata.h"
#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <cstddef>
#include <cstdint>

namespace
{
std::shared_ptr<CTrack> sampleTrack (int n)
{
    auto track = std::make_shared<CTrack>();
    track->File = n == 0 ? "/music/a & b/01 <one>.flac" : "https://example.invalid/stream?id=2&q=hi";
    track->Title = n == 0 ? "  " : "Two \"quoted\"";
    track->Artist = juce::String::fromUTF8 ("Bj\xc3\xb6rk \xf0\x9f\x8e\xb5");
    track->TrackIndex = n + 1;
    track->StartPosition = 0.1;
    track->EndPosition = 1.0e-300;
    track->m_fileType = "FLAC";
    auto* metadata = new CMirelMetadata();
    metadata->setType (n == 0 ? 1 : 6);
    metadata->addPair ("TITLE", "<&>");
    metadata->addPair ("", "\t");
    track->m_metadata.push_back (metadata);
    return track;
}

std::vector<std::string> seeds()
{
    CTrackList list;
    list.Category = "Album";
    list.Name = "Name with ]]> and &amp;";
    list.Year = "1999";
    list.m_tracks.push_back (sampleTrack (0));
    list.m_tracks.push_back (sampleTrack (1));
    juce::String listText;
    list.toXml (listText);

    juce::String trackText ("<MirelTrack>");
    sampleTrack (1)->toXml (trackText);
    trackText << "</MirelTrack>";

    juce::String metadataText ("<CMirelMetadata>");
    sampleTrack (0)->m_metadata[0]->toXml (metadataText);
    metadataText << "</CMirelMetadata>";

    return {
        std::string (1, '\0') + listText.toStdString(),
        std::string (1, '\1') + trackText.toStdString(),
        std::string (1, '\2') + metadataText.toStdString(),
    };
}

juce::String written (CTrackList& list)
{
    juce::String out;
    list.toXml (out);
    return out;
}

juce::String written (CTrack& track)
{
    juce::String out ("<MirelTrack>");
    track.toXml (out);
    return out + "</MirelTrack>";
}

juce::String written (const CMirelMetadata& metadata)
{
    juce::String out ("<CMirelMetadata>");
    metadata.toXml (out);
    return out + "</CMirelMetadata>";
}

template <class Record, class Read> void roundTrip (const juce::String& text, Read read)
{
    Record first;
    read (first, text);
    const auto once = written (first);
    Record second;
    read (second, once);
    const auto twice = written (second);
    harbell::fuzz::check (twice == once, "a written record reads back the same", once.toStdString(),
                          twice.toStdString());
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    // The records' files reach the readers through the text-file reader.
    juce::String text;
    if (! decodeTextFileBytes (data + 1, size - 1, text))
        return 0;
    switch (data[0] % 3)
    {
        case 0:
            roundTrip<CTrackList> (text, [] (CTrackList& list, const juce::String& t) { list.fromXml (t, 0); });
            break;
        case 1:
            // A text that does not parse leaves the new track as it was built, before the reader's
            // check of its file: only tracks that were read are compared.
            roundTrip<CTrack> (text,
                               [] (CTrack& track, const juce::String& t)
                               {
                                   if (const auto root = parseXmlText (t, true))
                                       track.fromXmlElement (*root);
                                   else
                                       track.fromXmlElement (juce::XmlElement ("MirelTrack"));
                               });
            break;
        default:
            roundTrip<CMirelMetadata> (text, [] (CMirelMetadata& m, const juce::String& t) { m.fromXml (t); });
            break;
    }
    return 0;
}
