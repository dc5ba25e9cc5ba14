// The I/O manager's private bookkeeping, shared by its source files. Not for drivers.
#pragma once

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/verifier.h"

// The I/O manager's part of a device object.
struct DEVOBJ_EXTENSION {
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT AttachedTo;  // the device this one is attached on (next lower)
  bool deletePending;
  std::u16string name;
  // On a stack's base device: files open on any device of the stack, and what runs once the last closes.
  size_t openFiles = 0;
  std::function<void()> whenFilesClosed;
};

namespace platform::km::io::detail {

// One entry per IRP the I/O manager knows: allocated by IoAllocateIrp, initialised by IoInitializeIrp, or
// built by the I/O manager itself. The record mirrors what the verifier needs without reading IRP memory
// that a driver may have freed.
struct IrpRecord {
  std::uint64_t generation = 0;
  bool allocated = false;           // IoAllocateIrp (or the I/O manager): IoFreeIrp frees it
  bool freed = false;               // kept while the memory sits in quarantine
  const void* ownerBase = nullptr;  // load base of the module that allocated it
  std::string ownerName;
  CHAR stackCount = 0;
  CHAR location = 0;                    // CurrentLocation as last seen by IofCallDriver / IofCompleteRequest
  std::vector<PDRIVER_OBJECT> drivers;  // per stack index: the driver it was last sent to
  // I/O-manager-owned requests: finished by the I/O manager on their final completion.
  bool managed = false;
  void* outputBuffer = nullptr;  // where buffered output goes back to
  ULONG outputLength = 0;
  PFILE_OBJECT file = nullptr;
  IoDone done;
  int pins = 0;  // CancelFileRequests holds the IRP while it cancels
  bool finishedWhilePinned = false;
  bool reported = false;  // already reported as left over at an unload
};

struct IrpTable {
  std::mutex lock;
  std::unordered_map<PIRP, IrpRecord> records;
  std::uint64_t nextGeneration = 1;
};
IrpTable& Irps();

// Module of a code address: load base and path (cached).
struct ModuleId {
  const void* base = nullptr;
  std::string name;
};
ModuleId ModuleOf(const void* address);
void ForgetModules();

PIRP AllocateIrp(CCHAR stackSize, const void* caller);
// An IRP the I/O manager owns and finishes itself (FinishManagedIrp) on its final completion.
PIRP AllocateManagedIrp(CCHAR stackSize, const void* caller);
void SetManagedOutput(PIRP irp, void* output, ULONG outputLength);
void SetManagedFile(PIRP irp, PFILE_OBJECT file);
void SetManagedDone(PIRP irp, IoDone done);
// Buffers of a device-control request by the code's method (the I/O manager's rules).
bool SetUpIoctlBuffers(PIRP irp, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength);
// Buffers of a read or write by the device's DO_BUFFERED_IO / DO_DIRECT_IO flags.
bool SetUpTransferBuffers(PIRP irp, PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length);
void FreeIrpMemory(PIRP irp);  // no checks: the I/O manager's own frees
// Final processing of an I/O-manager-owned IRP once its completion reached the top.
void FinishManagedIrp(PIRP irp);

// Stack walks under the device-stack lock.
std::mutex& StackLock();
inline DEVOBJ_EXTENSION* Ext(PDEVICE_OBJECT d) { return d->DeviceObjectExtension; }
// False, after a UseAfterFree stop naming it, when `device` is a device object whose memory went with its
// last reference after IoDeleteDevice (held back a while, so it is never read); `what` names the routine.
bool DeviceNotFreed(PDEVICE_OBJECT device, const char* what);

// Sends an I/O-manager-owned IRP and waits for its final completion (only when the dispatch routine
// returned STATUS_PENDING; any other return must come with the IRP completed). Returns the final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, IO_STATUS_BLOCK* iosb);

using platform::verifier::Stop;

std::string Hex(const void* p);
std::string StatusText(NTSTATUS status);  // "0xC0000010"

}  // namespace platform::km::io::detail
