#pragma once

// Reading and writing the parameters of processors and lists for the bridge. Every helper takes
// a null processor, set or value and then reads 0 (or the given default) and writes nothing.

#include "core/CMirelProcessor.h"
#include "core/CParamSet.h"
#include "core/CTrackList.h"

namespace remoteparam
{
/** The library notification values of the playlist manager. */
constexpr int kDoneScanning = 0;
constexpr int kRemoteCalling = 1;

inline CParamValue* get (CParamSet* set, int index)
{
    return set != nullptr ? set->getParam (index) : nullptr;
}

inline CParamValue* get (CMirelProcessor* processor, int index)
{
    return processor != nullptr ? get (processor->getParamSet(), index) : nullptr;
}

inline CParamValue* get (CTrackList* list, int index)
{
    return list != nullptr ? get (list->m_params.get(), index) : nullptr;
}

inline int readInt (CParamValue* value, int fallback = 0)
{
    return value != nullptr ? (int) value->getValue() : fallback;
}

inline juce::int64 readInt64 (CParamValue* value)
{
    return value != nullptr ? (juce::int64) value->getValue() : 0;
}

inline double readDouble (CParamValue* value)
{
    return value != nullptr ? (double) value->getValue() : 0.0;
}

inline bool readBool (CParamValue* value)
{
    return value != nullptr && (bool) value->getValue();
}

inline void write (CParamValue* value, const juce::var& content)
{
    if (value != nullptr)
        value->setValue (content);
}

inline bool refersTo (CParamValue* param, const juce::Value& value)
{
    return param != nullptr && param->refersToSameSourceAs (value);
}
} // namespace remoteparam

#include "core/ServiceConstants.h"

namespace remoteparam
{
/** The service word of a library location (0 "local", 1 "tidal", 2 "tavo"); empty otherwise. */
inline juce::String serviceWord (int location)
{
    return location >= 0 && location < 3 ? juce::String (kServiceIds[location]) : juce::String();
}
} // namespace remoteparam
