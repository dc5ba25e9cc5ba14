#include "tests/bulk/engine/engine_fixture.h"

#include <atomic>
#include <thread>
#include <utility>

#include "platform/km/clock.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "sim/machine/margin_tables.h"

namespace engine_test {

void EngineTest::TearDown() {
  Unplug();
  blk_test::InstalledDriverTest::TearDown();
  platform::km::threads::FailCreations(0);
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
}

StreamOptions EngineTest::UseWideMargins(StreamOptions options) {
  for (const char16_t* name : {u"WdmAudioMargin.FS", u"WdmAudioMargin.HS", u"WdmAudioMargin.SS"})
    SetDeviceDword(name, 40);
  EXPECT_EQ(sim::machine::StoreBulkMarginFormulas(WideAsioMarginTable()), STATUS_SUCCESS);
  options.renderFifo = 200'000;
  options.captureFifo = 10'000'000;
  return options;
}

MarginFormulaTable EngineTest::WideAsioMarginTable() {
  return sim::machine::FlatMarginFormula(kWideAsioMarginMs);
}

NTSTATUS EngineTest::Start(std::shared_ptr<UacDevice> model, StreamOptions options, ULONG initialRate) {
  Unplug();
  if (initialRate != 0) deviceValues_.emplace_back(u"InitialSampleRate", initialRate);
  const std::u16string keyPath = blk_test::DeviceKeyPath(blk_test::InstancePath(*model, instanceId_));
  for (const auto& [name, value] : deviceValues_) {
    platform::registry::Key key;
    EXPECT_EQ(platform::registry::Tree().CreateKey(nullptr, keyPath, &key), STATUS_SUCCESS);
    EXPECT_EQ(platform::registry::Tree().SetValue(key, name, REG_DWORD, &value, sizeof(ULONG)),
              STATUS_SUCCESS);
  }
  deviceValues_.clear();
  device_ = std::make_shared<BulkStreamDevice>(std::move(model), std::move(options));
  platform::usb::PlugOptions plug;
  plug.instanceId = instanceId_;
  pdo_ = bus_->Plug(device_, plug);
  platform::km::pnp::DeviceInfo info{};
  if (pdo_ == nullptr || !platform::km::pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  if (!NT_SUCCESS(info.startStatus)) return info.startStatus;
  const NTSTATUS status = blk_test::QueryAdapter(pdo_, &adapter_);
  if (!NT_SUCCESS(status)) return status;
  if (!bindRecordingMiniport_) return STATUS_SUCCESS;
  miniport_ = std::make_unique<RecordingMiniport>(adapter_);
  adapter_->SetWaveMiniport(miniport_.get());
  return STATUS_SUCCESS;
}

void EngineTest::Unplug() {
  // Destroyed in reverse: the stand-in before the device model, both after the removal.
  if (device_ == nullptr) return;
  const std::shared_ptr<BulkStreamDevice> device = std::move(device_);
  const std::unique_ptr<RecordingMiniport> miniport = std::move(miniport_);
  CUSBAudioAdapter* const adapter = std::exchange(adapter_, nullptr);
  pdo_ = nullptr;
  // The stand-in goes before the adapter could call it again; removal tears the engine down.
  if (adapter != nullptr && miniport != nullptr) adapter->ForgetWaveMiniport(miniport.get());
  bus_->Unplug(device);
}

void EngineTest::StartWindowsStreams(const StreamFormat& format, ULONG bufferFrames) {
  ASSERT_EQ(adapter_->OpenStream(kRender, 1, format.channels, format.bits, format.rate), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->OpenStream(kCapture, 1, format.channels, format.bits, format.rate), STATUS_SUCCESS);
  // A caller on the manual clock steps it itself.
  const bool manual = platform::km::clock::IsManual();
  for (UCHAR direction : {kRender, kCapture})
    ASSERT_EQ(manual ? adapter_->StartStream(direction) : StartStreamOnMachineClock(direction), STATUS_SUCCESS);
  miniport_->StartRender(format.channels, format.BytesPerSample(), format.rate, bufferFrames);
  miniport_->StartCapture(format.channels, format.BytesPerSample(), bufferFrames);
  ASSERT_EQ(adapter_->ApplyWdmMargin(kRender), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->ApplyWdmMargin(kCapture), STATUS_SUCCESS);
}

void EngineTest::StopWindowsStreams() {
  adapter_->ClearWdmRunning(kRender);
  adapter_->ClearWdmRunning(kCapture);
  EXPECT_EQ(adapter_->StopStream(kRender), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->StopStream(kCapture), STATUS_SUCCESS);
  adapter_->CloseStream(kRender);
  adapter_->CloseStream(kCapture);
}

namespace {

LONG InFlight(StreamEngine& engine, UCHAR direction) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(direction ? &engine.captureInFlightLock : &engine.renderInFlightLock,
                                 &handle);
  const LONG count = direction ? engine.captureInFlight : engine.renderInFlight;
  KeReleaseInStackQueuedSpinLock(&handle);
  return count;
}

// An atomic read, not a write: the engine's own trace reads its statistics plainly once its loops ended.
LONG64 ReadStatistic(const LONG64 volatile& statistic) {
  return __atomic_load_n(&statistic, __ATOMIC_RELAXED);
}

}  // namespace

LONG EngineTest::InFlight(UCHAR direction) { return engine_test::InFlight(Engine(), direction); }

LONG64 EngineTest::Read(const LONG64 volatile& statistic) { return ReadStatistic(statistic); }

// Waits on the machine's own state, not on counters standing still: every thread the kernel knows (the
// device's pacer, the engine's loops, a caller stepping beside) waits and no DPC or work item is pending,
// so everything due at this instant has run on to its next wait.
void EngineTest::Settle() { platform::km::clock::WaitQuiescent(); }

void EngineTest::Step(LONGLONG ticks) {
  platform::km::clock::Advance(ticks);
  Settle();
}

void EngineTest::RunWhileStepping(const std::function<void()>& call, LONGLONG step) {
  std::atomic<bool> done{false};
  std::atomic<PKTHREAD> caller{nullptr};
  std::thread worker([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);  // the record outlives the thread until the stepping below is over
    caller = self;
    call();
    done = true;
  });
  for (;;) {
    // Time moves only while the caller waits for it, so everything else keeps up in between.
    while (!done && !(caller.load() != nullptr && platform::km::ThreadWaiting(caller.load())))
      std::this_thread::yield();
    if (done) break;
    platform::km::clock::Advance(step);
    Settle();
  }
  worker.join();
  while (caller.load() == nullptr) std::this_thread::yield();
  ObDereferenceObject(caller.load());
  Settle();
}

NTSTATUS EngineTest::StartStreamOnMachineClock(UCHAR direction) {
  platform::km::clock::ScopedManual manual;
  NTSTATUS status = STATUS_PENDING;
  RunWhileStepping([&] { status = Adapter().StartStream(direction); });
  return status;
}

bool EngineTest::LoopsIdle() const {
  StreamEngine& engine = adapter_->engine;
  return KeReadStateEvent(&engine.captureRun) == 0 && KeReadStateEvent(&engine.renderRun) == 0 &&
         engine.captureInFlight == 0 && engine.renderInFlight == 0 && adapter_->captureThread != nullptr &&
         adapter_->renderThread != nullptr && platform::km::ThreadWaiting(adapter_->captureThread) &&
         platform::km::ThreadWaiting(adapter_->renderThread);
}

bool EngineTest::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace engine_test
