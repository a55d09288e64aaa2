#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** Told of every change of a parameter set's values, on the message thread, with the changed
    value's Id (by the tables' convention its position in the set) and its juce::Value. Track lists,
    playlist collections and the playlist manager implement it and hand themselves to their set. */
class CParamSetListener
{
public:
    virtual ~CParamSetListener() = default;
    virtual void parameterChanged (int id, juce::Value& value) = 0;
};
