// CUSBCL of the isochronous driver: the driver's only path to the USB bus driver. Built like the bulk
// driver's: descriptors cached at Init, configuration and alternate-setting selection, pipe bookkeeping,
// the synchronous URB path and a pool of reused IRPs. Its transfers carry isochronous URBs from a pool
// (at most kMaxIsoPackets packets each) with a start frame, and its completion hands the start frame and
// the transfer's duration to the submitter after the subclass has had its say on the result.
#pragma once

#include "drivers/common/usb_device_calls.h"
#include "platform/km/wdm.h"
#include "platform/usb/bus_interface.h"
#include "platform/usb/usb.h"

namespace drivers::iso {

class CUSBCL;

// Called once per asynchronous transfer with the status the subclass left, the bytes transferred (0 on
// failure), the frame the transfer started in (0 on failure and for bulk pipes), the submitter's context
// and the transfer's length in milliseconds (isochronous pipes only).
using UsbTransferCallback = void (*)(NTSTATUS status, ULONG bytesTransferred, ULONG startFrame,
                                     PVOID callbackContext, ULONG duration);

// One asynchronous transfer, from the owner's lookaside pool.
struct UsbTransferContext {
  PURB urb;
  PUSBD_PIPE_INFORMATION pipe;
  UsbTransferCallback callback;
  PVOID callbackContext;
  CUSBCL* owner;
  // Owned by the transfer, freed at completion; null unless the submitter attaches one (or took it over).
  PVOID extraBuffer;
  ULONG extraBufferLength;
  // Bytes the transfer carries beyond the submitter's own data (per-packet headers in the extra buffer):
  // an outbound completion reports the submitter's bytes, which it compares with what it asked to send.
  ULONG headerBytes;
};

// An isochronous URB as the pool hands them out: the header as the pool sizes it, then a packet table of
// up to kMaxIsoPackets records.
inline constexpr ULONG kMaxIsoPackets = 64;
inline constexpr ULONG kIsoUrbHeaderBytes = 152;
inline constexpr ULONG kIsoPacketBytes = 12;
inline constexpr ULONG kIsoUrbPoolEntryBytes = kIsoUrbHeaderBytes + kIsoPacketBytes * kMaxIsoPackets;
static_assert(kIsoUrbPoolEntryBytes == 920);
inline constexpr ULONG IsoUrbLength(ULONG packets) { return kIsoUrbHeaderBytes + kIsoPacketBytes * packets; }

// Zeroes an isochronous URB of `packets` packets and fills its header and transfer fields; the packet
// table is the caller's.
void FillIsoUrb(PURB urb, ULONG packets, PUSBD_PIPE_INFORMATION pipe, ULONG flags, PVOID buffer, PMDL mdl,
                ULONG length, ULONG startFrame);

class CUSBCL : public UsbDeviceCalls<CUSBCL, UsbTransferContext> {
 public:
  CUSBCL();
  virtual ~CUSBCL();
  CUSBCL(const CUSBCL&) = delete;
  CUSBCL& operator=(const CUSBCL&) = delete;

  // Sees every asynchronous completion before the callback; its result is the status the callback gets.
  virtual NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context) = 0;

  // irpCount 0 means 10.
  NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
  // The bus interface's IsDeviceHighSpeed, through a query of its own.
  NTSTATUS QueryHighSpeed();

  // Alternate setting 0 of interfaces 0 .. bNumInterfaces - 1 that exist, then a null entry; from pool
  // (the caller frees it), null when out of pool.
  PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(PULONG entryCount);
  // An isochronous transfer (or a bulk/interrupt one on such a pipe). Outbound: `flags` 0; inbound:
  // USBD_TRANSFER_DIRECTION_IN, with USBD_START_ISO_TRANSFER_ASAP to let the bus pick the frame.
  NTSTATUS SubmitIsoTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, UCHAR flags,
                             UsbTransferCallback callback, PVOID callbackContext, ULONG startFrame);
  NTSTATUS SubmitInTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                            UsbTransferCallback callback, PVOID callbackContext, ULONG startFrame);
  void ReleaseIrp(PIRP irp);

  // The two pools a subclass builds its own transfers from; each entry goes back to its own pool.
  UsbTransferContext* AllocateTransferContext();
  void FreeTransferContext(UsbTransferContext* context);
  PURB AllocateIsoUrb();  // kIsoUrbPoolEntryBytes, not zeroed
  void FreeIsoUrb(PURB urb);

  const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return deviceDescriptor; }
  // The whole configuration descriptor (wTotalLength bytes, checked against the bytes read) or null.
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return configurationDescriptor; }
  bool IsHighSpeed() const { return highSpeed; }
  ULONG RemoteWakeup() const { return remoteWakeup; }
  PDEVICE_OBJECT LowerDevice() const { return lowerDevice; }
  const USB_STRING_DESCRIPTOR* Languages() const { return languages; }
  ULONG LanguagesLength() const { return languagesLength; }
  USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle; }
  // The bus interface Init obtained (QueryBusTime gives the current frame).
  const USB_BUS_INTERFACE_USBDI_V1& BusInterface() const { return busInterface; }

 private:
  template <class Device>
  friend struct ::UsbDeviceOps;
  static NTSTATUS TransferCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  // Packs an inbound isochronous transfer's packets together; the bytes it holds.
  static ULONG PackInboundPackets(PURB urb);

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
  NPAGED_LOOKASIDE_LIST urbPool;
  KSPIN_LOCK irpListLock;
  LIST_ENTRY freeIrps;
};

}  // namespace drivers::iso
