// How ASIO hosts find drivers: every subkey of HKLM "SOFTWARE\ASIO" is a driver named after the subkey,
// created by the class in its "CLSID" value; hosts keep an entry only when that class's InprocServer32 file
// exists.
#pragma once

#include <string>
#include <vector>

#include "platform/km/nt_types.h"

namespace sim::hosts {

struct InstalledAsioDriver {
  std::u16string name;
  CLSID clsid;
  std::u16string serverPath;
};

// In enumeration order.
std::vector<InstalledAsioDriver> InstalledAsioDrivers();
// The class of the installed driver named `name` (any case); false when there is none.
bool FindAsioDriver(std::u16string_view name, CLSID* clsid);

}  // namespace sim::hosts
