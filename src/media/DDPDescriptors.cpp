/*
 * Loads the fixed-width text descriptors of a DDP image into strings and turns them into numbers,
 * positions and a track list on demand. DDPMS and PQ share readPacketFile, which checks the size
 * and hands each packet to a lambda that splits and stores it; DDPID reads its single record
 * itself. Each ReadFile resets first, so a failed load does not show the previous file's fields.
 * DDPMS also passes the image stream it finds to its reader, and PQ::makeTrackList works on the
 * packets that PQ::ReadFile stored.
 */
#include "media/DDPDescriptors.h"

#include "media/DDPReader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

namespace
{
// Field widths in file order, adding up to 128 bytes, exactly the record DDPID::ReadFile reads.
const int kDdpIdLengths[DDPID::kFieldCount] = { 8, 13, 8, 8, 1, 48, 1, 2, 1, 1, 1, 1, 2, 33 };
// These widths also add up to 128; splitFields reads that many bytes, so a packet must not be
// shorter.
const int kMapLengths[DDPMS::kFieldCount] = { 4, 2, 8, 8, 8, 8, 2, 1, 1, 4, 4, 4, 1, 2, 2, 12, 3, 17, 1, 4, 8, 9, 15 };
// These add up to 64 bytes per packet.
const int kPqLengths[PQ::kFieldCount] = { 4, 2, 2, 2, 2, 2, 2, 2, 2, 12, 13, 19 };

/** A field's text: its bytes up to the first NUL. */
std::string fieldText (const char* bytes, int length)
{
    // A field that fills its width has no NUL, so the length must bound the scan. Padding blanks
    // stay in the text.
    size_t n = 0;
    while (n < (size_t) length && bytes[n] != '\0')
        ++n;
    return std::string (bytes, n);
}

/** Splits one packet into its fields. */
template <size_t N> void splitFields (const char* packet, const int (&lengths)[N], std::string (&fields)[N])
{
    // Offsets are running sums of the widths, so changing one width moves every later field.
    int offset = 0;
    for (size_t f = 0; f < N; ++f)
    {
        fields[f] = fieldText (packet + offset, lengths[f]);
        offset += lengths[f];
    }
}

bool equalsIgnoringCase (const std::string& a, const char* b)
{
    return strcasecmp (a.c_str(), b) == 0;
}

/** Reads a descriptor file made of fixed-size packets, handing each packet's bytes to `take`.
    12 when the file cannot be opened, 13 when its size is not that of such a file, else 0. */
template <int PacketSize, typename Take> int readPacketFile (const std::string& path, const char* reader, Take&& take)
{
    FILE* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
    {
        std::printf ("<error>%s::ReadFile() Failed to open file: %s</error>\n", reader, path.c_str());
        return 12;
    }
    const long size = ddpFileSize (file);
    // The lower limit also rejects an empty file and the -1 of a failed ddpFileSize.
    if (size < PacketSize || size > kDdpMaxDescriptorBytes)
    {
        std::printf ("<error>%s::ReadFile() File format error: %s</error>\n", reader, path.c_str());
        std::fclose (file);
        return 13;
    }
    // Whole packets only: with 128-byte packets, 300 bytes give two and the last 44 are left
    // unread.
    const long count = size / PacketSize;
    for (long i = 0; i < count; ++i)
    {
        char bytes[PacketSize];
        if (std::fread (bytes, 1, PacketSize, file) != (size_t) PacketSize)
            break;
        take (bytes);
    }
    std::fclose (file);
    return 0;
}
} // namespace

