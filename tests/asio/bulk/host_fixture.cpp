#include "tests/asio/bulk/host_fixture.h"

#include <string>
#include <thread>

#include "include/settings_keys.h"
#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "platform/km/system_thread.h"
#include "platform/win32/avrt.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/common/hang_guard.h"

namespace bulk_asio_test {

namespace {

HostState state;
IASIO* driver = nullptr;
ASIOBufferInfo* buffers = nullptr;
int bufferCount = 0;
ASIOlong frames = 0;

void OnSwitch(ASIOlong index, ASIOBool) {
  const int n = state.switches.load();
  for (int i = 0; i < bufferCount; ++i) {
    if (buffers[i].isInput) continue;
    auto* samples = static_cast<std::uint32_t*>(buffers[i].buffers[index]);
    for (ASIOlong f = 0; f < frames; ++f) samples[f] = SwitchWord(n, buffers[i].channelNum);
  }
  if (state.callOutputReady) driver->outputReady();
  ++state.switches;
}

ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  if (selector == kAsioResetRequest) ++state.resets;
  if (selector == kAsioEngineVersion) return 2;
  return 0;
}

ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

}  // namespace

std::uint32_t SwitchWord(int index, int channel) {
  return (static_cast<std::uint32_t>(index + 1) << 16) | (static_cast<std::uint32_t>(channel) << 8);
}

HostState& Host() { return state; }

std::uint32_t StoredRate() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD rate = 0;
  DWORD bytes = sizeof rate;
  const LONG e = RegQueryValueExW(key, kSamplingRateValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&rate), &bytes);
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? rate : 0;
}

void BulkAsioHostTest::SetUp() {
  ClientTest::SetUp();
  state.switches = 0;
  state.resets = 0;
  state.callOutputReady = false;
}

void BulkAsioHostTest::TearDown() {
  Release();
  log_.reset();
  platform::win32::mmcss::SetRefusal(platform::win32::mmcss::Refusal::None);
  platform::km::threads::FailCreations(0);
  platform::win32::FailThreadCreations(0);
  ClientTest::TearDown();
}

void BulkAsioHostTest::Release() {
  if (asio_ != nullptr) Call([&] { asio_->Release(); });
  asio_ = nullptr;
  driver = nullptr;
}

IASIO* BulkAsioHostTest::CreateAndInit() {
  asio_ = CreateDriver();
  driver = asio_;
  if (asio_ == nullptr) return nullptr;
  ASIOBool result = ASIOFalse;
  Call([&] { result = asio_->init(nullptr); });
  return result == ASIOTrue ? asio_ : nullptr;
}

ASIOError BulkAsioHostTest::CreateBuffers(int inputs, int outputs, ASIOlong size) {
  buffers_.clear();
  for (int i = 0; i < inputs; ++i) buffers_.push_back({ASIOTrue, i, {nullptr, nullptr}});
  for (int i = 0; i < outputs; ++i) buffers_.push_back({ASIOFalse, i, {nullptr, nullptr}});
  buffers = buffers_.data();
  bufferCount = static_cast<int>(buffers_.size());
  frames = size;
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->createBuffers(buffers_.data(), bufferCount, size, &callbacks); });
  return e;
}

ASIOError BulkAsioHostTest::StartDriver() {
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  return e;
}

ASIOError BulkAsioHostTest::StopDriver() {
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->stop(); });
  return e;
}

ASIOError BulkAsioHostTest::SetRate(ASIOSampleRate rate) {
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->setSampleRate(rate); });
  return e;
}

void BulkAsioHostTest::ReturnsWithin(const std::function<void()>& call, LONGLONG limitMs,
                                     const std::function<void()>& atFirstWait) {
  bool waited = false;
  std::atomic<bool> done{false};
  std::atomic<PKTHREAD> caller{nullptr};
  std::thread worker([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);  // the record outlives the thread until the stepping below is over
    caller = self;
    call();
    done = true;
  });
  // Time moves only while the call and the driver's threads wait for it: the limit counts the machine time
  // they were given, not how soon a loaded machine got round to running them.
  const LONGLONG end = platform::km::clock::Now() + limitMs * platform::km::clock::kTicksPerMillisecond;
  while (!done && platform::km::clock::Now() < end) {
    asio_test::PollOrReportHang(
        [&] {
          return done ||
                 (caller.load() != nullptr && platform::km::ThreadWaiting(caller.load()) && DriverThreadsWait());
        },
        "a driver call's wait or return");
    if (!done && !waited && atFirstWait) {
      // The call waits for time only once everything it set off in the kernel does too: the moment is the
      // same every run. A wait the kernel ends without time is not that moment.
      Settle();
      if (!done) {
        atFirstWait();
        waited = true;
      }
    }
    if (!done) Step(platform::km::clock::kTicksPerMillisecond);
  }
  // A moment of real time for a call that returned at the last step.
  WaitFor([&] { return done.load(); }, asio_test::kHangLimit);
  if (!done) {
    std::string what = "a driver call's return within ";
    what += std::to_string(limitMs);
    what += " ms of machine time";
    asio_test::ReportHang(what);
  }
  worker.join();
  ObDereferenceObject(caller.load());
}

bool BulkAsioHostTest::SwitchesReach(int count) {
  // Time moves only while the driver's threads wait for it. A stream thread a loaded machine ran late would
  // find its next halves read already and switch on without waiting, before the render pass had taken the
  // WRITE of the half it refills: that half would go out as idle bytes.
  return WaitFor([&] {
    if (state.switches.load() >= count) return true;
    if (!DriverThreadsWait()) return false;
    Step(platform::km::clock::kTicksPerMillisecond);
    return state.switches.load() >= count;
  });
}

ChannelLog& BulkAsioHostTest::Log() {
  if (log_ == nullptr) log_ = std::make_unique<ChannelLog>(Adapter().functionalDeviceObject);
  return *log_;
}

}  // namespace bulk_asio_test
