// IRPs: allocation, stack locations, IofCallDriver and the completion walk up the stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include "platform/km/dma_sync.h"
#include "platform/km/dpc_interrupt.h"
#include "platform/km/io_internal.h"

using platform::verifier::StopCode;

namespace platform::km::io::detail {

namespace {
// IoInitializeIrp writes this value into every IRP's Type field.
constexpr CSHORT kIoTypeIrp = 6;
// Freed IRPs are held back for a while so that a late completion or free of one is caught by its record
// instead of touching memory that already serves another request.
constexpr size_t kQuarantine = 256;
// This FIFO of freed IRPs is accessed only under Irps().lock. It is created with new and never
// destroyed.
std::deque<PIRP>& Quarantine() {
  static auto* q = new std::deque<PIRP>();
  return *q;
}

// Caches the dladdr answers by address, under a lock of its own.
struct ModuleCache {
  std::mutex lock;
  std::unordered_map<const void*, ModuleId> byAddress;
};
ModuleCache& Modules() {
  static auto* m = new ModuleCache();
  return *m;
}

// True when both top bits of the status are set. For example, 0xC0000001 >> 30 is 3, an error.
// 0x80000005 >> 30 is 2, a warning, which still lets output be copied back.
constexpr bool NtError(NTSTATUS s) { return (static_cast<std::uint32_t>(s) >> 30) == 3; }

// A device IoDeleteDevice deleted takes no requests, though references still keep its memory.
bool DeviceNotDeleted(PDEVICE_OBJECT device, PIRP irp) {
  {
    // StackLock is held only while reading the flag; the stop is issued after it is released.
    std::lock_guard<std::mutex> g(StackLock());
    if (!Ext(device)->deletePending) return true;
  }
  Stop(StopCode::DeviceDeleted,
       "IoCallDriver of IRP " + Hex(irp) + " to device object " + Hex(device) + ", which IoDeleteDevice deleted");
  return false;
}

// Copies CurrentLocation into the record, which CountIrps and VerifyNoIrpsAtUnload read. Records
// of freed IRPs keep their last value.
void Mirror(PIRP irp) {
  auto& t = Irps();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.records.find(irp);
  if (it != t.records.end() && !it->second.freed) it->second.location = irp->CurrentLocation;
}
}  // namespace

// Created once and never destroyed, so the table stays valid in code that runs during static
// destruction.
IrpTable& Irps() {
  static auto* t = new IrpTable();
  return *t;
}

std::string Hex(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

// Formats the status as eight hex digits; for example, -1 becomes 0xFFFFFFFF.
std::string StatusText(NTSTATUS status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
  return buf;
}

// dladdr runs outside the lock. Two threads may then resolve the same address, and the later store
// wins with the same answer. A null address, or a failed lookup, caches an empty ModuleId whose
// base is null.
ModuleId ModuleOf(const void* address) {
  auto& m = Modules();
  {
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.byAddress.find(address);
    if (it != m.byAddress.end()) return it->second;
  }
  ModuleId id;
  Dl_info info{};
  if (address && dladdr(address, &info) != 0) {
    id.base = info.dli_fbase;
    id.name = info.dli_fname ? info.dli_fname : "";
  }
  std::lock_guard<std::mutex> g(m.lock);
  m.byAddress[address] = id;
  return id;
}

// Clears every cached answer, so the next lookup of any address calls dladdr again.
void ForgetModules() {
  auto& m = Modules();
  std::lock_guard<std::mutex> g(m.lock);
  m.byAddress.clear();
}

// A stack size below 1 gives null. The record is made before IoInitializeIrp runs. IoInitializeIrp
// finds that record, so allocated stays true, and it draws a second generation.
PIRP AllocateIrp(CCHAR stackSize, const void* caller) {
  if (stackSize < 1) return nullptr;
  USHORT size = IoSizeOfIrp(stackSize);
  // The nothrow form returns null on failure. The memory goes back through operator delete only
  // when FreeIrpMemory evicts it from quarantine.
  auto* irp = static_cast<PIRP>(::operator new(size, std::nothrow));
  if (!irp) return nullptr;
  ModuleId owner = ModuleOf(caller);
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    IrpRecord rec;
    rec.generation = t.nextGeneration++;
    rec.allocated = true;
    rec.ownerBase = owner.base;
    rec.ownerName = owner.name;
    t.records[irp] = std::move(rec);
  }
  IoInitializeIrp(irp, size, stackSize);
  return irp;
}

// Marks the record freed and drops its done callback, so a late completion of this IRP is caught.
// Once more than kQuarantine IRPs wait, the oldest lose their records and their memory. For
// example, the 257th free evicts the first. Deletion happens after the lock is released.
void FreeIrpMemory(PIRP irp) {
  std::vector<PIRP> evicted;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(irp);
    if (it != t.records.end()) {
      it->second.freed = true;
      it->second.done = nullptr;
    }
    auto& q = Quarantine();
    q.push_back(irp);
    while (q.size() > kQuarantine) {
      PIRP old = q.front();
      q.pop_front();
      t.records.erase(old);
      evicted.push_back(old);
    }
  }
  for (PIRP old : evicted) ::operator delete(old);
}

