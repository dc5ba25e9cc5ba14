// Render transfers queued as the streaming engine queues them, on the manual clock, for ten simulated
// minutes against a device whose clock runs 150 ppm fast: the device's FIFO must never run dry or over and
// no packet may leave the nominal size by more than a frame. Explicit feedback at full speed and at high
// speed (a packet every microframe, and every eight), render following the captured packets of a duplex
// device (implicit mode), and the rate pattern on an adaptive endpoint, which follows the host's clock.
#include <algorithm>
#include <cmath>
#include <vector>

#include "drivers/iso/packet_geometry.h"
#include "platform/km/clock.h"
#include "platform/km/dpc.h"
#include "platform/ks/mmreg.h"
#include "tests/iso/uac/iso_uac_fixture.h"

using namespace drivers::iso;

namespace iso_test {
namespace {

namespace clk = platform::km::clock;

constexpr LONGLONG kMillisecond = 10000;  // 100 ns units
constexpr LONGLONG kSimulated = 10 * 60 * 1000;  // ms
constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kFeedbackEndpoint = 0x82;
constexpr ULONG kTransferMs = 4;       // a render-only device's render transfer
constexpr ULONG kTransfersInFlight = 8;
constexpr ULONG kFeedbackInFlight = 2;
constexpr ULONG kCaptureInFlight = 4;
constexpr UCHAR kCaptureEndpoint = 0x81;
constexpr double kPpm = 150e-6;

// The device side: a FIFO filled by the packets and drained at the device's own rate from two
// milliseconds after the first packet on.
struct DeviceFifo {
  double rate = 0;  // frames a second on the device's clock
  ULONG frameBytes = 0;
  ULONG minimumFrames = 0, maximumFrames = 0;  // a packet's bounds
  double capacity = 0;                          // frames
  LONGLONG start = -1;
  double received = 0;
  ULONG packets = 0, outOfRange = 0, underruns = 0, overruns = 0;

  void Packet(const platform::usb::IsoPacket& p, size_t bytes) {
    ++packets;
    const ULONG frames = static_cast<ULONG>(bytes / frameBytes);
    if (bytes % frameBytes != 0 || frames < minimumFrames || frames > maximumFrames) ++outOfRange;
    if (start < 0) start = p.time + 2 * kMillisecond;
    const double played = p.time > start ? rate * static_cast<double>(p.time - start) / 1e7 : 0;
    if (received - played < 0 && p.time > start) ++underruns;
    received += frames;
    if (received - played > capacity) ++overruns;
  }
};

// What the implicit-feedback selection answers for each direction.
struct ImplicitSizes {
  ULONG nominalBytes = 0;  // of one transfer
  LONG below = 0, above = 0;
  ULONG frameBytes = 0;
};

// The engine's render side: transfers of kTransferMs kept in flight, each resubmitted from its
// completion; with a feedback endpoint, feedback transfers in flight too and no render data before the
// first good value, each value outside nominal +- 1 sample replaced by nominal. In implicit mode capture
// transfers run too: each adds the frames it carried beyond nominal (when within the selection's bounds)
// to the extra frames, and each render transfer is nominal plus what it takes of them, clamped to the
// bounds; render starts once as many capture transfers as render transfers in flight have measured the
// device's rate, the first render transfers carrying what they measured.
class RenderLoop {
 public:
  RenderLoop(CUSBAudioCL& audio, RenderTiming timing) : audio_(audio), timing_(timing) {
    buffers_.assign(kTransfersInFlight, std::vector<UCHAR>(64 * 1024));
    captureBuffers_.assign(kCaptureInFlight, std::vector<UCHAR>(64 * 1024));
  }

  // After the selection, which opens the feedback pipe the feedback buffers are sized for.
  void Start() {
    feedbackBuffers_.assign(kFeedbackInFlight, std::vector<UCHAR>(audio_.GetFeedbackTransferBytes() + 1));
    if (timing_ == RenderTiming::OpenLoop) return StartRender();
    if (timing_ == RenderTiming::CaptureClocked) {
      for (ULONG i = 0; i < kCaptureInFlight; ++i) SubmitCapture(i);
      return;
    }
    for (ULONG i = 0; i < kFeedbackInFlight; ++i) SubmitFeedback(i);
  }
  ULONG failures = 0;
  ULONG renderCompleted = 0;
  ULONG feedbackCompleted = 0, feedbackFailures = 0;
  ULONG captureCompleted = 0, captureFailures = 0, captureOutOfBounds = 0;
  ImplicitSizes render, capture;
  ULONG captureLength = 0;

