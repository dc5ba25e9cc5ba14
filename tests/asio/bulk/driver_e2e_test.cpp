// The bulk ASIO driver against the bulk kernel driver on the stereo class 2.0 streaming model, on the
// manual clock: init selects the device and stores it, the configuration the host sees, buffers reserved
// on the private channel (and refused while Windows audio holds the device), duplex streaming with one
// buffer switch per device half, stop, and the refusals that leave a running driver without switches.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/km/dpc.h"
#include "platform/win32/avrt.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/window.h"
#include "sim/devices/uac/models.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace {

using namespace bulk_asio_test;

std::atomic<int> switches{0};
std::atomic<int> resets{0};
ASIOBufferInfo* hostBuffers = nullptr;
int hostBufferCount = 0;
ASIOlong hostFrames = 0;
// Set: the host hands each output over with outputReady as soon as it is filled.
std::atomic<IASIO*> outputReadyDriver{nullptr};

// Host channel k's samples seen on the inputs, in order (k < 2).
std::vector<std::int32_t> inputSamples[2];

// Output sample of host channel `channel` at host frame `frame`: the frame count and the channel in the
// upper 24 bits, which every device sample width the models use keeps.
std::int32_t OutputSample(std::int64_t frame, int channel) {
  return static_cast<std::int32_t>(((static_cast<std::uint32_t>(frame) << 1) | static_cast<std::uint32_t>(channel))
                                   << 8);
}

void OnSwitch(ASIOlong index, ASIOBool) {
  for (int i = 0; i < hostBufferCount; ++i) {
    auto* samples = static_cast<std::int32_t*>(hostBuffers[i].buffers[index]);
    const int channel = hostBuffers[i].channelNum;
    if (hostBuffers[i].isInput) {
      if (channel < 2) inputSamples[channel].insert(inputSamples[channel].end(), samples, samples + hostFrames);
      continue;
    }
    // A counting pattern on every output.
    for (ASIOlong f = 0; f < hostFrames; ++f) samples[f] = OutputSample(switches.load() * hostFrames + f + 1, channel);
  }
  ++switches;
  if (IASIO* driver = outputReadyDriver.load()) driver->outputReady();
}
ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  if (selector == kAsioResetRequest) ++resets;
  if (selector == kAsioEngineVersion) return 2;
  return 0;
}
ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

// A host taking the time info: each switch's sample rate and whether it was flagged as changed.
struct SeenRate {
  double rate;
  bool changed;
  ASIOulong positionLo;  // the sample position's low word
  ASIOulong timeCodeLo;  // the time code's low word (when the host asked to read it)
};
std::vector<SeenRate> seenRates;
std::mutex seenRatesLock;
ASIOTime* OnSwitchTimeInfo(ASIOTime* time, ASIOlong index, ASIOBool direct) {
  {
    std::lock_guard guard(seenRatesLock);
    seenRates.push_back({time->timeInfo.sampleRate, (time->timeInfo.flags & kSampleRateChanged) != 0,
                         time->timeInfo.samplePosition.lo, time->timeCode.timeCodeSamples.lo});
  }
  OnSwitch(index, direct);
  return nullptr;
}
ASIOlong OnMessageTimeInfo(ASIOlong selector, ASIOlong value, void* message, double* opt) {
  if (selector == kAsioSupportsTimeInfo) return 1;
  return OnMessage(selector, value, message, opt);
}
ASIOCallbacks timeInfoCallbacks{OnSwitch, nullptr, OnMessageTimeInfo, OnSwitchTimeInfo};

