/*
 * Collects CD-TEXT titles and performers from property-list text or from binary packs, and can
 * write them as packs. Both readers end in addEntry, which builds one list where entry 0 is the
 * disc and the following entries are the tracks in order; fillTrackInfo copies that list onto the
 * reader's tracks. On the writing side, writeText gathers strings in one shared pack, writePack
 * seals and counts it, and writeSizeInformation stores the counts. The pack buffer, its fill level
 * and the sequence number carry over between these calls, so their order matters.
 */
#include "media/DDPTS.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace
{
constexpr const char* kTitleKey = "DRCDTextTitleKey";
constexpr const char* kPerformerKey = "DRCDTextPerformerKey";
constexpr size_t kMaxValueBytes = 1024;

/** Every position of a needle in the text, in order. */
std::vector<size_t> positionsOf (const std::string& text, const char* needle)
{
    std::vector<size_t> positions;
    const size_t length = std::strlen (needle);
    // The search resumes behind each match and yields ascending positions, which the binary search
    // in nextOf relies on.
    for (size_t p = text.find (needle); p != std::string::npos; p = text.find (needle, p + length))
        positions.push_back (p);
    return positions;
}

/** The first position at or after from, or npos. */
size_t nextOf (const std::vector<size_t>& positions, size_t from)
{
    const auto it = std::lower_bound (positions.begin(), positions.end(), from);
    return it == positions.end() ? std::string::npos : *it;
}
} // namespace

//==============================================================================
const char* DDPTS::getTitle (int index) const
{
    const Entry* e = m_entries.get (index);
    return e != nullptr ? e->title : nullptr;
}

const char* DDPTS::getPerformer (int index) const
{
    const Entry* e = m_entries.get (index);
    return e != nullptr ? e->performer : nullptr;
}

void DDPTS::addEntry (const char* title, const char* performer)
{
    auto* entry = new Entry();
    ddpCopyText (entry->title, sizeof (entry->title), title);
    ddpCopyText (entry->performer, sizeof (entry->performer), performer);
    m_entries.append (entry);
}

int DDPTS::ReadFile (const std::string& path)
{
    FILE* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
    {
        std::printf ("<error>DDPTS::ReadFile() Failed to open file: %s</error>\n", path.c_str());
        return 12;
    }
    const long size = ddpFileSize (file);
    std::string text;
    // A size outside the limits, including -1, leaves the text empty, and a short read cuts it to
    // the bytes received; the length check below then decides.
    if (size >= 10 && size <= kCdTextMaxFileBytes)
    {
        text.resize ((size_t) size);
        text.resize (std::fread (text.data(), 1, (size_t) size, file));
    }
    std::fclose (file);
    if (text.size() < 10)
    {
        std::printf ("<error>DDPTS::ReadFile() File format error: %s</error>\n", path.c_str());
        return 13;
    }
    parse (text, path);
    return 0;
}

void DDPTS::parse (const std::string& text, const std::string& path)
{
    const auto titles = positionsOf (text, kTitleKey);
    const auto performers = positionsOf (text, kPerformerKey);
    const auto dicts = positionsOf (text, "<dict>");
    const auto dictEnds = positionsOf (text, "</dict>");
    const auto strings = positionsOf (text, "<string>");
    const auto stringEnds = positionsOf (text, "</string>");
    bool problem = false;

    // A value belongs to the dictionary it is found in: the key, its <string> and </string>
    // must all lie before that dictionary's end.
    auto lookup = [&] (size_t start, const std::vector<size_t>& keys, std::string& value)
    {
        value.clear();
        if (start == std::string::npos)
            return false;
        // Without a closing tag nextOf gives npos, which min turns into the end of the text.
        const size_t end = std::min (nextOf (dictEnds, start), text.size());
        const size_t key = nextOf (keys, start);
        if (key == std::string::npos || key >= end)
            return false;
        const size_t open = nextOf (strings, key);
        if (open == std::string::npos || open >= end)
            return false;
        const size_t from = open + std::strlen ("<string>");
        const size_t close = nextOf (stringEnds, from);
        if (close == std::string::npos || close > end)
            return false;
        value = text.substr (from, std::min (close - from, kMaxValueBytes));
        return true;
    };

    // One entry is made per title key. Entry 0 is searched from the start of the text, entry k
    // from behind the <dict> with zero-based position k. If there are too few dictionaries, npos
    // makes the lookups fail and the entry is added with empty strings, so later entries keep
    // their places. A missing title is reported, a missing performer is accepted silently.
    for (size_t k = 0; k < titles.size(); ++k)
    {
        size_t start = 0;
        if (k > 0)
            start = k < dicts.size() ? dicts[k] + std::strlen ("<dict>") : std::string::npos;
        std::string title, performer;
        if (! lookup (start, titles, title))
            problem = true;
        lookup (start, performers, performer);
        addEntry (title.c_str(), performer.c_str());
    }
    if (problem)
        std::printf ("<error>DDPTS::ReadFile() File parse error: %s</error>\n", path.c_str());
}