// Leaves the file at its start again, so the caller's first read gets the first packet. A failure
// yields -1.
long ddpFileSize (FILE* file)
{
    if (std::fseek (file, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell (file);
    std::fseek (file, 0, SEEK_SET);
    return size;
}

// Skips leading blanks, takes one optional sign and stops at the first non-digit: " 07" gives 7,
// "12AB" gives 12, and text without leading digits gives 0.
int ddpNumber (const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value never grows far enough to overflow; longer numbers
        // saturate at the int limits.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return (int) (negative ? -value : value);
}

// Copies at most size - 1 characters and terminates the result, cutting longer text. A null text
// gives an empty string; a size of 0 writes nothing.
void ddpCopyText (char* destination, size_t size, const char* text)
{
    if (size == 0)
        return;
    size_t n = 0;
    if (text != nullptr)
        while (n + 1 < size && text[n] != '\0')
        {
            destination[n] = text[n];
            ++n;
        }
    destination[n] = '\0';
}

//==============================================================================
DDPID::DDPID()
{
    reset();
}

void DDPID::reset()
{
    for (auto& f : m_fields)
        f.clear();
}

// The pointer refers to the stored string, so it must not be kept across reset or another
// ReadFile.
const char* DDPID::getField (int field) const
{
    return field >= 0 && field < kFieldCount ? m_fields[field].c_str() : nullptr;
}

int DDPID::ReadFile (const std::string& path)
{
    reset();
    FILE* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
    {
        // Saved at once, because the printf that follows may change errno.
        const int error = errno;
        std::printf ("<error>DDPID::ReadFile() Failed to open file: %s</error>\n", path.c_str());
        std::fprintf (stderr, "error in opening DDPID file: %s\n", std::strerror (error));
        return 12;
    }
    // Zero-filled so that a short record reads as empty fields past its end.
    char record[128] = {};
    const size_t got = std::fread (record, 1, sizeof (record), file);
    std::fclose (file);
    // Only the first field's 8 bytes are required.
    if (got < 8)
    {
        std::printf ("<error>DDPID::ReadFile() Failed to read file: %s- zero length</error>\n", path.c_str());
        std::fprintf (stderr, "Error in opening DDPID file - zero length: %s\n", std::strerror (EIO));
        return 12;
    }
    int offset = 0;
    for (int f = 0; f < kFieldCount; ++f)
    {
        m_fields[f] = fieldText (record + offset, kDdpIdLengths[f]);
        offset += kDdpIdLengths[f];
    }
    return 0;
}

//==============================================================================
DDPMS::DDPMS (DDPReader* reader) : m_reader (reader) {}

DDPMS::~DDPMS() = default;

void DDPMS::reset()
{
    m_packets.clear (true);
}

const char* DDPMS::getField (int packet, int field) const
{
    const Packet* p = m_packets.get (packet);
    return p != nullptr && field >= 0 && field < kFieldCount ? p->fields[field].c_str() : nullptr;
}

int DDPMS::ReadFile (const std::string& path)
{
    reset();
    return readPacketFile<kPacketSize> (
        path, "DDPMS",
        [this] (const char* bytes)
        {
            auto* packet = new Packet();
            splitFields (bytes, kMapLengths, packet->fields);
            m_packets.append (packet);

            // Both codes match in either case, but a padded value would not. Sizes and starts pass
            // through ddpNumber, so blank ones arrive as 0. Without a reader the packet is only
            // stored.
            if (m_reader != nullptr && equalsIgnoringCase (packet->fields[kDST], "D0") &&
                equalsIgnoringCase (packet->fields[kCDM], "DA"))
                m_reader->setImageStream (packet->fields[kDSN], ddpNumber (packet->fields[kDSS]),
                                          ddpNumber (packet->fields[kDSL]));
        });
}

//==============================================================================
void PQ::reset()
{
    m_packets.clear (true);
    m_highestTrack = 0;
}

int PQ::ReadFile (const std::string& path)
{
    reset();
    return readPacketFile<kPacketSize> (path, "PQ",
                                        [this] (const char* bytes)
                                        {
                                            auto* packet = new Packet();
                                            splitFields (bytes, kPqLengths, packet->fields);
                                            // The position counts samples at 44100 Hz, 588 per
                                            // frame: 1 min 2 s 15 frames is 2646000 + 88200 + 8820
                                            // = 2743020. The casts come before the products
                                            // because 14 hours would already exceed an int.
                                            packet->position = (int64_t) ddpNumber (packet->fields[kHRS]) * 158760000 +
                                                               (int64_t) ddpNumber (packet->fields[kMIN]) * 2646000 +
                                                               (int64_t) ddpNumber (packet->fields[kSEC]) * 44100 +
                                                               (int64_t) ddpNumber (packet->fields[kFRM]) * 588;
                                            m_packets.append (packet);
                                            // getTrack looks the packet up by index, so the append
                                            // must come first.
                                            const int track = getTrack (m_packets.getCount() - 1);
                                            if (track > m_highestTrack)
                                                m_highestTrack = track;
                                        });
}

int PQ::getTrack (int i) const
{
    const Packet* p = m_packets.get (i);
    if (p == nullptr)
        return 0;
    // Only an exact upper-case "AA" is the lead-out; any other text goes through ddpNumber.
    return p->fields[kTRK] == "AA" ? kLeadOut : ddpNumber (p->fields[kTRK]);
}

// The field must be a valid index below kFieldCount; a missing packet gives 0, the same as a blank
// field.
int PQ::number (int i, int field) const
{
    const Packet* p = m_packets.get (i);
    return p != nullptr ? ddpNumber (p->fields[field]) : 0;
}

const char* PQ::text (int i, int field) const
{
    const Packet* p = m_packets.get (i);
    return p != nullptr ? p->fields[field].c_str() : nullptr;
}

int64_t PQ::getPosition (int i) const
{
    const Packet* p = m_packets.get (i);
    return p != nullptr ? p->position : 0;
}

// 75 frames make a second: 1 min 2 s 15 frames gives 62.2.
double PQ::toSeconds (int hours, int minutes, int seconds, int frames)
{
    return frames / 75.0 + seconds + minutes * 60.0 + hours * 3600.0;
}

// An hour is 270000 frames and a minute 4500, so 1 min 2 s 15 frames gives 4665. The sum is made
// in 64 bits and clamped to the int range.
int PQ::toFrames (int hours, int minutes, int seconds, int frames)
{
    const int64_t v = (int64_t) hours * 270000 + (int64_t) minutes * 4500 + (int64_t) seconds * 75 + frames;
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int) v);
}

