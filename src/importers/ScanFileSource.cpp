/*
 * Serves one open file to tag and audio readers through a small cache of blocks. open takes the
 * descriptor and fixes the size; after that both streams send their reads to ScanFileSource::read,
 * which answers from blockAt's cached blocks or, for large requests, straight from readFile. Each
 * stream keeps only its own position, so reading through one leaves the other's alone, while
 * descriptor, size and cache are shared.
 */
#include "importers/ScanFileSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/** TagLib's view of the source: a position over the file's bytes, nothing written. */
class ScanFileSource::TagStream : public TagLib::IOStream
{
public:
    explicit TagStream (ScanFileSource& source) : m_source (source) {}

    // The stream object is reused from file to file, so without this a new file would be read from
    // the old position.
    void rewind() { m_position = 0; }

    TagLib::FileName name() const override { return m_source.m_path.c_str(); }

    TagLib::ByteVector readBlock (unsigned long length) override
    {
        if (! m_source.isOpen() || m_position >= m_source.m_size)
            return {};
        const auto available = (unsigned long) (m_source.m_size - m_position);
        TagLib::ByteVector bytes ((unsigned int) std::min (length, available));
        const auto count = m_source.read (m_position, bytes.data(), bytes.size());
        // Cut to the bytes copied, or a parser would take the filler after a short read for file
        // data.
        bytes.resize ((unsigned int) count);
        m_position += (long) count;
        return bytes;
    }

    // The scan never changes a file: writes are refused, as on a file opened read-only.
    void writeBlock (const TagLib::ByteVector&) override {}
    void insert (const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock (unsigned long, unsigned long) override {}
    void truncate (long) override {}
    bool readOnly() const override { return true; }

    bool isOpen() const override { return m_source.isOpen(); }

    // From the end the offset is added to the size: -128 on a 1000-byte file gives 872. A target
    // before the start leaves the position unchanged.
    void seek (long offset, Position from) override
    {
        if (! m_source.isOpen())
            return;
        const long base = from == Current ? m_position : from == End ? (long) m_source.m_size : 0;
        // As a seek on a file: not before its start, anywhere after its end.
        if (base + offset >= 0)
            m_position = base + offset;
    }

    long tell() const override { return m_position; }
    long length() override { return m_source.isOpen() ? (long) m_source.m_size : 0; }

private:
    ScanFileSource& m_source;
    long m_position = 0;
};

namespace
{
/** An audio format reader's view of the source. */
class SourceInputStream : public juce::InputStream
{
public:
    explicit SourceInputStream (ScanFileSource& source) : m_source (source) {}

    juce::int64 getTotalLength() override { return m_source.size(); }
    bool isExhausted() override { return m_position >= m_source.size(); }
    juce::int64 getPosition() override { return m_position; }

    bool setPosition (juce::int64 position) override
    {
        m_position = juce::jmax ((juce::int64) 0, position);
        return true;
    }

