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
enum class Way
{
    scanAlone,     // a scanner pass over one file
    readProperties // one file's properties read on their own
};

struct Outcome
{
    bool result = false, unreadable = false;
    juce::String fileType;
};

Outcome route (const juce::File& file, Way way, bool dsdEnabled)
{
    MirelLocalFileScanner scanner;
    scanner.m_dsdEnabled = dsdEnabled;
    if (way == Way::scanAlone)
    {
        scanner.m_singleFile = file.getFullPathName();
        scanner.run();
    }
    else
    {
        scanner.readFileProperties (file.getFullPathName());
        EXPECT_EQ (scanner.m_filesAttempted.load(), 1);
    }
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
    for (const char* name : { "tone.dsf", "tone.dff", "TONE.DSF" })
        ASSERT_TRUE (writeDsfWithTag (root.getChildFile (name), spec, nullptr));
    ASSERT_TRUE (root.getChildFile ("other.dff").replaceWithText ("FRM8"));

    // ".DSF" is not taken for DSD by its name: the format manager's general choice reads it.
    std::unique_ptr<juce::AudioFormatReader> general (
        getSharedAudioFormatManager().createReaderFor (root.getChildFile ("TONE.DSF")));
    ASSERT_NE (general, nullptr);
    general.reset();

    struct Case
    {
        const char* file;
        Way way;
        bool dsd;
        bool result, unreadable;
        const char* fileType; // checked when there is a result
        const char* why;
    };
    const Case cases[] = {
        { "tone.dsf", Way::scanAlone, true, true, false, "DSD file", "DSD on: \".dsf\" is read as DSD" },
        { "tone.dsf", Way::readProperties, true, true, false, "DSD file", "DSD on: \".dsf\" is read as DSD" },
        { "tone.dsf", Way::scanAlone, false, false, true, "", "DSD off: no reader, a pass lists it" },
        { "tone.dsf", Way::readProperties, false, false, false, "", "DSD off: no reader, not listed" },
        { "tone.dff", Way::readProperties, true, true, false, "DSD file", "\".dff\" goes to the DSD reader" },
        { "tone.dff", Way::readProperties, false, false, false, "", "\".dff\" with DSD off: no reader" },
        { "other.dff", Way::readProperties, true, false, false, "", "a DSDIFF stream is refused, not listed" },
        { "other.dff", Way::scanAlone, true, false, true, "", "a DSDIFF stream is refused, a pass lists it" },
        { "TONE.DSF", Way::scanAlone, false, true, false, nullptr,
          "\".DSF\" takes the general choice, so DSD off does not refuse it" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.file) + (c.way == Way::scanAlone ? " alone, DSD " : " properties, DSD ") +
                      (c.dsd ? "on: " : "off: ") + c.why);
        const auto o = route (root.getChildFile (c.file), c.way, c.dsd);
        EXPECT_EQ (o.result, c.result);
        EXPECT_EQ (o.unreadable, c.unreadable);
        if (c.result && c.fileType != nullptr)
        {
            EXPECT_EQ (o.fileType, c.fileType);
        }
    }
}
