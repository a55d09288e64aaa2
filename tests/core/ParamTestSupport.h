/*
 * Records who is told of a parameter change, so that tests can compare the calls. The listener,
 * processor and editor here each pass their notifications to a CallLog owned by the test, which
 * keeps them in arrival order in one vector. They hold the log by reference or raw pointer, so it
 * must outlive them. The processor builds its parameter set from a descriptor table inside its
 * constructor and can save and load that set as a state block.
 */
#pragma once

// Doubles shared by the parameter-set, processor-base and table tests.

#include "core/CMirelProcessor.h"
#include "core/CMirelProcessorEditor.h"
#include "core/CParamSet.h"
#include "core/ParamDescriptor.h"

#include <juce_events/juce_events.h>

#include <string>
#include <vector>

namespace paramtest
{
/** One notification as a party saw it: who, which Id, the content, and whether it came on the
    message thread. */
struct Call
{
    std::string who;
    int id;
    juce::var content;
    bool onMessageThread;
};

/** A shared log, so the order across listener, owner and editor can be checked. */
struct CallLog
{
    std::vector<Call> calls;

    // Copies the content at the time of the call, so a later change of the Value does not alter
    // the entry. The vector has no lock: two threads recording at once would race.
    void record (const char* who, int id, juce::Value& value)
    {
        calls.push_back ({ who, id, value.getValue(), juce::MessageManager::getInstance()->isThisTheMessageThread() });
    }
    int countFor (int id) const
    {
        int n = 0;
        for (auto& c : calls)
            n += c.id == id ? 1 : 0;
        return n;
    }
};

class RecordingListener : public CParamSetListener
{
public:
    explicit RecordingListener (CallLog& log) : m_log (log) {}
    void parameterChanged (int id, juce::Value& value) override { m_log.record ("listener", id, value); }

private:
    CallLog& m_log;
};

/** A processor whose set is built from a given table, plainly or ranged. */
class TestProcessor : public CMirelProcessor
{
public:
    // The fields are initialised before the body runs, which createParameters() needs as it reads
    // them. Called from here, the virtual call resolves to this class's version.
    TestProcessor (const ParamDescriptor* rows, std::size_t count, bool ranged, CallLog* log = nullptr)
        : m_rows (rows), m_count (count), m_ranged (ranged), m_log (log)
    {
        createParameters();
    }

    // Takes the count from the array type, so it cannot disagree with the table.
    template <std::size_t N>
    TestProcessor (const ParamDescriptor (&table)[N], bool ranged, CallLog* log = nullptr)
        : TestProcessor (table, N, ranged, log)
    {
    }

    /** A processor without a parameter set. */
    TestProcessor() = default;

    CMirelError createParameters() override
    {
        // A default-constructed processor has no table: no set is made and the result is a default
        // CMirelError.
        if (m_rows == nullptr)
            return {};
        m_paramSet = new CParamSet (this);
        if (m_ranged)
        {
            m_paramSet->setProcessorName (getName());
            return buildParamSetRanged (*m_paramSet, m_rows, m_count);
        }
        return buildParamSetPlain (*m_paramSet, m_rows, m_count);
    }

    void parameterChanged (int id, juce::Value& value) override
    {
        if (m_log != nullptr)
            m_log->record ("owner", id, value);
    }

    void setLog (CallLog* log) { m_log = log; }

    void getStateInformation (juce::MemoryBlock& destData) override { getParamSetState (destData); }
    // JUCE's callback returns nothing, so the result is kept for the test to read.
    void setStateInformation (const void* data, int sizeInBytes) override
    {
        lastStateResult = setParamSetState (data, sizeInBytes);
    }

    const juce::String getName() const override { return "Test Processor"; }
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

    // Code 0 is also the default, so a 0 does not by itself show that a state was loaded.
    CMirelError lastStateResult;

private:
    const ParamDescriptor* m_rows = nullptr;
    std::size_t m_count = 0;
    bool m_ranged = false;
    CallLog* m_log = nullptr;
};

class TestEditor : public CMirelProcessorEditor
{
public:
    TestEditor (TestProcessor& processor, CallLog& log) : CMirelProcessorEditor (&processor), m_log (log) {}
    void parameterChanged (int id, juce::Value& value) override { m_log.record ("editor", id, value); }
    // Builds no panel; it only stores the mode that getPanelMode() reports.
    bool createPanel (int mode) override
    {
        m_panelMode = mode;
        return true;
    }
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}

private:
    CallLog& m_log;
};
} // namespace paramtest
