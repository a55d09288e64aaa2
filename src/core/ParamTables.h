#pragma once

#include "core/ParamDescriptor.h"

/** The processors' parameter tables. A row's position is the parameter's Id: the processors, their
    editors and panels, the menus, the remote bridge and the stored presets and states all address
    parameters by these positions, so rows are never reordered. */

/** File player, plain build. Rows 10 to 15 have no names: 10 the highest output rate, 11 up-sampling,
    12 DSD, 13 DSD filter, 14 DSD gain, 15 bypass mode. */
extern const ParamDescriptor kFilePlayerParamTable[16];
/** Equaliser, ranged build: Mute, four bands of Order/Freq/Boost/Q/Filter, Preset, Bypass,
    PresetUpdate. */
extern const ParamDescriptor kEQParamTable[24];
/** Output stage, plain build. */
extern const ParamDescriptor kMeterParamTable[12];
/** Room-correction processor, ranged build. */
extern const ParamDescriptor kGVLParamTable[11];
/** Headphone processor, ranged build. */
extern const ParamDescriptor kHPVXParamTable[11];

/** The headphone processor's preset display names and file names (the lists differ in places). */
extern const juce::String kHPVXPresetNames[10];
extern const juce::String kHPVXPresetFileNames[10];