int DDPTS::WriteFile (const std::string& path)
{
    juce::ignoreUnused (path);
    jassertfalse; // the property-list form is only written by the disc-recording framework
    return 0;
}

// Index points take no entry. For a list of track, index point, track, entry 1 goes to slot 0 and
// entry 2 passes over slot 1 to slot 2. Surplus entries are dropped, and tracks without an entry
// keep what they had.
void DDPTS::fillTrackInfo (TrackInfo& disc, std::vector<TrackInfo*>& tracks) const
{
    size_t next = 0;
    for (int k = 0; k < m_entries.getCount(); ++k)
    {
        const Entry* e = m_entries.get (k);
        if (k == 0)
        {
            ddpCopyText (disc.m_name, sizeof (disc.m_name), e->title);
            ddpCopyText (disc.m_performer, sizeof (disc.m_performer), e->performer);
            std::fprintf (stderr, " Album Name: %s, Artist: %s\n", e->title, e->performer);
            continue;
        }
        while (next < tracks.size() && (tracks[next] == nullptr || tracks[next]->m_isIndex))
            ++next;
        if (next >= tracks.size())
            break;
        TrackInfo* track = tracks[next++];
        ddpCopyText (track->m_name, sizeof (track->m_name), e->title);
        ddpCopyText (track->m_performer, sizeof (track->m_performer), e->performer);
        std::fprintf (stderr, " Track: %d Name: %s, Artist: %s\n", k, e->title, e->performer);
    }
}

//==============================================================================
BinTS::BinTS (DDPTS* texts) : m_texts (texts) {}

BinTS::~BinTS()
{
    for (auto& slot : m_slots)
        std::free (slot.text);
    if (m_file != nullptr)
        std::fclose (m_file);
}

