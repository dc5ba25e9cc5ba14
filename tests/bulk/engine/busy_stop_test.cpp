// A stop while captured transfers complete faster than the capture DPC hands them on (completions on
// another processor, or a conversion slower than the stream). A render stop waits for the render
// resubmission DPC, which may be queued behind the capture DPC on the same processor: the capture DPC must
// yield after a short run, since the capture direction never goes quiet while it streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/km/dispatcher.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

namespace clock = platform::km::clock;

// Holds the capture DPC inside each transfer it hands on (at the capture notification, its last step)
// until the test lets it go on: the test decides how long a delivery takes.
class DeliveryGate {
 public:
  void Pass() {
    std::unique_lock lock(lock_);
    if (!armed_) return;
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return go_ || !armed_; });
    go_ = false;
    parked_ = false;
  }
  bool Parked() {
    std::lock_guard lock(lock_);
    return parked_;
  }
  // Lets a parked delivery go on.
  void Release() {
    std::lock_guard lock(lock_);
    if (parked_) go_ = true;
    changed_.notify_all();
  }
  void Arm(bool armed) {
    std::lock_guard lock(lock_);
    armed_ = armed;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool parked_ = false;
  bool go_ = false;
};

class GatedMiniport : public RecordingMiniport {
 public:
  using RecordingMiniport::RecordingMiniport;
  DeliveryGate gate;
  STDMETHODIMP_(void) CheckNotifications(UCHAR direction) override {
    RecordingMiniport::CheckNotifications(direction);
    if (direction == kCapture) gate.Pass();
  }
};

class BusyCaptureStop : public EngineTest {
 protected:
  GatedMiniport* UseGatedMiniport() {
    auto gated = std::make_unique<GatedMiniport>(adapter_);
    GatedMiniport* raw = gated.get();
    adapter_->ForgetWaveMiniport(miniport_.get());
    miniport_ = std::move(gated);
    adapter_->SetWaveMiniport(raw);
    return raw;
  }
};

// A DPC of the test, queued behind the capture DPC on its processor: it notes how many completed capture
// transfers still waited for the capture DPC when it ran.
struct QueuedBehind {
  KDPC dpc;
  StreamEngine* engine = nullptr;
  std::atomic<int> waiting{-1};

  static void Run(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<QueuedBehind*>(context);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&self->engine->captureListLock, &lock);
    int count = 0;
    for (LIST_ENTRY* e = self->engine->captureDoneList.Flink; e != &self->engine->captureDoneList; e = e->Flink)
      ++count;
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    self->waiting = count;
  }
};

// While the capture DPC hands one transfer on, forty more complete and another DPC is queued on its
// processor: that DPC, the render resubmission in a stop, runs after a short run of deliveries, not once the
// capture direction has gone quiet (which, with transfers arriving faster than they are handed on, is
// never).
TEST_F(BusyCaptureStop, CaptureDeliveryYieldsToDpcsQueuedBehindIt) {
  const StreamFormat format{2, 16, 48000};
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, format.rate), STATUS_SUCCESS);
  GatedMiniport* miniport = UseGatedMiniport();
  KeSetTargetProcessorDpc(&Engine().captureDpc, 0);

  clock::ScopedManual manual;
  ASSERT_NO_FATAL_FAILURE(RunWhileStepping([&] { StartWindowsStreams(format); }));
  const LONGLONG transferTicks =
      static_cast<LONGLONG>(CaptureLayout(&Adapter()).FramesInBytes(Adapter().captureTransferBytes)) *
      clock::kTicksPerSecond / format.rate;
  ASSERT_GT(transferTicks, 0);
  for (int ms = 0; ms < 50; ++ms) Step(clock::kTicksPerMillisecond);
  // Windows render stops first, so no render DPC wants the miniport the held capture DPC holds.
  Adapter().ClearWdmRunning(kRender);
  KeFlushQueuedDpcs();

  miniport->gate.Arm(true);
  ASSERT_TRUE(WaitFor([&] {
    if (miniport->gate.Parked()) return true;
    clock::Advance(transferTicks);
    Device().Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }));
  // Forty more transfers complete meanwhile (the free buffers' turn comes as a completion's would).
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Engine().captureListLock, &lock);
    for (int i = 0; i < 40 && !IsListEmpty(&Engine().captureFreeList); ++i)
      InsertTailList(&Engine().captureDoneList, RemoveHeadList(&Engine().captureFreeList));
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  QueuedBehind behind;
  behind.engine = &Engine();
  KeInitializeDpc(&behind.dpc, &QueuedBehind::Run, &behind);
  KeSetTargetProcessorDpc(&behind.dpc, 0);
  ASSERT_TRUE(KeInsertQueueDpc(&behind.dpc, nullptr, nullptr));
  miniport->gate.Arm(false);
  KeFlushQueuedDpcs();

  EXPECT_GE(behind.waiting.load(), 40 - static_cast<int>(kCaptureSlotLimit))
      << "the DPC queued behind the capture DPC waited for it to hand on every transfer";
  RunWhileStepping([&] { StopWindowsStreams(); });
  EXPECT_TRUE(ThreadsGone());
}

}  // namespace
}  // namespace engine_test
