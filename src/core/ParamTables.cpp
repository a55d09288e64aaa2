/*
 * Holds the rows from which the processors' parameter sets are built, and the headphone
 * processor's two preset lists. The builders in ParamDescriptor.cpp walk a table from top to
 * bottom and take the Id from the row, so the written Id and the row's position have to be kept
 * equal by hand. How a default is written matters: 0 makes an integer content, 0.0 a
 * floating-point one and a quoted word a text.
 */
#include "core/ParamTables.h"

namespace
{
// 2^32 - 1, the bound of positions and sample counts in the tables (not the largest 64-bit value).
const juce::var kMaxCount ((juce::int64) 4294967295LL);
// Stands before the tables because objects in one source file are constructed from top to bottom,
// and the rows copy it while they are constructed. It serves both as a missing name and as a text
// variant.
const juce::String kEmpty;
} // namespace

// The plain build passes no bounds on, so the minimum and maximum here do not limit what a value
// may hold. Row 10 starts as the floating-point 44100.0, the other rows as integers.
const ParamDescriptor kFilePlayerParamTable[16] = {
    { 0, "Mute", "Mute", 0, 0, 1 },
    { 1, "Play State", "Play State", 0, 0, 6 },
    { 2, "Sample Position", "Sample Position", 0, 0, kMaxCount },
    { 3, "Start Sample Position", "Start Sample Position", 0, 0, kMaxCount },
    { 4, "Track Length", "Track Length", 0, 0, kMaxCount },
    { 5, "Current File", "Current File", -1, -1, kMaxCount },
    { 6, "Percent Loaded", "Precent Loaded", 0, 0, 100 },
    { 7, "Total Tracks", "Total Tracks", 0, 0, kMaxCount },
    { 8, "Repeat Mode", "Repeat Mode", 0, 0, 3 },
    { 9, "Shuffle Mode", "Shuffle Mode", 0, 0, 1 },
    { 10, kEmpty, kEmpty, 44100.0, 44100.0, 768000.0 },
    { 11, kEmpty, kEmpty, 0, 0, 1 },
    { 12, kEmpty, kEmpty, 0, 0, 1 },
    { 13, kEmpty, kEmpty, 0, 0, 1 },
    { 14, kEmpty, kEmpty, 0, -6, 6 },
    { 15, kEmpty, kEmpty, 0, 0, 1 },
};

// Each band takes five rows from Id 1 on, so field k (0 Order to 4 Filter) of band b, counted from
// 1, has the Id 1 + 5 * (b - 1) + k: Q of band 3 is 1 + 10 + 3 = 14. A fifth band would push
// Preset, Bypass and PresetUpdate off Ids 21 to 23.
const ParamDescriptor kEQParamTable[24] = {
    { 0, "Mute", "Mute", 0, 0, 1 },
    { 1, "Order1", "Order 1", 1.0, 1, 4 },
    { 2, "Freq1", "Frequency Band 1", 20.0, 15.0, 22000.0 },
    { 3, "Boost1", "Boost Band 1", 0.0, -6.0, 6.0 },
    { 4, "Q1", "Q Band 1", 1.0, 0.5, 100.0 },
    { 5, "Filter1", "Filter Band 1", 1, 0, 14 },
    { 6, "Order2", "Order 2", 1.0, 1, 4 },
    { 7, "Freq2", "Frequency Band 2", 1440.0, 15.0, 22000.0 },
    { 8, "Boost2", "Boost Band 2", 0.0, -6.0, 6.0 },
    { 9, "Q2", "Q Band 2", 1.0, 0.5, 100.0 },
    { 10, "Filter2", "Filter Band 2", 1, 0, 14 },
    { 11, "Order3", "Order 3", 1.0, 1, 4 },
    { 12, "Freq3", "Frequency Band 3", 4080.0, 15.0, 22000.0 },
    { 13, "Boost3", "Boost Band 3", 0.0, -6.0, 6.0 },
    { 14, "Q3", "Q Band 3", 1.0, 0.5, 100.0 },
    { 15, "Filter3", "Filter Band 3", 1, 0, 14 },
    { 16, "Order4", "Order 4", 1.0, 1, 4 },
    { 17, "Freq4", "Frequency Band 4", 12250.0, 15.0, 22000.0 },
    { 18, "Boost4", "Boost Band 4", 0.0, -6.0, 6.0 },
    { 19, "Q4", "Q Band 4", 1.0, 0.5, 100.0 },
    { 20, "Filter4", "Filter Band 4", 1, 0, 14 },
    { 21, "Preset", "Preset", -1, 0, 65535 },
    { 22, "Bypass", "Bypass", 1, 0, 1 },
    { 23, "PresetUpdate", "PresetUpdate", 0, 0, 1 },
};

