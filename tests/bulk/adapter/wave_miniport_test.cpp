// The wave miniport as the engine's DPCs reach it: a miniport that goes away is forgotten only once no
// DPC holds it, and a DPC queued before that has run by then.
#include <atomic>
#include <thread>

#include "platform/km/dpc.h"
#include "tests/bulk/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

struct DpcUse {
  CUSBAudioAdapter* adapter = nullptr;
  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::atomic<bool> ran{false};
  IUSBWaveRTMiniport* seen = nullptr;
  bool spin = false;
};

// As the engine's DPCs use the miniport: under the adapter's lock, for as long as the call takes.
void UseMiniport(KDPC*, PVOID context, PVOID, PVOID) {
  auto* use = static_cast<DpcUse*>(context);
  KLOCK_QUEUE_HANDLE lock;
  use->seen = use->adapter->AcquireWaveMiniport(&lock);
  if (use->seen != nullptr) use->seen->CheckNotifications(kDirectionRender);
  use->holding = true;
  while (use->spin && !use->letGo) {
  }
  use->adapter->ReleaseWaveMiniport(&lock);
  use->ran = true;
}

TEST_F(AdapterTest, AMiniportIsForgottenOnlyOnceNoDpcHoldsIt) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  IUSBWaveRTMiniport* miniport = adapter->waveMiniport;
  ASSERT_NE(miniport, nullptr);

  DpcUse use;
  use.adapter = adapter;
  use.spin = true;
  KDPC dpc;
  KeInitializeDpc(&dpc, UseMiniport, &use);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  while (!use.holding) std::this_thread::yield();

  std::atomic<bool> forgotten{false};
  std::thread miniportGoing([&] {
    adapter->ForgetWaveMiniport(miniport);
    forgotten = true;
  });
  // The DPC still holds the miniport: it cannot have been forgotten.
  EXPECT_FALSE(forgotten);
  EXPECT_EQ(adapter->waveMiniport, miniport);
  use.letGo = true;
  miniportGoing.join();
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(use.seen, miniport);
  EXPECT_EQ(adapter->waveMiniport, nullptr);

  // A DPC queued before the miniport goes has run when it is gone, and one after sees none.
  adapter->SetWaveMiniport(miniport);
  DpcUse before;
  before.adapter = adapter;
  KDPC queued;
  KeInitializeDpc(&queued, UseMiniport, &before);
  KeInsertQueueDpc(&queued, nullptr, nullptr);
  adapter->ForgetWaveMiniport(miniport);
  EXPECT_TRUE(before.ran);
  DpcUse after;
  after.adapter = adapter;
  KDPC late;
  KeInitializeDpc(&late, UseMiniport, &after);
  KeInsertQueueDpc(&late, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_TRUE(after.ran);
  EXPECT_EQ(after.seen, nullptr);
  adapter->SetWaveMiniport(miniport);
}

}  // namespace
}  // namespace adapter_test
