#include "importers/MirelLocalFileScanner.h"

#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "importers/DSFFile.h"
#include "importers/FlacTailFacts.h"
#include "importers/Mp3HeaderFacts.h"
#include "importers/ScanFileSource.h"
#include "media/AudioFormatRegistration.h"
#include "media/DsdAudioFormat.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>

namespace
{
using Pairs = std::vector<CNameValuePair*>;

juce::String fromTagLib (const TagLib::String& text)
{
    return MirelLocalFileScanner::textFromTagLib (text);
}

void addText (Pairs& pairs, const juce::String& name, const juce::String& value)
{
    pairs.push_back (new CNameValuePair (name, value));
}

/** The picture buffers that the pass running on this thread may take (none outside a pass). */
thread_local ScanPictureBuffers* t_pictureBuffers = nullptr;

struct PictureBuffersInUse
{
    explicit PictureBuffersInUse (ScanPictureBuffers* buffers) : previous (t_pictureBuffers)
    {
        t_pictureBuffers = buffers;
    }
    ~PictureBuffersInUse() { t_pictureBuffers = previous; }
    ScanPictureBuffers* previous;
};

void addPicture (Pairs& pairs, const juce::String& name, const TagLib::ByteVector& data)
{
    // Copied once, straight into the pair (pictures are tens of kilobytes), into a buffer of an
    // earlier batch when one is at hand.
    const auto* bytes = reinterpret_cast<const juce::uint8*> (data.data());
    auto* pair = new CNameValuePair();
    pair->Name = name;
    if (t_pictureBuffers != nullptr)
        t_pictureBuffers->take (data.size(), pair->m_data);
    pair->m_data.assign (bytes, bytes + data.size());
    pairs.push_back (pair);
}

bool hasPairNamed (const Pairs& pairs, const juce::String& name)
{
    for (auto* pair : pairs)
        if (MirelLocalFileScanner::equalsIgnoringAsciiCase (pair->Name, name))
            return true;
    return false;
}

/** Each key of the map that no pair holds yet, with its first value. */
void mergeProperties (Pairs& pairs, const TagLib::PropertyMap& properties)
{
    for (const auto& entry : properties)
    {
        const auto key = fromTagLib (entry.first);
        if (key.isEmpty() || hasPairNamed (pairs, key))
            continue;
        addText (pairs, key, entry.second.isEmpty() ? juce::String() : fromTagLib (entry.second.front()));
    }
}

juce::String folderNameOf (const juce::String& path)
{
    const auto slash = path.lastIndexOfChar ('/');
    if (slash <= 0)
        return {};
    const auto folder = path.substring (0, slash);
    return folder.substring (folder.lastIndexOfChar ('/') + 1);
}

void addGenericTag (Pairs& pairs, const juce::String& path, const TagLib::Tag& tag, bool unknownAlbum)
{
    auto title = fromTagLib (tag.title());
    addText (pairs, "Title", title.isEmpty() ? MirelLocalFileScanner::fallbackTitle (path) : title);
    auto artist = fromTagLib (tag.artist());
    addText (pairs, "Artist", artist.isEmpty() ? juce::String ("Unknown Artist") : artist);
    auto album = fromTagLib (tag.album());
    if (album.isEmpty())
        album = folderNameOf (path);
    if (album.isEmpty() && unknownAlbum)
        album = "Unknown Album";
    addText (pairs, "Album", album);
    addText (pairs, "Year", juce::String ((int) tag.year()));
    addText (pairs, "Comment", fromTagLib (tag.comment()));
    addText (pairs, "Track Number", juce::String ((int) tag.track()));
    addText (pairs, "Genre", fromTagLib (tag.genre()));
}

/** A WAV file's INFO tag when its ID3v2 tag is absent or empty and the INFO tag holds something. */
TagLib::Tag* wavInfoTagInsteadOfId3v2 (TagLib::File* file)
{
    auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*> (file);
    if (wav == nullptr || ! wav->hasInfoTag())
        return nullptr;
    if (wav->hasID3v2Tag() && ! wav->tag()->isEmpty())
        return nullptr;
    auto* info = wav->InfoTag();
    return info != nullptr && ! info->isEmpty() ? info : nullptr;
}

void addAudioProperties (Pairs& pairs, const TagLib::AudioProperties& properties)
{
    addText (pairs, "Bitrate", juce::String (properties.bitrate()));
    addText (pairs, "Sample Rate", juce::String (properties.sampleRate()));
    addText (pairs, "Channels", juce::String (properties.channels()));
    const int length = properties.length();
    addText (pairs, "Duration", juce::String ((length / 60) * 60 + length % 60));
}

/** The "APIC" pictures of an ID3v2 tag as "Image0", "Image1", ... numbered over those added. */
void addId3v2Pictures (Pairs& pairs, const TagLib::ID3v2::FrameList& frames)
{
    int number = 0;
    for (auto* frame : frames)
    {
        auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*> (frame);
        if (picture == nullptr)
        {
            debugTrace ("Picture isNull");
            continue;
        }
        const auto data = picture->picture();
        if (data.isEmpty())
        {
            debugTrace ("Picture Size = 0");
            continue;
        }
        addPicture (pairs, "Image" + juce::String (number++), data);
    }
}

/** "Compilation" for a "TCMP" frame and "Disk" for the first "TPOS" frame, then the pictures. */
void addId3v2Extras (Pairs& pairs, TagLib::ID3v2::Tag& tag)
{
    const auto& map = tag.frameListMap();
    auto frames = [&map] (const char* id)
    {
        auto it = map.find (id);
        return it == map.end() ? TagLib::ID3v2::FrameList() : it->second;
    };
    const auto pictures = frames ("APIC");
    const auto compilation = frames ("TCMP");
    const auto disk = frames ("TPOS");
    if (! compilation.isEmpty())
        addText (pairs, "Compilation", "1");
    if (! disk.isEmpty())
        addText (pairs, "Disk", fromTagLib (disk.front()->toString()));
    addId3v2Pictures (pairs, pictures);
}

void readDsfTags (Pairs& pairs, const juce::String& path, ScanFileSource& source)
{
    std::unique_ptr<DSFFile> opened;
    if (source.isOpen())
        opened = std::make_unique<DSFFile> (&source.tagStream(), TagLib::ID3v2::FrameFactory::instance(), true,
                                            TagLib::AudioProperties::Average);
    else
        opened = std::make_unique<DSFFile> (path.toRawUTF8(), true, TagLib::AudioProperties::Average);
    auto& file = *opened;
    if (! file.isOpen())
        return;
    if (auto* tag = file.tag())
    {
        addText (pairs, "URL", path);
        addGenericTag (pairs, path, *tag, false);
        mergeProperties (pairs, file.properties());
    }
    if (auto* properties = file.audioProperties(); properties != nullptr && properties->sampleRate() > 0)
        addAudioProperties (pairs, *properties);
    if (file.hasID3v2Tag())
        addId3v2Extras (pairs, *file.ID3v2Tag());
}

/** Whether text holds needle (lower-case ASCII) in any letter case. Only ASCII letters are folded:
    no other character folds to one of the needles' letters, and the UTF-8 bytes of other
    characters never equal an ASCII byte. */
bool containsIgnoringAsciiCase (const juce::String& text, const char* needle)
{
    const char* bytes = text.toRawUTF8();
    const auto size = std::strlen (bytes), needleSize = std::strlen (needle);
    auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? (char) (c + ('a' - 'A')) : c; };
    return std::search (bytes, bytes + size, needle, needle + needleSize,
                        [&lower] (char a, char b) { return lower (a) == b; }) != bytes + size;
}

