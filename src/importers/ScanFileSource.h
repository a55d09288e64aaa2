#pragma once

#include <juce_core/juce_core.h>
#include <taglib/tiostream.h>

#include <memory>
#include <string>
#include <vector>

/** One file's bytes for the readers of a scan, opened once and read through a few cached blocks.

    The audio reader's header read and the tag reader share the one open file, and the tag
    reader's many small reads, seeks and length queries cost no system call each: the first read
    of a small file brings all of it in. Reads of a block or more go straight to the file. The
    source only reads; it serves one thread at a time. Its buffers are kept from file to file. */
class ScanFileSource
{
public:
    static constexpr size_t kBlockBytes = 65536;
    static constexpr int kBlockCount = 4;

    ScanFileSource();
    ~ScanFileSource();

    /** Opens the file at path for reading (closing the one open before); false when it cannot. */
    bool open (const juce::String& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    /** The size of the open file when it was opened (0 when none is open). */
    juce::int64 size() const { return m_size; }

    /** Copies up to count bytes from position into dest and answers how many it copied: fewer at
        the end of the file or when the file cannot be read, none outside it. */
    size_t read (juce::int64 position, void* dest, size_t count);

    /** Frees the block buffers (a later read makes them again). */
    void releaseBuffers();
    /** The bytes of the block buffers held. */
    size_t bufferBytes() const;

    /** A TagLib stream over the open file, from its start; read-only (writes change nothing). It
        serves until the next open or close. */
    TagLib::IOStream& tagStream();

    /** A new stream over the open file, from its start, for an audio format's reader; it must be
        deleted before the source opens another file or closes. */
    std::unique_ptr<juce::InputStream> createInputStream();

private:
    struct Block
    {
        juce::int64 index = -1; // the block's number in the file; -1 when empty
        size_t bytes = 0;       // bytes of the file it holds (fewer than kBlockBytes at the end)
        juce::uint64 lastUse = 0;
        std::vector<char> data;
    };

    const Block* blockAt (juce::int64 index);
    size_t readFile (juce::int64 position, char* dest, size_t count) const;

    class TagStream;

    int m_fd = -1;
    juce::int64 m_size = 0;
    std::string m_path;
    juce::uint64 m_uses = 0;
    Block m_blocks[kBlockCount];
    std::unique_ptr<TagStream> m_tagStream;

    JUCE_DECLARE_NON_COPYABLE (ScanFileSource)
};
