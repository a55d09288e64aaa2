#pragma once

class CMirelProcessor;

/** Makes the inner processor of a graph node of the given MirelProcessorType (the file player,
    the equaliser, the output stage, the room correction or the headphone processor) and runs its
    one-time initialisation; null for the other types. */
CMirelProcessor* createMirelProcessor (int type);