class BulkAsioDriverTest : public client_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    switches = 0;
    resets = 0;
    for (auto& samples : inputSamples) samples.clear();
    seenRates.clear();
  }
  void TearDown() override {
    outputReadyDriver = nullptr;
    if (asio_ != nullptr) Call([&] { asio_->Release(); });
    asio_ = nullptr;
    platform::win32::mmcss::SetRefusal(platform::win32::mmcss::Refusal::None);
    ClientTest::TearDown();
  }
  // Each driver call runs while the clock moves: the device answers requests as time passes.
  void Call(const std::function<void()>& call) { RunWhileStepping(call); }
  IASIO* Create() {
    asio_ = CreateDriver();
    return asio_;
  }
  ASIOBool Init() {
    ASIOBool result = ASIOFalse;
    Call([&] { result = asio_->init(nullptr); });
    return result;
  }
  // Two inputs and two outputs, or (`outputsOnly`) the two outputs alone.
  ASIOError CreateBuffers(ASIOlong frames, ASIOCallbacks* hostCallbacks = &callbacks, bool outputsOnly = false) {
    const int first = outputsOnly ? 2 : 0;
    for (int i = first; i < 4; ++i)
      buffers_[i - first] = ASIOBufferInfo{i < 2 ? ASIOTrue : ASIOFalse, i % 2, {nullptr, nullptr}};
    hostBuffers = buffers_;
    hostBufferCount = 4 - first;
    hostFrames = frames;
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->createBuffers(buffers_, hostBufferCount, frames, hostCallbacks); });
    return e;
  }

  // Init, buffers of `frames` and start; then `count` switches.
  void StartStreaming(ASIOlong frames = 512, int count = 4) {
    ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
    ASSERT_NE(Create(), nullptr);
    ASSERT_EQ(Init(), ASIOTrue);
    ASSERT_EQ(CreateBuffers(frames), ASE_OK);
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->start(); });
    ASSERT_EQ(e, ASE_OK);
    ASSERT_TRUE(SwitchesReach(switches.load() + count));
  }
  // The clock steps a millisecond whenever every driver thread waits for it, so the stream thread keeps
  // up with the device however late a loaded machine runs it.
  bool SwitchesReach(int count) {
    return WaitFor([&] {
      if (switches.load() >= count) return true;
      if (!DriverThreadsWait()) return false;
      Step(platform::km::clock::kTicksPerMillisecond);
      return switches.load() >= count;
    });
  }
  bool Running() {
    // stop answers ASE_NotPresent unless running; a running driver is started again.
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->stop(); });
    if (e != ASE_OK) return false;
    Call([&] { e = asio_->start(); });
    return e == ASE_OK;
  }

  IASIO* asio_ = nullptr;
  ASIOBufferInfo buffers_[4];
};

TEST_F(BulkAsioDriverTest, InitSelectsTheDeviceAndDescribesIt) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  // The device was made current and stored for the next time.
  EXPECT_FALSE(StoredSelection().empty());
  ASIOSampleRate rate = 0;
  Call([&] { EXPECT_EQ(asio_->getSampleRate(&rate), ASE_OK); });
  EXPECT_EQ(rate, 44100.0);
  EXPECT_FALSE(platform::win32::TopLevelWindows().empty()) << "the hidden window";

  ASIOlong inputs = 0, outputs = 0;
  Call([&] { EXPECT_EQ(asio_->getChannels(&inputs, &outputs), ASE_OK); });
  EXPECT_EQ(inputs, 2);
  EXPECT_EQ(outputs, 2);
  ASIOlong minSize, maxSize, preferred, granularity;
  Call([&] { EXPECT_EQ(asio_->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK); });
  EXPECT_EQ(preferred, 512);
  EXPECT_EQ(granularity, 0);
  const struct {
    ASIOBool input;
    ASIOlong channel;
    const char* name;
    ASIOError result;
  } infos[] = {{ASIOTrue, 0, "In 1", ASE_OK},
               {ASIOFalse, 1, "Out 2", ASE_OK},
               {ASIOTrue, 2, "", ASE_InvalidParameter},
               {ASIOFalse, -1, "", ASE_InvalidParameter}};
  for (const auto& c : infos) {
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.input;
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->getChannelInfo(&info); });
    EXPECT_EQ(e, c.result) << c.name;
    if (e == ASE_OK) {
      EXPECT_STREQ(info.name, c.name);
      EXPECT_EQ(info.type, ASIOSTInt32LSB);
    }
  }
  // Init twice.
  EXPECT_EQ(Init(), ASIOFalse);
  char text[124] = {};
  asio_->getErrorMessage(text);
  EXPECT_STREQ(text, "ASIO driver was initialized before this time.\n");
}