bool isDigitChar (juce::juce_wchar c)
{
    return c >= '0' && c <= '9';
}

/** The extension rule of the file type: the reader's name, "FLAC" for our FLAC readers, and the
    extensions .alac, .mp3, .mp4 overriding both. */
juce::String fileTypeFor (const juce::String& path, const juce::String& formatName)
{
    juce::String type = formatName;
    if (formatName == "FLAC file" || formatName.endsWith (" FLAC file"))
        type = "FLAC";
    const auto ext = juce::File::createFileWithoutCheckingPath (path).getFileExtension();
    if (MirelLocalFileScanner::equalsIgnoringAsciiCase (ext, ".alac"))
        type = "ALAC";
    if (MirelLocalFileScanner::equalsIgnoringAsciiCase (ext, ".mp3"))
        type = "MP3";
    if (MirelLocalFileScanner::equalsIgnoringAsciiCase (ext, ".mp4"))
        type = "MP4";
    return type;
}

bool isKeptFileType (const juce::String& value)
{
    for (const char* kept : { "ALAC", "MP2", "MP3", "MP4", "AAC" })
        if (MirelLocalFileScanner::equalsIgnoringAsciiCase (value, kept))
            return true;
    return false;
}
} // namespace

//==============================================================================
MirelLocalFileScanner::MirelLocalFileScanner()
    : juce::Thread ("Mirel Local File Scanner"), m_source (std::make_unique<ScanFileSource>())
{
    addListener (&m_exitSignalWaker);
}

MirelLocalFileScanner::~MirelLocalFileScanner()
{
    stopThread (10000);
    removeListener (&m_exitSignalWaker);
    clearFileList();
    closeScanLog();
}

void MirelLocalFileScanner::ExitSignalWaker::exitSignalSent()
{
    // Taking the lock orders the flag before the waiter's next look at it: a wake-up sent while
    // it is between its check and its wait would otherwise be lost.
    {
        const std::lock_guard<std::mutex> lock (scanner.m_passLock);
    }
    scanner.m_passChanged.notify_all();
}

