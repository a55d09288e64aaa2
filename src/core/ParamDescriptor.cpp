/*
 * Turns descriptor rows into the values of a parameter set: each value gets its default before the
 * set owns it, and the set starts listening only after the last row.
 */
#include "core/ParamDescriptor.h"

#include "core/CParamSet.h"

CMirelError buildParamSetPlain (CParamSet& set, const ParamDescriptor* rows, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& row = rows[i];
        auto value = std::make_unique<CParamValue> (row.id, row.nameLong, row.nameShort);
        value->setValue (row.defaultValue);
        set.addValue (std::move (value));
    }
    set.listenToValues();
    return {};
}

CMirelError buildParamSetRanged (CParamSet& set, const ParamDescriptor* rows, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& row = rows[i];
        auto value = std::make_unique<CParamValue> (row.id, row.nameLong, row.nameShort, (double) row.minimum,
                                                    (double) row.maximum, (double) row.defaultValue);
        // Needed besides the constructor's default number: the text "not set" converts to 0 there,
        // and this puts the text itself in as the content.
        value->setValue (row.defaultValue);
        set.addValue (std::move (value));
    }
    set.listenToValues();
    return {};
}