TEST_F(BulkAsioDriverTest, SecondObjectInAProcessIsRefusedUntilTheFirstGoes) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(CreateDriver(), nullptr);
  Call([&] { asio_->Release(); });
  asio_ = nullptr;
  ASSERT_NE(Create(), nullptr);
}

TEST(BulkAsioDriverAlone, NoDeviceFailsInitAndLeavesNothingRunning) {
  IASIO* asio = CreateDriver();
  ASSERT_NE(asio, nullptr);
  EXPECT_EQ(asio->init(nullptr), ASIOFalse);
  // The window thread ended with the failed init: no window is left.
  EXPECT_TRUE(platform::win32::TopLevelWindows().empty());
  asio->Release();
}

TEST_F(BulkAsioDriverTest, BuffersStreamAndStop) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(512), ASE_OK);
  for (auto& b : buffers_) {
    ASSERT_NE(b.buffers[0], nullptr);
    EXPECT_EQ(static_cast<std::int32_t*>(b.buffers[1]) - static_cast<std::int32_t*>(b.buffers[0]), 512);
  }
  EXPECT_EQ(Adapter().captureStreams + Adapter().renderStreams, 0) << "reserving starts nothing";
  ASIOlong in = 0, out = 0;
  Call([&] { EXPECT_EQ(asio_->getLatencies(&in, &out), ASE_OK); });
  EXPECT_EQ(in, 512);
  // High speed at 44.1 kHz: the base, and the margin of the table the kernel driver places data by.
  EXPECT_EQ(out, static_cast<ASIOlong>(105 + EvaluateMarginFormulaTable(WideAsioMarginTable(), 44100, 512)));
  // A second createBuffers while PREPARED is refused and leaves the first set alone.
  ASIOBufferInfo again[1] = {{ASIOFalse, 0, {nullptr, nullptr}}};
  EXPECT_EQ(asio_->createBuffers(again, 1, 512, &callbacks), ASE_InvalidMode);

  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_TRUE(WaitFor([&] {
    Step(platform::km::clock::kTicksPerMillisecond);
    return switches.load() >= 8;
  }));
  ASIOSamples position{};
  ASIOTimeStamp stamp{};
  EXPECT_EQ(asio_->getSamplePosition(&position, &stamp), ASE_OK);
  EXPECT_GE(position.lo, 8u * 512u);
  EXPECT_EQ(position.lo % 512u, 0u);
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_OK) << "it was running";
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_NotPresent) << "it is not any more";
  const int after = switches.load();
  Step(100 * platform::km::clock::kTicksPerMillisecond);
  EXPECT_EQ(switches.load(), after) << "no switch after stop";
  Call([&] { e = asio_->disposeBuffers(); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(resets.load(), 0);
}

// A counting pattern seen frame by frame: silence is a gap (data that came too late), after which the count
// may resume further on; a frame that neither follows the one before it nor resumes ahead after silence is
// wrong data.
struct PatternCheck {
  std::int64_t next = -1;
  bool gap = false;
  size_t heard = 0, wrong = 0;
  // `frame`: the frame the data names; nothing for silence.
  void See(std::optional<std::int64_t> frame) {
    if (!frame) {
      gap = true;
      return;
    }
    if (next >= 0 && *frame != next && !(gap && *frame > next)) ++wrong;
    gap = false;
    next = *frame + 1;
    ++heard;
  }
};

// Duplex on the device's loopback: each host output channel is played in the device slot of its number and
// comes back on the input of that number bit for bit, frames in order. The margin table covers the
// device's read-ahead; a WRITE that still came after the clock moved past its frames (the clock also moves
// while a driver call waits) leaves a gap of silence, counted, never wrong data.
TEST_F(BulkAsioDriverTest, DuplexPlaysEachHostChannelInItsSlotAndLoopsItBackBitExact) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 48000);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(512), ASE_OK);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_TRUE(SwitchesReach(40));
  Call([&] { e = asio_->stop(); });
  ASSERT_EQ(e, ASE_OK);
  const sim::streaming::PlayedFrames played = Device().TakePlayed(sim::uac::models::kRenderEndpoint);
  ASSERT_EQ(played.bytesPerFrame, 8u) << "two 32-bit slots on this model";
  PatternCheck output;
  for (size_t f = 0; f < played.Frames(); ++f) {
    std::int32_t slot[2];
    std::memcpy(slot, played.bytes.data() + f * played.bytesPerFrame, sizeof slot);
    if (slot[0] == 0 && slot[1] == 0) {
      output.See(std::nullopt);
      continue;
    }
    const std::int64_t frame = static_cast<std::uint32_t>(slot[0]) >> 9;
    ASSERT_EQ(slot[0], OutputSample(frame, 0)) << "played frame " << f;
    ASSERT_EQ(slot[1], OutputSample(frame, 1)) << "played frame " << f << ": host channel 1 in slot 1";
    output.See(frame);
  }
  EXPECT_EQ(output.wrong, 0u);
  EXPECT_GT(output.heard, 4u * 512);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    PatternCheck input;
    for (size_t i = 0; i < inputSamples[c].size(); ++i) {
      const std::int32_t v = inputSamples[c][i];
      if (v == 0) {
        input.See(std::nullopt);
        continue;
      }
      const std::int64_t frame = static_cast<std::uint32_t>(v) >> 9;
      ASSERT_EQ(v, OutputSample(frame, c)) << "input sample " << i;
      input.See(frame);
    }
    EXPECT_EQ(input.wrong, 0u);
    EXPECT_GT(input.heard, 2u * 512);
  }
}

