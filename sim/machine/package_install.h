// The package's installation on the machine, seen from the machine itself: each driver's record in the
// driver store, the co-installer it registers, and the device installer the PnP manager runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/km/nt_types.h"
#include "platform/setupapi/installation_records.h"
#include "sim/machine/device_installer.h"

namespace sim::machine {

// The records the two packages' setup information files state, for the ids each serves.
platform::setupapi::InstallationRecord BulkPackageRecord(const std::vector<std::u16string>& ids);
platform::setupapi::InstallationRecord IsoPackageRecord(const std::vector<std::u16string>& ids);
// Windows' signed class driver, the package's rival for every device it serves.
platform::setupapi::InstallationRecord GenericClassRecord();

std::string BulkCoInstallerPath();
std::string IsoCoInstallerPath();
std::string AppletPath();

// Adds the record to the driver store and registers `coInstallerPath` (none when empty) for the Media
// class; devices already known that the record matches are marked for reinstallation at their next
// arrival, as installing a package on Windows offers it to them. Without `withCoInstaller` the package
// installs with none: an entry an earlier installation left in the registry is removed.
NTSTATUS AddPackageDriver(const platform::setupapi::InstallationRecord& record,
                          const std::string& coInstallerPath, bool withCoInstaller = true);

// A fresh driver store and `installer` as the PnP manager's device installer (at boot).
void StartDeviceInstallation(const std::shared_ptr<DeviceInstaller>& installer);

}  // namespace sim::machine