void MirelLocalFileScanner::closeScanLog()
{
    if (m_scanLog != nullptr)
    {
        std::fflush (m_scanLog);
        std::fclose (m_scanLog);
        m_scanLog = nullptr;
    }
}

bool MirelLocalFileScanner::openSkipFile (juce::StringArray scanItems, juce::StringArray skipList, juce::String logPath)
{
    // A new scan: a thread still kept for the passes of the last one is done.
    endKeptThread();
    m_fileList.clear();
    clearFileList();
    m_skipList.clear();
    m_scanItems.clear();
    m_unreadableFiles.clear();
    m_notAdded.clear();

    if (logPath.isNotEmpty())
    {
        const juce::File log (logPath);
        log.deleteFile();
        if (log.exists())
        {
            std::fprintf (stderr, "Could not open VeloraSkipFile: %s\n", logPath.toRawUTF8());
        }
        else
        {
            // A new log replaces this scanner's previous one, which is closed first.
            closeScanLog();
            m_scanLog = std::fopen (logPath.toRawUTF8(), "w");
        }
    }

    m_scanItems = scanItems;
    m_skipList = skipList;

    bool result = true;
    for (const auto& item : m_scanItems)
    {
        if (! juce::File::isAbsolutePath (item) || ! juce::File (item).exists())
        {
            result = false;
            m_scanItems.clear();
            break;
        }
    }
    m_batchStart = 0;
    m_filesAttempted = 0;
    m_ok = result;
    return result;
}

void MirelLocalFileScanner::clearFileList()
{
    // Kept only for a scan that goes on with its thread waiting for the next batch: not after
    // its last batch, nor after a stop, nor once the thread has given up waiting (it releases
    // them as it ends, under the same lock).
    const std::lock_guard<std::mutex> lock (m_passLock);
    const bool filesLeft = m_keepingThread && m_batchStart < m_fileList.size() && ! threadShouldExit();
    for (auto it = m_results.rbegin(); it != m_results.rend(); ++it)
    {
        if (filesLeft && *it != nullptr)
            for (auto* pair : (*it)->m_pairs)
                if (pair != nullptr && ! pair->m_data.empty())
                    m_spareBuffers.keep (std::move (pair->m_data));
        delete *it;
    }
    m_results.clear();
    if (! filesLeft)
    {
        m_spareBuffers.release();
        m_source->releaseBuffers();
    }
}

size_t MirelLocalFileScanner::getReadBufferBytes()
{
    // The kept thread frees them under this lock as it ends.
    const std::lock_guard<std::mutex> lock (m_passLock);
    return m_source->bufferBytes();
}

//==============================================================================
void ScanPictureBuffers::keep (std::vector<juce::uint8>&& buffer)
{
    std::vector<juce::uint8> kept (std::move (buffer));
    const size_t size = kept.capacity();
    const std::lock_guard<std::mutex> lock (m_lock);
    if (size < kMinBufferBytes || m_bytes + size > kMaxBytes)
        return; // freed on the way out
    m_bytes += size;
    m_buffers.push_back (std::move (kept));
}

bool ScanPictureBuffers::take (size_t size, std::vector<juce::uint8>& target)
{
    const std::lock_guard<std::mutex> lock (m_lock);
    size_t best = m_buffers.size();
    for (size_t i = 0; i < m_buffers.size(); ++i)
        if (m_buffers[i].capacity() >= size &&
            (best == m_buffers.size() || m_buffers[i].capacity() < m_buffers[best].capacity()))
            best = i;
    if (best == m_buffers.size())
        return false;
    m_bytes -= m_buffers[best].capacity();
    target = std::move (m_buffers[best]);
    target.clear();
    std::swap (m_buffers[best], m_buffers.back());
    m_buffers.pop_back();
    return true;
}

void ScanPictureBuffers::release()
{
    std::vector<std::vector<juce::uint8>> freed;
    const std::lock_guard<std::mutex> lock (m_lock);
    freed.swap (m_buffers);
    m_bytes = 0;
}

size_t ScanPictureBuffers::bytes() const
{
    const std::lock_guard<std::mutex> lock (m_lock);
    return m_bytes;
}