// Stop lets the last buffers drain before it stops the device: 256 ms of the machine clock at 44.1 kHz; then
// the device is stopped.
TEST_F(BulkAsioDriverTest, StopAt44100WaitsForTheLastBuffersThenStopsTheDevice) {
  StartStreaming();
  ASIOSampleRate rate = 0;
  asio_->getSampleRate(&rate);
  ASSERT_EQ(rate, 44100.0);
  const LONGLONG begun = platform::km::clock::Now();
  ASIOError e = ASE_NotPresent;
  RunWhileStepping([&] { e = asio_->stop(); }, 2'500);
  const LONGLONG elapsed = platform::km::clock::Now() - begun;
  EXPECT_EQ(e, ASE_OK);
  EXPECT_GE(elapsed, 256 * platform::km::clock::kTicksPerMillisecond);
  EXPECT_EQ(Adapter().asioStreaming, 0) << "the device was stopped after the wait";
}

TEST_F(BulkAsioDriverTest, RefusedProAudioClassLeavesRunningWithoutSwitches) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(256), ASE_OK);
  platform::win32::mmcss::SetRefusal(platform::win32::mmcss::Refusal::Priority);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  EXPECT_EQ(e, ASE_OK);
  Step(200 * platform::km::clock::kTicksPerMillisecond);
  EXPECT_EQ(switches.load(), 0);
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_OK) << "it stayed running";
}

TEST_F(BulkAsioDriverTest, CreateBuffersRefusedWhileWindowsHoldsRenderReservesNothing) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  OpenAndRun(true, false);
  EXPECT_EQ(CreateBuffers(512), ASE_NoMemory);
  EXPECT_EQ(asio_->disposeBuffers(), ASE_NotPresent) << "nothing prepared";
  // Nothing stayed reserved: once Windows lets go, the buffers come.
  WhileStepping([&] { return engine_->Close(); });
  engine_.reset();
  EXPECT_EQ(CreateBuffers(512), ASE_OK);
}

