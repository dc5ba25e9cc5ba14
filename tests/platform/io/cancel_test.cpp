/*
 * Tests IRP cancellation on a one-device test stack whose only driver parks every read with a
 * cancel routine. Send builds the read and installs Owner::Done as its completion routine, so the
 * owner records each final status and counts completions. Queue keeps the held IRP and counts how
 * often its cancel routine runs. The tests check that a second cancel does nothing, that a cancel
 * after the driver took the routine away only marks the IRP, that a racing completion and cancel
 * finish the IRP once, and how the cancel spin lock changes IRQL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using testing_io::TestStack;

namespace {

// A driver that queues one IRP with a cancel routine, as a driver holding a read does.
struct Queue {
  std::atomic<PIRP> held{nullptr};
  std::atomic<int> cancelRuns{0};
  // Static because the cancel routine gets no context argument; the fixture constructor points it
  // at its own queue before any IRP is held.
  static Queue* self;

  static void Cancel(PDEVICE_OBJECT, PIRP irp) {
    self->cancelRuns++;
    self->held = nullptr;
    // The routine is entered holding the cancel spin lock, acquired at the IRQL saved in
    // CancelIrql, so it releases it before completing.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  NTSTATUS Hold(PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    // Set last, after the IRP is marked pending and stored in held, so a cancel that finds the
    // routine also finds held filled in.
    IoSetCancelRoutine(irp, Cancel);
    return STATUS_PENDING;
  }
  // The driver's own completion: only the side that takes the cancel routine away may finish the IRP.
  bool CompleteHeld(NTSTATUS status) {
    PIRP irp = held;
    // IoSetCancelRoutine returns the previous routine; null means the cancel side already took it
    // and will complete the IRP, so this side must not touch it.
    if (!irp || !IoSetCancelRoutine(irp, nullptr)) return false;
    held = nullptr;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
  }
};
Queue* Queue::self = nullptr;

struct Owner {
  std::atomic<int> completions{0};
  NTSTATUS status = STATUS_PENDING;
  static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* o = static_cast<Owner*>(context);
    o->status = irp->IoStatus.Status;
    o->completions++;
    // Stops the I/O manager's own finishing of the IRP, so the test can still read its fields and
    // free it with IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

class Cancel : public ::testing::Test {
 protected:
  Cancel() {
    Queue::self = &queue;
    stack.Set(0, [this](PDEVICE_OBJECT, PIRP irp) { return queue.Hold(irp); });
  }
  PIRP Send() {
    PIRP irp = IoAllocateIrp(stack.Top()->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // All three flags are TRUE, so Done runs on success, error and cancel alike.
    IoSetCompletionRoutine(irp, Owner::Done, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_PENDING);
    return irp;
  }
  TestStack stack{1};
  Queue queue;
  Owner owner;
};

TEST_F(Cancel, TheCancelRoutineRunsOnceHowEverOftenTheIrpIsCancelled) {
  PIRP irp = Send();
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_FALSE(IoCancelIrp(irp));  // the routine is gone: nothing left to call
  EXPECT_EQ(queue.cancelRuns.load(), 1);
  EXPECT_EQ(owner.completions.load(), 1);
  EXPECT_EQ(owner.status, STATUS_CANCELLED);
  EXPECT_TRUE(irp->Cancel);
  IoFreeIrp(irp);
}

TEST_F(Cancel, AnIrpTheDriverAlreadyTookBackIsOnlyMarked) {
  PIRP irp = Send();
  // The driver is completing it: the cancel routine is cleared first.
  PDRIVER_CANCEL previous = IoSetCancelRoutine(irp, nullptr);
  EXPECT_NE(previous, nullptr);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(queue.cancelRuns.load(), 0);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(owner.status, STATUS_SUCCESS);
  IoFreeIrp(irp);
}

TEST_F(Cancel, CancelAndCompletionRacingFinishTheIrpExactlyOnce) {
  // Repeated so that both orders of the two threads get a chance to happen; the counters are reset
  // because one fixture serves every round.
  for (int round = 0; round < 100; ++round) {
    owner.completions = 0;
    owner.status = STATUS_PENDING;
    queue.cancelRuns = 0;
    PIRP irp = Send();
    std::atomic<bool> go{false};
    bool completedByDriver = false;
    // Both threads spin on go, so they start as close together as possible.
    std::thread completer([&] {
      while (!go) {
      }
      completedByDriver = queue.CompleteHeld(STATUS_SUCCESS);
    });
    std::thread canceller([&] {
      while (!go) {
      }
      IoCancelIrp(irp);
    });
    go = true;
    completer.join();
    canceller.join();
    ASSERT_EQ(owner.completions.load(), 1);
    // Exactly one side wins: if the driver completed, the cancel routine must not have run;
    // otherwise it ran once.
    ASSERT_EQ(completedByDriver ? 0 : 1, queue.cancelRuns.load());
    ASSERT_EQ(owner.status, completedByDriver ? STATUS_SUCCESS : STATUS_CANCELLED);
    IoFreeIrp(irp);
  }
}

TEST_F(Cancel, TheCancelSpinLockRaisesToDispatchAndRestores) {
  KIRQL old;
  IoAcquireCancelSpinLock(&old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  IoReleaseCancelSpinLock(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
