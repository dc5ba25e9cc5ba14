// IRP cancellation and the cancel spin lock.
#include "platform/km/io_internal.h"

#include "platform/km/cancel_hold.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace {
KSPIN_LOCK gCancelSpinLock = 0;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&gCancelSpinLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&gCancelSpinLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
  {
    auto& t = Irps();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.records.find(Irp);
    if (it == t.records.end() || it->second.freed) {
      Stop(StopCode::IrpMisuse, "IoCancelIrp of " + Hex(Irp) + ", which is no live IRP");
      return FALSE;
    }
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);  // read by completions on other processors
  // Whoever swaps the routine out owns the cancellation: the driver's own IoSetCancelRoutine(Irp, nullptr)
  // before completing races with this exchange, and exactly one side wins.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  if (Irp->CurrentLocation > Irp->StackCount) {
    Stop(StopCode::IrpMisuse,
         "IoCancelIrp: IRP " + Hex(Irp) + " has a cancel routine but is not held by any driver");
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  platform::km::cancel_hold::detail::RoutineTaken(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  // The routine runs holding the cancel spin lock and must release it (IoReleaseCancelSpinLock(CancelIrql)).
  routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
  if (platform::km::SpinLockHeldByCurrentThread(&gCancelSpinLock)) {
    Stop(StopCode::IrpMisuse, "a cancel routine returned without releasing the cancel spin lock");
    IoReleaseCancelSpinLock(irql);
  }
  return TRUE;
}