TEST_F(BulkAsioDriverTest, RateChangeKeepingTheFrameCountRestartsWithoutAReset) {
  StartStreaming();
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->setSampleRate(48000); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(resets.load(), 0);
  ASIOSampleRate rate = 0;
  asio_->getSampleRate(&rate);
  EXPECT_EQ(rate, 48000.0);
  const int before = switches.load();
  EXPECT_TRUE(SwitchesReach(before + 4)) << "streaming again at the new rate";
  // 48 kHz to 96 kHz doubles the frame count: the host is asked to reset instead.
  Call([&] { e = asio_->setSampleRate(96000); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(resets.load(), 1);
  // The request latches: start refuses until the host creates the driver again.
  Call([&] { e = asio_->start(); });
  EXPECT_EQ(e, ASE_NotPresent);
}

// A host reading the time info learns of a rate change at the next switch: the new rate, flagged once.
TEST_F(BulkAsioDriverTest, TimeInfoFollowsARateChangeFlaggingItOnce) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(512, &timeInfoCallbacks), ASE_OK);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_TRUE(SwitchesReach(4));
  Call([&] { e = asio_->setSampleRate(48000); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(resets.load(), 0);
  ASSERT_TRUE(SwitchesReach(switches.load() + 4));
  Call([&] { e = asio_->stop(); });
  std::lock_guard guard(seenRatesLock);
  size_t firstNew = seenRates.size();
  for (size_t i = 0; i < seenRates.size() && firstNew == seenRates.size(); ++i)
    if (seenRates[i].rate == 48000.0) firstNew = i;
  ASSERT_LT(firstNew, seenRates.size()) << "the new rate reached the host";
  ASSERT_GE(firstNew, 4u);
  for (size_t i = 0; i < seenRates.size(); ++i) {
    EXPECT_EQ(seenRates[i].rate, i < firstNew ? 44100.0 : 48000.0) << "switch " << i;
    EXPECT_EQ(seenRates[i].changed, i == firstNew) << "switch " << i;
  }
}

// A rate change with buffers created reopens the channel: the streams reserved on the old handle are
// reserved again on the new one (the kernel lets go of a closed handle's reservation), so Windows audio
// stays out until the buffers go.
TEST_F(BulkAsioDriverTest, RateChangeWithBuffersKeepsTheDeviceReserved) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(512), ASE_OK);
  ASIOError e = ASE_NotPresent;
  Call([&] { e = asio_->setSampleRate(48000); });
  EXPECT_EQ(e, ASE_OK);
  client_test::AudioEngine& engine = OpenEngine();
  EXPECT_EQ(engine.OpenStream(false, {}), static_cast<NTSTATUS>(0x80000011)) << "still reserved";
  Call([&] { e = asio_->disposeBuffers(); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(engine.OpenStream(false, {}), STATUS_SUCCESS) << "given back with the buffers";
}

// A host with outputs only, on a device with inputs: the driver still reads the device's input halves, and
// those READs pace the switches.
TEST_F(BulkAsioDriverTest, OutputOnlyHostOnADeviceWithInputsIsPacedByReads) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASSERT_EQ(CreateBuffers(512, &callbacks, true), ASE_OK);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_TRUE(SwitchesReach(8));
  ASSERT_FALSE(IsListEmpty(&Adapter().clientList));
  const AsioClientContext* client =
      CONTAINING_RECORD(Adapter().clientList.Flink, AsioClientContext, clientLink);
  // Moved by the capture DPC under interlocked operations: read so too.
  const LONG64 captured =
      InterlockedCompareExchange64(const_cast<LONG64 volatile*>(&client->captureFramePosition), 0, 0);
  EXPECT_GE(captured, 7 * 512) << "the input halves were read";
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_OK);
}

