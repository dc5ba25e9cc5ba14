// The bulk streaming device model on the manual clock, driven the way the bus drives it: transfers
// handed to Submit, alternate settings and vendor requests through the control pipe. Time moves only
// when a test advances it, so every expectation is about frames the device clock has produced.
#include "sim/devices/streaming/bulk_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "platform/km/system_thread.h"
#include "platform/km/verifier_gtest.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/uac/models.h"

namespace sim::streaming {
namespace {

namespace m = sim::uac::models;
namespace clk = platform::km::clock;
using platform::usb::SetupPacket;

struct Outcome {
  std::vector<UCHAR> buffer;
  USBD_STATUS status = USBD_STATUS_PENDING;
  ULONG actual = 0;
  std::atomic<bool> done = false;  // set last, by whichever thread completed the transfer
};

class StreamModel : public ::testing::Test {
 protected:
  void Make(StreamOptions options = {},
            std::shared_ptr<sim::uac::UacDevice> inner = m::MakeUac2StereoDevice()) {
    options.jitter = 0;
    inner_ = inner;
    device_ = std::make_shared<BulkStreamDevice>(inner, options);
    ASSERT_TRUE(Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));
  }
  bool Control(SetupPacket setup, std::vector<UCHAR> data = {}) {
    return USBD_SUCCESS(device_->Control(setup, data).status);
  }
  void Select(UCHAR interfaceNumber, UCHAR alternate) {
    ASSERT_TRUE(Control({0x01, USB_REQUEST_SET_INTERFACE, alternate, interfaceNumber, 0}));
  }
  std::shared_ptr<Outcome> Submit(UCHAR endpoint, ULONG length, std::vector<UCHAR> out = {}) {
    auto outcome = std::make_shared<Outcome>();
    outcome->buffer = out.empty() ? std::vector<UCHAR>(length, 0xCC) : std::move(out);
    auto transfer = std::make_shared<platform::usb::Transfer>(
        endpoint, std::span<UCHAR>(outcome->buffer), true,
        [outcome](platform::usb::Transfer&, USBD_STATUS s, ULONG n) {
          outcome->status = s;
          outcome->actual = n;
          outcome->done = true;
        });
    device_->Submit(transfer);
    return outcome;
  }
  // Whether `t` has completed at this instant. A transfer the device finishes in its submission may still
  // be completed on the pacing thread, when that thread was delivering as it came.
  bool Completed(const std::shared_ptr<Outcome>& t) {
    return device_->WaitFor([&] { return t->done.load(); });
  }
  // Moves the manual clock until the device clock has produced `frames` more frames (or one tick short
  // of that), letting the device look every quarter millisecond as its pacing would.
  void AdvanceFrames(LONGLONG frames, ULONG rate, bool shortByOneTick = false) {
    const LONGLONG start = device_->DeviceFrame();
    LONGLONG ticks = (frames * clk::kTicksPerSecond + rate - 1) / rate - (shortByOneTick ? 1 : 0);
    for (; ticks > 0; ticks -= 2'500) {
      clk::Advance(std::min<LONGLONG>(ticks, 2'500));
      device_->Pump();
    }
    if (!shortByOneTick) {
      EXPECT_GE(device_->DeviceFrame(), start + frames);
    }
  }

  // The pacer's pass count once it waits and has made no pass since the last look. It is seen waiting
  // before its count is read: a pass it makes between the two looks shows in the count.
  ULONGLONG SettledPasses() {
    ULONGLONG passes = ~0ull;
    EXPECT_TRUE(device_->WaitFor([&] {
      const bool idle = device_->PacerIdle();
      const ULONGLONG now = device_->Pacing().passes;
      const bool same = idle && now == passes;
      passes = now;
      return same;
    }));
    return passes;
  }

  clk::ScopedManual manual_;
  std::shared_ptr<sim::uac::UacDevice> inner_;
  std::shared_ptr<BulkStreamDevice> device_;
};

// The stereo model's alternate settings at high speed (512-byte packets).
struct FramingCase {
  UCHAR alternate;
  ULONG bytesPerSample;
  ULONG framesPerPacket;
  ULONG padding;
};

TEST_F(StreamModel, InPacketsCarryWholeFramesThenPaddingAndCompleteOnlyWhenFull) {
  for (const FramingCase c : {FramingCase{1, 2, 128, 0}, FramingCase{2, 3, 85, 2}, FramingCase{3, 4, 64, 0},
                              FramingCase{4, 4, 64, 0}}) {
    SCOPED_TRACE(int(c.alternate));
    StreamOptions options;
    options.capture = CaptureSource::kTagged;
    options.paddingByte = 0xA7;
    Make(options);
    Select(m::kCaptureInterface, c.alternate);
    const ULONG packets = 4;
    auto t = Submit(m::kCaptureEndpoint, packets * 512);
    const EndpointFormat f = device_->Format(m::kCaptureEndpoint);
    ASSERT_EQ(f.framesPerPacket, c.framesPerPacket);
    ASSERT_EQ(f.rate, 44100u);

    AdvanceFrames(packets * c.framesPerPacket, f.rate, /*shortByOneTick=*/true);
    EXPECT_FALSE(t->done) << "completed before the device had the frames";
    clk::Advance(1);
    device_->Pump();
    ASSERT_TRUE(t->done);
    EXPECT_EQ(t->status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(t->actual, packets * 512);
    ULONG frame = 0;
    for (ULONG p = 0; p < packets; ++p) {
      const UCHAR* packet = &t->buffer[p * 512];
      for (ULONG i = 0; i < c.framesPerPacket; ++i, ++frame)
        for (unsigned ch = 0; ch < 2; ++ch)
          ASSERT_EQ(ReadSample(packet + (i * 2 + ch) * c.bytesPerSample, c.bytesPerSample),
                    TaggedSample({2, c.bytesPerSample}, ch, frame))
              << "packet " << p << " frame " << i << " channel " << ch;
      for (ULONG b = 512 - c.padding; b < 512; ++b) EXPECT_EQ(packet[b], 0xA7) << "padding byte " << b;
    }
    EXPECT_EQ(device_->Stats(m::kCaptureEndpoint).frames, packets * c.framesPerPacket);
  }
}

TEST_F(StreamModel, DeviceClockRunsOffTheHostClockByItsPpm) {
  for (double ppm : {-250.0, 0.0, 100.0}) {
    SCOPED_TRACE(ppm);
    StreamOptions options;
    options.ppm = ppm;
    Make(options);
    Select(m::kRenderInterface, 4);
    device_->Pump();  // the device starts its clock at the rate it runs at
    const LONGLONG start = device_->DeviceFrame();
    clk::Advance(10 * clk::kTicksPerSecond);
    const double expected = 10.0 * 44100.0 * (1.0 + ppm / 1e6);
    EXPECT_EQ(device_->DeviceFrame() - start, static_cast<LONGLONG>(std::floor(expected)));
  }
}

// Render at 32-bit stereo: 8-byte frames, 64 per 512-byte packet; the FIFO holds two packets.
TEST_F(StreamModel, OutTransferCompletesOnceTheFifoTookEveryPacket) {
  StreamOptions options;
  options.renderFifo = 29'025;  // 128 frames at 44.1 kHz
  Make(options);
  Select(m::kRenderInterface, 4);
  device_->RecordPlayed(m::kRenderEndpoint, 1 << 20);
  std::vector<UCHAR> data(8 * 512);
  WriteTaggedFrames(data, 2, 4, 0, 8 * 64);
  auto t = Submit(m::kRenderEndpoint, 0, data);
  EXPECT_FALSE(t->done);
  AdvanceFrames(5 * 64, 44100);
  EXPECT_FALSE(t->done) << "the last packets cannot be in a two-packet FIFO yet";
  AdvanceFrames(64, 44100);
  ASSERT_TRUE(t->done);
  EXPECT_EQ(t->status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t->actual, data.size());
  const PlayedFrames played = device_->TakePlayed(m::kRenderEndpoint);
  ASSERT_EQ(played.Frames(), 8u * 64u);
  EXPECT_EQ(played.bytes, data);
}

// The pacer does not wake for each packet the render FIFO takes; a packet that fell due is read before
// kernel code runs on, so it holds what host memory held at its instant, not what a later DPC wrote there.
TEST_F(StreamModel, RenderPacketsDueAreReadBeforeALaterDpcWritesTheirMemory) {
  Make();  // a 2 ms FIFO at 44.1 kHz: 88 frames, one 64-frame packet taken at a time
  Select(m::kRenderInterface, 4);
  device_->RecordPlayed(m::kRenderEndpoint, 1 << 20);
  std::vector<UCHAR> data(8 * 512);
  WriteTaggedFrames(data, 2, 4, 0, 8 * 64);
  auto t = Submit(m::kRenderEndpoint, 0, data);
  const ULONGLONG passes = SettledPasses();
  // The machine time at which the stream's device clock reaches `frame`.
  const LONGLONG start = clk::Now();
  auto toFrame = [&](LONGLONG frame) {
    clk::AdvanceTo(start + (frame * clk::kTicksPerSecond + 44099) / 44100);
    ASSERT_EQ(device_->DeviceFrame(), frame);
  };
  // Packet k falls due at frame 64 k - 24 of the stream: packets 0-3 by frame 192 (4.4 ms).
  toFrame(192);
  EXPECT_EQ(SettledPasses(), passes) << "the pacer woke for a packet the FIFO took";

  struct Overwrite {
    KDPC dpc;
    std::vector<UCHAR>* memory;
  } overwrite{};
  overwrite.memory = &t->buffer;
  KeInitializeDpc(
      &overwrite.dpc,
      [](KDPC*, PVOID context, PVOID, PVOID) {
        auto* o = static_cast<Overwrite*>(context);
        std::fill(o->memory->begin(), o->memory->end(), UCHAR{0x11});
      },
      &overwrite);
  KeInsertQueueDpc(&overwrite.dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();

  // With no kernel code running meanwhile, the pacer itself takes the rest when the last packet is due.
  toFrame(423);
  EXPECT_EQ(SettledPasses(), passes);
  EXPECT_FALSE(t->done);
  toFrame(424);
  ASSERT_TRUE(device_->WaitFor([&] { return t->done.load(); })) << "the transfer's last packet fell due";
  EXPECT_EQ(SettledPasses(), passes + 1);
  const PlayedFrames played = device_->TakePlayed(m::kRenderEndpoint);
  ASSERT_GE(played.Frames(), 8u * 64u);  // idle frames follow
  const std::vector<UCHAR> due(data.begin(), data.begin() + 4 * 512);
  EXPECT_EQ(std::vector<UCHAR>(played.bytes.begin(), played.bytes.begin() + 4 * 512), due)
      << "packets due before the DPC were read after it";
  EXPECT_EQ(std::vector<UCHAR>(played.bytes.begin() + 4 * 512, played.bytes.begin() + 8 * 512),
            std::vector<UCHAR>(4 * 512, 0x11))
      << "packets due after the DPC were read before it";
}

TEST_F(StreamModel, RenderDropsPaddingAndPlaysIdleWhereNoDataCame) {
  struct Case {
    bool dsd;
    UCHAR idle;
  };
  for (const Case c : {Case{false, 0x00}, Case{true, 0x96}}) {
    SCOPED_TRACE(c.dsd);
    Make();
    if (c.dsd) {
      ASSERT_TRUE(Control({0x41, sim::uac::vendor::kSetInterfaceMode, 1, m::kRenderInterface, 0}));
    }
    Select(m::kRenderInterface, 2);  // 24-bit in 3 bytes: 85 frames and 2 padding bytes per packet
    device_->RecordPlayed(m::kRenderEndpoint, 1 << 20);
    std::vector<UCHAR> data(2 * 512, 0xEE);  // padding 0xEE must never be played
    for (int p = 0; p < 2; ++p) WriteTaggedFrames({&data[p * 512], 510}, 2, 3, p * 85, 85);
    auto t = Submit(m::kRenderEndpoint, 0, data);
    AdvanceFrames(400, 44100);  // plays the 170 frames, then idles
    ASSERT_TRUE(t->done);

    const PlayedFrames played = device_->TakePlayed(m::kRenderEndpoint);
    ASSERT_GE(played.Frames(), 300u);
    for (ULONG i = 0; i < 170; ++i)
      for (unsigned ch = 0; ch < 2; ++ch)
        ASSERT_EQ(ReadSample(&played.bytes[(i * 2 + ch) * 3], 3), TaggedSample({2, 3}, ch, i)) << i;
    for (size_t b = 170 * 6; b < played.bytes.size(); ++b) ASSERT_EQ(played.bytes[b], c.idle) << b;
    EXPECT_EQ(device_->Stats(m::kRenderEndpoint).lostFrames, played.Frames() - 170);
  }
}

TEST_F(StreamModel, LoopbackCapturesWhatWasPlayedAtTheSameInstant) {
  Make();
  Select(m::kRenderInterface, 4);
  Select(m::kCaptureInterface, 4);
  std::vector<UCHAR> data(16 * 512);
  WriteTaggedFrames(data, 2, 4, 0, 16 * 64);
  auto render = Submit(m::kRenderEndpoint, 0, data);
  AdvanceFrames(3 * 64, 44100);
  auto capture = Submit(m::kCaptureEndpoint, 3 * 512);
  ASSERT_TRUE(Completed(capture));
  ASSERT_EQ(capture->actual, 3u * 512u);
  EXPECT_TRUE(std::equal(capture->buffer.begin(), capture->buffer.end(), data.begin()));
}

TEST_F(StreamModel, CaptureOverflowLosesTheOldestFrames) {
  StreamOptions options;
  options.capture = CaptureSource::kTagged;
  options.captureFifo = 100'000;  // 10 ms: 441 frames at 44.1 kHz
  Make(options);
  Select(m::kCaptureInterface, 4);
  device_->Pump();
  AdvanceFrames(2000, 44100);
  auto t = Submit(m::kCaptureEndpoint, 512);
  ASSERT_TRUE(Completed(t));
  const EndpointStats stats = device_->Stats(m::kCaptureEndpoint);
  const ULONGLONG lost = stats.lostFrames;
  EXPECT_GE(lost, 2000u - 441u);
  const std::uint32_t first[] = {ReadSample(t->buffer.data(), 4), ReadSample(t->buffer.data() + 4, 4)};
  EXPECT_EQ(TaggedFrame({2, 4}, first, 4, 0), std::optional<std::uint64_t>(lost))
      << "the first frame delivered follows the lost ones";
  EXPECT_EQ(device_->Pacing().captureOverflows, 1u) << "one overflow, however many passes it lasted";
}

// A bus completes an endpoint's transfers in the order they were queued. A transfer submitted from a
// completion routine may already be finished by the pass its submission runs; it still completes after
// the transfers queued before it, or captured frames would reach the host out of order.
TEST_F(StreamModel, TransferSubmittedFromACompletionCompletesBehindEarlierOnes) {
  StreamOptions options;
  options.capture = CaptureSource::kTagged;
  Make(options);
  Select(m::kCaptureInterface, 4);
  device_->Pump();
  constexpr ULONG kBytes = 512;  // one packet: 64 frames of 2 x 4 bytes
  std::vector<std::uint64_t> firstFrames;
  std::vector<std::vector<UCHAR>> buffers(3, std::vector<UCHAR>(kBytes));
  std::function<void(size_t)> submit = [&](size_t i) {
    device_->Submit(std::make_shared<platform::usb::Transfer>(
        m::kCaptureEndpoint, std::span<UCHAR>(buffers[i]), true,
        [&, i](platform::usb::Transfer&, USBD_STATUS, ULONG) {
          const std::uint32_t samples[] = {ReadSample(buffers[i].data(), 4), ReadSample(buffers[i].data() + 4, 4)};
          firstFrames.push_back(TaggedFrame({2, 4}, samples, 4, 0).value_or(~0ull));
          if (i == 0) submit(2);  // resubmitted at once, as a streaming driver does
        }));
  };
  submit(0);
  submit(1);
  clk::Advance((3 * 64 + 1) * clk::kTicksPerSecond / 44100);  // all three are due in the next pass
  device_->Pump();
  ASSERT_EQ(firstFrames.size(), 3u);
  EXPECT_EQ(firstFrames, (std::vector<std::uint64_t>{0, 64, 128}));
}

// A device starts its stream when the host selects the setting, whenever its pacing next looks: here a
// pacer that looks only every tick is asleep while time moves on, and the capture frames since the request
// are there all the same.
TEST_F(StreamModel, AStreamStartsWithTheRequestNotWithThePacersNextLook) {
  StreamOptions options;
  options.everyTick = true;
  options.capture = CaptureSource::kTagged;
  Make(options);
  ASSERT_TRUE(device_->WaitFor([&] { return device_->PacerIdle(); }));
  Select(m::kCaptureInterface, 4);
  const ULONG packets = 4;
  const ULONG frames = packets * 64;
  clk::Advance((frames * clk::kTicksPerSecond + 44099) / 44100);
  auto t = Submit(m::kCaptureEndpoint, packets * 512);
  device_->Pump();
  ASSERT_TRUE(t->done) << "the stream began only when the device looked after the request";
  EXPECT_EQ(t->status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t->actual, packets * 512);
}

// The device model counts its own pacing stalls: a pass that comes more than `stallAfter` later than its
// time. Moving the manual clock 100 ms at once while the pacing thread waits for its next pass is such a
// stall; the capture FIFO (nobody fetching) overflows in the pass right after it, once however long it lasts.
TEST_F(StreamModel, CountsItsOwnPacingStallsAndCaptureOverflows) {
  StreamOptions options;
  options.everyTick = true;
  options.captureFifo = 100'000;  // 10 ms
  Make(options);
  Select(m::kCaptureInterface, 4);
  ULONGLONG passes = 0;
  auto nextPass = [&] {
    ++passes;
    return device_->WaitFor([&] { return device_->Pacing().passes >= passes && device_->PacerIdle(); });
  };
  ASSERT_TRUE(nextPass());
  passes = device_->Pacing().passes;
  auto steps = [&](int count) {
    for (int i = 0; i < count; ++i) {
      clk::Advance(6'000);  // the pacer's tick is 0.5 ms: each step wakes it once, 0.1 ms late
      ASSERT_TRUE(nextPass());
    }
  };
  ASSERT_NO_FATAL_FAILURE(steps(10));
  EXPECT_EQ(device_->Pacing().stalls, 0u);
  EXPECT_EQ(device_->Pacing().captureOverflows, 0u);

  clk::Advance(1'000'000);
  ASSERT_TRUE(nextPass());
  ASSERT_NO_FATAL_FAILURE(steps(10));
  const PacingStats pacing = device_->Pacing();
  EXPECT_EQ(pacing.passes, passes);
  EXPECT_EQ(pacing.stalls, 1u);
  EXPECT_EQ(pacing.longestStall, 1'000'000 - 5'000) << "due one tick after the last pass";
  EXPECT_EQ(pacing.totalStall, pacing.longestStall);
  EXPECT_EQ(pacing.captureOverflows, 1u);
  EXPECT_EQ(pacing.overflowsAfterStall, 1u);
  EXPECT_GT(device_->Stats(m::kCaptureEndpoint).lostFrames, 0u);
}

// The pacer looks when something falls due, not every tick: an IN transfer of one packet (64 frames at
// 44.1 kHz, 1.45 ms) is completed by the pass at the frame that fills it, and no pass runs before.
TEST_F(StreamModel, PacerPassesWhenATransferFallsDueNotEveryTick) {
  Make();
  Select(m::kCaptureInterface, 4);
  SettledPasses();
  auto t = Submit(m::kCaptureEndpoint, 512);
  const ULONGLONG passes = SettledPasses();
  for (int step = 0; step < 10; ++step) {
    clk::Advance(60 * clk::kTicksPerSecond / 44100 / 10);  // ten steps to 60 frames: the tick is 0.5 ms
    EXPECT_EQ(SettledPasses(), passes) << "step " << step;
  }
  EXPECT_FALSE(t->done);
  clk::Advance(5 * clk::kTicksPerSecond / 44100);
  ASSERT_TRUE(device_->WaitFor([&] { return t->done.load(); }));
  EXPECT_EQ(t->actual, 512u);
  EXPECT_EQ(SettledPasses(), passes + 1);
}

// The pacing thread is the kernel's from the device's making: on a host too busy to run it yet, a runner
// that moves the machine clock while every known thread waits must not take it for idle, or time runs on
// with no transfer completed.
TEST_F(StreamModel, PacerIsKnownToTheClockBeforeItFirstRuns) {
  namespace threads = platform::km::threads;
  KeGetCurrentThread();  // the test's own thread is known before new ones are held
  device_.reset();
  threads::HoldUnknownThreads(true);
  Make();
  // It comes to wait for its next pass, or it is held at a first kernel call the kernel did not expect.
  const bool settled =
      device_->WaitFor([&] { return device_->PacerIdle() || threads::UnknownThreadsHeld() != 0; });
  const std::size_t held = threads::UnknownThreadsHeld();
  threads::HoldUnknownThreads(false);
  EXPECT_TRUE(settled);
  EXPECT_EQ(held, 0u) << "the pacing thread ran unknown to the kernel";
}

TEST_F(StreamModel, StalledTransferHaltsTheEndpointUntilTheHostClearsIt) {
  Make();
  Select(m::kCaptureInterface, 4);
  device_->StallTransfer(m::kCaptureEndpoint, 1);
  auto first = Submit(m::kCaptureEndpoint, 512);
  auto stalled = Submit(m::kCaptureEndpoint, 512);
  ASSERT_TRUE(Completed(stalled));
  EXPECT_EQ(stalled->status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(device_->Inner().EndpointHalted(m::kCaptureEndpoint));
  auto refused = Submit(m::kCaptureEndpoint, 512);
  ASSERT_TRUE(Completed(refused));
  EXPECT_EQ(refused->status, USBD_STATUS_STALL_PID);

  ASSERT_TRUE(Control({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, m::kCaptureEndpoint, 0}));
  auto after = Submit(m::kCaptureEndpoint, 512);
  AdvanceFrames(2 * 64, 44100);
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(after->done);
  EXPECT_EQ(after->status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device_->Stats(m::kCaptureEndpoint).stalls, 1u);
}

TEST_F(StreamModel, ShortAndZeroLengthInTransfers) {
  struct Case {
    ULONG packets;
    ULONG expectBytes;
  };
  for (const Case c : {Case{0, 0}, Case{1, 512}, Case{3, 3 * 512}}) {
    SCOPED_TRACE(c.packets);
    Make();
    Select(m::kCaptureInterface, 4);
    device_->ShortTransfer(m::kCaptureEndpoint, c.packets);
    auto t = Submit(m::kCaptureEndpoint, 8 * 512);
    AdvanceFrames(c.packets * 64, 44100);
    ASSERT_TRUE(Completed(t));
    EXPECT_EQ(t->status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(t->actual, c.expectBytes);
    const EndpointStats stats = device_->Stats(m::kCaptureEndpoint);
    EXPECT_EQ(stats.shortTransfers, 1u);
    EXPECT_EQ(stats.zeroLength, c.packets == 0 ? 1u : 0u);
    EXPECT_EQ(stats.frames, c.packets * 64);
  }
}

TEST_F(StreamModel, HungTransferBlocksTheEndpointUntilAborted) {
  for (UCHAR endpoint : {m::kCaptureEndpoint, m::kRenderEndpoint}) {
    SCOPED_TRACE(int(endpoint));
    Make();
    Select(m::kCaptureInterface, 4);
    Select(m::kRenderInterface, 4);
    device_->HangTransfer(endpoint);
    const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
    auto hung = Submit(endpoint, 512, in ? std::vector<UCHAR>{} : std::vector<UCHAR>(512));
    auto behind = Submit(endpoint, 512, in ? std::vector<UCHAR>{} : std::vector<UCHAR>(512));
    AdvanceFrames(44100, 44100);
    EXPECT_FALSE(hung->done);
    EXPECT_FALSE(behind->done);
    EXPECT_EQ(device_->Stats(endpoint).held, 2u);

    device_->Abort(endpoint);
    EXPECT_EQ(device_->Stats(endpoint).aborted, 2u);
    EXPECT_EQ(device_->Stats(endpoint).held, 0u);
    auto next = Submit(endpoint, 512, in ? std::vector<UCHAR>{} : std::vector<UCHAR>(512));
    AdvanceFrames(3 * 64, 44100);
    EXPECT_TRUE(next->done);
    EXPECT_FALSE(hung->done) << "the bus, not the device, completes what it took back";
  }
}

TEST_F(StreamModel, ActionRunsRightAfterTheNthCompletion) {
  Make();
  Select(m::kCaptureInterface, 4);
  ULONGLONG seenAt = 0;
  device_->AtTransfer(m::kCaptureEndpoint, 3,
                      [&] { seenAt = device_->Stats(m::kCaptureEndpoint).transfers; });
  for (int i = 0; i < 5; ++i) Submit(m::kCaptureEndpoint, 512);
  AdvanceFrames(2 * 64, 44100);
  EXPECT_EQ(seenAt, 0u);
  AdvanceFrames(64, 44100);
  EXPECT_EQ(seenAt, 3u);
}

TEST_F(StreamModel, UnplugFailsHeldTransfersAndEveryLaterOne) {
  Make();
  Select(m::kCaptureInterface, 4);
  auto held = Submit(m::kCaptureEndpoint, 512);
  device_->Unplugged();
  EXPECT_EQ(held->status, USBD_STATUS_DEVICE_GONE);
  auto later = Submit(m::kCaptureEndpoint, 512);
  ASSERT_TRUE(Completed(later));
  EXPECT_EQ(later->status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(StreamModel, ClockThatNeverBecomesValid) {
  Make();
  std::vector<UCHAR> answer(1, 0xFF);
  const SetupPacket validity{0xA1, sim::uac::req::kCur, sim::uac::cs::kClockValid << 8, m::kClock44k << 8, 1};
  ASSERT_TRUE(USBD_SUCCESS(device_->Control(validity, answer).status));
  EXPECT_EQ(answer[0], 1);
  ClockNeverValid(*inner_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(USBD_SUCCESS(device_->Control(validity, answer).status));
    EXPECT_EQ(answer[0], 0);
  }
}

}  // namespace
}  // namespace sim::streaming
