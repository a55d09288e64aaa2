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
// enough within the decode budget (a larger PNG or GIF, a JPEG that does not decode or whose decode
// would take more than kDecodeBudgetBytes) is named only.
constexpr std::size_t kMaxAnswerPictureBytes = 1024 * 1024;
constexpr int kAnswerPictureSide = 1024;

// What one decode of a picture for an answer may take of memory, beside the file's own bytes: the
// decoder keeps every coefficient of a progressive image (2 bytes each, at full size whatever the
// output scale: 402 MB for an 8192 x 8192 one), and the pixels it gives at the scale chosen (at
// most kAnswerPictureSide a side, 3 MB). A cover needs no more than a picture of 3000 x 3000 at the
// finest sampling (54 MB of coefficients); with at most PictureStore's few decodes at once, the
// pictures of the answers never take more than a few hundred MB however many clients ask. A
// sequential (baseline) JPEG is decoded at a reduced scale in the DCT (1/8 to 1/1), which keeps only a
// few rows of blocks at a time: its cost is the pixels it gives.
constexpr std::size_t kDecodeBudgetBytes = 64 * 1024 * 1024;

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
// smaller; tooLarge when it cannot be made small enough within the budget. A picture named only is
// read no further than its first bytes and its markers. version, when given, is the version of the
// file that was read (for the one decoded, the one the descriptor held).
ArtworkFileProblem readAnswerPicture (const std::string& path, std::vector<unsigned char>& bytes,
                                      ArtworkFileVersion* version = nullptr);

// What a JPEG's markers say before its first scan, which is all a decode's cost depends on.
struct JpegLayout
{
    int width = 0, height = 0, components = 0;
    bool progressive = false;
    // The decoder keeps every coefficient of the image: a progressive image, or one whose first
    // scan does not hold every component (the later scans fill in the others).
    bool wholeImageKept = false;
    std::uint64_t coefficientBytes = 0; // what the decoder then keeps
};
// False when the bytes are no JPEG the decoder takes (lossless, hierarchical, cut short before the
// first scan, no size in the frame header).
bool readJpegLayout (const unsigned char* bytes, std::size_t size, JpegLayout& layout);

// How a picture of that many bytes goes into an answer.
struct AnswerPicturePlan
{
    enum class Way
    {
        whole,     // within kMaxAnswerPictureBytes: sent as it is, never decoded
        scaled,    // a JPEG decoded at num/denom of its size, within the budget, and encoded again
        namedOnly, // any other
    } way = Way::namedOnly;
    int num = 1, denom = 1;
    int width = 0, height = 0;     // the scaled picture's (scaled)
    std::uint64_t decodeBytes = 0; // what the decode takes (scaled): the kept coefficients and the pixels
};
// layout: the JPEG's, or null when the picture is no JPEG or its layout could not be read.
AnswerPicturePlan planAnswerPicture (std::uint64_t fileBytes, const JpegLayout* layout);

// True when the bytes begin as a JPEG, PNG or GIF picture does.
bool startsLikeImage (const unsigned char* bytes, std::size_t size);

// The one answer to a request that names a cover the program does not take: it tells nothing of
// the path (whether it exists, is a folder, a device or another file), only what is taken.
constexpr const char* kArtworkRefusedText =
    "Artwork must be a JPEG, PNG or GIF picture of at most 32 MB in the music library's folders or harbell's "
    "artwork folder";