 private:
  struct Slot {
    RenderLoop* loop;
    ULONG index;
  };
  void StartRender() {
    if (started_) return;
    started_ = true;
    for (ULONG i = 0; i < kTransfersInFlight; ++i) SubmitRender(i);
  }
  void SubmitRender(ULONG index) {
    StreamingInterface* si = audio_.GetInterface(0);
    ULONG value = 0;
    if (timing_ == RenderTiming::CaptureClocked) {
      // The first round carries what the capture transfers measured; later ones nominal plus the extra.
      LONG taken = 0;
      if (measuredUsed_ < measured_.size()) {
        taken = std::clamp(measured_[measuredUsed_++], render.below, render.above);
      } else {
        taken = std::clamp(extraFrames_, render.below, render.above);
        extraFrames_ -= taken;
      }
      const ULONG length = static_cast<ULONG>(static_cast<LONG>(render.nominalBytes) + taken * static_cast<LONG>(render.frameBytes));
      slots_[index] = {this, index};
      if (!NT_SUCCESS(audio_.BuildRenderTransfer(buffers_[index].data(), nullptr, length, kTransferMs, RenderDone,
                                                 &slots_[index])))
        ++failures;
      return;
    }
    if (timing_ == RenderTiming::ExplicitFeedback) {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&si->feedbackLock, &lock);
      si->feedbackInUse = si->feedbackLatest;
      value = si->feedbackInUse;
      KeReleaseInStackQueuedSpinLock(&lock);
    }
    const ULONG length = audio_.GetRenderTransferBytes(kTransferMs, value);
    slots_[index] = {this, index};
    if (!NT_SUCCESS(audio_.BuildRenderTransfer(buffers_[index].data(), nullptr, length, kTransferMs, RenderDone,
                                               &slots_[index])))
      ++failures;
  }
  void SubmitFeedback(ULONG index) {
    feedbackSlots_[index] = {this, index};
    if (!NT_SUCCESS(audio_.RecvFeedback(feedbackBuffers_[index].data(), audio_.GetFeedbackTransferBytes(),
                                        FeedbackDone, &feedbackSlots_[index])))
      ++failures;
  }
  void SubmitCapture(ULONG index) {
    captureSlots_[index] = {this, index};
    if (!NT_SUCCESS(audio_.SubmitCaptureTransfer(captureBuffers_[index].data(), captureLength, CaptureDone,
                                                 &captureSlots_[index], 0)))
      ++failures;
  }
  static void CaptureDone(NTSTATUS status, ULONG bytes, ULONG, PVOID context, ULONG) {
    auto* slot = static_cast<Slot*>(context);
    RenderLoop* loop = slot->loop;
    ++loop->captureCompleted;
    if (!NT_SUCCESS(status)) {
      ++loop->captureFailures;
      return;
    }
    const LONG extra = (static_cast<LONG>(bytes) - static_cast<LONG>(loop->capture.nominalBytes)) /
                       static_cast<LONG>(loop->capture.frameBytes);
    if (extra < loop->capture.below || extra > loop->capture.above)
      ++loop->captureOutOfBounds;
    else if (loop->started_)
      loop->extraFrames_ += extra;
    else
      loop->measured_.push_back(extra);
    if (loop->measured_.size() == kTransfersInFlight) loop->StartRender();
    if (!loop->stopping_) loop->SubmitCapture(slot->index);
  }
  static void RenderDone(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) {
    auto* slot = static_cast<Slot*>(context);
    ++slot->loop->renderCompleted;
    // A failed transfer ends this slot: the engine would reset the direction instead.
    if (!NT_SUCCESS(status)) {
      ++slot->loop->failures;
      return;
    }
    if (!slot->loop->stopping_) slot->loop->SubmitRender(slot->index);
  }
  static void FeedbackDone(NTSTATUS status, ULONG value, ULONG, PVOID context, ULONG) {
    auto* slot = static_cast<Slot*>(context);
    RenderLoop* loop = slot->loop;
    ++loop->feedbackCompleted;
    if (!NT_SUCCESS(status)) {
      // The engine would reset the render side; here the slot ends.
      ++loop->feedbackFailures;
      return;
    }
    {
      StreamingInterface* si = loop->audio_.GetInterface(0);
      const ULONG nominal = loop->audio_.GetNominalFeedback(0);
      if (value < 0x10000 || value + 0x10000 < nominal || value > nominal + 0x10000) value = nominal;
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&si->feedbackLock, &lock);
      si->feedbackLatest = value;
      KeReleaseInStackQueuedSpinLock(&lock);
      loop->StartRender();
    }
    if (!loop->stopping_) loop->SubmitFeedback(slot->index);
  }