void MirelLocalFileScanner::walk()
{
    if (m_singleFile.isNotEmpty())
    {
        if (! m_singleFile.containsIgnoreCase (".download"))
            m_fileList.add (m_singleFile);
        return;
    }

    auto keepFromFolder = [] (const juce::String& path)
    {
        return ! containsIgnoringAsciiCase (path, ".download") && ! containsIgnoringAsciiCase (path, ".appledouble") &&
               path[path.lastIndexOfChar ('/') + 1] != '.';
    };

    for (const auto& item : m_scanItems)
    {
        if (threadShouldExit())
        {
            m_ok = false;
            return;
        }
        const juce::File itemFile (item);
        if (itemFile.isDirectory())
        {
            // Depth first, each folder's entries in the order the system lists them. A folder
            // reached twice (a link back up the tree, or two links to one folder) is walked once,
            // so a link cycle cannot make the walk endless. The entry's type comes with its name;
            // only links and entries of unknown type are looked up (following links).
            std::set<std::string> walked;
            std::function<bool (const std::string&)> walkFolder = [&] (const std::string& folder)
            {
                char resolved[PATH_MAX];
                if (realpath (folder.c_str(), resolved) == nullptr || ! walked.insert (resolved).second)
                    return true;
                std::unique_ptr<DIR, int (*) (DIR*)> listing (opendir (folder.c_str()), closedir);
                if (listing == nullptr)
                    return true;
                while (auto* entry = readdir (listing.get()))
                {
                    if (threadShouldExit())
                        return false;
                    const char* name = entry->d_name;
                    if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
                        continue;
                    auto path = folder + (folder.back() == '/' ? "" : "/") + name;
                    bool isFolder = entry->d_type == DT_DIR;
                    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
                    {
                        struct stat info;
                        isFolder = stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
                    }
                    if (isFolder)
                    {
                        if (! walkFolder (path))
                            return false;
                    }
                    else
                    {
                        // A name that is not UTF-8 cannot be held by a string, nor opened through one.
                        juce::String text;
                        if (! decodeUtf8Bytes (path.data(), path.size(), text))
                            debugTrace ("Folder scan: skipping a file whose name is not UTF-8 in %s", folder.c_str());
                        else if (keepFromFolder (text))
                            m_fileList.add (std::move (text));
                    }
                }
                return true;
            };
            if (! walkFolder (itemFile.getFullPathName().toStdString()))
            {
                m_ok = false;
                return;
            }
        }
        else
        {
            const auto path = itemFile.getFullPathName();
            bool keep = ! itemFile.getFileName().startsWithChar ('.');
            for (const char* left : { ".download", ".AppleDouble", ".jpg", ".jpeg", ".cue" })
                keep = keep && ! path.containsIgnoreCase (left);
            if (keep)
                m_fileList.add (path);
        }
    }
}

void MirelLocalFileScanner::run()
{
    bool serving = false;
    if (juce::Thread::getCurrentThread() == this)
    {
        const std::lock_guard<std::mutex> lock (m_passLock);
        serving = m_keepingThread;
    }
    if (serving)
    {
        servePasses();
        return;
    }
    m_passRunning = true;
    readNextBatch();
    m_passRunning = false;
}

void MirelLocalFileScanner::servePasses()
{
    std::unique_lock<std::mutex> lock (m_passLock);
    for (;;)
    {
        m_passChanged.wait_for (lock, std::chrono::milliseconds (kKeptThreadIdleMs),
                                [this] { return m_passRequested || m_endRequested || threadShouldExit(); });
        if (! m_passRequested)
            break; // asked to end or to exit, or left waiting
        m_passRequested = false;
        lock.unlock();
        readNextBatch();
        lock.lock();
        // The scan is over when the pass was stopped or no file of the list is left to read.
        const bool scanOver = threadShouldExit() || m_fileList.isEmpty() || m_batchStart >= m_fileList.size();
        if (scanOver)
            m_keepingThread = false;
        m_passDone = true;
        m_passRunning = false;
        m_passChanged.notify_all();
        if (scanOver)
            return;
    }
    m_keepingThread = false;
    // Left by its owner (or ended): the buffers kept for its next batch are of no more use.
    m_spareBuffers.release();
    m_source->releaseBuffers();
}

void MirelLocalFileScanner::endKeptThread()
{
    {
        const std::lock_guard<std::mutex> lock (m_passLock);
        if (! m_keepingThread)
            return;
        m_endRequested = true;
    }
    m_passChanged.notify_all();
    waitForThreadToExit (-1);
    const std::lock_guard<std::mutex> lock (m_passLock);
    m_endRequested = false;
}

void MirelLocalFileScanner::readNextBatch()
{
    const PictureBuffersInUse pictureBuffers (&m_spareBuffers);
    m_progress = 0.0f;
    m_totalFiles = 0;

    if (m_fileList.isEmpty())
        walk();

    const int total = m_fileList.size();
    m_totalFiles = total;

    // With no batch size (0 or less) a pass reads the rest of the list.
    int count = m_batchSize > 0 ? m_batchSize : total - m_batchStart;
    if (m_batchSize > 0 && m_batchStart + m_batchSize > total)
        count = total - m_batchStart;
    count = juce::jmax (0, count);

    int visited = 0;
    for (int i = m_batchStart; i < m_batchStart + count && i < total; ++i, ++visited)
    {
        if (threadShouldExit())
        {
            m_ok = false;
            break;
        }
        const auto path = m_fileList[i];

        bool skipped = false;
        for (const auto& entry : m_skipList)
        {
            debugTrace ("Comparing %s", entry.toRawUTF8());
            if (equalsIgnoringAsciiCase (path, entry))
            {
                skipped = true;
                break;
            }
        }

        // A skipped file counts as attempted: the folder scan runs until every file of the list
        // was attempted, and would otherwise start over with a skipped one.
        ++m_filesAttempted;
        if (! skipped)
        {
            if (m_scanLog != nullptr)
            {
                std::fprintf (m_scanLog, "Parse File: %s\n", path.toRawUTF8());
                std::fflush (m_scanLog);
            }
            readOneFile (path, false);
        }
        m_progress = (float) ((double) visited / (double) total * 100.0);
    }

    if (m_fileList.size() == m_batchStart)
    {
        m_fileList.clear();
        m_batchStart = 0;
        m_progress = 100.0f;
    }
    else
    {
        m_batchStart += count;
    }
}

