// The --midi scenario of the main job: a MIDI function instead of the audio device, its "Midi" filter,
// bytes through each cable and back by the device's loopback, then removal and a clean unload.
#pragma once

#include "tools/orvane-sim/options.h"

namespace orvane_sim {

// Prints the report; returns the exit status (0 pass, 1 fail).
int RunMidi(const Options& options);

}  // namespace orvane_sim
