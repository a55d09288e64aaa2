#pragma once

class CMirelProcessor;

/** Makes the inner processor of a graph node of the given MirelProcessorType (the file player,
    the equaliser or the output stage) and runs its one-time initialisation; null for the other
    types, which nothing makes. */
CMirelProcessor* createMirelProcessor (int type);
