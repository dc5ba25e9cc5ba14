// Channel slots of the device-side frame for each per-model device class, by bus speed. Model A switches
// at high speed from 32 to 16 slots once the rate reaches kModelHighRate.
#pragma once

#include "drivers/bulk/model_table.h"

namespace drivers::bulk {

struct ModelFrameChannelsRow {
  UsbAudioModel model;
  ULONG superSpeed;
  ULONG highSpeedLowRate;   // currentRate below kModelHighRate
  ULONG highSpeedHighRate;  // currentRate at or above kModelHighRate
  ULONG fullSpeed;
};

inline constexpr ULONG kModelHighRate = 100000;

inline constexpr ModelFrameChannelsRow kModelFrameChannels[] = {
    {UsbAudioModel::ModelA, 32, 32, 16, 2},
    {UsbAudioModel::ModelB, 32, 32, 32, 2},
    {UsbAudioModel::ModelC, 2, 2, 2, 2},
    {UsbAudioModel::ModelD, 8, 8, 8, 2},
};

}  // namespace drivers::bulk
