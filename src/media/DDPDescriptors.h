#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/*  Descriptor files of a DDP 2.00 file set (a CD master): the identifier "DDPID", the map
    stream "DDPMS" (one 128-byte packet per data stream) and the PQ descriptor (one 64-byte
    packet per track or index point), plus TrackInfo, one entry of the track list built from
    the PQ packets.

    All files are fixed-width ASCII fields without separators; every field is kept as text up
    to its first NUL. Numbers use plain decimal conversion (leading digits; none give 0).
    Failures write one "<error>...</error>" line to standard output and return a code:
    12 cannot open (or, for DDPID, empty), 13 format error (too short, or larger than any real
    descriptor: DDPMS and PQ files are limited to kDdpMaxDescriptorBytes).                    */

constexpr long kDdpMaxDescriptorBytes = 1 << 20;

/** The size of an open file in bytes, or -1 when it cannot be told; leaves the file at its start.
    Every reader of the file set sizes its files with this. */
long ddpFileSize (FILE* file);

/** An owning list of items, walked by index or with a cursor. */
template <typename T> class PtrList
{
public:
    PtrList() = default;
    virtual ~PtrList() { clear (true); }
    PtrList (const PtrList&) = delete;
    PtrList& operator= (const PtrList&) = delete;

    void append (T* item)
    {
        Node* node = new Node{ nullptr, nullptr, item };
        if (m_head == nullptr)
            m_head = node;
        else
        {
            Node* last = m_head;
            while (last->next != nullptr)
                last = last->next;
            last->next = node;
            node->previous = last;
        }
        m_cursor = node;
        ++m_count;
    }

    T* get (int index) const
    {
        if (index < 0 || index >= m_count)
            return nullptr;
        Node* node = m_head;
        for (int i = 0; i < index; ++i)
            node = node->next;
        return node->item;
    }

    int getCount() const { return m_count; }

    void clear (bool deleteItems)
    {
        while (m_head != nullptr)
        {
            Node* next = m_head->next;
            if (deleteItems)
                delete m_head->item;
            delete m_head;
            m_head = next;
        }
        m_cursor = nullptr;
        m_count = 0;
    }

    T* first()
    {
        m_cursor = m_head;
        return m_cursor != nullptr ? m_cursor->item : nullptr;
    }

    T* next()
    {
        if (m_cursor != nullptr)
            m_cursor = m_cursor->next;
        return m_cursor != nullptr ? m_cursor->item : nullptr;
    }

private:
    struct Node
    {
        Node* next;
        Node* previous;
        T* item;
    };
    Node* m_head = nullptr;
    Node* m_cursor = nullptr;
    int m_count = 0;
};

/** Decimal conversion of a field: optional blanks, optional sign, leading digits (none: 0);
    clamped to the int range. */
int ddpNumber (const std::string& text);

/** Copies text into a fixed char array, cut to size - 1 characters and NUL-terminated. */
void ddpCopyText (char* destination, size_t size, const char* text);

//==============================================================================
/** The 128-byte identifier file. */
class DDPID
{
public:
    enum Field
    {
        kLevel = 0,      // level identifier of the DDP version, 8
        kUpcEan,         // 13
        kMapStreamStart, // 8
        kText3,          // 8
        kText4,          // 1
        kText5,          // 48
        kText6,          // 1
        kText7,          // 2
        kChar8,
        kChar9,
        kChar10,
        kChar11, // 1 each
        kText12, // 2
        kText13, // 33
        kFieldCount
    };

    DDPID();
    virtual ~DDPID() = default;

    int ReadFile (const std::string& path);
    void reset();

    const char* getField (int field) const;
    const char* getLevel() const { return getField (kLevel); }
    const char* getUpcEan() const { return getField (kUpcEan); }
    const char* getMapStreamStart() const { return getField (kMapStreamStart); }

private:
    std::string m_fields[kFieldCount];
};

//==============================================================================
class DDPReader;

/** The map stream: one packet per data stream. Reading it tells the image reader where the
    audio image ("D0" stream of "DA" mode) lies. */
class DDPMS
{
public:
    enum Field
    {
        kMPV = 0,
        kDST,
        kDSP,
        kDSL,
        kDSS,
        kSUB,
        kCDM,
        kSSM,
        kSCR,
        kPRE1,
        kPRE2,
        kPST,
        kMED,
        kTRK,
        kIDX,
        kISRC,
        kSIZ,
        kDSN,
        kExtra1,
        kExtra2,
        kExtra3,
        kExtra4,
        kExtra5,
        kFieldCount
    };
    static constexpr int kPacketSize = 128;

