#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CTrack;
class CTrackList;
class VLXPlaylistCollection;

/** Where the library's XML text goes while it is written: a string for a single node, or the
    cache file, encoded to UTF-16 on the way. Writing a large library piece by piece keeps both
    the time and the memory linear in its size. */
class CLibraryXmlSink
{
public:
    virtual ~CLibraryXmlSink() = default;
    /** Appends ASCII or UTF-8 text. */
    virtual void append (const char* utf8, size_t numBytes) = 0;
    void append (const char* ascii) { append (ascii, std::strlen (ascii)); }
    void append (const juce::String& text);
    /** "<name>escaped value</name>". */
    void appendElement (const char* name, const juce::String& value);
    void appendElement (const char* name, juce::int64 value);
};

/** Collects the text in memory (UTF-8). */
class CLibraryStringSink : public CLibraryXmlSink
{
public:
    using CLibraryXmlSink::append;
    void append (const char* utf8, size_t numBytes) override { m_text.append (utf8, numBytes); }
    juce::String toString() const { return juce::String::fromUTF8 (m_text.data(), (int) m_text.size()); }
    std::string m_text;
};

/** Writes the text as UTF-16 little-endian (byte-order mark first, every line feed as CR LF) into
    a new file, through a buffer. finish() flushes and fsyncs; the caller then renames the file
    into place. */
class CLibraryUtf16FileSink : public CLibraryXmlSink
{
public:
    explicit CLibraryUtf16FileSink (const juce::File& file);
    ~CLibraryUtf16FileSink() override;
    using CLibraryXmlSink::append;
    bool isOpen() const { return m_fd >= 0; }
    bool failed() const { return m_failed; }
    /** Why the first failure happened (the system's error number), 0 when none did. */
    int error() const { return m_error; }
    void append (const char* utf8, size_t numBytes) override;
    /** Flushes and syncs the file to disk and closes it; false when any write failed. */
    bool finish();
    juce::int64 getBytesWritten() const { return m_written; }

private:
    void put (char16_t unit)
    {
        if (m_used == m_buffer.size())
            flush();
        m_buffer[m_used++] = unit;
    }
    void flush();
    void fail (int error)
    {
        if (! m_failed)
            m_error = error;
        m_failed = true;
    }
    int m_fd = -1;
    bool m_failed = false;
    int m_error = 0;
    juce::int64 m_written = 0;
    juce::int64 m_writebackFrom = 0; // the bytes before this were handed to the disk's writeback
    std::vector<char16_t> m_buffer;
    size_t m_used = 0;
};

/** Writes one track list's "MirelTrackList" element; the tracks are written one by one. */
void writeTrackListXml (CTrackList& list, CLibraryXmlSink& sink);

//==============================================================================
/** A small pull parser over the library's own XML text (UTF-8 or UTF-16 code units). It knows
    elements, attributes (skipped), text with the five entities and character references,
    comments, CDATA and processing instructions (skipped); it refuses document type
    declarations. It never builds a tree of the whole document: the cache reader takes what it
    needs as it goes, so a large library loads in memory proportional to its largest element. */
class CLibraryXmlReader
{
public:
    enum class Event
    {
        start,
        end,
        text,
        endOfDocument,
        error
    };

    /** UTF-8 text (must stay alive while read). */
    CLibraryXmlReader (const char* utf8, size_t numBytes);
    /** UTF-16 little-endian code units (must stay alive while read). */
    CLibraryXmlReader (const char16_t* units, size_t numUnits);

    Event next();
    /** Inside an element: the next child's start, the element's end or an error; the texts
        between the children are passed over. */
    Event nextChild();
    /** Name of the element of the last start or end event. */
    const std::string& getName() const { return *m_current; }
    /** Text of the last text event, entities decoded, CR LF turned into LF (UTF-8). */
    const std::string& getText() const { return m_text; }
    const juce::String& getError() const { return m_error; }
    /** How far the reader has got, in code units; used for progress and to release pages. */
    size_t getPosition() const { return m_pos; }
    size_t getLength() const { return m_length; }

    /** After a start event: reads the rest of that element into a juce::XmlElement (children and
        texts, white-space texts kept). With joinTexts, texts split only by a comment, a CDATA
        section or a processing instruction become one text. Null on a syntax error. */
    std::unique_ptr<juce::XmlElement> readElement (bool joinTexts = false);
    /** After a start event: skips the rest of that element; false on a syntax error. */
    bool skipElement();

    /** Calls hook with the position each time the reader has moved on by about step code units
        (the cache reader hands the pages already read back to the kernel). */
    void setAdvanceHook (std::function<void (size_t)> hook, size_t step)
    {
        m_advanceHook = std::move (hook);
        m_hookStep = step;
        m_nextHook = m_pos + step;
    }

private:
    juce::uint32 at (size_t i) const
    {
        if (i >= m_length)
            return 0;
        return m_utf8 != nullptr ? (juce::uint32) (unsigned char) m_utf8[i] : (juce::uint32) m_utf16[i];
    }
    juce::uint32 peek() const { return at (m_pos); }
    bool startsWith (const char* ascii) const;
    bool fail (const char* what);
    bool readName (std::string& out);
    /** Whether name (when all ASCII) stands here as a whole name. */
    bool isAsciiNameHere (const std::string& name) const;
    /** Appends the ASCII characters from here that accept takes, and moves past them. */
    template <typename Accept> void takeAsciiRun (std::string& out, Accept accept);
    void appendCodePoint (std::string& out, juce::uint32 cp) const;
    juce::uint32 readCodePoint (size_t& i) const;
    bool skipUntil (const char* ascii);
    bool decodeReference (std::string& out);

    const char* m_utf8 = nullptr;
    const char16_t* m_utf16 = nullptr;
    size_t m_length = 0;
    size_t m_pos = 0;
    int m_depth = 0;
    bool m_pendingEnd = false;
    bool m_seenRoot = false;
    std::string m_name;
    const std::string* m_current = &m_name; // the name getName gives: m_name or an open element's
    std::string m_text;
    // Names of the elements open now: the first m_depth entries (kept, so that their storage is
    // reused by the next element at the same depth).
    std::vector<std::string> m_open;
    std::function<void (size_t)> m_advanceHook;
    size_t m_hookStep = 0;
    size_t m_nextHook = 0;
    juce::String m_error;
    JUCE_DECLARE_NON_COPYABLE (CLibraryXmlReader)
};

/** What a streamed node read found besides the node's own result. */
struct CLibraryReadReport
{
    bool syntaxError = false; // the text is not well-formed XML (the read stopped there)
    bool stopped = false;     // the worker was asked to stop
    int droppedElements = 0;  // nested elements that did not read and were left out
    juce::String error;
    /** Track files looked up so far in this read, by their text as read: the path (shared by
        every track of that file) and whether it can be played. */
    struct FileCheck
    {
        juce::String path;
        bool available = false;
    };
    std::unordered_map<std::string, FileCheck> files;
    /** Per track field, the text it had last: an equal text shares its string. */
    struct LastText
    {
        std::string utf8;
        juce::String text;
    };
    std::vector<LastText> lastTrackTexts;
    std::string fieldText; // the field being read
};

/** Reads the rest of a "MirelPlaylistCollection" element (its start event just read) into node
    with the node reading rules; see VLXPlaylistCollection::fromXml. */
bool readCollectionXml (CLibraryXmlReader& reader, VLXPlaylistCollection& node, int limit, juce::Thread* thread,
                        CLibraryReadReport& report);