// One capture transfer brings several 64-frame halves at once (six packets of 64 frames at 48 kHz): every
// one of them is a buffer switch, not only the two whose READs were waiting when it came.
TEST_F(BulkAsioDriverTest, SixtyFourFrameHalvesSwitchOncePerHalfCaptured) {
  StartStreaming(64, 4);
  ASSERT_FALSE(HasFatalFailure());
  // The capture frame the ring's write position stands for: every frame captured since the start.
  const auto captured = [&] {
    const AsioCaptureRing& ring = Adapter().asioCaptureRing;
    return static_cast<std::int64_t>(ring.framePosition + ring.writePosition / kClientFrame);
  };
  const int first = switches.load();
  const std::int64_t from = captured();
  for (int ms = 0; ms < 240; ++ms) Step(platform::km::clock::kTicksPerMillisecond);
  // The clock stands still: every half captured meanwhile is there to be switched, less the one or two
  // that straddle either end.
  const std::int64_t due = (captured() - from) / 64;
  ASSERT_GT(due, 150);
  // The stream thread rests in a wait once no captured half is left for it to switch, and the render pass
  // has taken every WRITE it waits for (a completion wakes it).
  const auto rests = [] {
    if (!DriverThreadsWait()) return false;
    KeFlushQueuedDpcs();
    return DriverThreadsWait();
  };
  WaitFor([&] { return switches.load() - first >= due - 2 || rests(); });
  EXPECT_GE(switches.load() - first, due - 2) << "switches made of " << due << " due";
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_OK);
}

struct LatencyRow {
  ASIOlong frames;
  ULONG rate;
  bool tables = true;  // margin tables stored; otherwise none, and both drivers take their defaults
  engine_test::UsbSpeed speed = engine_test::UsbSpeed::High;
  // How long the device takes to answer the render interface's streaming setting at the start: the render
  // stream then begins that much later after the capture stream than the start itself takes.
  LONGLONG slowRenderSelect = 0;
  // How long the bus takes to answer the capture interface's streaming setting, which the device has taken
  // at once: the capture stream began that much before the kernel driver hears it did.
  LONGLONG slowCaptureAnswer = 0;
};
void PrintTo(const LatencyRow& r, std::ostream* os) {
  *os << r.frames << " frames at " << r.rate << " Hz" << (r.tables ? "" : ", no margin tables")
      << (r.speed == engine_test::UsbSpeed::Full ? ", full speed" : "")
      << (r.slowRenderSelect != 0 ? ", render setting answered late" : "")
      << (r.slowCaptureAnswer != 0 ? ", capture setting answered late" : "");
}

class BulkReportedLatency : public BulkAsioDriverTest, public ::testing::WithParamInterface<LatencyRow> {};

