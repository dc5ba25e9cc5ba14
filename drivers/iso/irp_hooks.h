// The dispatch routines DriverEntry installs over port class's own once port class is initialised. A
// request that is not for the private channel goes to PcDispatchIrp unchanged, so kernel streaming,
// power and the rest behave as if no hook existed.
#pragma once

#include "drivers/iso/driver.h"

namespace drivers::iso {

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);

// The tag of a live private-channel context: the first field of an AsioClientContext.
inline constexpr ULONG AsioContextTag = 0x6173696F;

struct IUSBAudioAdapter;
// A private handler: (adapter, the handle's context, device object, IRP).
using AsioIrpHandler = NTSTATUS (*)(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT deviceObject,
                                    PIRP irp);

// The common core of the cleanup, read, write and device-control hooks: a request on a private-channel
// handle of this device goes to `handler` (none: STATUS_UNSUCCESSFUL) and is completed here unless the
// handler keeps it pending; every other request goes to port class.
NTSTATUS DispatchAsioIrp(AsioIrpHandler handler, PDEVICE_OBJECT deviceObject, PIRP irp);

// Whether `fsContext2` is a private-channel context this device made. Port class's kernel-streaming file
// objects carry their own contexts there, whatever their first bytes hold.
bool IsAsioClientContext(PDEVICE_OBJECT deviceObject, PVOID fsContext2);

struct DispatchHook {
  UCHAR majorFunction;
  PDRIVER_DISPATCH handler;
};

inline constexpr DispatchHook kDispatchHooks[] = {
    {IRP_MJ_CREATE, DispatchCreate},   {IRP_MJ_CLOSE, DispatchClose},
    {IRP_MJ_CLEANUP, DispatchCleanup}, {IRP_MJ_READ, DispatchRead},
    {IRP_MJ_WRITE, DispatchWrite},     {IRP_MJ_DEVICE_CONTROL, DispatchDeviceControl},
    {IRP_MJ_PNP, DispatchPnp},
};

}  // namespace drivers::iso