// Final step for a managed IRP: copy output back, release the system buffer and MDLs, write the
// user status block, set the user event, run done, then free the IRP unless it is pinned. done is
// moved out under the lock and called without it. operator[] creates a record if none exists.
void FinishManagedIrp(PIRP irp) {
  IrpRecord* rec;
  IoDone done;
  void* output;
  ULONG outputLength;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    rec = &t.records[irp];
    done = std::move(rec->done);
    rec->done = nullptr;
    output = rec->outputBuffer;
    outputLength = rec->outputLength;
  }
  // The status is read once and used both for the copy decision and for the result handed to done.
  NTSTATUS status = irp->IoStatus.Status;
  if (irp->Flags & IRP_BUFFERED_IO) {
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NtError(status) && output && irp->AssociatedIrp.SystemBuffer) {
      ULONG_PTR n = irp->IoStatus.Information;
      // Outputs larger than the buffer are reported and clamped. For example, outputLength 16 with
      // Information 20 stops and copies 16 bytes.
      if (n > outputLength) {
        Stop(StopCode::IrpMisuse, "IRP " + Hex(irp) + " completed with Information " + std::to_string(n) +
                                      " larger than its output buffer of " + std::to_string(outputLength) +
                                      " bytes");
        n = outputLength;
      }
      std::memcpy(output, irp->AssociatedIrp.SystemBuffer, n);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
      std::free(irp->AssociatedIrp.SystemBuffer);
      irp->AssociatedIrp.SystemBuffer = nullptr;
    }
  }
  // next is read before IoFreeMdl releases the current MDL.
  for (PMDL mdl = irp->MdlAddress; mdl;) {
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  irp->MdlAddress = nullptr;
  // The result is taken before any caller-visible effect, so done sees the same values as the
  // status block.
  Completion result{status, irp->IoStatus.Information, irp->PriorityBoost};
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
  if (done) done(result);
  // While pins is above zero, the memory is not freed here; the record is marked
  // finishedWhilePinned instead.
  bool free = true;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(irp);
    if (it != t.records.end() && it->second.pins > 0) {
      it->second.finishedWhilePinned = true;
      free = false;
    }
  }
  if (free) FreeIrpMemory(irp);
}

}  // namespace platform::km::io::detail

using namespace platform::km::io::detail;

// Stack size 3 gives sizeof(IRP) plus three IO_STACK_LOCATIONs, truncated to USHORT.
USHORT IoSizeOfIrp(CCHAR StackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// ChargeQuota is ignored. The caller's return address names the module that owns the IRP.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  return AllocateIrp(StackSize, __builtin_return_address(0));
}

