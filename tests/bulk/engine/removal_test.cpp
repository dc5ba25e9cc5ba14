// The device pulled in every state the engine can be in: a start waiting for the device clock (before and
// after the capture thread runs), a stop idling the render interface, a power-down queried and done, a
// stalled pipe being reset, and a forced rate change re-registering the wave filter. Each state is held
// where it is (a control request kept on the wire, or a call that leaves the engine idle) and checked
// before the bus loses the device and the PnP manager hears of it; afterwards the client closes what it
// opened and the device is removed. Every case must end with no stream thread, nothing in flight, nothing
// held by the device, and a driver that unloads leaving no pool block or IRP behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "sim/devices/uac/uac_codes.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

using platform::usb::SetupPacket;
namespace pnp = platform::km::pnp;
namespace power = platform::km::power;

constexpr ULONG kRate = 44100;  // the 44.1 kHz clock reports its validity: a start asks the device
constexpr StreamFormat kFormat{2, 16, kRate};

// Holds one request where it is: the (skip + 1)-th call of Pass that `match` accepts waits until Open;
// every other call goes straight on.
class Gate {
 public:
  explicit Gate(std::function<bool(const SetupPacket&)> match, unsigned skip = 0)
      : match_(std::move(match)), skip_(skip) {}

  void Pass(const SetupPacket& setup) {
    std::unique_lock lock(lock_);
    if (open_ || !match_(setup) || seen_++ != skip_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True once a request is held (the limit only guards against a hang).
  bool WaitHeld() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<bool(const SetupPacket&)> match_;
  unsigned skip_;
  unsigned seen_ = 0;
  bool held_ = false;
  bool open_ = false;
};

bool ClockValidityRead(const SetupPacket& s) {
  return s.bmRequestType == 0xA1 && s.bRequest == sim::uac::req::kCur && (s.wValue >> 8) == sim::uac::cs::kClockValid;
}

bool RenderInterfaceIdled(const SetupPacket& s) {
  return s.bmRequestType == 0x01 && s.bRequest == USB_REQUEST_SET_INTERFACE && s.wValue == 0 &&
         s.wIndex == models::kRenderInterface;
}

bool CaptureHaltCleared(const SetupPacket& s) {
  return s.bmRequestType == 0x02 && s.bRequest == USB_REQUEST_CLEAR_FEATURE &&
         s.wValue == USB_FEATURE_ENDPOINT_STALL && s.wIndex == models::kCaptureEndpoint;
}

bool IsSet(KEVENT& event) { return KeReadStateEvent(&event) != 0; }

// The wave miniport stand-in whose unregistration (the first step of a rate change) waits at a gate.
class GatedMiniport : public RecordingMiniport {
 public:
  GatedMiniport(IUSBAudioAdapter* adapter, std::shared_ptr<Gate> gate)
      : RecordingMiniport(adapter), gate_(std::move(gate)) {}
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT) override {
    gate_->Pass({});
    return STATUS_SUCCESS;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class Removal;

struct RemovalCase {
  const char* name;
  // Brings the engine into the state and checks that it got there.
  void (Removal::*reach)();
  // The client's call held in the state, when there is one, answers this.
  std::optional<NTSTATUS> clientStatus;
  // Transfers were in flight: their failure alone ends both threads, before any client stops.
  bool threadsEndOnLoss;
};

class Removal : public EngineTest, public ::testing::WithParamInterface<RemovalCase> {
 public:
  void StartHeldBeforeCaptureThread() { StartHeldInClockWait(0, false); }
  void StartHeldBeforeRenderThread() { StartHeldInClockWait(1, true); }

  // The last stop: render's thread has drained its transfers and is idling its interface; capture still
  // streams (its stop comes next).
  void StopHeldIdlingRender() {
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    UseGate(std::make_shared<Gate>(RenderInterfaceIdled));
    RunClient([this] {
      client_->ClearWdmRunning(kRender);
      client_->ClearWdmRunning(kCapture);
      client_->StopStream(kRender);
      return client_->StopStream(kCapture);
    });
    clientStarts_ = 0;
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_EQ(Adapter().renderStreams, 0);
    EXPECT_EQ(Adapter().captureStreams, 1);
    EXPECT_EQ(Adapter().renderThread, nullptr) << "the stopper took it";
    EXPECT_NE(Adapter().captureThread, nullptr);
    EXPECT_TRUE(IsSet(Engine().renderStop));
    EXPECT_FALSE(IsSet(Engine().captureStop));
    EXPECT_EQ(Engine().renderInFlight, 0);
  }

  void D3Queried() {
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    ASSERT_EQ(power::SendDevicePowerIrp(pdo_, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectLoopsIdled());
    EXPECT_EQ(Adapter().powerDownPending, 1);
    EXPECT_EQ(Adapter().devicePowerState, 1u);
  }

  void InD3() {
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    ASSERT_EQ(power::ChangeDevicePowerState(pdo_, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectLoopsIdled());
    EXPECT_EQ(Adapter().powerDownPending, 0);
    EXPECT_EQ(Adapter().devicePowerState, 4u);
  }

  // A capture transfer stalls: the capture loop has aborted both pipes, seen them idle and is clearing
  // the endpoint's halt.
  void StallResetHeld() {
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    UseGate(std::make_shared<Gate>(CaptureHaltCleared));
    Device().StallTransfer(models::kCaptureEndpoint);
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).stalls, 1u);
    EXPECT_TRUE(IsSet(Engine().captureReset));
    EXPECT_EQ(Engine().captureInFlight, 0);
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).held, 0u);
  }

  // A forced rate change while Windows streams: it holds the adapter's mutex and has begun taking the
  // wave filter down.
  void RateChangeHeld() {
    auto gate = std::make_shared<Gate>([](const SetupPacket&) { return true; });
    gate_ = gate;
    Adapter().ForgetWaveMiniport(miniport_.get());
    miniport_ = std::make_unique<GatedMiniport>(&Adapter(), gate);
    Adapter().SetWaveMiniport(miniport_.get());
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    RunClient([this] { return client_->SetSampleRate(2 * kRate, 1); });
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_LE(KeReadStateMutex(&Adapter().adapterMutex), 0) << "the rate change holds the adapter";
    EXPECT_EQ(Adapter().currentRate, kRate);
    EXPECT_NE(Adapter().captureThread, nullptr);
    EXPECT_NE(Adapter().renderThread, nullptr);
  }

 protected:
  void TearDown() override {
    // Whatever failed, nothing stays held and the client's reference goes before the device does.
    if (gate_ != nullptr) gate_->Open();
    if (client_thread_.joinable()) client_thread_.join();
    if (client_ != nullptr) client_->Release();
    client_ = nullptr;
    EngineTest::TearDown();
  }

  // The client's own reference, as a WaveRT stream holds the adapter through its miniport.
  void TakeClientReference() {
    client_ = &Adapter();
    client_->AddRef();
  }

  // Both Windows streams run and transfers of both directions have completed.
  void StartStreaming() {
    ASSERT_NO_FATAL_FAILURE(StartWindowsStreams(kFormat));
    clientStarts_ = 2;
    ASSERT_TRUE(WaitFor([&] {
      return Device().Stats(models::kCaptureEndpoint).transfers > 4 &&
             Device().Stats(models::kRenderEndpoint).transfers > 2;
    }));
  }

  // The client's start is held in the device-clock wait of its (skip + 1)-th direction: capture's, or
  // render's once the capture thread runs.
  void StartHeldInClockWait(unsigned skip, bool captureRunning) {
    UseGate(std::make_shared<Gate>(ClockValidityRead, skip));
    ASSERT_EQ(Adapter().OpenStream(kRender, 1, kFormat.channels, kFormat.bits, kFormat.rate), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().OpenStream(kCapture, 1, kFormat.channels, kFormat.bits, kFormat.rate), STATUS_SUCCESS);
    RunClient([this] { return client_->StartStream(kRender); });
    clientStartsOnSuccess_ = 1;
    ASSERT_TRUE(gate_->WaitHeld());
    EXPECT_EQ(Adapter().captureStreams, 1);
    EXPECT_EQ(Adapter().renderStreams, captureRunning ? 1 : 0);
    EXPECT_EQ(Adapter().captureThread != nullptr, captureRunning);
    EXPECT_EQ(Adapter().renderThread, nullptr);
  }

  // A power-down noticed by both loops: neither submits, the device holds nothing.
  void ExpectLoopsIdled() {
    ASSERT_TRUE(WaitFor([&] { return LoopsIdle(); }));
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).held, 0u);
    EXPECT_EQ(Device().Stats(models::kRenderEndpoint).held, 0u);
  }

  void UseGate(std::shared_ptr<Gate> gate) {
    gate_ = gate;
    Device().Inner().SetControlGate([gate](const SetupPacket& setup) { gate->Pass(setup); });
  }

  void RunClient(std::function<NTSTATUS()> call) {
    client_thread_ = std::thread([this, call] { clientResult_ = call(); });
  }

  CUSBAudioAdapter* client_ = nullptr;
  std::thread client_thread_;
  std::optional<NTSTATUS> clientResult_;
  int clientStarts_ = 0;  // starts the client still has to stop
  int clientStartsOnSuccess_ = 0;  // what the held call adds to them when it succeeds
  std::shared_ptr<Gate> gate_;
};

