// Writes a JPEG cover for the whole-program tests (covers_e2e.py): noise (which does not compress)
// in its first rows and one grey below, so that a cover of a given size in pixels has the size in
// bytes a scanned or downloaded cover has.
//
// Usage: cover_maker <path> <width> <height> <noise rows> <quality> <baseline|progressive> <seed>
// Prints the size of the file written; exits 1 when it could not be made.

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main (int argc, char** argv)
{
    if (argc != 8)
    {
        std::fprintf (stderr, "usage: cover_maker <path> <width> <height> <noise rows> <quality> "
                              "<baseline|progressive> <seed>\n");
        return 1;
    }
    const int width = std::atoi (argv[2]), height = std::atoi (argv[3]), noiseRows = std::atoi (argv[4]),
              quality = std::atoi (argv[5]);
    const bool progressive = std::strcmp (argv[6], "progressive") == 0;
    if (width <= 0 || height <= 0 || noiseRows < 0 || noiseRows > height || quality < 1 || quality > 100)
        return 1;
    std::vector<unsigned char> rgb (static_cast<std::size_t> (width) * height * 3, 0x80);
    std::mt19937 random (static_cast<unsigned> (std::atoi (argv[7])));
    for (std::size_t i = 0; i < static_cast<std::size_t> (width) * noiseRows * 3; ++i)
        rgb[i] = static_cast<unsigned char> (random());
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool made =
        compressor != nullptr && tjCompress2 (compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                              TJSAMP_420, quality, progressive ? TJFLAG_PROGRESSIVE : 0) == 0;
    bool written = false;
    if (made)
    {
        if (FILE* out = std::fopen (argv[1], "wb"))
        {
            written = std::fwrite (jpeg, 1, size, out) == size;
            written = std::fclose (out) == 0 && written;
        }
    }
    tjFree (jpeg);
    if (compressor != nullptr)
        tjDestroy (compressor);
    if (! written)
        return 1;
    std::printf ("%lu\n", size);
    return 0;
}