// Zeroes the packet and places the stack locations right after the IRP. CurrentLocation is
// StackSize+1 and the pointer sits one past the last location, so no location is current yet. With
// StackSize 2, locations are indexes 0–1, CurrentLocation is 3 and the pointer is at index 2.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  // A packet that is too small is reported and left untouched.
  if (PacketSize < IoSizeOfIrp(StackSize)) {
    Stop(StopCode::IrpMisuse, "IoInitializeIrp with a packet of " + std::to_string(PacketSize) +
                                  " bytes for " + std::to_string(StackSize) + " stack locations");
    return;
  }
  std::memset(static_cast<void*>(Irp), 0, PacketSize);
  Irp->Type = kIoTypeIrp;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
  auto& t = Irps();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.records.find(Irp);
  if (it == t.records.end() || it->second.freed) {
    // Driver memory made into an IRP: known from now on, but IoFreeIrp may not free it.
    IrpRecord rec;
    rec.generation = t.nextGeneration++;
    ModuleId owner = ModuleOf(__builtin_return_address(0));
    rec.ownerBase = owner.base;
    rec.ownerName = owner.name;
    t.records[Irp] = std::move(rec);
    it = t.records.find(Irp);
  }
  // A fresh generation on every initialisation lets IofCompleteRequest notice that a completion
  // routine reused the IRP.
  it->second.generation = t.nextGeneration++;
  it->second.stackCount = StackSize;
  it->second.location = Irp->CurrentLocation;
  // One slot per location. IofCallDriver fills the slots and VerifyNoIrpsAtUnload reads them.
  it->second.drivers.assign(static_cast<size_t>(StackSize), nullptr);
}

// Refused while a driver holds a location. A set cancel routine is reported, but the reuse goes
// on. AllocationFlags survive the re-zeroing, and Status is written last.
void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  if (Irp->CurrentLocation <= Irp->StackCount) {
    Stop(StopCode::IrpMisuse, "IoReuseIrp on IRP " + Hex(Irp) + " that is still in flight");
    return;
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE))
    Stop(StopCode::IrpMisuse, "IoReuseIrp on IRP " + Hex(Irp) + " with a cancel routine set");
  UCHAR allocationFlags = Irp->AllocationFlags;
  IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = allocationFlags;
  Irp->IoStatus.Status = Status;
}

// Unknown, already freed or driver-initialised IRPs are reported and not freed. The in-flight
// check reads the IRP itself without the table lock.
void IoFreeIrp(PIRP Irp) {
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(Irp);
    if (it == t.records.end()) {
      Stop(StopCode::IrpMisuse, "IoFreeIrp of " + Hex(Irp) + ", which IoAllocateIrp did not return");
      return;
    }
    if (it->second.freed) {
      Stop(StopCode::IrpMisuse, "IoFreeIrp of IRP " + Hex(Irp) + ", which is already freed");
      return;
    }
    if (!it->second.allocated) {
      Stop(StopCode::IrpMisuse,
           "IoFreeIrp of IRP " + Hex(Irp) + ", which the driver initialised in its own memory");
      return;
    }
  }
  if (Irp->CurrentLocation <= Irp->StackCount) {
    Stop(StopCode::IrpMisuse,
         "IoFreeIrp of IRP " + Hex(Irp) + " while it is still in flight (stack location " +
             std::to_string(Irp->CurrentLocation) + " of " + std::to_string(Irp->StackCount) + ")");
    return;
  }
  FreeIrpMemory(Irp);
}

