/*
 * Runs deliberately faulty I/O snippets against a one-layer TestStack under a ScopedCapture, and
 * checks that each raises exactly one verifier stop of the expected code while the clean snippet
 * raises none. Each snippet installs a dispatch routine on layer 0 with Set. Most then send a
 * driver-allocated IRP through SendOwned, whose completion routine hands the IRP back so the
 * snippet can free it. The unload test leaves one allocated IRP and one pended built IRP
 * outstanding. It checks that VerifyNoIrpsAtUnload reports both in a single stop and reports
 * nothing on a repeat call, then completes and frees them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using platform::verifier::ScopedCapture;
using platform::verifier::StopCode;
using testing_io::TestStack;

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion at this level, so the allocating
// driver keeps the IRP and may free it afterwards.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }
// Set as a cancel routine only so that one is present at completion; nothing here cancels the IRP.
void NeverRuns(PDEVICE_OBJECT, PIRP) {}
// Work routine for the item that is queued twice; it has nothing to do.
void NoWork(PDEVICE_OBJECT, PVOID) {}

// A driver-owned IRP sent to a one-layer stack whose driver does what the snippet says.
PIRP SendOwned(TestStack& stack) {
  // The top device's StackSize gives the IRP one stack location per layer the call will pass
  // through.
  PIRP irp = IoAllocateIrp(stack.Top()->StackSize, FALSE);
  // The three TRUE arguments run TakeBack on success, error and cancel, so every outcome returns
  // the IRP here.
  IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
  IoCallDriver(stack.Top(), irp);
  return irp;
}

// One table row: a label for SCOPED_TRACE, the stop the row must raise, and the code that provokes
// it.
struct Snippet {
  const char* fault;
  StopCode expected;  // StopCode::Count_: none expected
  std::function<void(TestStack&)> run;
};

// Every row gets its own stack and capture, so a stop raised by one row cannot be counted against
// another.
TEST(IoVerifier, EachFaultySnippetStopsAndTheCleanOneDoesNot) {
  const Snippet snippets[] = {
      {"clean request and free", StopCode::Count_,
       [](TestStack& s) {
         // Baseline: a single completion, then a free after TakeBack has returned the IRP.
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS); });
         IoFreeIrp(SendOwned(s));
       }},
      {"completed twice", StopCode::IrpDoubleCompletion,
       [](TestStack& s) {
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) {
           // The first completion is legitimate; the second completes the same IRP again.
           TestStack::Complete(irp, STATUS_SUCCESS);
           return TestStack::Complete(irp, STATUS_SUCCESS);
         });
         IoFreeIrp(SendOwned(s));
       }},
      {"completed with its cancel routine set", StopCode::IrpCancelRoutineSet,
       [](TestStack& s) {
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) {
           // The cancel routine is still set at the moment the IRP is completed.
           IoSetCancelRoutine(irp, NeverRuns);
           return TestStack::Complete(irp, STATUS_SUCCESS);
         });
         IoFreeIrp(SendOwned(s));
       }},
      {"freed while in flight", StopCode::IrpMisuse,
       [](TestStack& s) {
         // held receives the IRP the dispatch routine pends, so the snippet can complete it later;
         // the routine runs inside SendOwned while held is still in scope.
         PIRP held = nullptr;
         s.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
           IoMarkIrpPending(irp);
           held = irp;
           return STATUS_PENDING;
         });
         PIRP irp = SendOwned(s);
         IoFreeIrp(irp);  // refused: the driver still holds it
         // Completing the held IRP runs TakeBack and returns it, so the second IoFreeIrp is
         // legitimate and only the first free raises the stop.
         TestStack::Complete(held, STATUS_SUCCESS);
         IoFreeIrp(irp);
       }},
      {"freed twice", StopCode::IrpMisuse,
       [](TestStack& s) {
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS); });
         PIRP irp = SendOwned(s);
         IoFreeIrp(irp);
         // Second free of a pointer that was already freed.
         IoFreeIrp(irp);
       }},
      {"completed with STATUS_PENDING", StopCode::IrpMisuse,
       [](TestStack& s) {
         // STATUS_PENDING is passed as the final completion status.
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_PENDING); });
         IoFreeIrp(SendOwned(s));
       }},
      {"driver IRP completed to the top without taking it back", StopCode::IrpMisuse,
       [](TestStack& s) {
         s.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS); });
         // Unlike SendOwned, no completion routine is set, so completion runs to the top with no
         // driver taking the IRP back before it is freed.
         PIRP irp = IoAllocateIrp(s.Top()->StackSize, FALSE);
         IoCallDriver(s.Top(), irp);
         IoFreeIrp(irp);
       }},
      {"MDL freed with its pages locked", StopCode::IrpMisuse,
       [](TestStack&) {
         // static keeps the buffer at a fixed address; the pages are locked and the MDL is then
         // freed without being unlocked.
         static char buffer[64];
         PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
         MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
         IoFreeMdl(mdl);
       }},
      {"work item queued twice", StopCode::IrpMisuse,
       [](TestStack& s) {
         // The blocker queued next waits on gate, which keeps the worker busy so item is still
         // queued at its second IoQueueWorkItem.
         PIO_WORKITEM item = IoAllocateWorkItem(s.Top());
         KEVENT gate;
         KeInitializeEvent(&gate, NotificationEvent, FALSE);
         // Keep the worker busy so the item is still queued when it is queued again.
         PIO_WORKITEM blocker = IoAllocateWorkItem(s.Top());
         IoQueueWorkItem(
             blocker,
             [](PDEVICE_OBJECT, PVOID g) { KeWaitForSingleObject(g, Executive, KernelMode, FALSE, nullptr); },
             DelayedWorkQueue, &gate);
         IoQueueWorkItem(item, NoWork, DelayedWorkQueue, nullptr);
         // Queuing the same item again while it is still queued raises the stop.
         IoQueueWorkItem(item, NoWork, DelayedWorkQueue, nullptr);
         // Signalling gate lets the blocker return; FlushWorkItems then drains the queue so both
         // items can be freed.
         KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
         platform::km::io::FlushWorkItems();
         IoFreeWorkItem(item);
         IoFreeWorkItem(blocker);
       }},
  };
  for (const auto& s : snippets) {
    SCOPED_TRACE(s.fault);
    TestStack stack(1);
    ScopedCapture capture;
    s.run(stack);
    // Count_ marks a row that must raise no stop at all.
    if (s.expected == StopCode::Count_) {
      EXPECT_TRUE(capture.Empty());
    } else {
      EXPECT_EQ(capture.Count(s.expected), 1u);
      // Exactly one stop of the expected code and no other stops.
      EXPECT_EQ(capture.Stops().size(), 1u);
    }
  }
}

TEST(IoVerifier, IrpsLeftOverWhenTheirDriverUnloadsAreReportedOnce) {
  TestStack stack(1);
  PIRP held = nullptr;
  stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  });
  // One IRP allocated by this module and never freed; one the I/O manager built, sent to the stack's
  // driver and never completed.
  PIRP leaked = IoAllocateIrp(1, FALSE);
  // The I/O manager signals this event and fills iosb when the built IRP completes; the event is
  // checked at the end.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Builds an internal device control request with no buffers, addressed to the stack's top
  // device.
  PIRP pending = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, 0),
                                               stack.Top(), nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  // The dispatch routine pends the IRP, so it stays outstanding.
  EXPECT_EQ(IoCallDriver(stack.Top(), pending), STATUS_PENDING);
  ScopedCapture capture;
  // The address of SendOwned, a function in this module, is what counts leaked as this module's
  // allocation; the expected 2 is leaked plus pending.
  EXPECT_EQ(platform::km::io::VerifyNoIrpsAtUnload(stack.Driver(), reinterpret_cast<const void*>(&SendOwned),
                                                   "driver Test"),
            2u);
  // Both IRPs are reported in a single stop of this code.
  ASSERT_EQ(capture.Count(StopCode::IrpOutstandingAtUnload), 1u);
  std::string text = capture.Stops()[0].text;
  // The stop text covers both kinds: the allocated IRP that was never freed and the built IRP that
  // was never completed.
  EXPECT_NE(text.find("never freed"), std::string::npos) << text;
  EXPECT_NE(text.find("never completed"), std::string::npos) << text;
  // Reported once: a second check finds nothing new.
  EXPECT_EQ(platform::km::io::VerifyNoIrpsAtUnload(stack.Driver(), reinterpret_cast<const void*>(&SendOwned),
                                                   "again"),
            0u);
  // Completing held finishes the built IRP, and the I/O manager then sets event, so its state
  // reads 1.
  TestStack::Complete(held, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // leaked is freed only now so that it counted as outstanding during both checks.
  IoFreeIrp(leaked);
}

}  // namespace