 public:
  void Stop() { stopping_ = true; }

 private:
  CUSBAudioCL& audio_;
  const RenderTiming timing_;
  // Touched by completions only, which the bus runs one at a time: frames the capture transfers carried
  // beyond nominal before render started (one per first render transfer), and since.
  std::vector<LONG> measured_;
  size_t measuredUsed_ = 0;
  LONG extraFrames_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::vector<UCHAR>> buffers_;
  std::vector<std::vector<UCHAR>> feedbackBuffers_;
  Slot slots_[kTransfersInFlight] = {};
  Slot feedbackSlots_[kFeedbackInFlight] = {};
  std::vector<std::vector<UCHAR>> captureBuffers_;
  Slot captureSlots_[kCaptureInFlight] = {};
};

struct LoopCase {
  const char* id;
  UsbSpeed speed;
  UCHAR interval;
  RenderTiming timing;
  ULONG rate;
};

class RenderLoopTest : public IsoUacTest, public ::testing::WithParamInterface<LoopCase> {
 protected:
  std::shared_ptr<sim::devices::SimUsbDevice> Device(const LoopCase& c) {
    const bool high = c.speed == UsbSpeed::High;
    AltSpec alt = high ? sim::uac::Pcm(2, 16, 2) : sim::uac::Pcm10(2, 16, 2, {c.rate});
    alt.isochronous = true;
    alt.interval = c.interval;
    alt.maxPacketSize = static_cast<std::uint16_t>(high ? 4 * (c.rate * (1u << (c.interval - 1)) / 8000 + 2)
                                                        : 4 * (c.rate / 1000 + 2));
    if (c.timing == RenderTiming::ExplicitFeedback) alt.feedbackEndpoint = kFeedbackEndpoint;
    UacFunctionBuilder f(high ? UacVersion::k20 : UacVersion::k10, c.speed);
    if (high) {
      f.ClockSource(0x10, sim::uac::Rates({c.rate}));
      f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10).OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
    } else {
      f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
    }
    f.Streaming(1, 1, kRenderEndpoint).Alt(alt);
    if (c.timing == RenderTiming::CaptureClocked) {
      // Capture on the render terminals' clock: the directions share it, so render follows capture.
      if (high)
        f.InputTerminal(3, sim::uac::tt::kLineConnector, 2, 0x10).OutputTerminal(4, sim::uac::tt::kUsbStreaming, 3, 0x10);
      else
        f.InputTerminal(3, sim::uac::tt::kLineConnector, 2).OutputTerminal(4, sim::uac::tt::kUsbStreaming, 3);
      AltSpec in = alt;
      in.sync = sim::uac::iso::kSyncAsynchronous;
      f.Streaming(2, 4, kCaptureEndpoint).Alt(in);
    }
    return StandardDevice(f, c.speed);
  }

  clk::ScopedManual manual_;
};

