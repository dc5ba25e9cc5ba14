// The dispatch routines DriverEntry installs over port class's own once port class is initialised.
// Every request that is not for the private channel goes to PcDispatchIrp unchanged, so kernel
// streaming, power and the rest behave as if no hook existed.
#pragma once

#include "drivers/bulk/driver.h"

namespace drivers::bulk {

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);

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

}  // namespace drivers::bulk
