#pragma once

// Helpers shared by the libFuzzer targets: seed inputs written into an empty corpus folder, a
// private scratch folder for parsers that read files, and a check that stops the run.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>
#include <ftw.h>

namespace harbell::fuzz
{
/** Called from LLVMFuzzerInitialize: the first argument that is not a flag names the corpus
    folder; when it is missing or empty it is created and filled with the seeds, so a run starts
    from valid documents without any committed binary file. */
inline void writeSeeds (int argc, char** argv, const std::vector<std::string>& seeds)
{
    std::string folder;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
        {
            folder = argv[i];
            break;
        }
    if (folder.empty())
        return;
    for (size_t slash = folder.find ('/', 1); slash != std::string::npos; slash = folder.find ('/', slash + 1))
        ::mkdir (folder.substr (0, slash).c_str(), 0755);
    ::mkdir (folder.c_str(), 0755);
    if (DIR* dir = ::opendir (folder.c_str()))
    {
        bool empty = true;
        while (const dirent* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                empty = false;
        ::closedir (dir);
        if (! empty)
            return;
    }
    for (size_t i = 0; i < seeds.size(); ++i)
    {
        const std::string path = folder + "/seed-" + std::to_string (i);
        if (FILE* f = std::fopen (path.c_str(), "wb"))
        {
            std::fwrite (seeds[i].data(), 1, seeds[i].size(), f);
            std::fclose (f);
        }
    }
}

/** A folder of this process's own (on /dev/shm when there is one, so file round trips stay in
    memory), created on first use and removed with what it holds when the run ends: /dev/shm keeps
    what is left there in memory until the machine restarts. */
inline const std::string& scratchFolder()
{
    struct Folder
    {
        Folder()
        {
            struct stat info;
            const bool shm =
                ::stat ("/dev/shm", &info) == 0 && S_ISDIR (info.st_mode) && ::access ("/dev/shm", W_OK) == 0;
            path = std::string (shm ? "/dev/shm" : "/tmp") + "/harbell-fuzz-" + std::to_string (::getpid());
            ::mkdir (path.c_str(), 0700);
        }
        ~Folder()
        {
            const auto removeEntry = [] (const char* entry, const struct stat*, int, struct FTW*)
            { return ::remove (entry); };
            ::nftw (path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
        std::string path;
    };
    static const Folder folder;
    return folder.path;
}

/** Writes bytes to a file, replacing it. */
inline void writeFile (const std::string& path, const void* data, size_t size)
{
    if (FILE* f = std::fopen (path.c_str(), "wb"))
    {
        if (size > 0)
            std::fwrite (data, 1, size, f);
        std::fclose (f);
    }
}

inline std::string readFile (const std::string& path)
{
    std::string bytes;
    if (FILE* f = std::fopen (path.c_str(), "rb"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread (buffer, 1, sizeof (buffer), f)) > 0)
            bytes.append (buffer, n);
        std::fclose (f);
    }
    return bytes;
}

/** A broken invariant: reported (with the texts that show it, when given) and the run stops, so
    libFuzzer keeps the input. */
inline void check (bool condition, const char* what, const std::string& first = {}, const std::string& second = {})
{
    if (! condition)
    {
        std::fprintf (stderr, "invariant broken: %s\n", what);
        if (! first.empty() || ! second.empty())
            std::fprintf (stderr, "--- first:\n%s\n--- second:\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
}
} // namespace harbell::fuzz
