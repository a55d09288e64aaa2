// Local import benchmarks, each beside its peer in the same run (plain main; figures printed).
//
// 1. Folder scan: a generated tree of 10,000 small MP3 files (ID3v2 tags; every tenth with an
//    embedded 1000 px JPEG) scanned in passes of 100 by MirelLocalFileScanner, against a loop that
//    walks the tree, opens each file with TagLib (audio properties on), reads its tags and property
//    map and copies out its pictures' bytes: what the scan must read too. Goal: at least 0.6 of
//    the loop's files/s. Also a re-scan of the unchanged tree, and the peak RSS growth of a scan
//    (VmHWM reset through /proc/self/clear_refs before it). Beside files/s by the wall clock, each
//    side's process CPU time per file is measured: on a machine shared with other work the CPU
//    time varies much less between runs than the wall clock does.
// 2. Artwork lookups and links at 2,500, 5,000 and 10,000 records: time per operation, against the
//    same lookup done as a linear walk with natural comparison. Flat per-operation times mean the
//    work grows linearly with the number of items linked.
// 3. Thumbnails/s of a 1400 px JPEG (createFromImageData: scaled decode, two JPEG files) against
//    JUCE decoding it whole, resampling to 320 and 128 wide and encoding both as JPEG, the peer's
//    files written plainly and written durably as ours are.
// Runs are interleaved and repeated; medians are reported.
#include "core/CAppSettings.h"
#include "core/Utf16TextFile.h"
#include "importers/MirelLocalFileScanner.h"
#include "importers/VLXArtworkManager.h"
#include "media/AudioFormatRegistration.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

/** User and system CPU time of the whole process (every thread), in seconds. */
double processCpuSeconds()
{
    rusage usage{};
    getrusage (RUSAGE_SELF, &usage);
    auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec / 1e6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

long readStatusKb (const char* field)
{
    std::ifstream in ("/proc/self/status");
    std::string line;
    while (std::getline (in, line))
        if (line.rfind (field, 0) == 0)
            return std::atol (line.c_str() + std::strlen (field));
    return -1;
}

void resetPeakRss()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

juce::Image makeImage (int width, int height)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.setGradientFill (juce::ColourGradient (juce::Colours::darkgreen, 0.0f, 0.0f, juce::Colours::pink, (float) width,
                                             (float) height, false));
    g.fillAll();
    juce::Random r (3);
    for (int i = 0; i < 40; ++i)
    {
        g.setColour (juce::Colour (r.nextInt()).withAlpha (1.0f));
        g.fillEllipse ((float) r.nextInt (width), (float) r.nextInt (height), width / 8.0f, height / 8.0f);
    }
    return image;
}

juce::MemoryBlock jpegOf (const juce::Image& image)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    juce::JPEGImageFormat jpeg;
    jpeg.setQuality (0.85f);
    jpeg.writeImageToStream (image, out);
    out.flush();
    return block;
}