// A frame is 2352 bytes, 588 stereo samples of 16 bits, so those 4665 frames give 10972080.
int64_t PQ::toBytes (int hours, int minutes, int seconds, int frames)
{
    return (int64_t) hours * 635040000 + (int64_t) minutes * 10584000 + (int64_t) seconds * 176400 +
           (int64_t) frames * 2352;
}

double PQ::snapToSamples (double seconds, unsigned multiple, bool up, int& samples)
{
    const double raw = seconds * 44100.0;
    // The cast drops the fraction toward zero; the limits are tested first because converting an
    // out-of-range double is undefined.
    samples = raw >= INT_MAX ? INT_MAX : (raw <= INT_MIN ? INT_MIN : (int) raw);
    if (multiple > 1)
    {
        const int64_t m = multiple;
        int64_t s = samples;
        // Adding m keeps the remainder non-negative, so down means toward minus infinity. With a
        // multiple of 588, 22050 has rest 294 and snaps to 21756 or 22344; -100 snaps to -588 or
        // 0.
        const int64_t rest = ((s % m) + m) % m;
        if (rest != 0)
            s = up ? s - rest + m : s - rest;
        samples = s > INT_MAX ? INT_MAX : (s < INT_MIN ? INT_MIN : (int) s);
    }
    return samples / 44100.0;
}

int PQ::printInfo (FILE* file) const
{
    if (file == nullptr)
        return 0;
    std::fprintf (file, "PQ Information\n\n");
    for (int i = 0; i < m_packets.getCount(); ++i)
    {
        const Packet* p = m_packets.get (i);
        std::fprintf (file, "    %s %d %d %d %d %d %d %s %s %s %s %s\n", p->fields[kSPV].c_str(), getTrack (i),
                      getIndex (i), getHours (i), getMinutes (i), getSeconds (i), getFrames (i),
                      p->fields[kCTL].c_str(), p->fields[kADR].c_str(), p->fields[kISRC].c_str(),
                      p->fields[kUPC].c_str(), p->fields[kTXT].c_str());
    }
    return m_packets.getCount();
}

// Deletes the entries already in the vector, so they must come from new; the caller owns the new
// ones. Track 1 with index 0 at 0:00, index 1 at 0:02 and track 2 from 3:00 gives a start of 0, a
// pregap of 2 s (150 frames) and an end of 180 s (13500 frames).
void PQ::makeTrackList (std::vector<TrackInfo*>& tracks) const
{
    while (! tracks.empty())
    {
        delete tracks.back();
        tracks.pop_back();
    }

    int previousTrack = 9999;
    TrackInfo* current = nullptr;
    TrackInfo* open = nullptr;
    for (int i = 0; i < m_packets.getCount(); ++i)
    {
        const int number = getTrack (i);
        // As -1 the lead-out closes the open track below, yet fails the test for a new entry.
        const int track = number == kLeadOut ? -1 : number;
        const int index = getIndex (i);
        const int h = getHours (i), m = getMinutes (i), s = getSeconds (i), f = getFrames (i);
        const double time = toSeconds (h, m, s, f);
        const int frames = toFrames (h, m, s, f);

        // A track ends where the first packet of another begins, so this must run before track 0
        // is skipped.
        if (track != previousTrack && open != nullptr)
        {
            open->m_end = time;
            open->m_endFrame = frames;
            open = nullptr;
        }
        if (track == 0)
            continue;

        if (track == previousTrack)
        {
            if (current == nullptr)
                continue;
            // Index 1 after the track's first packet only sets the pregap; the start stays at that
            // first packet. Other indexes become entries of their own.
            if (index == 1)
            {
                current->m_pregap = time - current->m_start;
                current->m_pregapFrames = frames - current->m_startFrame;
            }
            else
            {
                auto* point = new TrackInfo();
                point->m_isIndex = true;
                point->m_number = index;
                point->m_start = time;
                point->m_startFrame = frames;
                tracks.push_back (point);
            }
        }
        else if (track >= 0)
        {
            auto* entry = new TrackInfo();
            entry->m_start = time;
            entry->m_startFrame = frames;
            entry->m_number = track;
            ddpCopyText (entry->m_isrc, sizeof (entry->m_isrc), getISRC (i));
            tracks.push_back (entry);
            current = entry;
            open = entry;
        }
        previousTrack = track;
        if (track < 0)
            break; // the lead-out ends the walk and adds no entry
    }
}
