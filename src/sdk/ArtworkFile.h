#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reading a cover picture named by a library item or by a request. The name comes from outside
// (a remote, the library's own records), so nothing is trusted: only a regular file is opened, it
// is opened without blocking (a FIFO or a device never holds the request), and only a JPEG, PNG
// or GIF picture below the size cap is read whole.

// Covers above this size are refused: it is the largest picture the artwork code takes from
// anywhere (a downloaded cover).
constexpr std::size_t kMaxArtworkFileBytes = 32 * 1024 * 1024;

// The largest picture an answer carries. No list, page, search or status item carries a picture
// (each names it); only the answers about one item (library/albumInfo, artistInfo, playlistInfo,
// library/artwork) carry that item's picture, once. A JPEG picture above this size goes out made
// smaller (its longer side at most kAnswerPictureSide pixels); a picture that cannot be made small
// enough (a larger PNG or GIF, a JPEG that does not decode) is named only.
constexpr std::size_t kMaxAnswerPictureBytes = 1024 * 1024;
constexpr int kAnswerPictureSide = 1024;

enum class ArtworkFileProblem
{
    none,
    missing,     // nothing by that name
    notAbsolute, // a name relative to whatever folder the program runs in
    notRegular,  // a folder, a device, a FIFO or a socket
    tooLarge,
    notImage, // its bytes are not a JPEG, PNG or GIF picture
    unreadable,
};

// Reads the whole picture into bytes; none when it is one.
ArtworkFileProblem readArtworkFile (const std::string& path, std::vector<unsigned char>& bytes);

// The same checks, reading only the picture's first bytes.
ArtworkFileProblem checkArtworkFile (const std::string& path);

// Which version of a file a name holds now: the same device, inode, size and time of change is
// the same picture. Asked of the file system alone; nothing is read.
struct ArtworkFileVersion
{
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified = 0; // nanoseconds
    bool operator== (const ArtworkFileVersion& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified == o.modified;
    }
};
// False when the name is no regular file.
bool artworkFileVersion (const std::string& path, ArtworkFileVersion& version);

// The picture an answer carries (see kMaxAnswerPictureBytes): the file itself, or a JPEG made
// smaller; tooLarge when it cannot be made small enough.
ArtworkFileProblem readAnswerPicture (const std::string& path, std::vector<unsigned char>& bytes);

// A JPEG picture decoded at the largest of the decoder's scales whose longer side is at most
// maxSide pixels, and encoded again; false when it does not decode or no scale is small enough.
bool scaledJpeg (const std::vector<unsigned char>& jpeg, int maxSide, std::vector<unsigned char>& out);

// True when the bytes begin as a JPEG, PNG or GIF picture does.
bool startsLikeImage (const unsigned char* bytes, std::size_t size);

// The one answer to a request that names a cover the program does not take: it tells nothing of
// the path (whether it exists, is a folder, a device or another file), only what is taken.
constexpr const char* kArtworkRefusedText =
    "Artwork must be a JPEG, PNG or GIF picture of at most 32 MB in the music library's folders or harbell's "
    "artwork folder";