//==============================================================================
/** The tree, made once and kept between runs (its marker file says it is complete). */
juce::File makeTree (const juce::File& work, int count)
{
    const auto tree = work.getChildFile ("tree");
    const auto marker = tree.getChildFile ("complete-" + juce::String (count));
    if (marker.existsAsFile())
        return tree;
    tree.deleteRecursively();
    tree.createDirectory();

    const auto wav = work.getChildFile ("base.wav"), mp3 = work.getChildFile ("base.mp3");
    {
        const int rate = 44100, frames = rate / 4;
        juce::AudioBuffer<float> b (2, frames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                b.setSample (c, i, 0.3f * (float) std::sin (2.0 * M_PI * 440.0 * (c + 1) * i / rate));
        wav.deleteFile();
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::FileOutputStream (wav), rate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (b, 0, frames);
    }
    const auto command = "lame --quiet -b 128 '" + wav.getFullPathName() + "' '" + mp3.getFullPathName() + "'";
    if (std::system (command.toRawUTF8()) != 0)
    {
        std::fprintf (stderr, "lame failed\n");
        std::exit (1);
    }
    const auto cover = jpegOf (makeImage (1000, 1000));
    std::printf ("generating %d files (every tenth with a %zu-byte 1000 px JPEG)...\n", count, cover.getSize());
    std::fflush (stdout);
    for (int i = 0; i < count; ++i)
    {
        auto folder =
            tree.getChildFile ("Artist " + juce::String (i / 500)).getChildFile ("Album " + juce::String (i / 20));
        folder.createDirectory();
        auto file = folder.getChildFile (juce::String::formatted ("%02d_Track %d.mp3", i % 20 + 1, i));
        mp3.copyFileTo (file);
        TagLib::MPEG::File f (file.getFullPathName().toRawUTF8(), false);
        auto* tag = f.ID3v2Tag (true);
        tag->setTitle (("Track " + juce::String (i)).toRawUTF8());
        tag->setArtist (("Artist " + juce::String (i / 500)).toRawUTF8());
        tag->setAlbum (("Album " + juce::String (i / 20)).toRawUTF8());
        tag->setTrack ((unsigned) (i % 20 + 1));
        tag->setYear (2000 + (unsigned) (i % 20));
        if (i % 10 == 0)
        {
            auto* picture = new TagLib::ID3v2::AttachedPictureFrame();
            picture->setMimeType ("image/jpeg");
            picture->setPicture (
                TagLib::ByteVector (static_cast<const char*> (cover.getData()), (unsigned) cover.getSize()));
            tag->addFrame (picture);
        }
        f.save (TagLib::MPEG::File::ID3v2);
    }
    marker.create();
    return tree;
}

juce::StringArray listFiles (const juce::File& tree)
{
    juce::StringArray paths;
    for (const auto& entry : juce::RangedDirectoryIterator (tree, true, "*.mp3", juce::File::findFiles))
        paths.add (entry.getFile().getFullPathName());
    return paths;
}

struct Rates
{
    double filesPerSecond = 0.0;    // by the wall clock
    double filesPerCpuSecond = 0.0; // by the process's CPU time
};

/** The peer: walk the tree, open each file with TagLib and read its tags, its property map and
    its pictures, nothing else. The scan must do all of that too: it lists the folder itself, and
    it hands every picture's bytes over in its sets, so the loop copies them out (into one buffer
    reused from file to file: the least any reader that keeps them can do). */
Rates taglibLoop (const juce::File& tree)
{
    const auto start = Clock::now();
    const auto cpuStart = processCpuSeconds();
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator (tree.getFullPathName().toStdString()))
        if (entry.is_regular_file() && entry.path().extension() == ".mp3")
            paths.push_back (entry.path().string());
    size_t sink = 0;
    std::vector<char> picture;
    for (const auto& p : paths)
    {
        TagLib::FileRef ref (p.c_str(), true, TagLib::AudioProperties::Average);
        if (auto* tag = ref.tag())
        {
            sink += tag->title().size() + tag->artist().size() + tag->album().size() + tag->year() + tag->track();
            sink += tag->comment().size() + tag->genre().size();
            sink += ref.file()->properties().size();
        }
        if (auto* props = ref.audioProperties())
            sink += (size_t) props->sampleRate();
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (ref.file()))
            if (auto* id3v2 = mpeg->ID3v2Tag (false))
                for (auto* frame : id3v2->frameList ("APIC"))
                    if (auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame))
                    {
                        const auto data = apic->picture();
                        picture.assign (data.data(), data.data() + data.size());
                        sink += picture.size();
                    }
    }
    if (sink == 42)
        std::printf (" ");
    return { (double) paths.size() / secondsSince (start), (double) paths.size() / (processCpuSeconds() - cpuStart) };
}