TEST_P(Removal, EndsEveryThreadAndTransferAndLeavesNothingBehind) {
  const RemovalCase& c = GetParam();
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), UseWideMargins(), kRate), STATUS_SUCCESS);
  TakeClientReference();
  ASSERT_NO_FATAL_FAILURE((this->*c.reach)());

  // The bus loses the device, then the PnP manager tells the driver.
  Device().Unplugged();
  ASSERT_EQ(pnp::DeviceSurpriseRemoved(pdo_), STATUS_SUCCESS);
  EXPECT_EQ(Adapter().removed, 1);
  if (gate_ != nullptr) gate_->Open();
  if (client_thread_.joinable()) client_thread_.join();
  if (c.clientStatus) {
    EXPECT_EQ(clientResult_, c.clientStatus);
  }
  if (clientResult_ && NT_SUCCESS(*clientResult_)) clientStarts_ += clientStartsOnSuccess_;
  if (c.threadsEndOnLoss) {
    // Nothing is resubmitted to a lost device: both loops end without waiting for the client.
    EXPECT_TRUE(WaitFor([] { return platform::km::threads::RunningSystemThreads() == 0; }));
  }

  // The audio stack closes its streams on removal.
  client_->ClearWdmRunning(kRender);
  client_->ClearWdmRunning(kCapture);
  for (; clientStarts_ > 0; --clientStarts_) EXPECT_EQ(client_->StopStream(kRender), STATUS_SUCCESS);
  client_->CloseStream(kRender);
  client_->CloseStream(kCapture);

  EXPECT_TRUE(ThreadsGone());
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
  EXPECT_EQ(Adapter().captureStreams, 0);
  EXPECT_EQ(Adapter().renderStreams, 0);
  // Every transfer came back: none in flight, none held by the device, every context back in the pool.
  EXPECT_EQ(Engine().captureInFlight, 0);
  EXPECT_EQ(Engine().renderInFlight, 0);
  EXPECT_TRUE(IsSet(Engine().captureIdle));
  EXPECT_TRUE(IsSet(Engine().renderIdle));
  EXPECT_EQ(Engine().captureContexts, 0u);
  EXPECT_EQ(Engine().renderContexts, 0u);
  EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).held, 0u);
  EXPECT_EQ(Device().Stats(models::kRenderEndpoint).held, 0u);

  client_->Release();
  client_ = nullptr;
  Unplug();
  EXPECT_TRUE(pnp::LoadedDrivers().empty());
  const pnp::UnloadReport unload = pnp::LastUnload();
  EXPECT_TRUE(unload.unloadRoutineCalled);
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    States, Removal,
    ::testing::Values(
        RemovalCase{"start_before_capture_thread", &Removal::StartHeldBeforeCaptureThread, STATUS_UNSUCCESSFUL,
                    false},
        RemovalCase{"start_before_render_thread", &Removal::StartHeldBeforeRenderThread, STATUS_UNSUCCESSFUL,
                    true},
        RemovalCase{"stop_idling_render", &Removal::StopHeldIdlingRender, STATUS_SUCCESS, true},
        RemovalCase{"d3_queried", &Removal::D3Queried, std::nullopt, false},
        RemovalCase{"in_d3", &Removal::InD3, std::nullopt, false},
        RemovalCase{"stall_pipe_reset", &Removal::StallResetHeld, std::nullopt, true},
        // The new filter cannot be built from a device that is gone: the change fails, the rate stays.
        RemovalCase{"rate_change", &Removal::RateChangeHeld, STATUS_UNSUCCESSFUL, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
