#pragma once

#include "core/CMirelError.h"

#include <juce_core/juce_core.h>

#include <cstddef>

class CParamSet;

/** One row of a constant descriptor table: the parameter's Id (in every table equal to the row's
    position), its two names, and its default, minimum and maximum. The default's variant type is
    the type of the parameter's value; the three variants of a row need not share a type. */
struct ParamDescriptor
{
    int id;
    juce::String nameLong;
    juce::String nameShort;
    juce::var defaultValue;
    juce::var minimum;
    juce::var maximum;
};

/** The plain build (notification sets, file player, output stage): appends one value per row, in
    row order, from Id and names (numbers 0), its content the row's default with its own type; then
    makes the set listen. Nothing is reported while building. Answers code 0. */
CMirelError buildParamSetPlain (CParamSet& set, const ParamDescriptor* rows, std::size_t count);

/** The ranged build (equaliser, room correction, headphone processor): the same, with each value's
    minimum, maximum and default numbers taken from the row's variants (a text converts by its
    leading number, so an empty text gives 0); the content is still the default variant itself.
    The caller sets the processor name before. Answers code 0. */
CMirelError buildParamSetRanged (CParamSet& set, const ParamDescriptor* rows, std::size_t count);

template <std::size_t N> CMirelError buildParamSetPlain (CParamSet& set, const ParamDescriptor (&table)[N])
{
    return buildParamSetPlain (set, table, N);
}

template <std::size_t N> CMirelError buildParamSetRanged (CParamSet& set, const ParamDescriptor (&table)[N])
{
    return buildParamSetRanged (set, table, N);
}
