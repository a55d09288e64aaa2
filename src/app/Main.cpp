#include "app/VeloraForTavoApplication.h"

// JUCE's own main: it also runs the embedded browser's helper process when the program is
// started again as that child.
START_JUCE_APPLICATION (VeloraForTavoApplication)