// A CRC-16 with polynomial 0x1021 and start value 0, highest bit first, over the 4 header and 12
// text bytes. A first byte of 0x01 enters as 0x0100, reaches 0x8000 after seven shifts and becomes
// 0x1021 at the eighth. writePack stores the complement.
uint16_t BinTS::packCrc (const uint8_t* pack)
{
    uint16_t crc = 0;
    for (int i = 0; i < 16; ++i)
    {
        crc ^= (uint16_t) (pack[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
    }
    return crc;
}

int BinTS::ReadFile (const std::string& path)
{
    m_file = std::fopen (path.c_str(), "rb");
    if (m_file == nullptr)
    {
        std::printf ("<error>BinTS::ReadFile() Failed to open file: %s</error>\n", path.c_str());
        return 12;
    }
    auto finish = [this] (int code)
    {
        std::fclose (m_file);
        m_file = nullptr;
        return code;
    };

    const long size = ddpFileSize (m_file);
    if (size < 0 || size > kCdTextMaxFileBytes)
    {
        std::printf ("<error>BinTS::ReadFile() File format error: %s</error>\n", path.c_str());
        return finish (13);
    }
    const size_t bytes = (size_t) size;
    // The first half receives the file, the second the text without headers and checksums, which
    // needs just 12 bytes per pack. The extra byte keeps the array from being empty, and the zero
    // fill leaves empty text for types that are not copied.
    std::unique_ptr<uint8_t[]> buffer (new (std::nothrow) uint8_t[2 * bytes + 1]());
    if (buffer == nullptr)
    {
        std::printf ("<error>BinTS::ReadFile() couldn't allocate %zu</error>\n", 2 * bytes);
        return finish (1);
    }
    if (std::fread (buffer.get(), 1, bytes, m_file) != bytes)
    {
        std::printf ("<error>BinTS::ReadFile() Failed to read file: %s</error>\n", path.c_str());
        return finish (9);
    }

    uint8_t* const texts = buffer.get() + bytes;
    const size_t packs = bytes / kPackSize;
    size_t lengths[16] = {};
    size_t offset = 0;
    int previousType = -1;
    int lastTrack = 0;
    for (size_t i = 0; i < packs; ++i)
    {
        const uint8_t* pack = buffer.get() + i * kPackSize;
        const int type = pack[0];
        // Types may repeat but not fall, because the regions computed below take each type's text
        // to be one continuous run.
        if (type < previousType)
        {
            std::printf ("<error>BinTS::ReadFile() pack Ids out of sequence in file: %s</error>\n", path.c_str());
            return finish (13);
        }
        previousType = type;
        if (type == 0x80 || type == 0x81)
            std::memcpy (texts + offset, pack + 4, 12);
        // Byte 6 is the third data byte of the first size pack, where writeSizeInformation puts
        // the last track number. Without such a pack only the disc entry is made.
        if (type == 0x8F && pack[1] == 0)
            lastTrack = pack[6];
        if (type >= 0x80 && type <= 0x8F)
            lengths[type - 0x80] += 12;
        offset += 12;
    }

    size_t start[16], end[16];
    for (int t = 0; t < 16; ++t)
    {
        // Regions follow each other in type order: three title packs and two performer packs give
        // 0 to 36 and 36 to 60.
        start[t] = t == 0 ? 0 : end[t - 1];
        end[t] = std::min (start[t] + lengths[t], offset);
    }

    for (int block = 0; block <= lastTrack; ++block)
    {
        std::string title, performer;
        for (int t = 0; t < 16; ++t)
        {
            std::string text;
            if (lengths[t] > 0)
            {
                // The text runs to its NUL, but never past its type's region.
                size_t n = 0;
                while (start[t] + n < end[t] && texts[start[t] + n] != 0)
                    ++n;
                text.assign (reinterpret_cast<const char*> (texts + start[t]), n);
                // Moving past the NUL makes the next round read the next track's text. From "Abc",
                // NUL, "De", NUL, the start goes 0, 4, 7; at the region's end it stays put and
                // yields empty strings.
                start[t] = std::min (start[t] + n + 1, end[t]);
            }
            else if (t > 1)
                continue;

            const int type = 0x80 + t;
            if (type == 0x80)
                title = text;
            else if (type == 0x81)
                performer = text;
            else if ((type >= 0x82 && type <= 0x87) || type == 0x8D || type == 0x8E)
                std::printf ("<warn>BinTS::ReadFile() skipping pack type %d</warn>\n", type);
        }
        if (m_texts != nullptr)
            m_texts->addEntry (title.c_str(), performer.c_str());
    }
    return finish (0);
}

int BinTS::WriteFile (const std::string& path)
{
    m_file = std::fopen (path.c_str(), "wb");
    if (m_file == nullptr)
    {
        std::printf ("<error>BinTS::WriteFile() Failed to open file: %s</error>\n", path.c_str());
        return 12;
    }
    m_sequence = 0;
    m_charPosition = 0;
    m_filled = 0;
    std::memset (m_pack, 0, sizeof (m_pack));
    for (auto& slot : m_slots)
        slot.count = 0;

    // Titles go before performers because ReadFile refuses falling types, and the size packs go
    // last because they hold the counts of the packs already written.
    int result = writeTexts (0x80);
    if (result == 0)
        result = writeTexts (0x81);
    if (result == 0)
        result = writeSizeInformation();
    // Closing flushes buffered data and can fail itself; that error is returned unless an earlier
    // one is already held.
    if (std::fclose (m_file) != 0 && result == 0)
        result = errno;
    m_file = nullptr;
    return result;
}

int BinTS::writeTexts (int type)
{
    if (type != 0x80 && type != 0x81)
        return 10;
    const int count = m_texts != nullptr ? m_texts->getCount() : 0;
    for (int i = 0; i < count; ++i)
    {
        const char* text = type == 0x80 ? m_texts->getTitle (i) : m_texts->getPerformer (i);
        if (const int r = writeText (type, i, text != nullptr ? text : ""))
            return r;
    }
    // Sends out a partly filled pack, so the next type starts in a pack of its own.
    return writePack();
}

int BinTS::writeText (int type, int track, const char* text)
{
    const size_t length = std::strlen (text) + 1; // with its NUL
    size_t position = 0;
    while (position < length)
    {
        // The header describes the text that opens the pack, though a following text may share its
        // free bytes. m_charPosition tells how much of that text went into earlier packs, capped
        // at 15. Twenty characters and a NUL fill one pack at position 0 and nine bytes of a
        // second at position 12; the next text puts three bytes there and continues in a pack with
        // position 3.
        if (m_filled == 0)
        {
            m_pack[0] = (uint8_t) type;
            m_pack[1] = (uint8_t) track;
            m_pack[2] = (uint8_t) m_sequence;
            m_pack[3] = (uint8_t) m_charPosition;
        }
        const size_t chunk = std::min ((size_t) (12 - m_filled), length - position);
        std::memcpy (m_pack + 4 + m_filled, text + position, chunk);
        m_filled += (int) chunk;
        position += chunk;
        m_charPosition = std::min (15, m_charPosition + (int) chunk);
        if (m_filled == 12)
            if (const int r = writePack())
                return r;
    }
    m_charPosition = 0;
    return 0;
}

int BinTS::writePack()
{
    // When the last text ended exactly at a pack's end, the closing call from writeTexts has
    // nothing to write.
    if (m_filled == 0)
        return 0;
    const uint16_t crc = (uint16_t) ~packCrc (m_pack);
    m_pack[16] = (uint8_t) (crc >> 8);
    m_pack[17] = (uint8_t) (crc & 0xFF);
    // A short write must give a nonzero code even if errno was not set, since 0 means success to
    // the callers.
    if (std::fwrite (m_pack, 1, kPackSize, m_file) != (size_t) kPackSize)
        return errno != 0 ? errno : EIO;
    // Zeroed text bytes become the padding if the next pack is sent out before it is full.
    std::memset (m_pack + 4, 0, 12);
    ++m_sequence;
    if (m_pack[0] >= 0x80 && m_pack[0] <= 0x8F)
        ++m_slots[m_pack[0] - 0x80].count;
    m_filled = 0;
    return 0;
}

int BinTS::writeSizeInformation()
{
    // The last track number is the number of track entries (entry 0 is the disc), so the
    // pack file reads back with every track.
    const int lastTrack = m_texts != nullptr ? std::clamp (m_texts->getCount() - 1, 0, 99) : 0;
    for (int element = 0; element < 3; ++element)
    {
        std::memset (m_pack, 0, sizeof (m_pack));
        m_pack[0] = 0x8F;
        m_pack[1] = (uint8_t) element;
        m_pack[2] = (uint8_t) m_sequence;
        m_pack[3] = 0;
        uint8_t* data = m_pack + 4;
        if (element == 0)
        {
            data[0] = 0; // character code
            data[1] = 1; // first track
            data[2] = (uint8_t) lastTrack;
            data[3] = 0; // copy protection
            for (int t = 0; t < 8; ++t)
                data[4 + t] = (uint8_t) m_slots[t].count;
        }
        else if (element == 1)
        {
            for (int t = 8; t < 15; ++t)
                data[t - 8] = (uint8_t) m_slots[t].count;
            // The first size pack is already counted; this one and the next are not, hence 2 more,
            // 3 in total.
            data[7] = (uint8_t) (m_slots[15].count + 2);
            // The number of the last pack: after five text packs, numbered 0 to 4, this pack is 6
            // and the value stored is 7.
            data[8] = (uint8_t) (m_sequence + 1);
        }
        else
        {
            data[4] = 9; // English, block 0
        }
        // The data was set directly, so the pack is marked full; at 0 writePack would return
        // without writing it.
        m_filled = 12;
        if (const int r = writePack())
            return r;
    }
    return 0;
}