// What a host plans on against what it hears: the reported latencies, summed, against the frames between
// an output frame the host wrote and the input frame it came back on. Halves shorter than a capture
// transfer (384 frames at 48 kHz, 512 at 96 kHz) come several to a transfer, and the driver is served the
// later ones before its first WRITE reaches the ring: that WRITE still answers the first. A margin shorter
// than a transfer less one buffer (no tables: the margin is one buffer) cannot answer the first READ in
// time for the halves early in each transfer: the output waits for the end of that READ's transfer, and
// the latency reported counts the wait. At full speed the kernel driver places output by the high-speed
// table, and the latency reported counts that margin. A device slow to take the render setting starts the
// render stream late: the round trip stays what it is when the start goes as built; so it does when the bus
// answers the capture setting late, the device streaming from the request on.
TEST_P(BulkReportedLatency, RoundTripIsTheReportedSumWithinABuffer) {
  const LatencyRow& row = GetParam();
  ASSERT_EQ(StartStereo(row.rate, row.tables, row.speed), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->setSampleRate(row.rate); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(CreateBuffers(row.frames), ASE_OK);
  outputReadyDriver = asio_;
  if (row.slowRenderSelect != 0) {
    sim::devices::RequestMatch select = sim::devices::RequestMatch::Request(0x01, USB_REQUEST_SET_INTERFACE);
    select.wIndex = sim::uac::models::kRenderInterface;
    Device().Inner().AddFault(sim::devices::ControlFault::Delay(select, row.slowRenderSelect).Times(1));
  }
  if (row.slowCaptureAnswer != 0) {
    sim::devices::RequestMatch select = sim::devices::RequestMatch::Request(0x01, USB_REQUEST_SET_INTERFACE);
    select.wIndex = sim::uac::models::kCaptureInterface;
    Device().Inner().AddFault(sim::devices::ControlFault::AnswerLate(select, row.slowCaptureAnswer).Times(1));
  }
  // Time moves only once the machine has done all it can: the stream thread among the rest, so its first
  // WRITE is not late by however long the test machine took to run it; and the start's USB requests,
  // which the device answers at once, take no time, so the render stream's first data comes a fixed time
  // (the clock waits of the two directions' starts) after the capture stream began.
  std::atomic<bool> started{false};
  std::thread starting([&] {
    e = asio_->start();
    started = true;
  });
  const int due = static_cast<int>(row.rate / 5 / row.frames) + 8;
  bool quiet = true;
  while (quiet && (!started.load() || switches.load() < due)) {
    quiet = WaitFor([&] { return platform::km::clock::Quiescent(); });
    const LONGLONG ms = platform::km::clock::kTicksPerMillisecond;
    Step(started.load() ? ms : ms / 4);
  }
  starting.join();
  ASSERT_TRUE(quiet) << "the machine never came to rest";
  ASSERT_EQ(e, ASE_OK);
  Call([&] { e = asio_->stop(); });
  ASSERT_EQ(e, ASE_OK);
  ASIOlong in = 0, out = 0;
  Call([&] { e = asio_->getLatencies(&in, &out); });
  ASSERT_EQ(e, ASE_OK);
  std::int64_t measured = -1;
  for (size_t i = 0; i < inputSamples[0].size() && measured < 0; ++i) {
    const std::int32_t v = inputSamples[0][i];
    // Output frame k (counted from 1) went out at host frame k - 1.
    if (v != 0) measured = static_cast<std::int64_t>(i) - (static_cast<std::uint32_t>(v) >> 9) + 1;
  }
  ASSERT_GE(measured, 0) << "nothing came back";
  RecordProperty("reported", static_cast<int>(in + out));
  RecordProperty("measured", static_cast<int>(measured));
  EXPECT_EQ(in, row.frames);
  EXPECT_LE(std::llabs(measured - (in + out)), row.frames)
      << "reported " << in << " + " << out << ", measured " << measured;
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkReportedLatency,
                         ::testing::Values(LatencyRow{64, 48000}, LatencyRow{256, 48000}, LatencyRow{512, 48000},
                                           LatencyRow{1024, 48000}, LatencyRow{256, 96000}, LatencyRow{512, 96000},
                                           LatencyRow{1024, 96000}, LatencyRow{256, 48000, false},
                                           LatencyRow{512, 48000, false},
                                           LatencyRow{1024, 48000, false}, LatencyRow{512, 96000, false},
                                           LatencyRow{64, 48000, false}, LatencyRow{128, 48000, false},
                                           LatencyRow{128, 96000, false}, LatencyRow{64, 96000},
                                           LatencyRow{64, 96000, false},
                                           LatencyRow{512, 48000, true, engine_test::UsbSpeed::Full},
                                           LatencyRow{64, 48000, false, engine_test::UsbSpeed::High,
                                                      3 * platform::km::clock::kTicksPerMillisecond},
                                           LatencyRow{64, 48000, false, engine_test::UsbSpeed::High, 0,
                                                      3 * platform::km::clock::kTicksPerMillisecond},
                                           LatencyRow{256, 48000, true, engine_test::UsbSpeed::High, 0,
                                                      8 * platform::km::clock::kTicksPerMillisecond}),
                         [](const auto& info) {
                           return std::to_string(info.param.frames) + "FramesAt" + std::to_string(info.param.rate) +
                                  (info.param.tables ? "" : "WithoutTables") +
                                  (info.param.speed == engine_test::UsbSpeed::Full ? "FullSpeed" : "") +
                                  (info.param.slowRenderSelect != 0 ? "RenderSelectedLate" : "") +
                                  (info.param.slowCaptureAnswer != 0 ? "CaptureAnsweredLate" : "");
                         });

TEST_F(BulkAsioDriverTest, EndOfSessionStopsTheStream) {
  StartStreaming();
  bool ends = true;
  Call([&] { ends = platform::win32::machine::EndSession(); });
  EXPECT_FALSE(ends) << "the driver's window answers the query with 0";
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->stop(); });
  EXPECT_EQ(e, ASE_NotPresent) << "WM_ENDSESSION stopped it";
}