struct ScanFigures
{
    double filesPerSecond = 0.0;
    double filesPerCpuSecond = 0.0;
    long peakGrowthKb = 0;
    size_t sets = 0;
};

ScanFigures scan (const juce::File& tree, const juce::File& work, int batchSize)
{
    ScanFigures figures;
    resetPeakRss();
    const long before = readStatusKb ("VmRSS:");
    const auto start = Clock::now();
    const auto cpuStart = processCpuSeconds();
    MirelLocalFileScanner scanner;
    scanner.scanFolder (tree.getFullPathName(), work.getChildFile ("VeloraScanFiles.txt").getFullPathName(), batchSize,
                        [&] (std::vector<CMetadataSet*>& sets) { figures.sets += sets.size(); });
    figures.filesPerSecond = (double) scanner.m_totalFiles.load() / secondsSince (start);
    figures.filesPerCpuSecond = (double) scanner.m_totalFiles.load() / (processCpuSeconds() - cpuStart);
    figures.peakGrowthKb = readStatusKb ("VmHWM:") - before;
    return figures;
}

//==============================================================================
/** The lookup as a plain walk over the records, for comparison. */
VLXArtwork* linearFind (VLXArtworkManager& manager, int type, const juce::String& title, const juce::String& artist,
                        const juce::String& album)
{
    const int n = manager.getNumArtworks();
    for (int i = 0; i < n; ++i)
    {
        auto* r = manager.getArtwork (i);
        if (r->m_artworkType == type && r->m_trackTitle.compareNatural (title) == 0 &&
            r->m_artist.compareNatural (artist) == 0 && r->m_album.compareNatural (album) == 0)
            return r;
    }
    return nullptr;
}

void artworkAtScale (const juce::File& work)
{
    std::printf ("\nartwork lookups and links (per operation, microseconds):\n");
    std::printf ("%8s %12s %12s %12s %14s\n", "records", "findArtwork", "linkTrack", "linear walk", "walk/ours");
    const auto image = work.getChildFile ("shared.jpg");
    image.replaceWithData (jpegOf (makeImage (64, 64)).getData(), jpegOf (makeImage (64, 64)).getSize());
    double firstPerOp = 0.0;
    for (int n : { 2500, 5000, 10000 })
    {
        // The records come from a cache file, as at start-up.
        juce::String xml ("<VLXArtworkManager><XmlVersion>3</XmlVersion>");
        for (int i = 0; i < n; ++i)
        {
            VLXArtwork r (1, {});
            r.m_trackTitle = "Title " + juce::String (i);
            r.m_artist = "Artist " + juce::String (i % 97);
            r.m_album = "Album " + juce::String (i / 10);
            r.m_filepath = r.m_thumbFilepath = image.getFullPathName();
            r.toXml (xml);
        }
        xml << "</VLXArtworkManager>";
        CMirelError error;
        juce::File cache (VLXArtworkManager().getCacheFilePath ("local"));
        cache.replaceWithText (xml);
        VLXArtworkManager manager;
        manager.loadFromFile ("local", nullptr);

        auto start = Clock::now();
        int found = 0;
        for (int i = 0; i < n; ++i)
            found += manager.findArtwork (1, "title " + juce::String (i), "ARTIST " + juce::String (i % 97),
                                          "Album  " + juce::String (i / 10)) != nullptr;
        const double findUs = secondsSince (start) * 1e6 / n;

        std::vector<CTrack> tracks ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            tracks[(size_t) i].Title = "Title " + juce::String (i);
            tracks[(size_t) i].Artist = "Artist " + juce::String (i % 97);
            tracks[(size_t) i].Album = "Album " + juce::String (i / 10);
        }
        start = Clock::now();
        int linked = 0;
        for (auto& t : tracks)
            linked += manager.linkTrackArtwork (&t, true) ? 1 : 0;
        const double linkUs = secondsSince (start) * 1e6 / n;

        // The walk is slow at 10k: a sample of lookups spread over the list is enough.
        const int samples = 500;
        start = Clock::now();
        int walked = 0;
        for (int k = 0; k < samples; ++k)
        {
            const int i = (int) ((juce::int64) k * n / samples);
            walked += linearFind (manager, 1, "title " + juce::String (i), "ARTIST " + juce::String (i % 97),
                                  "Album  " + juce::String (i / 10)) != nullptr;
        }
        const double walkUs = secondsSince (start) * 1e6 / samples;
        if (found != n || linked != n || walked != samples)
            std::printf ("  (unexpected: found %d, linked %d, walked %d)\n", found, linked, walked);
        std::printf ("%8d %12.2f %12.2f %12.2f %13.1fx\n", n, findUs, linkUs, walkUs, walkUs / findUs);
        if (firstPerOp == 0.0)
            firstPerOp = findUs;
        else
            std::printf ("         findArtwork per operation at %d / at 2500: %.2f (1.0 = linear total work)\n", n,
                         findUs / firstPerOp);
        cache.deleteFile();
    }
}

