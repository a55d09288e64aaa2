#pragma once

#include "HarbellTestSupport.h"
#include "core/CParamSet.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

/** Counts the change messages a broadcaster delivers to it (on the message thread). */
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};

/** Answers how many value-change messages are already waiting on the message thread for the
    set's values: a listener added now hears them once the message loop runs. */
inline int waitingValueMessages (const CParamSet& params)
{
    struct Counter : juce::Value::Listener
    {
        void valueChanged (juce::Value&) override { ++count; }
        int count = 0;
    };
    Counter counter;
    std::vector<std::unique_ptr<juce::Value>> probes;
    for (int i = 0; i < params.getNumValues(); ++i)
    {
        probes.push_back (std::make_unique<juce::Value> (params.getParam (i)->getValueObject()));
        probes.back()->addListener (&counter);
    }
    harbell::test::pumpMessageLoop (50);
    return counter.count;
}
