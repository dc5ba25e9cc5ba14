// The private "\asio" channel's handlers for a handle the device made: its cleanup, its I/O controls and
// its READ and WRITE requests. The IRP hooks (irp_hooks.cpp) route a channel handle's requests here.
#pragma once

#include "drivers/iso/irp_hooks.h"

namespace drivers::iso {

NTSTATUS AsioCleanup(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS AsioControl(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS AsioRead(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS AsioWrite(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace drivers::iso