bool MirelLocalFileScanner::readAudioFacts (const juce::String& path, bool dffToDsd, ScanFileSource& source,
                                            AudioFacts& facts) const
{
    auto& formats = getSharedAudioFormatManager();
    if (path.endsWith (".dsf") || (dffToDsd && path.endsWith (".dff")))
    {
        if (! m_dsdEnabled)
            return false;
        auto* dsd = dynamic_cast<DsdAudioFormat*> (formats.findFormatForFileExtension (".dsf"));
        if (dsd == nullptr)
            return false;
        if (! source.isOpen() && ! source.open (path))
            return false;
        std::unique_ptr<juce::AudioFormatReader> reader (
            dsd->createReaderFor (source.createInputStream().release(), true, 1, 352800, 6.0));
        if (reader == nullptr)
            return false;
        facts = AudioFacts::fromReader (*reader);
        return true;
    }
    if (! juce::File::isAbsolutePath (path))
        return false;
    // The format manager's own choice (each format that takes the extension, in order), over the
    // source the tags are read through next: the readers parse their headers in small reads,
    // each a system call on a plain file stream.
    const juce::File file (path);
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (! format->canHandleFile (file))
            continue;
        if (! source.isOpen() && ! source.open (path))
            return false;
        auto stream = source.createInputStream();
        // The MP3 reader opens any bytes in which it finds a frame header by chance (random data,
        // a file of another kind named .mp3): such a file is not taken for music.
        if (dynamic_cast<juce::MP3AudioFormat*> (format) != nullptr &&
            ! Mp3HeaderFacts::holdsFrameRun (*stream, kLeastMp3FrameRun))
            return false;
        // The MP3 reader decodes a first frame on opening; its figures come from the headers.
        if (dynamic_cast<juce::MP3AudioFormat*> (format) != nullptr)
            if (const auto mp3 = Mp3HeaderFacts::read (*stream))
            {
                facts.sampleRate = mp3->sampleRate;
                facts.bitsPerSample = Mp3HeaderFacts::kBitsPerSample;
                facts.numChannels = mp3->numChannels;
                facts.lengthInSamples = mp3->lengthInSamples;
                facts.formatName = Mp3HeaderFacts::kFormatName;
                if (mp3->announcedBytes > 0 && mp3->heldBytes < mp3->announcedBytes)
                    facts.heldFraction = (double) mp3->heldBytes / (double) mp3->announcedBytes;
                return true;
            }
        stream->setPosition (0);
        // The format deletes the stream when it cannot read it.
        std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.release(), true));
        if (reader != nullptr)
        {
            facts = AudioFacts::fromReader (*reader);
            // A FLAC file cut short opens with the length its header announces; its last frame
            // headers tell how far its data reaches.
            if (file.hasFileExtension ("flac"))
                if (auto tail = source.createInputStream())
                    if (const auto flac = FlacTailFacts::read (*tail);
                        flac && flac->heldSamples < flac->announcedSamples)
                        facts.heldFraction = (double) flac->heldSamples / (double) flac->announcedSamples;
            return true;
        }
    }
    return false;
}

juce::String MirelLocalFileScanner::whyMusicFileIsUnreadable (const juce::String& path) const
{
    const auto extension = juce::File (path).getFileExtension().toLowerCase();
    if (extension == ".wma" || extension == ".asf")
        return "Windows Media files cannot be played on Linux";
    if (extension == ".dff")
        return "DSDIFF files are not played: DSD music plays from DSF files";
    if (extension == ".dsf" && ! m_dsdEnabled)
        return "DSD files are switched off";
    // Files of no music format (pictures, cue sheets, booklets) are not music to report.
    if (extension != ".dsf" && getSharedAudioFormatManager().findFormatForFileExtension (extension) == nullptr)
        return {};
    return "it could not be read as audio: the file is damaged, or it is not the kind of file its name says";
}