TEST_F(BulkAsioDriverTest, SuspendStopsAndResumeRestartsOnceTheDeviceIsPoweredKeepingThePosition) {
  StartStreaming();
  Call([&] { platform::win32::machine::Suspend(); });
  ASIOSamples at{};
  ASIOTimeStamp stamp{};
  asio_->getSamplePosition(&at, &stamp);
  const int stopped = switches.load();
  // The resume event comes before the device is back: the driver polls every 100 ms.
  Call([&] { platform::win32::machine::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC); });
  Step(150 * platform::km::clock::kTicksPerMillisecond);
  EXPECT_EQ(switches.load(), stopped) << "not restarted while the device sleeps";
  Call([&] { platform::win32::machine::SetStartedDevicesPower(PowerDeviceD0); });
  ASSERT_TRUE(SwitchesReach(stopped + 2));
  ASIOSamples now{};
  asio_->getSamplePosition(&now, &stamp);
  EXPECT_GT(now.lo, at.lo) << "the position went on from where it stood";
  EXPECT_EQ(now.lo - at.lo, static_cast<ASIOulong>(switches.load() - stopped) * 512u);
  EXPECT_EQ(resets.load(), 0);
}

// The removal comes while the driver's channel handle is still open: the kernel driver lets go of its
// client there, so it unloads with nothing of its own left (the verifier stops otherwise).
TEST_F(BulkAsioDriverTest, UnplugMidStreamAsksForOneResetAndHangsNothing) {
  StartStreaming();
  RunWhileStepping([&] { Unplug(); });
  ASSERT_TRUE(WaitFor([&] {
    Step(platform::km::clock::kTicksPerMillisecond);
    return resets.load() >= 1;
  }));
  // The error path stopped and disposed: nothing is running or prepared.
  ASSERT_TRUE(WaitFor([&] {
    Step(platform::km::clock::kTicksPerMillisecond);
    return asio_->disposeBuffers() == ASE_NotPresent;
  }));
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->start(); });
  EXPECT_EQ(e, ASE_NotPresent);
  EXPECT_EQ(resets.load(), 1);
}

}  // namespace

// The time code is ten minutes of the rate past the sample position, in 32 bits: at DSD256 the sum passes
// 2^32 from the first switch on and keeps to the field's width.
TEST_F(BulkAsioDriverTest, TimeCodeKeepsToItsThirtyTwoBitsAtDsdRates) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Init(), ASIOTrue);
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->future(kAsioSetIoFormat, &dsd); });
  ASSERT_EQ(e, ASE_SUCCESS);
  constexpr std::uint32_t kDsd256 = 352800 * 32;
  Call([&] { e = asio_->setSampleRate(kDsd256); });
  ASSERT_EQ(e, ASE_OK);
  Call([&] { e = asio_->future(kAsioEnableTimeCodeRead, nullptr); });
  ASSERT_EQ(e, ASE_SUCCESS);
  ASIOlong minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  Call([&] { e = asio_->getBufferSize(&minSize, &maxSize, &preferred, &granularity); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(CreateBuffers(preferred, &timeInfoCallbacks), ASE_OK);
  // The host's pattern goes in 32-bit words: a DSD buffer holds a bit per frame.
  hostFrames = preferred / 32;
  Call([&] { e = asio_->start(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_TRUE(SwitchesReach(switches.load() + 3));
  Call([&] { EXPECT_EQ(asio_->stop(), ASE_OK); });
  std::lock_guard guard(seenRatesLock);
  ASSERT_GE(seenRates.size(), 3u);
  for (const SeenRate& seen : seenRates)
    EXPECT_EQ(seen.timeCodeLo, static_cast<ASIOulong>(std::uint64_t{kDsd256} * 600 + seen.positionLo))
        << "position " << seen.positionLo;
}