    int read (void* dest, int count) override
    {
        if (count <= 0)
            return 0;
        const auto got = m_source.read (m_position, dest, (size_t) count);
        m_position += (juce::int64) got;
        return (int) got;
    }

private:
    ScanFileSource& m_source;
    juce::int64 m_position = 0;
};
} // namespace

ScanFileSource::ScanFileSource() = default;

ScanFileSource::~ScanFileSource()
{
    close();
}

bool ScanFileSource::open (const juce::String& path)
{
    close();
    m_path = path.toStdString();
    m_fd = ::open (m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    struct stat info;
    // A directory can be opened read-only as well, so it is turned away here.
    if (fstat (m_fd, &info) != 0 || S_ISDIR (info.st_mode))
    {
        close();
        return false;
    }
    m_size = (juce::int64) info.st_size;
    if (m_tagStream != nullptr)
        m_tagStream->rewind();
    return true;
}

// The old blocks are marked empty, else block 0 of this file would answer for block 0 of the next;
// their memory stays for reuse.
void ScanFileSource::close()
{
    if (m_fd >= 0)
        ::close (m_fd);
    m_fd = -1;
    m_size = 0;
    for (auto& block : m_blocks)
    {
        block.index = -1;
        block.bytes = 0;
    }
}

void ScanFileSource::releaseBuffers()
{
    for (auto& block : m_blocks)
    {
        block.index = -1;
        block.bytes = 0;
        // Swapping with an empty vector gives the memory back, which clear would not.
        std::vector<char>().swap (block.data);
    }
}

size_t ScanFileSource::bufferBytes() const
{
    size_t bytes = 0;
    for (const auto& block : m_blocks)
        bytes += block.data.capacity();
    return bytes;
}

// pread may give fewer bytes than asked, so the rest is asked for again; the end of the file or an
// error other than an interruption ends the loop with what was read.
size_t ScanFileSource::readFile (juce::int64 position, char* dest, size_t count) const
{
    size_t done = 0;
    while (done < count)
    {
        const auto got = pread (m_fd, dest + done, count - done, (off_t) (position + (juce::int64) done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t) got;
    }
    return done;
}

// The result points into the cache and a later call may refill that block, so read copies from it
// before asking for the next.
const ScanFileSource::Block* ScanFileSource::blockAt (juce::int64 index)
{
    ++m_uses;
    Block* oldest = &m_blocks[0];
    for (auto& block : m_blocks)
    {
        if (block.index == index)
        {
            block.lastUse = m_uses;
            return &block;
        }
        // An empty block wins over a filled one, otherwise the least recently used goes: with last
        // uses 7, 3, 9 and 5 the second is refilled.
        if (block.index < 0 || (oldest->index >= 0 && block.lastUse < oldest->lastUse))
            oldest = &block;
    }
    if (oldest->data.size() < kBlockBytes)
        oldest->data.resize (kBlockBytes);
    oldest->index = index;
    // Only up to the size taken at the open: a read past it would cost a system call for nothing.
    const auto start = index * (juce::int64) kBlockBytes;
    // A 100000-byte file gives 65536 for block 0 and 34464 for block 1.
    const auto wanted = (size_t) juce::jlimit ((juce::int64) 0, (juce::int64) kBlockBytes, m_size - start);
    oldest->bytes = readFile (start, oldest->data.data(), wanted);
    oldest->lastUse = m_uses;
    return oldest;
}

// Small requests are pieced together across block borders: 100 bytes at 65500 take 36 from block 0
// and 64 from block 1.
size_t ScanFileSource::read (juce::int64 position, void* dest, size_t count)
{
    if (! isOpen() || position < 0 || position >= m_size || count == 0)
        return 0;
    count = (size_t) std::min ((juce::int64) count, m_size - position);
    auto* out = static_cast<char*> (dest);
    if (count >= kBlockBytes)
        return readFile (position, out, count);
    size_t copied = 0;
    while (copied < count)
    {
        const auto at = position + (juce::int64) copied;
        const auto* block = blockAt (at / (juce::int64) kBlockBytes);
        const auto offset = (size_t) (at % (juce::int64) kBlockBytes);
        if (offset >= block->bytes)
            break; // the file ended early (it shrank since it was opened, or a read failed)
        const auto n = std::min (count - copied, block->bytes - offset);
        std::memcpy (out + copied, block->data.data() + offset, n);
        copied += n;
    }
    return copied;
}

// Each call gives the same object, set back to the start, so a second user moves the position of
// the first.
TagLib::IOStream& ScanFileSource::tagStream()
{
    if (m_tagStream == nullptr)
        m_tagStream = std::make_unique<TagStream> (*this);
    m_tagStream->rewind();
    return *m_tagStream;
}

std::unique_ptr<juce::InputStream> ScanFileSource::createInputStream()
{
    return std::make_unique<SourceInputStream> (*this);
}
