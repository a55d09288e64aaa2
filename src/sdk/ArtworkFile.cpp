#include "ArtworkFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace
{
// Enough for every signature below.
constexpr std::size_t kHeadBytes = 8;

class Descriptor
{
public:
    explicit Descriptor (int fd) : m_fd (fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close (m_fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset (int fd)
    {
        if (m_fd >= 0)
            ::close (m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Reads up to size bytes from offset on; fewer only at the end of the file.
bool readFully (int fd, unsigned char* into, std::size_t size, std::size_t& got, off_t offset = 0)
{
    got = 0;
    while (got < size)
    {
        const ssize_t n = ::pread (fd, into + got, size - got, offset + static_cast<off_t> (got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t> (n);
    }
    return true;
}

// A picture file opened after the checks that need no descriptor, and checked again through the
// descriptor (the name may have been swapped in between); its first bytes read.
struct OpenPicture
{
    Descriptor fd{ -1 };
    struct stat info
    {
    };
    unsigned char head[kHeadBytes] = {};
    std::size_t headSize = 0;
};

ArtworkFileProblem openPicture (const std::string& path, OpenPicture& file)
{
    if (path.empty() || path.front() != '/')
        return ArtworkFileProblem::notAbsolute;
    struct stat info;
    if (::stat (path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ArtworkFileProblem::missing : ArtworkFileProblem::unreadable;
    if (! S_ISREG (info.st_mode))
        return ArtworkFileProblem::notRegular;
    file.fd.reset (::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd.get() < 0)
        return ArtworkFileProblem::unreadable;
    if (::fstat (file.fd.get(), &file.info) != 0)
        return ArtworkFileProblem::unreadable;
    if (! S_ISREG (file.info.st_mode))
        return ArtworkFileProblem::notRegular;
    if (file.info.st_size < 0 || static_cast<unsigned long long> (file.info.st_size) > kMaxArtworkFileBytes)
        return ArtworkFileProblem::tooLarge;
    if (! readFully (file.fd.get(), file.head, sizeof (file.head), file.headSize))
        return ArtworkFileProblem::unreadable;
    if (! startsLikeImage (file.head, file.headSize))
        return ArtworkFileProblem::notImage;
    return ArtworkFileProblem::none;
}

// Reads the whole file into bytes (one byte more than the size allows shows a file that grew past
// the cap since fstat).
ArtworkFileProblem readWhole (const OpenPicture& file, std::vector<unsigned char>& bytes)
{
    bytes.resize (std::min (static_cast<std::size_t> (file.info.st_size) + 1, kMaxArtworkFileBytes + 1));
    std::size_t got = 0;
    if (! readFully (file.fd.get(), bytes.data(), bytes.size(), got))
        return ArtworkFileProblem::unreadable;
    bytes.resize (got);
    if (bytes.size() > kMaxArtworkFileBytes)
        return ArtworkFileProblem::tooLarge;
    if (! startsLikeImage (bytes.data(), bytes.size()))
        return ArtworkFileProblem::notImage;
    return ArtworkFileProblem::none;
}

ArtworkFileProblem openAndRead (const std::string& path, bool wantBytes, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    OpenPicture file;
    const ArtworkFileProblem problem = openPicture (path, file);
    if (problem != ArtworkFileProblem::none || ! wantBytes)
        return problem;
    return readWhole (file, bytes);
}

void versionOf (const struct stat& info, ArtworkFileVersion& version)
{
    version.device = static_cast<std::uint64_t> (info.st_dev);
    version.inode = static_cast<std::uint64_t> (info.st_ino);
    version.size = static_cast<std::int64_t> (info.st_size);
    version.modified = static_cast<std::int64_t> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Memory of a mapping of its own, given back to the system whole when it ends: a picture's bytes
// and pixels (megabytes) never stay with the process's heap after the answer was made.
class PageBuffer
{
public:
    explicit PageBuffer (std::size_t size) : m_size (size)
    {
        void* p =
            size > 0 ? ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
        m_data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*> (p);
    }
    ~PageBuffer()
    {
        if (m_data != nullptr)
            ::munmap (m_data, m_size);
    }
    PageBuffer (const PageBuffer&) = delete;
    PageBuffer& operator= (const PageBuffer&) = delete;
    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// The decoder and the encoder of one answer picture.
class JpegCoders
{
public:
    JpegCoders() : decompressor (tjInitDecompress()), compressor (tjInitCompress()) {}
    ~JpegCoders()
    {
        if (compressor != nullptr)
            tjDestroy (compressor);
        if (decompressor != nullptr)
            tjDestroy (decompressor);
    }
    JpegCoders (const JpegCoders&) = delete;
    JpegCoders& operator= (const JpegCoders&) = delete;
    tjhandle decompressor, compressor;
};

// The file's markers up to its first scan, read a segment head at a time (a few bytes each): the
// bytes of those segments (tags, profiles, thumbnails) are skipped, not read.
bool readLayoutOf (int fd, std::uint64_t fileSize, JpegLayout& layout)
{
    // SOI, then the segments before the first scan: the frame header and the scan header are
    // copied together into one small text that readJpegLayout reads.
    constexpr int kMostSegments = 1024;
    std::vector<unsigned char> markers = { 0xFF, 0xD8 };
    std::uint64_t at = 2;
    for (int segment = 0; segment < kMostSegments; ++segment)
    {
        unsigned char head[4];
        std::size_t got = 0;
        if (! readFully (fd, head, sizeof (head), got, static_cast<off_t> (at)) || got < sizeof (head))
            return false;
        // Fill bytes (0xFF) may stand before a marker.
        if (head[0] == 0xFF && head[1] == 0xFF)
        {
            ++at;
            continue;
        }
        if (head[0] != 0xFF)
            return false;
        const unsigned char marker = head[1];
        const std::size_t length = static_cast<std::size_t> (head[2]) << 8 | head[3];
        if (length < 2 || at + 2 + length > fileSize)
            return false;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame || marker == 0xDA)
        {
            // Both are short: at most 2 + 8 + 3 x 255 bytes.
            const std::size_t before = markers.size();
            markers.resize (before + 2 + length);
            if (! readFully (fd, markers.data() + before, 2 + length, got, static_cast<off_t> (at)) || got < 2 + length)
                return false;
            if (marker == 0xDA)
                return readJpegLayout (markers.data(), markers.size(), layout);
        }
        at += 2 + length;
    }
    return false;
}
} // namespace

bool startsLikeImage (const unsigned char* p, std::size_t size)
{
    static const unsigned char png[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (p == nullptr)
        return false;
    if (size >= sizeof (png) && std::memcmp (p, png, sizeof (png)) == 0)
        return true;
    if (size >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff)
        return true;
    return size >= 6 && (std::memcmp (p, "GIF87a", 6) == 0 || std::memcmp (p, "GIF89a", 6) == 0);
}

ArtworkFileProblem readArtworkFile (const std::string& path, std::vector<unsigned char>& bytes)
{
    const ArtworkFileProblem problem = openAndRead (path, true, bytes);
    if (problem != ArtworkFileProblem::none)
        bytes.clear();
    return problem;
}

bool artworkFileVersion (const std::string& path, ArtworkFileVersion& version)
{
    struct stat info;
    if (::stat (path.c_str(), &info) != 0 || ! S_ISREG (info.st_mode))
        return false;
    versionOf (info, version);
    return true;
}

bool readJpegLayout (const unsigned char* bytes, std::size_t size, JpegLayout& layout)
{
    layout = JpegLayout();
    if (bytes == nullptr || size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    struct Component
    {
        int h = 1, v = 1;
    };
    std::vector<Component> components;
    bool framed = false;
    std::size_t at = 2;
    while (at + 4 <= size)
    {
        if (bytes[at] != 0xFF)
            return false;
        const unsigned char marker = bytes[at + 1];
        if (marker == 0xFF)
        {
            ++at;
            continue;
        }
        const std::size_t length = static_cast<std::size_t> (bytes[at + 2]) << 8 | bytes[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        const unsigned char* segment = bytes + at + 4;
        const std::size_t segmentSize = length - 2;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame)
        {
            // Sequential (C0, C1, C9) and progressive (C2, CA) frames decode; lossless (C3, CB) and
            // hierarchical (C5-C7, CD-CF) ones do not.
            const bool progressive = marker == 0xC2 || marker == 0xCA;
            if (framed || ! (progressive || marker == 0xC0 || marker == 0xC1 || marker == 0xC9) || segmentSize < 6)
                return false;
            layout.progressive = progressive;
            layout.height = segment[1] << 8 | segment[2];
            layout.width = segment[3] << 8 | segment[4];
            layout.components = segment[5];
            if (layout.width <= 0 || layout.height <= 0 || layout.components <= 0 ||
                segmentSize < 6 + 3 * static_cast<std::size_t> (layout.components))
                return false;
            for (int c = 0; c < layout.components; ++c)
            {
                const unsigned char sampling = segment[6 + 3 * c + 1];
                Component component{ sampling >> 4, sampling & 0x0F };
                if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
                    return false;
                components.push_back (component);
            }
            framed = true;
        }
        else if (marker == 0xDA)
        {
            if (! framed || segmentSize < 1)
                return false;
            layout.wholeImageKept = layout.progressive || segment[0] < layout.components;
            // The decoder's coefficient arrays: per component, its blocks across and down (its
            // share of the picture by its sampling, in blocks of 8 x 8, rounded up to whole MCUs)
            // of 64 coefficients of 2 bytes.
            int hMax = 1, vMax = 1;
            for (const auto& c : components)
            {
                hMax = std::max (hMax, c.h);
                vMax = std::max (vMax, c.v);
            }
            const auto blocks = [] (std::uint64_t pixels, int factor, int largest)
            { return ((pixels * static_cast<std::uint64_t> (factor) + largest - 1) / largest + 7) / 8; };
            const auto roundUp = [] (std::uint64_t n, int multiple)
            { return (n + multiple - 1) / multiple * multiple; };
            std::uint64_t total = 0;
            for (const auto& c : components)
                total += roundUp (blocks (static_cast<std::uint64_t> (layout.width), c.h, hMax), c.h) *
                         roundUp (blocks (static_cast<std::uint64_t> (layout.height), c.v, vMax), c.v) * 64 * 2;
            layout.coefficientBytes = total;
            return true;
        }
        else if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            return false; // no segment of its own: nothing of a picture before its first scan
        at += 2 + length;
    }
    return false;
}

AnswerPicturePlan planAnswerPicture (std::uint64_t fileBytes, const JpegLayout* layout)
{
    AnswerPicturePlan plan;
    if (fileBytes <= kMaxAnswerPictureBytes)
    {
        plan.way = AnswerPicturePlan::Way::whole;
        return plan;
    }
    if (layout == nullptr)
        return plan;
    // The largest of the decoder's scales (never above 1) whose sides are within the answer's.
    int factors = 0;
    const tjscalingfactor* factor = tjGetScalingFactors (&factors);
    std::uint64_t bestPixels = 0;
    for (int i = 0; factor != nullptr && i < factors; ++i)
    {
        if (factor[i].num > factor[i].denom)
            continue;
        const int w = TJSCALED (layout->width, factor[i]), h = TJSCALED (layout->height, factor[i]);
        const std::uint64_t pixels = static_cast<std::uint64_t> (w) * static_cast<std::uint64_t> (h);
        if (w > 0 && h > 0 && w <= kAnswerPictureSide && h <= kAnswerPictureSide && pixels > bestPixels)
        {
            bestPixels = pixels;
            plan.num = factor[i].num;
            plan.denom = factor[i].denom;
            plan.width = w;
            plan.height = h;
        }
    }
    if (bestPixels == 0)
        return plan;
    plan.decodeBytes = (layout->wholeImageKept ? layout->coefficientBytes : 0) + bestPixels * 3;
    if (plan.decodeBytes <= kDecodeBudgetBytes)
        plan.way = AnswerPicturePlan::Way::scaled;
    return plan;
}

ArtworkFileProblem readAnswerPicture (const std::string& path, std::vector<unsigned char>& bytes,
                                      ArtworkFileVersion* version)
{
    bytes.clear();
    OpenPicture file;
    ArtworkFileProblem problem = openPicture (path, file);
    if (problem != ArtworkFileProblem::none)
        return problem;
    if (version != nullptr)
        versionOf (file.info, *version);
    const auto fileBytes = static_cast<std::uint64_t> (file.info.st_size);
    const bool jpeg = file.headSize >= 3 && file.head[0] == 0xFF && file.head[1] == 0xD8 && file.head[2] == 0xFF;
    JpegLayout layout;
    const bool laidOut = fileBytes > kMaxAnswerPictureBytes && jpeg && readLayoutOf (file.fd.get(), fileBytes, layout);
    const AnswerPicturePlan plan = planAnswerPicture (fileBytes, laidOut ? &layout : nullptr);
    if (plan.way == AnswerPicturePlan::Way::whole)
    {
        problem = readWhole (file, bytes);
        // A file that grew past the bound since fstat is not sent (its next version may be).
        if (problem == ArtworkFileProblem::none && bytes.size() > kMaxAnswerPictureBytes)
            problem = ArtworkFileProblem::tooLarge;
        if (problem != ArtworkFileProblem::none)
            bytes.clear();
        return problem;
    }
    if (plan.way != AnswerPicturePlan::Way::scaled)
        return ArtworkFileProblem::tooLarge;

    // The file, the pixels and the encoded picture each in a mapping of their own.
    PageBuffer input (static_cast<std::size_t> (fileBytes) + 1);
    PageBuffer pixels (static_cast<std::size_t> (plan.width) * static_cast<std::size_t> (plan.height) * 3);
    const unsigned long encodedBound = tjBufSize (plan.width, plan.height, TJSAMP_420);
    PageBuffer encoded (encodedBound == static_cast<unsigned long> (-1) ? 0 : encodedBound);
    std::size_t got = 0;
    if (input.data() == nullptr || pixels.data() == nullptr || encoded.data() == nullptr)
        return ArtworkFileProblem::tooLarge;
    if (! readFully (file.fd.get(), input.data(), input.size(), got))
        return ArtworkFileProblem::unreadable;
    if (got != fileBytes)
        return ArtworkFileProblem::tooLarge; // changed since fstat: its next version is planned anew
    JpegCoders coders;
    if (coders.decompressor == nullptr || coders.compressor == nullptr)
        return ArtworkFileProblem::tooLarge;
    // At most the scans a picture needs (a file of thousands of tiny scans would cost minutes).
    // A warning (stray bytes between markers, common in tag pictures) leaves the picture whole;
    // data cut short does not.
    const bool decoded = tjDecompress2 (coders.decompressor, input.data(), static_cast<unsigned long> (got),
                                        pixels.data(), plan.width, 0, plan.height, TJPF_RGB, TJFLAG_LIMITSCANS) == 0 ||
                         (tjGetErrorCode (coders.decompressor) == TJERR_WARNING &&
                          std::strstr (tjGetErrorStr2 (coders.decompressor), "Premature end") == nullptr);
    unsigned char* out = encoded.data();
    unsigned long outSize = encodedBound;
    if (! decoded ||
        tjCompress2 (coders.compressor, pixels.data(), plan.width, 0, plan.height, TJPF_RGB, &out, &outSize, TJSAMP_420,
                     85, TJFLAG_NOREALLOC) != 0 ||
        outSize > kMaxAnswerPictureBytes)
        return ArtworkFileProblem::tooLarge;
    bytes.assign (out, out + outSize);
    return ArtworkFileProblem::none;
}

ArtworkFileProblem checkArtworkFile (const std::string& path)
{
    std::vector<unsigned char> head;
    return openAndRead (path, false, head);
}