// Dither Type starts as the floating-point 2.0 although its bounds are integers, while Mode and
// Bit Depth start as integers; the content keeps that type.
const ParamDescriptor kMeterParamTable[12] = {
    { 0, "Gain", "Gain", 0.0, -144.0, 0.0 },
    { 1, "Gain Bypass", "Gain Bypass", 0, 0, 1 },
    { 2, "Mode", "Mode", 0, 0, 3 },
    { 3, "Dither Enable", "Dither Enable", 1, 0, 1 },
    { 4, "Dither Type", "Dither Type", 2.0, 0, 5 },
    { 5, "Dither Filter", "Dither Filter", 0.0, 0, 20000 },
    { 6, "Dither Frequency", "Dither Frequency", 9000.0, 0, 20000 },
    { 7, "Dither Release", "Dither Release", 2.0, 0, 10 },
    { 8, "Bit Depth", "Bit Depth", 24, 16, 32 },
    { 9, "Max Gain", "Max Gain", 6, -24, 12 },
    { 10, "Meter 1", "Meter 1", 0.0, -144.0, 0.0 },
    { 11, "Meter 2", "Meter 2", 0.0, -144.0, 0.0 },
};

// Filter n has its name at Id n and its gain at Id n + 4, so filter 3 uses 3 and 7. The name rows
// give 0 for all three numbers in the ranged build. Rows 9 and 10 start at 0, below their minimum
// of 1, so a reader cannot rely on the range for the starting content.
const ParamDescriptor kGVLParamTable[11] = {
    { 0, "Bypass", "Bypass", 1, 0, 1 },
    { 1, "Filter1Name", "Filter1Name", "not set", kEmpty, kEmpty },
    { 2, "Filter2Name", "Filter2Name", "not set", kEmpty, kEmpty },
    { 3, "Filter3Name", "Filter3Name", "not set", kEmpty, kEmpty },
    { 4, "Filter4Name", "Filter4Name", "not set", kEmpty, kEmpty },
    { 5, "Filter1Gain", "Filter1Gain", 0.0, -20.0, 6.0 },
    { 6, "Filter2Gain", "Filter2Gain", 0.0, -20.0, 6.0 },
    { 7, "Filter3Gain", "Filter3Gain", 0.0, -20.0, 6.0 },
    { 8, "Filter4Gain", "Filter4Gain", 0.0, -20.0, 6.0 },
    { 9, "Preset", "Preset", 0, 1, 4 },
    { 10, kEmpty, kEmpty, 0, 1, 4 },
};

// Has the same Ids as kGVLParamTable, but the filter names start empty instead of "not set" and
// rows 9 and 10 end at 3 instead of 4.
const ParamDescriptor kHPVXParamTable[11] = {
    { 0, "Bypass", "Bypass", 1, 0, 1 },
    { 1, "Filter1Name", "Filter1Name", kEmpty, kEmpty, kEmpty },
    { 2, "Filter2Name", "Filter2Name", kEmpty, kEmpty, kEmpty },
    { 3, "Filter3Name", "Filter3Name", kEmpty, kEmpty, kEmpty },
    { 4, "Filter4Name", "Filter4Name", kEmpty, kEmpty, kEmpty },
    { 5, "Filter1Gain", "Filter1Gain", 0.0, -20.0, 6.0 },
    { 6, "Filter2Gain", "Filter2Gain", 0.0, -20.0, 6.0 },
    { 7, "Filter3Gain", "Filter3Gain", 0.0, -20.0, 6.0 },
    { 8, "Filter4Gain", "Filter4Gain", 0.0, -20.0, 6.0 },
    { 9, "Preset", "Preset", 0, 1, 3 },
    { 10, kEmpty, kEmpty, 0, 1, 3 },
};

// The number in front is the index plus one ("5-Home_Theater" is at index 4), so inserting an
// entry means renumbering those after it.
const juce::String kHPVXPresetNames[10] = {
    "1-Acapella_Triolon", "2-AIX_Studio",           "3-Focal_Scala_Speakers", "4-Genelec_Recording_Studio",
    "5-Home_Theater",     "6-Italian_Speakers",     "7-Magical_Speakers",     "8-Quad_ESL_Speakers",
    "9-Sasha_Speakers",   "10-Technicolor_Studios",
};

const juce::String kHPVXPresetFileNames[10] = {
    "Acapella_Triolon", "AIX_Studio",         "Focal_Scala_Speakers", "Genelec_Recording_Studio.cef",
    "Home_Theater",     "Italian_Speakers",   "Magical_Speakers",     "Quad_ESL_Speakers",
    "Sasha_Speakers",   "Magico_Q7_Speakers",
};
