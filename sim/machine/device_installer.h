// Windows' device installation as the machine runs it: at a device's first arrival an installer process
// opens the device, builds its compatible driver list from the driver store, calls the class's
// co-installers through the steps of an installation, lets the best-ranked node win and records it for
// the device instance ("Service", "Mfg", "DeviceDesc" under its Enum key), before the PnP manager loads
// that service.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

namespace sim::machine {

struct CandidateNode {
  std::u16string description;
  std::u16string manufacturer;
  std::u16string service;
  DWORD rank = 0;
};

// What one installation saw and chose.
struct DeviceInstallation {
  std::u16string instanceId;
  std::vector<std::u16string> coInstallers;  // the entries called, "library,entry"
  std::vector<CandidateNode> before;         // the ranks the store gave
  std::vector<CandidateNode> after;          // the ranks after the co-installers
  std::u16string chosenDescription;          // empty: no driver
  std::u16string chosenService;
};

class DeviceInstaller {
 public:
  // Installs the device `instanceId` (its Enum key holds its ids). Runs in a process of its own.
  void Install(std::u16string_view instanceId);
  std::vector<DeviceInstallation> Installations() const;

 private:
  mutable std::mutex lock_;
  std::vector<DeviceInstallation> installations_;
};

}  // namespace sim::machine
