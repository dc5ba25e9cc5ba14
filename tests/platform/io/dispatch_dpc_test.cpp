#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/km/dpc_interrupt.h"
#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/test_stack.h"

using testing_io::TestStack;

namespace {

struct Ran {
  std::atomic<bool> done{false};
  std::thread::id thread;
  KIRQL irql = PASSIVE_LEVEL;
};

void Note(KDPC*, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<Ran*>(context);
  r->thread = std::this_thread::get_id();
  r->irql = KeGetCurrentIrql();
  r->done = true;
}

// A DPC a dispatch routine queues below DISPATCH_LEVEL on its own idle processor runs as the processor takes
// the DPC interrupt, on the calling thread before the call returns (as on Windows), not on the processor's
// DPC thread later. A low-importance DPC, one queued at DISPATCH_LEVEL and one queued outside any dispatch
// routine are the DPC thread's.
TEST(DispatchDpc, RunsOnTheCallingThreadOnlyWhereTheProcessorTakesItAtOnce) {
  struct Case {
    const char* name;
    bool inDispatch;
    KDPC_IMPORTANCE importance;
    bool atDispatchLevel;
    bool onCaller;
  };
  const Case cases[] = {
      {"dispatch routine at PASSIVE_LEVEL", true, MediumImportance, false, true},
      {"high importance", true, HighImportance, false, true},
      {"low importance", true, LowImportance, false, false},
      {"queued at DISPATCH_LEVEL", true, MediumImportance, true, false},
      {"outside a dispatch routine", false, MediumImportance, false, false},
  };
  TestStack stack(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeFlushQueuedDpcs();
    while (!platform::km::dpc::QueuesIdle()) std::this_thread::yield();
    Ran ran;
    KDPC dpc;
    KeInitializeDpc(&dpc, Note, &ran);
    KeSetImportanceDpc(&dpc, c.importance);
    bool doneWhenQueued = false;
    const auto queue = [&] {
      KIRQL old = PASSIVE_LEVEL;
      if (c.atDispatchLevel) KeRaiseIrql(DISPATCH_LEVEL, &old);
      EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
      doneWhenQueued = ran.done;
      if (c.atDispatchLevel) KeLowerIrql(old);
    };
    if (c.inDispatch) {
      stack.Set(0, [&](PDEVICE_OBJECT, PIRP irp) {
        queue();
        return TestStack::Complete(irp, STATUS_SUCCESS);
      });
      PIRP irp = IoAllocateIrp(stack.Top()->StackSize, FALSE);
      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
      IoSetCompletionRoutine(
          irp,
          [](PDEVICE_OBJECT, PIRP done, PVOID) {
            IoFreeIrp(done);
            return STATUS_MORE_PROCESSING_REQUIRED;
          },
          nullptr, TRUE, TRUE, TRUE);
      EXPECT_EQ(IoCallDriver(stack.Top(), irp), STATUS_SUCCESS);
    } else {
      queue();
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeFlushQueuedDpcs();
    ASSERT_TRUE(ran.done.load());
    EXPECT_TRUE(doneWhenQueued || !c.onCaller) << "ran before KeInsertQueueDpc returned";
    EXPECT_EQ(ran.thread == std::this_thread::get_id(), c.onCaller);
    EXPECT_EQ(ran.irql, DISPATCH_LEVEL);
  }
}

}  // namespace
