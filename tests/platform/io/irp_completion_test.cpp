/*
 * Tests how completion walks an IRP back up a three-layer test stack. Each completion routine set
 * by a layer runs with that layer's device object. Further tests cover how
 * STATUS_MORE_PROCESSING_REQUIRED, PendingReturned, the invoke-on flags, the priority boost and
 * IoReuseIrp change that walk. Record is the only completion routine used: each Routine passed to
 * it as context names the caller and appends to the fixture's shared calls vector, so tests
 * compare the order of names. NewIrp gives every IRP an owner routine that keeps it, so each test
 * frees its IRP itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using testing_io::TestStack;

namespace {

// One run of Record, captured at that moment: which routine ran, the device it was given, and the
// IRP's PendingReturned, status and boost.
struct Call {
  std::string who;
  PDEVICE_OBJECT device;
  bool pendingReturned;
  NTSTATUS status;
  CCHAR boost;
};

// Context for Record. result is what Record returns to the I/O manager, and propagatePending
// chooses whether Record marks the IRP pending again.
struct Routine {
  std::string name;
  std::vector<Call>* calls;
  NTSTATUS result = STATUS_SUCCESS;
  bool propagatePending = true;
};

// Logs the call, then returns the configured result. When the IRP came back pending, Record marks
// it pending again so the layer above also sees PendingReturned. With propagatePending false it
// models a routine that leaves this out.
NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* r = static_cast<Routine*>(context);
  r->calls->push_back(
      {r->name, device, irp->PendingReturned != FALSE, irp->IoStatus.Status, irp->PriorityBoost});
  // A routine returning STATUS_MORE_PROCESSING_REQUIRED stops the walk and takes the IRP back, so
  // it does not mark it.
  if (r->propagatePending && irp->PendingReturned && r->result != STATUS_MORE_PROCESSING_REQUIRED)
    IoMarkIrpPending(irp);
  return r->result;
}

// An IRP as a driver allocates one for a request of its own: its routine takes it back.
PIRP NewIrp(PDEVICE_OBJECT target, Routine* owner) {
  // The top device's StackSize gives a location to the top and to each layer below it; the
  // allocating owner has no location of its own.
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  // A fresh IRP has no current location, so the request goes into the next one, the one the top
  // device will see as current.
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  // Returning STATUS_MORE_PROCESSING_REQUIRED makes completion end at the owner and leave the IRP
  // alive, which is why every test calls IoFreeIrp.
  owner->result = STATUS_MORE_PROCESSING_REQUIRED;
  IoSetCompletionRoutine(irp, Record, owner, TRUE, TRUE, TRUE);
  return irp;
}

// Reduces a call log to the routine names in call order, for comparison with an expected list.
std::vector<std::string> Names(const std::vector<Call>& calls) {
  std::vector<std::string> n;
  for (const auto& c : calls) n.push_back(c.who);
  return n;
}

class IrpCompletion : public ::testing::Test {
 protected:
  // top (2) and middle (1) pass the IRP down with a completion routine each; bottom (0) completes it.
  void PassWithRoutine(int layer, Routine* r) {
    // The dispatch passes to stack[layer - 1], so layer must be at least 1. It captures r, so the
    // routine set is the one given when the dispatch was installed.
    stack.Set(layer, [this, layer, r](PDEVICE_OBJECT d, PIRP irp) {
      // The routine is set after the copy; the copy does not carry the completion routine fields.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, Record, r, TRUE, TRUE, TRUE);
      return IoCallDriver(stack[layer - 1], irp);
    });
  }
  // Index 0 is the bottom device and index 2 is the top, the one stack.Top() returns.
  TestStack stack{3};
  std::vector<Call> calls;
  // All three routines append to the same calls vector, so a single log shows their order.
  Routine owner{"owner", &calls}, top{"top", &calls}, middle{"middle", &calls};
};

TEST_F(IrpCompletion, RoutinesRunBottomUpEachWithItsOwnDevice) {
  PassWithRoutine(2, &top);
  PassWithRoutine(1, &middle);
  stack.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS, 5); });
  PIRP irp = NewIrp(stack.Top(), &owner);
  EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_SUCCESS);
  // Middle's routine was set in the bottom's location, so it runs first. Top's comes next, and the
  // owner's last.
  ASSERT_EQ(Names(calls), (std::vector<std::string>{"middle", "top", "owner"}));
  EXPECT_EQ(calls[0].device, stack[1]);
  EXPECT_EQ(calls[1].device, stack[2]);
  EXPECT_EQ(calls[2].device, nullptr);  // the allocator has no stack location of its own
  EXPECT_EQ(irp->IoStatus.Information, 5u);
  IoFreeIrp(irp);
}

TEST_F(IrpCompletion, MoreProcessingRequiredStopsTheWalkWhereItIsReturned) {
  struct Case {
    const char* stopAt;
    std::vector<std::string> first;   // routines run by the bottom's completion
    std::vector<std::string> second;  // and by the stopping driver completing it again
  } cases[] = {
      {"middle", {"middle"}, {"middle", "top", "owner"}},
      {"top", {"middle", "top"}, {"middle", "top", "owner"}},
      {"none", {"middle", "top", "owner"}, {"middle", "top", "owner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAt);
    calls.clear();
    // Only the layer named by stopAt returns STATUS_MORE_PROCESSING_REQUIRED. With "none", the
    // first pass already reaches the owner.
    middle.result = std::string(c.stopAt) == "middle" ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
    top.result = std::string(c.stopAt) == "top" ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
    PassWithRoutine(2, &top);
    PassWithRoutine(1, &middle);
    stack.Set(0, [](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS); });
    PIRP irp = NewIrp(stack.Top(), &owner);
    // The return value is not checked here; only the routines that ran matter.
    IoCallDriver(stack.Top(), irp);
    EXPECT_EQ(Names(calls), c.first);
    // calls is not cleared, so c.second is cumulative. For "middle" the second completion adds top
    // and owner; for "top" it adds only owner. The walk resumes above the layer that stopped it.
    if (calls.back().who != "owner") {
      // The driver that stopped the walk owns the IRP again and finishes it later.
      middle.result = top.result = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      EXPECT_EQ(Names(calls), c.second);
    }
    IoFreeIrp(irp);
  }
}

TEST_F(IrpCompletion, PendingReturnedReachesTheOwnerOnlyWhenEveryLayerPropagatesIt) {
  enum TopMode { kSkip, kRoutinePropagates, kRoutineForgets };
  struct Case {
    const char* what;
    bool bottomPends;
    TopMode top;
    bool ownerSeesPending;
  } cases[] = {
      {"synchronous completion", false, kRoutinePropagates, false},
      {"pending, top skips its location", true, kSkip, true},
      {"pending, top's routine marks it", true, kRoutinePropagates, true},
      {"pending, top's routine forgets it", true, kRoutineForgets, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    top.result = STATUS_SUCCESS;
    // Only kRoutinePropagates re-marks the IRP. In kSkip the top's routine is not installed, so
    // the flag is unused.
    top.propagatePending = c.top == kRoutinePropagates;
    if (c.top == kSkip) {
      // In this mode the top layer registers no completion routine of its own.
      stack.Set(2, [this](PDEVICE_OBJECT d, PIRP irp) { return stack.PassDown(d, irp); });
    } else {
      PassWithRoutine(2, &top);
    }
    // The middle layer copies its location on without a routine: the I/O manager propagates for it.
    stack.Set(1, [this](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      return IoCallDriver(stack[0], irp);
    });
    // Holds the IRP the bottom pended, so the test can complete it after IoCallDriver has returned
    // STATUS_PENDING.
    PIRP held = nullptr;
    // Captures c and held by reference; both live until the end of this loop pass.
    stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
      if (!c.bottomPends) return TestStack::Complete(irp, STATUS_SUCCESS);
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    });
    PIRP irp = NewIrp(stack.Top(), &owner);
    NTSTATUS returned = IoCallDriver(stack.Top(), irp);
    if (c.bottomPends) {
      EXPECT_EQ(returned, STATUS_PENDING);
      TestStack::Complete(held, STATUS_SUCCESS);
    }
    ASSERT_EQ(calls.back().who, "owner");
    // Case "pending, top's routine forgets it": the bottom pends, the middle's location
    // propagates, and top's routine does not re-mark. The owner then sees PendingReturned false.
    EXPECT_EQ(calls.back().pendingReturned, c.ownerSeesPending);
    IoFreeIrp(irp);
  }
}

TEST_F(IrpCompletion, RoutinesRunOnlyForTheOutcomesTheyAskedFor) {
  struct Case {
    bool onSuccess, onError, onCancel;
    NTSTATUS status;
    bool cancelled;
    bool invoked;
  } cases[] = {
      {true, false, false, STATUS_SUCCESS, false, true},
      {true, false, false, STATUS_UNSUCCESSFUL, false, false},
      {false, true, false, STATUS_UNSUCCESSFUL, false, true},
      {false, true, false, STATUS_SUCCESS, false, false},
      {false, false, true, STATUS_CANCELLED, true, true},
      {false, false, true, STATUS_CANCELLED, false, false},
      {false, true, false, STATUS_BUFFER_OVERFLOW, false, true},  // a warning is not success
  };
  for (const auto& c : cases) {
    calls.clear();
    // Top sets its routine with this case's three flags and passes to stack[1], which completes at
    // once.
    stack.Set(2, [&](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, Record, &middle, c.onSuccess, c.onError, c.onCancel);
      return IoCallDriver(stack[1], irp);
    });
    stack.Set(1, [&](PDEVICE_OBJECT, PIRP irp) {
      // The completing driver sets Cancel. STATUS_CANCELLED with Cancel false does not count as
      // cancelled, as the sixth case shows.
      irp->Cancel = c.cancelled;
      return TestStack::Complete(irp, c.status);
    });
    middle.result = STATUS_SUCCESS;
    PIRP irp = NewIrp(stack.Top(), &owner);
    IoCallDriver(stack.Top(), irp);
    // The owner is always called, because NewIrp sets all three flags TRUE.
    std::vector<std::string> expected = {"owner"};
    if (c.invoked) expected.insert(expected.begin(), "middle");
    EXPECT_EQ(Names(calls), expected) << "status " << std::hex << c.status;
    IoFreeIrp(irp);
  }
}

TEST_F(IrpCompletion, TheCompletingDriversBoostIsRecordedOnTheIrp) {
  // Casting IO_NO_INCREMENT gives both elements the same type, as the braced list requires.
  for (CCHAR boost : {CCHAR(IO_NO_INCREMENT), IO_SOUND_INCREMENT}) {
    calls.clear();
    // The top completes the IRP itself, so the owner's routine is the only one called, hence
    // exactly one Call.
    stack.Set(2,
              [&](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, STATUS_SUCCESS, 0, boost); });
    PIRP irp = NewIrp(stack.Top(), &owner);
    IoCallDriver(stack.Top(), irp);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].boost, boost);
    EXPECT_EQ(irp->PriorityBoost, boost);
    IoFreeIrp(irp);
  }
}

TEST_F(IrpCompletion, AReusedIrpCarriesEachRoundsResult) {
  const NTSTATUS results[] = {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_DEVICE_NOT_CONNECTED, STATUS_SUCCESS};
  size_t round = 0;
  // round is captured by reference, so each IoCallDriver completes with that round's entry of
  // results.
  stack.Set(2, [&](PDEVICE_OBJECT, PIRP irp) { return TestStack::Complete(irp, results[round]); });
  PIRP irp = IoAllocateIrp(stack.Top()->StackSize, FALSE);
  // Counted after the single allocation, so the loop must not change the count.
  auto before = platform::km::io::CountIrps();
  for (round = 0; round < std::size(results); ++round) {
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // Reset every round, because the routine has to be set again on the reused IRP.
    owner.result = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, Record, &owner, TRUE, TRUE, TRUE);
    IoCallDriver(stack.Top(), irp);
    EXPECT_EQ(calls.back().status, results[round]);
  }
  EXPECT_EQ(calls.size(), std::size(results));
  EXPECT_EQ(platform::km::io::CountIrps().allocated, before.allocated);
  IoFreeIrp(irp);
  // Only the final IoFreeIrp releases the IRP: one less than the count before the loop.
  EXPECT_EQ(platform::km::io::CountIrps().allocated, before.allocated - 1);
}

}  // namespace
