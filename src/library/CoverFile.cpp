/*
 * Decides whether a path may serve as a cover picture, by asking the file system and then the
 * file's first bytes. isPicture runs the cheap stat test first and opens the file only when that
 * passes; isInsideOneOf is a separate test on resolved paths. No state is kept between calls, and
 * a failed system call ends as a plain refusal.
 */
#include "library/CoverFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace CoverFile
{
Facts factsOf (const char* path)
{
    Facts facts;
    struct stat info;
    if (path == nullptr || ::stat (path, &info) != 0)
        return facts;
    facts.exists = true;
    facts.regular = S_ISREG (info.st_mode);
    facts.directory = S_ISDIR (info.st_mode);
    facts.size = (std::int64_t) info.st_size;
    facts.device = (std::uint64_t) info.st_dev;
    facts.inode = (std::uint64_t) info.st_ino;
    // The cast comes before the multiplication, so it is done in 64 bits: 2 s and 5 ns give
    // 2000000005.
    facts.modified = (std::int64_t) info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
    return facts;
}

bool startsAsPicture (const char* path)
{
    const int fd = ::open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char head[8] = {};
    // Stays -1 when the check or the read fails, so each signature test below is false.
    ssize_t got = -1;
    struct stat info;
    // What was opened is checked again: the name may have been swapped since it was asked about.
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= kMaxCoverFileBytes)
        do
            got = ::read (fd, head, sizeof (head));
        while (got < 0 && errno == EINTR);
    ::close (fd);
    static const unsigned char png[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (got == (ssize_t) sizeof (png) && std::memcmp (head, png, sizeof (png)) == 0)
        return true;
    if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return true;
    return got >= 6 && (std::memcmp (head, "GIF87a", 6) == 0 || std::memcmp (head, "GIF89a", 6) == 0);
}

bool isPicture (const juce::String& path)
{
    // A relative path would depend on the working directory.
    if (! path.startsWithChar ('/'))
        return false;
    const auto facts = factsOf (path.toRawUTF8());
    return facts.regular && facts.size <= kMaxCoverFileBytes && startsAsPicture (path.toRawUTF8());
}

bool isInsideOneOf (const juce::String& path, const juce::StringArray& folders)
{
    const auto real = [] (const juce::String& name) -> std::string
    {
        char resolved[PATH_MAX];
        return ::realpath (name.toRawUTF8(), resolved) != nullptr ? std::string (resolved) : std::string();
    };
    const std::string file = real (path);
    if (file.empty())
        return false;
    for (const auto& folder : folders)
    {
        const std::string root = folder.isNotEmpty() ? real (folder) : std::string();
        if (root.empty())
            continue;
        // The character after the root must be a slash: for root "/music", "/music2/a.jpg" matches
        // six characters but then has '2'. Root "/" already ends in its slash, so it is accepted
        // separately.
        if (root == "/" ||
            (file.size() > root.size() && file.compare (0, root.size(), root) == 0 && file[root.size()] == '/'))
            return true;
    }
    return false;
}
} // namespace CoverFile
