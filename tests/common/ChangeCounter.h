#pragma once

#include <juce_events/juce_events.h>

/** Counts the change messages a broadcaster delivers to it (on the message thread). */
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};