//==============================================================================
void thumbnails (const juce::File& work)
{
    const auto bytes = jpegOf (makeImage (1400, 1400));
    std::vector<juce::uint8> data (static_cast<const juce::uint8*> (bytes.getData()),
                                   static_cast<const juce::uint8*> (bytes.getData()) + bytes.getSize());
    const auto folder = work.getChildFile ("thumbs");
    folder.createDirectory();
    VLXArtwork record (1, folder.getFullPathName());
    record.m_filepath = folder.getFullPathName() + "/" + record.getUid();
    record.m_thumbFilepath = record.m_filepath + "thumb";

    // The peer runs twice: writing its files plainly, and writing them as ours are written (a
    // temporary file flushed to disk and renamed), so the decoding and the durable write can be
    // told apart.
    std::vector<double> ours, peerPlain, peerDurable;
    const int rounds = 20;
    auto runPeer = [&] (bool durable)
    {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
        {
            auto image = juce::ImageFileFormat::loadFrom (bytes.getData(), bytes.getSize());
            for (int w : { 320, 128 })
            {
                auto scaled = image.rescaled (w, image.getHeight() * w / image.getWidth(),
                                              juce::Graphics::mediumResamplingQuality);
                juce::MemoryBlock out;
                juce::MemoryOutputStream stream (out, false);
                juce::JPEGImageFormat jpeg;
                jpeg.setQuality (0.85f);
                jpeg.writeImageToStream (scaled, stream);
                stream.flush();
                const auto target = folder.getChildFile ("peer" + juce::String (w));
                CMirelError error;
                if (durable)
                    replaceFileContent (target, out.getData(), out.getSize(), error);
                else
                    target.replaceWithData (out.getData(), out.getSize());
            }
        }
        return rounds / secondsSince (start);
    };
    for (int rep = 0; rep < 5; ++rep)
    {
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            record.createFromImageData (data, false);
        ours.push_back (rounds / secondsSince (start));
        peerPlain.push_back (runPeer (false));
        peerDurable.push_back (runPeer (true));
    }
    std::printf ("\nthumbnails of a 1400 px JPEG (%zu bytes): ours %.1f/s; JUCE decode+resample+encode %.1f/s "
                 "writing plainly (ratio %.2fx), %.1f/s writing as ours do (ratio %.2fx)\n",
                 bytes.getSize(), median (ours), median (peerPlain), median (ours) / median (peerPlain),
                 median (peerDurable), median (ours) / median (peerDurable));
}
} // namespace