TEST_P(RenderLoopTest, TenMinutesAt150PpmStayInsideTheFifo) {
  const LoopCase& c = GetParam();
  {
    CUSBAudioCL& audio = Ready(Device(c));
    ULONG channels = 0, container = 0, largest = 0;
    const bool implicit = c.timing == RenderTiming::CaptureClocked;
    RenderLoop loop(audio, c.timing);
    if (implicit) {
      ASSERT_TRUE(audio.implicitMode);
      for (UCHAR direction : {1, 0}) {
        ImplicitSizes& sizes = direction ? loop.capture : loop.render;
        ASSERT_EQ(audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, 2, 16, c.rate, kTransferMs, &channels,
                                              &container, &sizes.nominalBytes, &sizes.below, &sizes.above, &largest),
                  STATUS_SUCCESS);
        sizes.frameBytes = 4;
        if (direction) loop.captureLength = largest;
      }
    } else {
      ASSERT_EQ(audio.SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 16, c.rate, kTransferMs, &channels, &container,
                                            &largest),
                STATUS_SUCCESS);
    }
    ASSERT_EQ(audio.GetRenderTiming(), c.timing);
    const bool high = c.speed == UsbSpeed::High;
    const ULONG perSecond = high ? 8000 : 1000;
    const ULONG packetInterval = PacketIntervalOf(c.interval);
    // An adaptive endpoint follows the host; the asynchronous one runs on its own fast clock.
    const double deviceRate = c.timing != RenderTiming::OpenLoop ? c.rate * (1 + kPpm) : c.rate;
    DeviceFifo fifo;
    fifo.rate = deviceRate;
    fifo.frameBytes = 4;
    const ULONG nominal = c.rate * packetInterval / perSecond;
    fifo.minimumFrames = nominal - 1;
    fifo.maximumFrames = nominal + 2;  // a 44.1-per-packet stream carries 44 or 45
    fifo.capacity = 2.0 * kTransfersInFlight * kTransferMs * c.rate / 1000;
    device_->SetIsoOutSink(kRenderEndpoint, [&](const platform::usb::IsoPacket& p, std::span<const UCHAR> data) {
      fifo.Packet(p, data.size());
      return USBD_STATUS_SUCCESS;
    });
    double sampled = 0;  // frames the device's clock sampled for capture
    if (implicit) {
      // The capture endpoint sends what the device's clock sampled since its last packet (the device keeps
      // a copy of the source per packet, so the count lives out here).
      const double perPacket = deviceRate * packetInterval / perSecond;
      device_->SetIsoInSource(kCaptureEndpoint, [perPacket, &sampled](const platform::usb::IsoPacket&,
                                                                      std::span<UCHAR> buffer) {
        const double frames = std::floor(sampled + perPacket) - std::floor(sampled);
        sampled += perPacket;
        const ULONG bytes = static_cast<ULONG>(frames) * 4;
        std::fill_n(buffer.begin(), std::min<size_t>(bytes, buffer.size()), UCHAR{0x5A});
        return platform::usb::IsoInAnswer{bytes, USBD_STATUS_SUCCESS};
      });
    }
    if (c.timing == RenderTiming::ExplicitFeedback) {
      // Samples per step on the device's clock: 10.14 in 3 bytes at full speed, 16.16 in 4 at high speed.
      const ULONG value = high ? static_cast<ULONG>(deviceRate / 8000 * 65536)
                               : static_cast<ULONG>(deviceRate / 1000 * 16384);
      device_->SetIsoInSource(kFeedbackEndpoint, [=](const platform::usb::IsoPacket&, std::span<UCHAR> buffer) {
        const ULONG bytes = high ? 4 : 3;
        for (ULONG i = 0; i < bytes; ++i) buffer[i] = static_cast<UCHAR>(value >> (8 * i));
        return platform::usb::IsoInAnswer{bytes, USBD_STATUS_SUCCESS};
      });
    }
    // The clock moves only once the machine rests: a completion still at work when it moved would resubmit
    // after its frames had passed, whatever the host's load.
    const auto step = [] {
      clk::Advance(kTransferMs * kMillisecond);
      KeFlushQueuedDpcs();
      clk::WaitQuiescent();
    };
    loop.Start();
    for (LONGLONG ms = 0; ms < kSimulated; ms += kTransferMs) step();
    loop.Stop();
    for (int i = 0; i < 100; ++i) step();
    EXPECT_EQ(loop.failures, 0u);
    EXPECT_EQ(loop.feedbackFailures, 0u);
    EXPECT_EQ(loop.captureFailures, 0u);
    EXPECT_EQ(loop.captureOutOfBounds, 0u);
    if (implicit) {
      EXPECT_GT(loop.captureCompleted, static_cast<ULONG>(kSimulated / kTransferMs * 99 / 100));
    }
    EXPECT_GT(fifo.packets, static_cast<ULONG>(kSimulated / 1000 * perSecond / packetInterval * 99 / 100));
    EXPECT_EQ(fifo.outOfRange, 0u);
    EXPECT_EQ(fifo.underruns, 0u);
    EXPECT_EQ(fifo.overruns, 0u);
    EXPECT_NEAR(fifo.received, deviceRate * kSimulated / 1000, 2.0 * kTransfersInFlight * kTransferMs * c.rate / 1000);
  }
}

const LoopCase kLoopCases[] = {
    {"ExplicitFullSpeed", UsbSpeed::Full, 1, RenderTiming::ExplicitFeedback, 44100},
    {"ExplicitHighSpeedInterval1", UsbSpeed::High, 1, RenderTiming::ExplicitFeedback, 44100},
    {"ExplicitHighSpeedInterval4", UsbSpeed::High, 4, RenderTiming::ExplicitFeedback, 48000},
    {"ImplicitHighSpeed", UsbSpeed::High, 1, RenderTiming::CaptureClocked, 44100},
    {"ImplicitFullSpeed", UsbSpeed::Full, 1, RenderTiming::CaptureClocked, 48000},
    {"PatternAdaptiveHighSpeed", UsbSpeed::High, 1, RenderTiming::OpenLoop, 44100},
    {"PatternAdaptiveFullSpeed", UsbSpeed::Full, 1, RenderTiming::OpenLoop, 44100},
};

INSTANTIATE_TEST_SUITE_P(Modes, RenderLoopTest, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.id; });

}  // namespace
}  // namespace iso_test
