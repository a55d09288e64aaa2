// libFuzzer target: the text-file reader of the record and cache files (UTF-16 with either
// byte-order mark, UTF-8 with or without one). Reading a file gives what decoding its bytes
// gives, and any text read survives the UTF-16 writer's encoding unchanged.
#include "FuzzSupport.h"

#include "core/Utf16TextFile.h"

#include <cstddef>
#include <cstdint>

namespace
{
std::vector<std::string> seeds()
{
    const auto text = juce::String::fromUTF8 ("Caf\xc3\xa9 \xf0\x9f\x8e\xb6 <MirelTrackList/>\r\n");
    const auto utf16 = encodeUtf16WithBom (text);
    std::string bigEndian (static_cast<const char*> (utf16.getData()), utf16.getSize());
    for (size_t i = 0; i + 1 < bigEndian.size(); i += 2)
        std::swap (bigEndian[i], bigEndian[i + 1]);
    return {
        std::string (static_cast<const char*> (utf16.getData()), utf16.getSize()),
        bigEndian,
        "\xef\xbb\xbf" + text.toStdString(),
        text.toStdString(),
    };
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::String decoded;
    const bool isText = decodeTextFileBytes (data, size, decoded);

    const juce::File file (juce::String (harbell::fuzz::scratchFolder() + "/text"));
    harbell::fuzz::writeFile (file.getFullPathName().toStdString(), data, size);
    juce::String read;
    CMirelError error;
    const bool readOk = readTextFile (file, read, error);
    harbell::fuzz::check (readOk == isText && read == decoded, "reading the file gives its decoded bytes");
    if (! isText)
        return 0;

    const auto encoded = encodeUtf16WithBom (decoded);
    juce::String again;
    harbell::fuzz::check (decodeTextFileBytes (encoded.getData(), encoded.getSize(), again), "UTF-16 text decodes");
    harbell::fuzz::check (again == decoded, "a text read survives the UTF-16 writer", decoded.toStdString(),
                          again.toStdString());
    return 0;
}
