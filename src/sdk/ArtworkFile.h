#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reading a cover picture named by a library item or by a request. The name comes from outside
// (a remote, the library's own records), so nothing is trusted: only a regular file is opened, it
// is opened without blocking (a FIFO or a device never holds the request), and only a JPEG, PNG
// or GIF picture below the size cap is read whole.

// Covers above this size are refused: it is the largest picture the artwork code takes from
// anywhere (a downloaded cover), and every item that shows a cover sends it whole in base64.
constexpr std::size_t kMaxArtworkFileBytes = 32 * 1024 * 1024;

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

// True when the bytes begin as a JPEG, PNG or GIF picture does.
bool startsLikeImage (const unsigned char* bytes, std::size_t size);

// The one answer to a request that names a cover the program does not take: it tells nothing of
// the path (whether it exists, is a folder, a device or another file), only what is taken.
constexpr const char* kArtworkRefusedText =
    "Artwork must be a JPEG, PNG or GIF picture of at most 32 MB in the music library's folders or harbell's "
    "artwork folder";