void MirelLocalFileScanner::readOneFile (const juce::String& path, bool dffToDsd)
{
    // Closed on the way out: a scan keeps no file open between files.
    struct Closer
    {
        ScanFileSource& source;
        ~Closer() { source.close(); }
    } closer{ *m_source };
    AudioFacts facts;
    if (! readAudioFacts (path, dffToDsd, *m_source, facts))
    {
        if (! dffToDsd)
        {
            m_unreadableFiles.add (path);
            if (const auto why = whyMusicFileIsUnreadable (path); why.isNotEmpty())
                m_notAdded.emplace_back (path, why);
        }
        return;
    }
    // A file cut short (a download that stopped) would be listed with the length its header
    // announces and end after a fraction of it: it is not added, and the scan says why.
    if (facts.heldFraction < kLeastHeldFraction)
    {
        const double announced = facts.durationSeconds();
        m_unreadableFiles.add (path);
        m_notAdded.emplace_back (path, "cut short: it holds " + juce::String (announced * facts.heldFraction, 2) +
                                           " s of the " + juce::String (announced, 1) + " s its header announces");
        return;
    }
    auto* set = new CMetadataSet();
    readTagsFrom (path, *m_source, set->m_pairs);
    completeSet (set->m_pairs, path, facts);
    m_results.push_back (set);
    m_ok = true;
}

void MirelLocalFileScanner::readFileProperties (const juce::String& path)
{
    ++m_filesAttempted;
    readOneFile (path, true);
}

bool MirelLocalFileScanner::runPassAndWait (int waitMs, const std::function<bool()>& cancel)
{
    // A caller already asked to stop starts no new pass.
    if (cancel && cancel())
    {
        m_ok = false;
        return true;
    }
    std::unique_lock<std::mutex> lock (m_passLock);
    const bool startNeeded = ! m_keepingThread;
    if (startNeeded)
    {
        // A thread that has stopped serving may still be on its way out; a start needs it gone.
        lock.unlock();
        waitForThreadToExit (-1);
        lock.lock();
        m_keepingThread = true;
    }
    m_passRequested = true;
    m_passDone = false;
    m_endRequested = false;
    m_passRunning = true;
    if (startNeeded)
    {
        lock.unlock();
        const bool started = startThread();
        lock.lock();
        if (! started)
        {
            m_keepingThread = m_passRequested = false;
            m_passRunning = false;
            return false;
        }
    }
    else
    {
        m_passChanged.notify_all();
    }

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, waitMs);
    bool reported = false;
    while (! m_passChanged.wait_for (lock, std::chrono::milliseconds (200), [this] { return m_passDone; }))
    {
        if (! isThreadRunning())
            break; // gone without finishing the pass: nothing more will come
        lock.unlock();
        if (cancel && cancel())
            signalThreadShouldExit();
        if (! reported && juce::Time::getMillisecondCounter() >= deadline)
        {
            debugTrace ("Folder scan: a pass is still reading after %d ms; waiting for it", waitMs);
            reported = true;
        }
        lock.lock();
    }
    if (! m_passDone)
        m_keepingThread = false;
    m_passRunning = false;
    const bool threadEnds = ! m_keepingThread;
    lock.unlock();
    // The pass that ends the scan ends the thread too: it is gone when this returns.
    if (threadEnds)
        waitForThreadToExit (-1);
    return true;
}

bool MirelLocalFileScanner::scanFolder (const juce::String& folder, const juce::String& logPath, int batchSize,
                                        const std::function<void (std::vector<CMetadataSet*>&)>& onBatch,
                                        const std::function<bool()>& cancel)
{
    if (! openSkipFile (juce::StringArray (folder), {}, logPath))
        return false;
    bool stopped = false;
    for (;;)
    {
        setBatchSize (batchSize);
        if (! runPassAndWait (60000, cancel))
            return false;
        stopped = threadShouldExit() || (cancel && cancel());
        if (! stopped && onBatch)
            onBatch (m_results);
        clearFileList();
        if (stopped || m_filesAttempted >= m_totalFiles)
            break;
    }
    return ! stopped;
}

//==============================================================================
MirelLocalFileScanner::AudioFacts MirelLocalFileScanner::AudioFacts::fromReader (const juce::AudioFormatReader& reader)
{
    AudioFacts facts;
    facts.sampleRate = reader.sampleRate;
    facts.bitsPerSample = (int) reader.bitsPerSample;
    facts.numChannels = (int) reader.numChannels;
    facts.lengthInSamples = reader.lengthInSamples;
    facts.formatName = reader.getFormatName();
    return facts;
}