// Allowed at DISPATCH_LEVEL or below. The IRP moves down one location, the driver is recorded in
// the IRP's slot, and the device's dispatch routine is called. The routine's status is returned.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver")) return STATUS_INVALID_DEVICE_STATE;
  platform::km::dma::RunDue();  // before the dispatch routine can write what a device reads
  // CurrentLocation 1 is the lowest location, so no location remains below it for the device.
  if (Irp->CurrentLocation <= 1) {
    Stop(StopCode::IrpMisuse,
         "IofCallDriver: IRP " + Hex(Irp) + " has no stack location left for the device");
    return STATUS_INVALID_PARAMETER;
  }
  if (!DeviceNotFreed(DeviceObject, "IoCallDriver") || !DeviceNotDeleted(DeviceObject, Irp)) {
    // Refused: the IRP completes at the device's location as if its driver had failed it.
    Irp->CurrentLocation--;
    --Irp->Tail.Overlay.CurrentStackLocation;
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  // For a fresh IRP with StackCount 2, this takes CurrentLocation from 3 to 2 and the pointer to
  // index 1.
  Irp->CurrentLocation--;
  PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = DeviceObject;
  PDRIVER_OBJECT driver = DeviceObject->DriverObject;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(Irp);
    if (it != t.records.end() && !it->second.freed) {
      auto& rec = it->second;
      rec.location = Irp->CurrentLocation;
      // Location n uses slot n−1, so location 2 fills slot 1. The vector grows when it is shorter
      // than StackCount.
      size_t index = static_cast<size_t>(Irp->CurrentLocation - 1);
      if (rec.drivers.size() < static_cast<size_t>(Irp->StackCount)) rec.drivers.resize(Irp->StackCount);
      if (index < rec.drivers.size()) rec.drivers[index] = driver;
    }
  }
  // Keeps the index into driver->MajorFunction in range.
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    Stop(StopCode::IrpMisuse,
         "IofCallDriver: major function " + std::to_string(stack->MajorFunction) + " out of range");
    return STATUS_INVALID_PARAMETER;
  }
  const platform::km::dpc::detail::DispatchScope dispatching;
  return driver->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

// Reports misuse, then walks up the locations and runs the completion routines that were set. A
// managed IRP finishes through FinishManagedIrp; a driver's IRP reaching the top is reported.
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  // Reported, then completed all the same: a request left hanging would only hide the fault.
  platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  std::uint64_t generation;
  bool managed;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(Irp);
    if (it == t.records.end()) {
      Stop(StopCode::IrpMisuse, "IoCompleteRequest of " + Hex(Irp) + ", which is no IRP");
      return;
    }
    if (it->second.freed) {
      Stop(StopCode::IrpDoubleCompletion,
           "IRP " + Hex(Irp) + " completed again after its completion finished and it was freed");
      return;
    }
    // The generation is kept so the IRP can be recognised as the same one after a completion
    // routine returns.
    generation = it->second.generation;
    managed = it->second.managed;
  }
  // Past the last location no driver holds the IRP: its completion already ran to the top.
  if (Irp->CurrentLocation > Irp->StackCount) {
    Stop(StopCode::IrpDoubleCompletion, "IRP " + Hex(Irp) + " completed twice (no driver holds it)");
    return;
  }
  // STATUS_PENDING as a final status is reported, but completion continues.
  if (Irp->IoStatus.Status == STATUS_PENDING)
    Stop(StopCode::IrpMisuse, "IRP " + Hex(Irp) + " completed with STATUS_PENDING");
  // The routine is cleared after the report, so the completed IRP no longer carries it.
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE)) {
    Stop(StopCode::IrpCancelRoutineSet, "IRP " + Hex(Irp) + " completed with its cancel routine still set");
    IoSetCancelRoutine(Irp, nullptr);
  }
  Irp->PriorityBoost = PriorityBoost;

  // Walk up: each location holds the completion routine its upper driver set when it passed the IRP down.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // The upper location becomes current while the routine stored in the lower one runs. For
  // example, with StackCount 2 and completion at location 1, index 0's routine runs with location
  // 2's device. Then index 1's routine runs at location 3 with a null device, and the loop stops
  // at location 4.
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
  for (; Irp->CurrentLocation <= Irp->StackCount + 1;
       stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
    // PendingReturned reflects the location just left. Without a routine, it is carried up by
    // marking the new current location pending.
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    NTSTATUS status = Irp->IoStatus.Status;
    // SL_INVOKE_ON_SUCCESS and SL_INVOKE_ON_ERROR are chosen by NT_SUCCESS of the current status.
    // SL_INVOKE_ON_CANCEL counts only once Cancel is set.
    bool invoke = (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (stack->Control & SL_INVOKE_ON_CANCEL));
    if (invoke && stack->CompletionRoutine) {
      PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
      PVOID context = stack->Context;
      // The location is cleared before the routine runs, so the routine sees none of it.
      std::memset(static_cast<void*>(stack), 0, sizeof(*stack));
      // Above the top location no device exists; the routine there belongs to whoever built the
      // IRP.
      PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
      // The table reflects the IRP's position before the routine can free or reuse it.
      Mirror(Irp);
      NTSTATUS r = routine(device, Irp, context);
      {
        // The routine may have freed or reused the IRP: look at it again only if it is still the same one.
        auto& t = Irps();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.records.find(Irp);
        if (it == t.records.end() || it->second.freed || it->second.generation != generation) return;
      }
      // The routine now owns the IRP and may already be reusing it on another thread: touch nothing.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else {
      // There is no location to mark once the walk is above the top.
      if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
      std::memset(static_cast<void*>(stack), 0, sizeof(*stack));
    }
  }
  // The loop leaves CurrentLocation at StackCount+2. The mirrored value therefore no longer counts
  // as in flight, and IoFreeIrp accepts it.
  Mirror(Irp);
  if (managed) {
    FinishManagedIrp(Irp);
    return;
  }
  // A driver-allocated IRP completed to the top; no routine took it back with
  // STATUS_MORE_PROCESSING_REQUIRED.
  Stop(StopCode::IrpMisuse, "IRP " + Hex(Irp) +
                                " of a driver completed to the top without its completion routine returning "
                                "STATUS_MORE_PROCESSING_REQUIRED");
}

