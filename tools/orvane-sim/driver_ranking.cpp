/*
 * Turns each recorded device installation into report lines. Each installation gives an install
 * line with its instance id and co-installer count, then unlabelled lines with the candidate ranks
 * before and after the co-installers and the driver chosen. Wide strings are narrowed for
 * printing.
 */
#include "tools/orvane-sim/driver_ranking.h"

#include <cstdio>

#include "platform/win32/strings.h"

namespace orvane_sim {

namespace {

// Each candidate prints as "description (service)" followed by its rank as eight hex digits, and
// candidates are joined by "; ". An empty list prints "none".
std::string Nodes(const std::vector<sim::machine::CandidateNode>& nodes) {
  std::string text;
  for (const auto& node : nodes) {
    char rank[16];
    std::snprintf(rank, sizeof rank, "0x%08x", static_cast<unsigned>(node.rank));
    if (!text.empty()) text += "; ";
    text += platform::win32::Narrow(node.description) + " (" + platform::win32::Narrow(node.service) + ") " +
            rank;
  }
  return text.empty() ? "none" : text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DriverRankingLines(
    const std::vector<sim::machine::DeviceInstallation>& installations) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& installation : installations) {
    lines.emplace_back("install:", platform::win32::Narrow(installation.instanceId) + ", " +
                                       std::to_string(installation.coInstallers.size()) + " co-installer(s)");
    lines.emplace_back("", "ranks before: " + Nodes(installation.before));
    lines.emplace_back("", "ranks after:  " + Nodes(installation.after));
    // An empty chosen service reads as "no driver", whatever the chosen description holds.
    lines.emplace_back("",
                       "chosen: " + (installation.chosenService.empty()
                                         ? std::string("no driver")
                                         : platform::win32::Narrow(installation.chosenDescription) + " (" +
                                               platform::win32::Narrow(installation.chosenService) + ")"));
  }
  return lines;
}

}  // namespace orvane_sim