    explicit DDPMS (DDPReader* reader = nullptr);
    virtual ~DDPMS();

    int ReadFile (const std::string& path);
    void reset();

    int getCount() const { return m_packets.getCount(); }
    /** The text of one field of one packet, or null beyond the last packet. */
    const char* getField (int packet, int field) const;
    const char* getMPV (int i) const { return getField (i, kMPV); }
    const char* getDST (int i) const { return getField (i, kDST); }
    const char* getDSP (int i) const { return getField (i, kDSP); }
    const char* getDSL (int i) const { return getField (i, kDSL); }
    const char* getDSS (int i) const { return getField (i, kDSS); }
    const char* getSUB (int i) const { return getField (i, kSUB); }
    const char* getCDM (int i) const { return getField (i, kCDM); }
    const char* getTRK (int i) const { return getField (i, kTRK); }
    const char* getIDX (int i) const { return getField (i, kIDX); }
    const char* getISRC (int i) const { return getField (i, kISRC); }
    const char* getDSN (int i) const { return getField (i, kDSN); }

private:
    struct Packet
    {
        std::string fields[kFieldCount];
    };
    PtrList<Packet> m_packets;
    DDPReader* m_reader;
};

//==============================================================================
/** One entry of the image reader's track list: a track, or an index point inside one. */
class TrackInfo
{
public:
    TrackInfo() = default;
    virtual ~TrackInfo() = default;

    double getStart() const { return m_start; }
    double getLength() const { return m_end - m_start; }

    bool m_isIndex = false;
    int m_number = 0;
    char m_name[80] = {};
    double m_start = 0.0;
    double m_end = 0.0;
    double m_pregap = 0.0;
    char m_isrc[64] = {};
    char m_performer[256] = {};
    int m_startFrame = 0;
    int m_endFrame = 0;
    int m_pregapFrames = 0;
};

//==============================================================================
/** The PQ descriptor: one 64-byte packet per track start, index point and the lead-out. */
class PQ
{
public:
    enum Field
    {
        kSPV = 0,
        kTRK,
        kIDX,
        kHRS,
        kMIN,
        kSEC,
        kFRM,
        kCTL,
        kADR,
        kISRC,
        kUPC,
        kTXT,
        kFieldCount
    };
    static constexpr int kPacketSize = 64;
    static constexpr int kLeadOut = 170;

    struct Packet
    {
        std::string fields[kFieldCount];
        int64_t position = 0; // in sample frames at 44100 Hz
    };

    PQ() = default;
    virtual ~PQ() = default;

    int ReadFile (const std::string& path);
    void reset();

    /** Rebuilds tracks (deleting its old entries) from the packets read. */
    void makeTrackList (std::vector<TrackInfo*>& tracks) const;

    static double toSeconds (int hours, int minutes, int seconds, int frames);
    static int toFrames (int hours, int minutes, int seconds, int frames);
    static int64_t toBytes (int hours, int minutes, int seconds, int frames);
    static double snapToSamples (double seconds, unsigned multiple, bool up, int& samples);
    int printInfo (FILE* file) const;

    int getCount() const { return m_packets.getCount(); }
    int getHighestTrack() const { return m_highestTrack; }
    /** Track number (170 for the lead-out "AA"), or 0 beyond the last packet. */
    int getTrack (int i) const;
    int getIndex (int i) const { return number (i, kIDX); }
    int getHours (int i) const { return number (i, kHRS); }
    int getMinutes (int i) const { return number (i, kMIN); }
    int getSeconds (int i) const { return number (i, kSEC); }
    int getFrames (int i) const { return number (i, kFRM); }
    const char* getCTL (int i) const { return text (i, kCTL); }
    const char* getADR (int i) const { return text (i, kADR); }
    const char* getISRC (int i) const { return text (i, kISRC); }
    const char* getUPC (int i) const { return text (i, kUPC); }
    const char* getTXT (int i) const { return text (i, kTXT); }
    int64_t getPosition (int i) const;
    const Packet* getPacket (int i) const { return m_packets.get (i); }

private:
    int number (int i, int field) const;
    const char* text (int i, int field) const;

    PtrList<Packet> m_packets;
    int m_highestTrack = 0;
};
