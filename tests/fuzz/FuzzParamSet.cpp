// libFuzzer target: the "ParamSet" text form (presets and processor states) and the processors'
// packed state block. Whatever a text gives a set, the set written and read again gives the same
// names and values; a state saved and restored gives the same values.
//
// The first byte picks the reader: 0 an empty set reading a text, 1 the equaliser's set reading
// a text, 2 the equaliser processor restoring a state block (the rest as the raw block).
#include "FuzzSupport.h"

#include "core/CMirelProcessor.h"
#include "core/ParamDescriptor.h"
#include "core/ParamTables.h"
#include "core/Utf16TextFile.h"

#include <cstddef>
#include <cstdint>

namespace
{
// The smallest processor that can be instantiated: the audio, editor and program overrides are
// stubs, so the parameter set and the state code inherited from CMirelProcessor are what a run
// exercises.
class FuzzProcessor : public CMirelProcessor
{
public:
    // The parameters are built here so that getParamSet() can be used as soon as the object
    // exists. A virtual call made in a constructor resolves to this class's own override, which is
    // the one wanted.
    FuzzProcessor() { createParameters(); }

    CMirelError createParameters() override
    {
        m_paramSet = new CParamSet (this);
        m_paramSet->setProcessorName ("EQ");
        return buildParamSetRanged (*m_paramSet, kEQParamTable);
    }
    void parameterChanged (int, juce::Value&) override {}

    void getStateInformation (juce::MemoryBlock& destination) override { getParamSetState (destination); }
    // The JUCE signature returns void, so the outcome of the restore is kept in lastResult, where
    // the round-trip check can read it.
    void setStateInformation (const void* data, int size) override { lastResult = setParamSetState (data, size); }

    const juce::String getName() const override { return "EQ"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    CMirelError lastResult;
};

/** Names and every value's Id, names, type and text, as the text form keeps them. */
void expectSameContent (const CParamSet& a, const CParamSet& b, const char* what)
{
    using harbell::fuzz::check;
    // Each check stops the run at the first difference, and the caller's text in what tells which
    // round trip failed.
    check (a.Name == b.Name && a.Category == b.Category, what);
    // This has to come before the loop, which uses a's count to index b as well and dereferences
    // what getParam returns.
    check (a.getNumValues() == b.getNumValues(), what);
    for (int i = 0; i < a.getNumValues(); ++i)
    {
        const auto* x = a.getParam (i);
        const auto* y = b.getParam (i);
        check (x->Id == y->Id && x->NameLong == y->NameLong && x->NameShort == y->NameShort, what);
        // The type is compared apart from the text, so a value that comes back with the same text
        // under another type still fails.
        check (CParamValue::typeName (x->getValue()) == CParamValue::typeName (y->getValue()), what);
        check (CParamValue::contentText (x->getValue()) == CParamValue::contentText (y->getValue()), what);
    }
}

std::vector<std::string> seeds()
{
    FuzzProcessor processor;
    processor.getParamSet()->Name = "My preset";
    // A category made only of blanks puts whitespace that has to survive the XML round trip into
    // the seeds.
    processor.getParamSet()->Category = "  ";
    juce::String text;
    processor.getParamSet()->toXml (text);
    juce::MemoryBlock state;
    processor.getStateInformation (state);

    // Hand-written to cover what the equaliser's own text may not: several value types side by
    // side, entries without an Id or names, an escaped ampersand, a string of one space and one
    // tab, and -9000000000, which lies below the 32-bit minimum of -2147483648.
    const std::string mixed =
        "<ParamSet><Category>User</Category><Name>a &amp; b</Name>"
        "<ProcessorName>Player</ProcessorName>"
        "<ParamValue><Id>0</Id><NameLong>Rate</NameLong><NameShort>R</NameShort>"
        "<Value>96000</Value><Type>int</Type></ParamValue>"
        "<ParamValue><NameLong>Big</NameLong><Value>-9000000000</Value><Type>int64</Type></ParamValue>"
        "<ParamValue><Value>true</Value><Type>bool</Type></ParamValue>"
        "<ParamValue><Value>0.1</Value><Type>double</Type></ParamValue>"
        "<ParamValue><Value>&#x20;&#x9;</Value><Type>string</Type></ParamValue>"
        "</ParamSet>";
    // The count-and-character constructor is needed for the selector byte, because a plain "\0"
    // literal would convert to an empty string. The equaliser text appears twice, once for each
    // text reader.
    return {
        std::string (1, '\0') + mixed,
        std::string (1, '\0') + text.toStdString(),
        std::string (1, '\1') + text.toStdString(),
        std::string (1, '\2') + std::string (static_cast<const char*> (state.getData()), state.getSize()),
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
    // At least one byte is needed for the selector. The upper bound of 1048576 bytes also keeps
    // the later casts of length to int in range.
    if (size < 1 || size > (1 << 20))
        return 0;
    // The remainder gives every byte value a reader, so a mutated selector is never wasted: 5 % 3
    // is 2, the state block.
    const int mode = data[0] % 3;
    const auto* bytes = data + 1;
    const auto length = size - 1;

    if (mode == 2)
    {
        FuzzProcessor processor, restored;
        // The result is not checked, since arbitrary bytes may be refused. Whatever values the
        // processor holds afterwards must still survive the save and restore below.
        processor.setStateInformation (bytes, (int) length);
        // Runs from one below the first index to one past the last, so with 3 parameters it asks
        // for -1 to 3. The results are dropped; the calls only have to return.
        for (int i = -1; i <= processor.getNumParameters(); ++i)
        {
            processor.getParameter (i);
            processor.getParameterText (i);
            processor.getParameterName (i);
        }
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        restored.setStateInformation (state.getData(), (int) state.getSize());
        // Here the block was written by the processor itself, so a refusal is a failure, unlike in
        // the first restore.
        harbell::fuzz::check (restored.lastResult.m_code == 0, "a saved state restores");
        expectSameContent (*processor.getParamSet(), *restored.getParamSet(), "a saved state restores the same values");
        return 0;
    }

    // Preset files reach the reader through the text-file decoder.
    const auto text = decodeTextFileBytesLeniently (bytes, length);
    if (mode == 0)
    {
        // The cast gives the null a type, so the constructor taking a listener pointer is chosen.
        // Neither set gets the equaliser's table, so what they hold comes from the text.
        CParamSet set (static_cast<CParamSetListener*> (nullptr)), again (static_cast<CParamSetListener*> (nullptr));
        set.fromXml (text);
        juce::String written;
        set.toXml (written);
        harbell::fuzz::check (again.fromXml (written).m_code == 0, "a written set reads", text.toStdString(),
                              written.toStdString());
        expectSameContent (set, again, "a written set reads back the same");
        return 0;
    }

    // Both processors start from the same equaliser table, so here the reader works on a set that
    // already has parameters, unlike the empty sets above.
    FuzzProcessor processor, restored;
    processor.getParamSet()->fromXml (text);
    juce::String written;
    processor.getParamSet()->toXml (written);
    harbell::fuzz::check (restored.getParamSet()->fromXml (written).m_code == 0, "a written preset reads",
                          text.toStdString(), written.toStdString());
    expectSameContent (*processor.getParamSet(), *restored.getParamSet(), "a written preset reads back the same");
    return 0;
}
