#pragma once

class CMirelProcessor;

/** Makes the inner processor of a graph node of the given processor type (0 file player,
    3 equaliser, 4 output stage, 5 room correction, 6 headphone) and runs its one-time
    initialisation; null for the other types. */
CMirelProcessor* createMirelProcessor (int type);
