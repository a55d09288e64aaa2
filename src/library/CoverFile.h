#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Whether a path names a cover picture the program may read and send: a regular file (never a
    folder, device, FIFO or socket, so nothing waits on it), of at most kMaxCoverFileBytes, whose
    first bytes are those of a JPEG, PNG or GIF picture (the formats the artwork code reads).
    Covers come from requests and from the library's cache file, so none is trusted. */
namespace CoverFile
{
/** The largest cover taken: the largest picture the artwork code downloads, since every item that
    shows a cover sends it whole. */
constexpr std::int64_t kMaxCoverFileBytes = 32 * 1024 * 1024;

/** What the file system says of a path's file, and whether its bytes are a picture; read without
    waiting (the file is opened non-blocking, and only after stat said it is a regular file). */
struct Facts
{
    bool exists = false;
    bool regular = false;
    bool directory = false;
    std::int64_t size = 0;
    std::uint64_t device = 0, inode = 0;
    std::int64_t modified = 0; // nanoseconds
};

Facts factsOf (const char* path);

/** Reads the first bytes of a regular file of at most the cap; true when they are a picture's. */
bool startsAsPicture (const char* path);

/** factsOf and startsAsPicture together: true for a usable cover. */
bool isPicture (const juce::String& path);

/** True when the path, its links followed, lies inside one of the folders (their links followed
    too). A cover a request names is taken only from where the user put music or pictures: any
    other file (a private picture, a key, a device) is refused the same way whatever it is. */
bool isInsideOneOf (const juce::String& path, const juce::StringArray& folders);
} // namespace CoverFile
