// Build-time identity tables of the audio adapter. The identifiers are this package's own; the form is
// fixed: two products of the per-model adapter's vendor that start at their lowest rate on a full-speed
// bus, and one vendor whose devices keep their render setting across a DSD mode change.
#pragma once

#include "drivers/bulk/model_table.h"

namespace drivers::bulk {

inline constexpr USHORT kLowestRateAtFullSpeedProducts[] = {0x0002, 0x0003};
inline constexpr USHORT kLowestRateAtFullSpeedVendor = UsbModelAdapterDevice.idVendor;

inline constexpr USHORT kDsdRenderKeptVendor = kModelVendorSecondary;

inline bool StartsAtLowestRateAtFullSpeed(USHORT idVendor, USHORT idProduct) {
  if (idVendor != kLowestRateAtFullSpeedVendor) return false;
  for (USHORT product : kLowestRateAtFullSpeedProducts)
    if (product == idProduct) return true;
  return false;
}

}  // namespace drivers::bulk
