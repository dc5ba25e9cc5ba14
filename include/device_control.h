// The bulk wave filter's private property set: the device's sample rate (read as a record, set by a rate
// in the request's instance data) and the device's DSD mode.
#pragma once

#include "platform/km/nt_types.h"

inline constexpr GUID KSPROPSETID_DeviceControl = {
    0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};

inline constexpr ULONG KSPROPERTY_DEVICECONTROL_RATE = 5;
inline constexpr ULONG KSPROPERTY_DEVICECONTROL_DSD_MODE = 256;

// What a GET of KSPROPERTY_DEVICECONTROL_RATE fills.
struct DeviceControlRateInfo {
  ULONG currentRate;  // the rate the wave subdevice is registered at; 0 while none is set
  ULONG lowestRate;
  ULONG highestRate;
  ULONG dsd;  // 1 while the device runs in native DSD mode
};
static_assert(sizeof(DeviceControlRateInfo) == 16);

// A SET of KSPROPERTY_DEVICECONTROL_DSD_MODE carries a USHORT: 0 PCM, 1 native DSD.
