// CUSBCL: the driver's only path to the USB bus driver. Reads and caches the descriptors at start,
// detects the bus speed, selects the configuration and alternate settings, keeps the pipe information
// and submits URBs: synchronously for configuration, descriptor, pipe and vendor/class requests, and
// asynchronously for streaming and MIDI transfers through a pool of reused IRPs and transfer contexts.
// It knows nothing of audio; CUSBAudioCL derives from it.
#pragma once

#include "drivers/common/usb_device_calls.h"
#include "platform/km/wdm.h"
#include "platform/usb/usb.h"

namespace drivers::bulk {

class CUSBCL;

// Called once per asynchronous transfer with its IRP status, the bytes transferred (0 on failure), the
// submitter's context and a duration that only isochronous transfers use (always 0 here).
using UsbTransferCallback = void (*)(NTSTATUS status, ULONG bytesTransferred, PVOID callbackContext,
                                     ULONG duration);

// One asynchronous transfer, from the owner's lookaside pool.
struct UsbTransferContext {
  PURB urb;
  PUSBD_PIPE_INFORMATION pipe;
  UsbTransferCallback callback;  // may be null
  PVOID callbackContext;
  CUSBCL* owner;
};

class CUSBCL : public UsbDeviceCalls<CUSBCL, UsbTransferContext> {
 public:
  CUSBCL();
  virtual ~CUSBCL();
  CUSBCL(const CUSBCL&) = delete;
  CUSBCL& operator=(const CUSBCL&) = delete;

  // Reports every asynchronous completion before the callback runs; the result is not used here.
  virtual NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context);

  // irpCount 0 means 10.
  NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
  NTSTATUS QueryBusSpeed();

  NTSTATUS SubmitBulkTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, UCHAR directionFlags,
                              UsbTransferCallback callback, PVOID callbackContext);
  NTSTATUS SubmitInTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                            UsbTransferCallback callback, PVOID callbackContext);
  // The serial-number string in `languageId` (0 = the device's first language), header included.
  // `received` (optional): the bytes the device actually sent.
  NTSTATUS GetStringDescriptor(USHORT languageId, PVOID buffer, ULONG length, PULONG received = nullptr);

  // Read access for the device classes above this layer and the start routine.
  const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return deviceDescriptor; }
  // The whole configuration descriptor (wTotalLength bytes, checked against the bytes read) or null.
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return configurationDescriptor; }
  bool IsSuperSpeed() const { return superSpeed; }
  bool IsHighSpeed() const { return highSpeed; }
  ULONG RemoteWakeup() const { return remoteWakeup; }
  PDEVICE_OBJECT LowerDevice() const { return lowerDevice; }
  // String descriptor 0 and the bytes of it that were read (even, at least 4 after Init succeeded).
  const USB_STRING_DESCRIPTOR* Languages() const { return languages; }
  ULONG LanguagesLength() const { return languagesLength; }
  USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle; }

 protected:
  // One bulk or interrupt URB on a pooled context and a reused IRP, with the caller's flags and optional
  // MDL; the pipe's type is the caller's to check.
  NTSTATUS SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, PMDL mdl, ULONG length,
                          ULONG transferFlags, UsbTransferCallback callback, PVOID callbackContext);

 private:
  template <class Device>
  friend struct ::UsbDeviceOps;
  static NTSTATUS TransferCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

  bool superSpeed;
  bool highSpeed;
  USB_DEVICE_DESCRIPTOR deviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor;
  PDEVICE_OBJECT lowerDevice;
  ULONG remoteWakeup;
  USBD_CONFIGURATION_HANDLE configurationHandle;
  LONG interfaceCount;
  PUSBD_INTERFACE_INFORMATION* interfaceInfos;
  KMUTEX interfaceLock;
  PUSB_STRING_DESCRIPTOR languages;
  ULONG languagesLength;
  USB_BUS_INTERFACE_USBDI_V1 busInterface;
  KSPIN_LOCK ioCountLock;
  ULONG ioCount;
  KEVENT idleEvent;
  KEVENT stopEvent;
  NPAGED_LOOKASIDE_LIST transferContextPool;
  KSPIN_LOCK irpListLock;
  LIST_ENTRY freeIrps;
};

}  // namespace drivers::bulk
