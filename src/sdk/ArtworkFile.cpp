#include "ArtworkFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

private:
    int m_fd;
};

// Reads up to size bytes; fewer only at the end of the file.
bool readFully (int fd, unsigned char* into, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size)
    {
        const ssize_t n = ::read (fd, into + got, size - got);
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

// Opens the picture after the checks that need no descriptor, and checks again what was opened
// (the name may have been swapped in between). wantBytes: read the whole file into bytes, else
// only its head.
ArtworkFileProblem openAndRead (const std::string& path, bool wantBytes, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    if (path.empty() || path.front() != '/')
        return ArtworkFileProblem::notAbsolute;
    struct stat info;
    if (::stat (path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ArtworkFileProblem::missing : ArtworkFileProblem::unreadable;
    if (! S_ISREG (info.st_mode))
        return ArtworkFileProblem::notRegular;
    const Descriptor fd (::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return ArtworkFileProblem::unreadable;
    if (::fstat (fd.get(), &info) != 0)
        return ArtworkFileProblem::unreadable;
    if (! S_ISREG (info.st_mode))
        return ArtworkFileProblem::notRegular;
    if (info.st_size < 0 || static_cast<unsigned long long> (info.st_size) > kMaxArtworkFileBytes)
        return ArtworkFileProblem::tooLarge;

    // One byte more than the size allows shows a file that grew past the cap since fstat.
    const std::size_t want = wantBytes ? static_cast<std::size_t> (info.st_size) + 1 : kHeadBytes;
    bytes.resize (std::min (want, kMaxArtworkFileBytes + 1));
    std::size_t got = 0;
    if (! readFully (fd.get(), bytes.data(), bytes.size(), got))
        return ArtworkFileProblem::unreadable;
    bytes.resize (got);
    if (bytes.size() > kMaxArtworkFileBytes)
        return ArtworkFileProblem::tooLarge;
    if (! startsLikeImage (bytes.data(), bytes.size()))
        return ArtworkFileProblem::notImage;
    return ArtworkFileProblem::none;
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
    version.device = static_cast<std::uint64_t> (info.st_dev);
    version.inode = static_cast<std::uint64_t> (info.st_ino);
    version.size = static_cast<std::int64_t> (info.st_size);
    version.modified = static_cast<std::int64_t> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool scaledJpeg (const std::vector<unsigned char>& jpeg, int maxSide, std::vector<unsigned char>& out)
{
    out.clear();
    tjhandle decompressor = tjInitDecompress();
    tjhandle compressor = tjInitCompress();
    bool made = false;
    int width = -1, height = -1, subsampling = -1, colourspace = -1;
    // A header cut short leaves the sides as they were (-1), so they are checked too.
    if (decompressor != nullptr && compressor != nullptr &&
        tjDecompressHeader3 (decompressor, jpeg.data(), static_cast<unsigned long> (jpeg.size()), &width, &height,
                             &subsampling, &colourspace) == 0 &&
        width > 0 && height > 0)
    {
        int factors = 0;
        const tjscalingfactor* factor = tjGetScalingFactors (&factors);
        int bestWidth = 0, bestHeight = 0;
        for (int i = 0; factor != nullptr && i < factors; ++i)
        {
            const int w = TJSCALED (width, factor[i]), h = TJSCALED (height, factor[i]);
            if (w <= maxSide && h <= maxSide && w > 0 && h > 0 && w * h > bestWidth * bestHeight)
            {
                bestWidth = w;
                bestHeight = h;
            }
        }
        if (bestWidth > 0)
        {
            std::vector<unsigned char> rgb (static_cast<std::size_t> (bestWidth) *
                                            static_cast<std::size_t> (bestHeight) * 3);
            // A warning (stray bytes between markers, common in tag pictures) leaves the picture
            // whole; data cut short does not.
            const bool decoded = tjDecompress2 (decompressor, jpeg.data(), static_cast<unsigned long> (jpeg.size()),
                                                rgb.data(), bestWidth, 0, bestHeight, TJPF_RGB, 0) == 0 ||
                                 (tjGetErrorCode (decompressor) == TJERR_WARNING &&
                                  std::strstr (tjGetErrorStr2 (decompressor), "Premature end") == nullptr);
            unsigned char* encoded = nullptr;
            unsigned long encodedSize = 0;
            if (decoded && tjCompress2 (compressor, rgb.data(), bestWidth, 0, bestHeight, TJPF_RGB, &encoded,
                                        &encodedSize, TJSAMP_420, 85, 0) == 0)
            {
                out.assign (encoded, encoded + encodedSize);
                made = true;
            }
            tjFree (encoded);
        }
    }
    if (compressor != nullptr)
        tjDestroy (compressor);
    if (decompressor != nullptr)
        tjDestroy (decompressor);
    return made;
}

ArtworkFileProblem readAnswerPicture (const std::string& path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    // A picture too large that cannot be made smaller is not read beyond its first bytes.
    std::vector<unsigned char> head;
    ArtworkFileProblem problem = openAndRead (path, false, head);
    ArtworkFileVersion version;
    if (problem != ArtworkFileProblem::none)
        return problem;
    if (! artworkFileVersion (path, version))
        return ArtworkFileProblem::unreadable;
    const auto isJpeg = [] (const std::vector<unsigned char>& b)
    { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; };
    if (static_cast<std::uint64_t> (version.size) > kMaxAnswerPictureBytes && ! isJpeg (head))
        return ArtworkFileProblem::tooLarge;
    problem = readArtworkFile (path, bytes);
    if (problem != ArtworkFileProblem::none || bytes.size() <= kMaxAnswerPictureBytes)
        return problem;
    std::vector<unsigned char> whole;
    bytes.swap (whole);
    if (! isJpeg (whole) || ! scaledJpeg (whole, kAnswerPictureSide, bytes) || bytes.size() > kMaxAnswerPictureBytes)
    {
        bytes.clear();
        return ArtworkFileProblem::tooLarge;
    }
    return ArtworkFileProblem::none;
}

ArtworkFileProblem checkArtworkFile (const std::string& path)
{
    std::vector<unsigned char> head;
    return openAndRead (path, false, head);
}
