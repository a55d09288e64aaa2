// Which reader a scanned file reaches by its name: ".dsf" goes to the DSD format with the
// scanner's DSD settings, ".dff" only when one file's properties are read on their own, and a name
// in capitals to the format manager's general choice.

#include "ImportTestSupport.h"

#include "importers/MirelLocalFileScanner.h"
#include "media/AudioFormatRegistration.h"

#include <gtest/gtest.h>

using namespace importtest;

namespace
{
struct Outcome
{
    bool result = false, unreadable = false;
    juce::String fileType;
};

Outcome scanAlone (const juce::File& file, bool dsdEnabled)
{
    MirelLocalFileScanner scanner;
    scanner.m_dsdEnabled = dsdEnabled;
    scanner.m_singleFile = file.getFullPathName();
    scanner.run();
    Outcome o;
    o.result = ! scanner.m_results.empty();
    o.unreadable = scanner.m_unreadableFiles.contains (file.getFullPathName());
    if (o.result)
        o.fileType = valueOf (scanner.m_results[0]->m_pairs, "File Type");
    return o;
}

Outcome readProperties (const juce::File& file, bool dsdEnabled)
{
    MirelLocalFileScanner scanner;
    scanner.m_dsdEnabled = dsdEnabled;
    scanner.readFileProperties (file.getFullPathName());
    EXPECT_EQ (scanner.m_filesAttempted.load(), 1);
    Outcome o;
    o.result = ! scanner.m_results.empty();
    o.unreadable = scanner.m_unreadableFiles.contains (file.getFullPathName());
    if (o.result)
        o.fileType = valueOf (scanner.m_results[0]->m_pairs, "File Type");
    return o;
}
} // namespace

TEST (DsdRouting, DffAndCapitalisedNamesReachTheirReaders)
{
    ensureFormats();
    auto root = tempFolder ("dsdrouting");
    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.02;
    // A DSF stream under three names, and a DSDIFF header (which the DSD format refuses).
    const auto dsf = root.getChildFile ("tone.dsf");
    const auto dsfAsDff = root.getChildFile ("tone.dff");
    const auto capitals = root.getChildFile ("TONE.DSF");
    for (const auto& f : { dsf, dsfAsDff, capitals })
        ASSERT_TRUE (writeDsfWithTag (f, spec, nullptr));
    const auto dsdiff = root.getChildFile ("other.dff");
    ASSERT_TRUE (dsdiff.replaceWithText ("FRM8"));

    // With DSD on, ".dsf" is read as DSD by both ways in.
    auto o = scanAlone (dsf, true);
    EXPECT_TRUE (o.result);
    EXPECT_EQ (o.fileType, "DSD file");
    o = readProperties (dsf, true);
    EXPECT_EQ (o.fileType, "DSD file");

    // With DSD off, ".dsf" has no reader; a pass lists it as unreadable, a properties read does not.
    o = scanAlone (dsf, false);
    EXPECT_FALSE (o.result);
    EXPECT_TRUE (o.unreadable);
    o = readProperties (dsf, false);
    EXPECT_FALSE (o.result);
    EXPECT_FALSE (o.unreadable);

    // ".dff": a properties read sends it to the DSD reader with the scanner's settings (DSD off:
    // no reader); a DSDIFF stream is refused there, and only a pass lists it as unreadable.
    o = readProperties (dsfAsDff, true);
    EXPECT_TRUE (o.result);
    EXPECT_EQ (o.fileType, "DSD file");
    o = readProperties (dsfAsDff, false);
    EXPECT_FALSE (o.result);
    o = readProperties (dsdiff, true);
    EXPECT_FALSE (o.result);
    EXPECT_FALSE (o.unreadable);
    o = scanAlone (dsdiff, true);
    EXPECT_FALSE (o.result);
    EXPECT_TRUE (o.unreadable);

    // ".DSF" is not taken for DSD by its name: the format manager's general choice reads it, so
    // switching DSD off in the scanner does not refuse it.
    std::unique_ptr<juce::AudioFormatReader> general (getSharedAudioFormatManager().createReaderFor (capitals));
    ASSERT_NE (general, nullptr);
    general.reset();
    o = scanAlone (capitals, false);
    EXPECT_TRUE (o.result);
    EXPECT_FALSE (o.unreadable);
}
