// Device reads done late: a read that fell due is done at the first point where kernel code runs on (a DPC
// routine starts, a thread goes on from a kernel wait below DISPATCH_LEVEL), once, and not before it is due.
#include "platform/km/dma_sync.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/km/km_test_support.h"

namespace {

namespace dma = platform::km::dma;
namespace clk = platform::km::clock;
using km_test::kMs;

// A source that counts its runs and, like a device model, plans nothing further after one.
struct Reads {
  int runs = 0;
  LONGLONG ranAt = 0;
  dma::DeferredReads source{[](void* self) {
                              auto* r = static_cast<Reads*>(self);
                              ++r->runs;
                              r->ranAt = clk::Now();
                              r->source.SetDue(dma::kNoneDue);
                            },
                            this};
};

struct PointCase {
  const char* name;
  void (*reach)();  // reaches one point on this thread, or on a DPC thread and waits for it
};

void DpcRoutine(KDPC*, PVOID, PVOID, PVOID) {}
void ReachDpc() {
  KDPC dpc;
  KeInitializeDpc(&dpc, DpcRoutine, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
}
void ReachWait() {
  LARGE_INTEGER none{};
  KeDelayExecutionThread(KernelMode, FALSE, &none);
}

TEST(DeferredDeviceReads, RunOnceAtTheFirstPointAfterTheyFallDue) {
  const std::vector<PointCase> cases = {{"a DPC routine starts", ReachDpc},
                                        {"a thread goes on from a wait", ReachWait}};
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.name);
    clk::ScopedManual manual;
    Reads reads;
    const LONGLONG due = clk::Now() + 2 * kMs;
    reads.source.SetDue(due);
    c.reach();
    EXPECT_EQ(reads.runs, 0) << "ran before it fell due";
    clk::Advance(2 * kMs);
    c.reach();
    EXPECT_EQ(reads.runs, 1);
    EXPECT_EQ(reads.ranAt, due);
    reads.source.SetDue(clk::Now());
    c.reach();
    EXPECT_EQ(reads.runs, 2);
    c.reach();
    EXPECT_EQ(reads.runs, 2) << "ran again with nothing due";
  }
}

TEST(DeferredDeviceReads, NotAtAPollAtDispatchLevel) {
  clk::ScopedManual manual;
  Reads reads;
  reads.source.SetDue(clk::Now());
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER none{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &none);
  KeLowerIrql(old);
  EXPECT_EQ(reads.runs, 0) << "a poll at DISPATCH_LEVEL may hold spin locks";
  ReachWait();
  EXPECT_EQ(reads.runs, 1);
}

}  // namespace
