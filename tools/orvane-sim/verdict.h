// The report's last lines: how a driver went away, the machine's shutdown, the glitches, and the verdict
// with the exit status that follows it.
#pragma once

#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace orvane_sim {

// One line of the report: its label in a column of its own, then the text.
void Line(const char* label, const std::string& text);

// The last line, one readable line: pass with the glitches counted by cause, or fail naming the failed
// stages; a "glitch:" line before it for each glitch. Returns the exit status: 0 pass, 1 fail.
int Verdict(const std::string& failure, const std::vector<std::string>& glitches, const std::string& note);

// Prints how the driver went away (`how`) and whether it left anything behind; the failure when it did.
std::string ReportUnload(const std::string& how);

// Shuts the machine down, reports the registry and the verifier, and gives the verdict.
int ShutDown(sim::machine::Machine& machine, std::string failure, const std::vector<std::string>& glitches,
             const std::string& note);

}  // namespace orvane_sim
