// The device installer's choice as the run shows it: per device, the candidate drivers with their ranks
// before and after the co-installers, and the driver chosen.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/machine/device_installer.h"

namespace orvane_sim {

std::vector<std::pair<std::string, std::string>> DriverRankingLines(
    const std::vector<sim::machine::DeviceInstallation>& installations);

}  // namespace orvane_sim