namespace
{
template <typename PointerA, typename PointerB> bool equalFoldingAscii (PointerA pa, PointerB pb)
{
    for (;;)
    {
        auto ca = pa.getAndAdvance();
        auto cb = pb.getAndAdvance();
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}
} // namespace

bool MirelLocalFileScanner::equalsIgnoringAsciiCase (const juce::String& a, const juce::String& b)
{
    return equalFoldingAscii (a.getCharPointer(), b.getCharPointer());
}

bool MirelLocalFileScanner::equalsIgnoringAsciiCase (const juce::String& a, const char* asciiText)
{
    return equalFoldingAscii (a.getCharPointer(), juce::CharPointer_ASCII (asciiText));
}

juce::String MirelLocalFileScanner::numberText (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%g", value);
    return juce::String (text).replaceCharacter (',', '.');
}

juce::String MirelLocalFileScanner::textFromTagLib (const TagLib::String& text)
{
    // TagLib keeps its text as UTF-16 units in a wide string: they go straight into the string,
    // without a detour through UTF-8 bytes. Surrogate pairs are joined; a NUL or a lone surrogate
    // (no string may hold them) becomes U+FFFD.
    const auto* units = text.toCWString();
    const auto length = (size_t) text.size();
    size_t i = 0;
    while (i < length && units[i] != 0 && (units[i] < 0xD800 || units[i] > 0xDFFF))
        ++i;
    if (i == length)
    {
        static_assert (sizeof (wchar_t) == sizeof (juce::juce_wchar), "the units are read as UTF-32");
        return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (units)), length);
    }
    std::vector<juce::juce_wchar> chars (units, units + i);
    chars.reserve (length);
    for (; i < length; ++i)
    {
        const auto unit = (juce::juce_wchar) units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        {
            chars.push_back (0x10000 + ((unit - 0xD800) << 10) + ((juce::juce_wchar) units[i + 1] - 0xDC00));
            ++i;
        }
        else
        {
            chars.push_back (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF) ? (juce::juce_wchar) 0xFFFD : unit);
        }
    }
    return juce::String (juce::CharPointer_UTF32 (chars.data()), chars.size());
}

juce::String MirelLocalFileScanner::fallbackTitle (const juce::String& path)
{
    const auto name = path.substring (path.lastIndexOfChar ('/') + 1);
    const auto dot = name.lastIndexOfChar ('.');
    return dot > 0 ? name.substring (0, dot) : name;
}

MirelLocalFileScanner::CompletionState MirelLocalFileScanner::applyAudioFacts (std::vector<CNameValuePair*>& pairs,
                                                                               const AudioFacts& facts)
{
    CompletionState state;
    for (auto* pair : pairs)
    {
        const auto& name = pair->Name;
        if (equalsIgnoringAsciiCase (name, "Sample Rate"))
        {
            pair->setValue (numberText (facts.sampleRate));
            state.sampleRate = true;
        }
        else if (equalsIgnoringAsciiCase (name, "Bit Depth"))
        {
            pair->setValue (juce::String (facts.bitsPerSample));
            state.bitDepth = true;
        }
        else if (equalsIgnoringAsciiCase (name, "Channels"))
        {
            pair->setValue (juce::String (facts.numChannels));
            state.channels = true;
        }
        else if (equalsIgnoringAsciiCase (name, "Title"))
        {
            state.title = true;
        }
        else if (equalsIgnoringAsciiCase (name, "Duration"))
        {
            pair->setValue (numberText (facts.durationSeconds()));
            state.duration = true;
        }
        else if (equalsIgnoringAsciiCase (name, "File Type"))
        {
            if (! isKeptFileType (pair->Value))
                pair->setValue (facts.formatName);
            state.fileType = true;
        }
        else if (equalsIgnoringAsciiCase (name, "Track Number"))
        {
            state.trackNumber = true;
        }
    }
    return state;
}

void MirelLocalFileScanner::appendMissingAudioFacts (std::vector<CNameValuePair*>& pairs, const juce::String& path,
                                                     const AudioFacts& facts, const CompletionState& state)
{
    if (! state.sampleRate)
        addText (pairs, "Sample Rate", numberText (facts.sampleRate));
    if (! state.bitDepth)
        addText (pairs, "Bit Depth", juce::String (facts.bitsPerSample));
    if (! state.channels)
        addText (pairs, "Channels", juce::String (facts.numChannels));
    if (! state.duration)
        addText (pairs, "Duration", numberText (facts.durationSeconds()));
    if (! state.fileType)
        addText (pairs, "File Type", fileTypeFor (path, facts.formatName));
}

void MirelLocalFileScanner::appendNumbersFromFileName (std::vector<CNameValuePair*>& pairs, const juce::String& path,
                                                       bool trackNumberMet)
{
    const auto name = juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
    juce::StringArray parts;
    parts.addTokens (name, "_", "");
    bool setNumberAdded = false;
    if (parts.size() > 2)
    {
        const auto& first = parts[0];
        const int length = first.length();
        if (length > 3 && first[length - 2] == 'd' && isDigitChar (first[length - 1]))
        {
            addText (pairs, "Set Number", juce::String ((int) (first[length - 1] - '0')));
            setNumberAdded = true;
        }
    }
    if ((! trackNumberMet || setNumberAdded) && parts.size() > 2)
        addText (pairs, "Track Number", parts[1]);
}