int main (int argc, char** argv)
{
    int count = 10000;
    int reps = 3;
    int batchSize = 100; // as the library scans a folder
    juce::String only;   // --only=scan, artwork or thumbnails
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], "--files=", 8) == 0)
            count = std::atoi (argv[i] + 8);
        if (std::strncmp (argv[i], "--only=", 7) == 0)
            only = argv[i] + 7;
        if (std::strncmp (argv[i], "--batch=", 8) == 0)
            batchSize = std::atoi (argv[i] + 8);
        if (std::strncmp (argv[i], "--reps=", 7) == 0)
            reps = juce::jmax (1, std::atoi (argv[i] + 7));
    }

    const auto work = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("harbell-bench-import");
    work.createDirectory();
    const auto home = work.getChildFile ("home");
    home.getChildFile (".config").createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI juce;
    registerAudioFormats (true);
    // The scanner's diagnostics (one line per picture-less MP3 and per DSD file) would swamp the
    // figures: standard error goes to a file for the run.
    std::freopen (work.getChildFile ("stderr.txt").getFullPathName().toRawUTF8(), "w", stderr);

    if (only.isNotEmpty() && only != "scan")
    {
        if (only == "artwork")
            artworkAtScale (work);
        if (only == "thumbnails")
            thumbnails (work);
        return 0;
    }
    const auto tree = makeTree (work, count);
    const auto paths = listFiles (tree);
    std::printf ("tree: %d files\n", paths.size());

    std::vector<double> peerRates, scanRates, rescanRates, cpuRatios, rescanCpuRatios, runRatios;
    std::vector<double> peaks;
    for (int rep = 0; rep < reps; ++rep)
    {
        const auto peer = taglibLoop (tree);
        peerRates.push_back (peer.filesPerSecond);
        const auto first = scan (tree, work, batchSize);
        scanRates.push_back (first.filesPerSecond);
        runRatios.push_back (first.filesPerSecond / peer.filesPerSecond);
        peaks.push_back ((double) first.peakGrowthKb);
        const auto again = scan (tree, work, batchSize);
        rescanRates.push_back (again.filesPerSecond);
        cpuRatios.push_back (first.filesPerCpuSecond / peer.filesPerCpuSecond);
        rescanCpuRatios.push_back (again.filesPerCpuSecond / peer.filesPerCpuSecond);
        std::printf (
            "  run %d: TagLib loop %.0f files/s (%.0f per CPU s), scan %.0f files/s (%.0f per CPU s, %zu sets), "
            "re-scan %.0f files/s (%.0f per CPU s), scan peak RSS growth %ld kB; ratio %.2f\n",
            rep + 1, peer.filesPerSecond, peer.filesPerCpuSecond, first.filesPerSecond, first.filesPerCpuSecond,
            first.sets, again.filesPerSecond, again.filesPerCpuSecond, first.peakGrowthKb, runRatios.back());
        std::fflush (stdout);
    }
    std::printf ("\nfolder scan (medians of %d): scan %.0f files/s, TagLib-only loop %.0f files/s, ratio %.2f "
                 "(goal >= 0.60)\n",
                 reps, median (scanRates), median (peerRates), median (scanRates) / median (peerRates));
    std::printf ("folder scan: the runs' own ratios from %.2f to %.2f, %d of %d runs at 0.60 or more (goal: all)\n",
                 *std::min_element (runRatios.begin(), runRatios.end()),
                 *std::max_element (runRatios.begin(), runRatios.end()),
                 (int) std::count_if (runRatios.begin(), runRatios.end(), [] (double r) { return r >= 0.6; }), reps);
    std::printf ("re-scan of the unchanged tree: %.0f files/s, ratio to the loop %.2f\n", median (rescanRates),
                 median (rescanRates) / median (peerRates));
    std::printf ("by CPU time per file (median of the runs' ratios): scan %.2f, re-scan %.2f of the loop's speed\n",
                 median (cpuRatios), median (rescanCpuRatios));
    std::printf ("peak RSS growth during a scan: %.0f kB (process RSS %ld kB)\n", median (peaks),
                 readStatusKb ("VmRSS:"));

    if (only.isEmpty())
    {
        artworkAtScale (work);
        thumbnails (work);
    }
    return 0;
}
