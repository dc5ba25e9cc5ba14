// Driver-wide values of the bulk driver: set once by DriverEntry (or by the adapter's Init for the
// device-key values) and read everywhere afterwards without locks.
#pragma once

#include "drivers/common/driver_pool.h"
#include "platform/km/wdm.h"
#include "platform/portcls/portcls.h"

namespace drivers::bulk {

// The unload routine PcInitializeAdapterDriver installed; DriverUnload calls it.
extern PDRIVER_UNLOAD gPortClassUnload;
// Read from the device key by the adapter's Init; used by the engine and the sample converters.
extern ULONG gDumpCapture;  // 0xFFFFFFFE dumps every render part to the trace
extern ULONG gRenderStopCopyMilliSec;

// PcAddAdapterDevice's extension: port class's reserved area, then ours.
struct DeviceExtension {
  UCHAR portClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  // The adapter's IUnknown, not owned; set only once every subdevice is installed, so a null value means
  // "not started" to the private channel and the PnP hook.
  PUNKNOWN adapterUnknown;
  ULONG midiOnly;  // the device is a MIDI-only function: MIDI adapter and the "Midi" subdevice
};
inline constexpr ULONG kDeviceExtensionSize = 528;
static_assert(sizeof(DeviceExtension) == kDeviceExtensionSize);
static_assert(offsetof(DeviceExtension, adapterUnknown) == PORT_CLASS_DEVICE_EXTENSION_SIZE);

inline DeviceExtension* GetDeviceExtension(PDEVICE_OBJECT deviceObject) {
  return static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
}

inline constexpr ULONG kMaxSubdevices = 2;

}  // namespace drivers::bulk