void MirelLocalFileScanner::completeSet (std::vector<CNameValuePair*>& pairs, const juce::String& path,
                                         const AudioFacts& facts)
{
    const auto state = applyAudioFacts (pairs, facts);
    appendMissingAudioFacts (pairs, path, facts, state);
    if (! state.title)
        addText (pairs, "Title", fallbackTitle (path));
    appendNumbersFromFileName (pairs, path, state.trackNumber);
}

//==============================================================================
bool MirelLocalFileScanner::readTags (const juce::String& path, std::vector<CNameValuePair*>& pairs)
{
    ScanFileSource source;
    readTagsFrom (path, source, pairs);
    return true;
}

void MirelLocalFileScanner::readTagsFrom (const juce::String& path, ScanFileSource& source,
                                          std::vector<CNameValuePair*>& pairs)
{
    addText (pairs, "URL", path);

    // A file that cannot be opened here gets TagLib's own attempt (and its answer) all the same.
    const bool opened = source.isOpen() || source.open (path);
    TagLib::FileRef ref = opened ? TagLib::FileRef (&source.tagStream(), true, TagLib::AudioProperties::Average)
                                 : TagLib::FileRef (path.toRawUTF8(), true, TagLib::AudioProperties::Average);
    if (auto* wavInfo = wavInfoTagInsteadOfId3v2 (ref.file()))
    {
        // Many WAV writers (sox among them) store the tags only as a RIFF INFO chunk.
        addGenericTag (pairs, path, *wavInfo, true);
        mergeProperties (pairs, wavInfo->properties());
    }
    else if (auto* tag = ref.tag())
    {
        addGenericTag (pairs, path, *tag, true);
        mergeProperties (pairs, ref.file()->properties());
    }
    if (! ref.isNull() && ref.audioProperties() != nullptr)
        addAudioProperties (pairs, *ref.audioProperties());

    auto* file = ref.file();
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*> (file))
    {
        const auto pictures = flac->pictureList();
        if (! pictures.isEmpty())
        {
            const auto data = pictures.front()->data();
            if (data.isEmpty())
                debugTrace ("Picture Size = 0");
            else
                addPicture (pairs, "Image0", data);
        }
    }
    else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*> (file); mp4 != nullptr && mp4->audioProperties() != nullptr)
    {
        const auto codec = mp4->audioProperties()->codec();
        addText (pairs, "File Type",
                 codec == TagLib::MP4::Properties::ALAC  ? "ALAC"
                 : codec == TagLib::MP4::Properties::AAC ? "AAC"
                                                         : "MP4");
        if (auto* mp4Tag = mp4->tag())
        {
            const TagLib::MP4::ItemMap items = mp4Tag->itemMap();
            if (items.contains ("cpil") && items["cpil"].toBool())
                addText (pairs, "Compilation", "1");
            if (items.contains ("disk") && items["disk"].toIntPair().first != 0)
                addText (pairs, "DISCNUMBER", juce::String (items["disk"].toIntPair().first));
            if (items.contains ("covr"))
            {
                const auto covers = items["covr"].toCoverArtList();
                if (! covers.isEmpty())
                {
                    const auto data = covers.front().data();
                    if (data.isEmpty())
                        debugTrace ("Picture Size = 0");
                    else
                        addPicture (pairs, "Image0", data);
                }
            }
        }
    }
    else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (file))
    {
        auto* id3v1 = mpeg->ID3v1Tag (false);
        auto* id3v2 = mpeg->ID3v2Tag (false);
        const auto ext = juce::File::createFileWithoutCheckingPath (path).getFileExtension();
        for (const char* type : { "MP2", "MP3", "MP4" })
            if (ext.length() == 4 && ext[0] == '.' && equalsIgnoringAsciiCase (ext.substring (1), type))
                addText (pairs, "File Type", type);
        if (id3v2 != nullptr)
            addId3v2Extras (pairs, *id3v2);
        else
            debugTrace (id3v1 != nullptr ? "id3v1tag" : "NO ID3 TAG");
    }
    else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*> (file); aiff != nullptr && aiff->hasID3v2Tag())
    {
        auto* id3v2 = aiff->tag();
        const auto& map = id3v2->frameListMap();
        if (map.contains ("TCMP") && ! map["TCMP"].isEmpty())
            addText (pairs, "Compilation", "1");
        if (map.contains ("TPE1") && ! map["TPE1"].isEmpty())
            addText (pairs, "Artist", fromTagLib (map["TPE1"].front()->toString()));
        if (map.contains ("TALB") && ! map["TALB"].isEmpty())
            addText (pairs, "Album", fromTagLib (map["TALB"].front()->toString()));
        if (map.contains ("APIC"))
            addId3v2Pictures (pairs, map["APIC"]);
    }

    if (file == nullptr && path.endsWith (".dsf"))
        readDsfTags (pairs, path, source);
}