// Only a null device is refused; everything else is passed to IoSetCompletionRoutine.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel) {
  if (!DeviceObject) return STATUS_INVALID_PARAMETER;
  IoSetCompletionRoutine(Irp, Routine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

namespace platform::km::io {

// Counts live records only. Allocated means created through AllocateIrp. In flight uses the
// mirrored location, so it is only as current as the last mirror.
IrpCounts CountIrps() {
  auto& t = Irps();
  std::lock_guard<std::mutex> g(t.lock);
  IrpCounts c{0, 0};
  for (auto& [irp, rec] : t.records) {
    if (rec.freed) continue;
    if (rec.allocated) c.allocated++;
    if (rec.location <= rec.stackCount) c.inFlight++;
  }
  return c;
}

// Flags two kinds of leftovers: driver-allocated IRPs never freed, and IRPs sent to this driver
// and not completed. Each record is reported once. Returns the number found on this call.
size_t VerifyNoIrpsAtUnload(PDRIVER_OBJECT DriverObject, const void* moduleAddress, const std::string& who) {
  const void* base = ModuleOf(moduleAddress).base;
  std::vector<std::string> found;
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& [irp, rec] : t.records) {
      if (rec.freed || rec.reported) continue;
      std::string why;
      // A managed IRP, or a module whose base dladdr could not find, never matches this test.
      if (rec.allocated && !rec.managed && base && rec.ownerBase == base) {
        why = "allocated by the driver and never freed";
      } else if (rec.location <= rec.stackCount) {
        // Scans the slots from the current location upward, that is, the drivers holding the IRP
        // now. For example, location 1 with StackCount 3 checks slots 0–2.
        for (size_t i = static_cast<size_t>(rec.location > 0 ? rec.location - 1 : 0); i < rec.drivers.size();
             ++i)
          if (rec.drivers[i] == DriverObject) why = "sent to the driver and never completed";
      }
      if (why.empty()) continue;
      found.push_back("IRP " + Hex(irp) + " " + why);
      rec.reported = true;  // report each leftover once
    }
  }
  if (!found.empty()) {
    std::string text = who + " unloaded with " + std::to_string(found.size()) + " IRP(s) outstanding:";
    for (auto& f : found) text += "\n  " + f;
    Stop(StopCode::IrpOutstandingAtUnload, text);
  }
  return found.size();
}

}  // namespace platform::km::io
