#pragma once

// The skins live beside the editors that carry them; the shell includes the main skin from here.
#include "dsp/ui/MirelLookAndFeel.h"
