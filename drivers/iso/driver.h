// Driver-wide values of the isochronous driver and its device extension: set by entry and start, read
// everywhere afterwards without locks.
#pragma once

#include "drivers/common/driver_pool.h"
#include "platform/km/wdm.h"
#include "platform/portcls/portcls.h"

namespace drivers::iso {

struct IUSBAudioAdapter;

// The unload routine PcInitializeAdapterDriver installed; DriverUnload calls it.
extern PDRIVER_UNLOAD gPortClassUnload;
// "gDumpCapture" of the device key, read by every adapter Init: 2 dumps converted capture data, -2 every
// render transfer, to the trace.
extern ULONG gDumpCapture;
inline constexpr ULONG kDumpCapture = 2;
inline constexpr ULONG kDumpRender = 0xFFFFFFFE;

// PcAddAdapterDevice's extension: port class's reserved area, then ours. Its size is the true size of both,
// so port class never hands out an extension that ends inside our fields.
struct DeviceExtension {
  UCHAR portClassReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
  // The device object AddDevice received: the target of every USB request of this stack.
  PDEVICE_OBJECT physicalDevice;
  // Not owned; set by StartDevice once the wave subdevice is installed, so null means "not started" to the
  // private channel and the PnP hook. Port class's references keep the adapter alive.
  IUSBAudioAdapter* adapter;
  // Orders a private-channel open against the marking of removal.
  KMUTEX openRemoveMutex;
  // 1 from the first surprise removal or removal on; a private-channel open then fails.
  ULONG removed;
  // 1 between a query-remove and its cancel: new private-channel opens are refused meanwhile.
  ULONG removeQueried;
  // The private-channel contexts this device made (AsioClientContext.deviceLink), under their lock.
  LIST_ENTRY asioContexts;
  KSPIN_LOCK asioContextsLock;
};
inline constexpr ULONG kDeviceExtensionSize = sizeof(DeviceExtension);
static_assert(offsetof(DeviceExtension, physicalDevice) == PORT_CLASS_DEVICE_EXTENSION_SIZE);

inline DeviceExtension* GetDeviceExtension(PDEVICE_OBJECT deviceObject) {
  return static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
}

// The device's one subdevice: the wave filter.
inline constexpr ULONG kMaxSubdevices = 1;

}  // namespace drivers::iso
