// The machine's own generic USB audio class driver: the signed inbox driver that competes with the
// package's drivers for a device. It attaches to the device and passes every request down; it plays no
// audio.
#pragma once

#include "platform/km/wdm.h"

namespace sim::machine {

inline constexpr char16_t kGenericServiceName[] = u"usbaudio";
inline constexpr char16_t kGenericDescription[] = u"USB Audio Device";

NTSTATUS GenericClassDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace sim::machine
