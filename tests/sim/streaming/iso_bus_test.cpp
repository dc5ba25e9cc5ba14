// The isochronous streaming model behind the bus, driven by URBs the way a driver's streaming engine
// drives it on the manual clock: render transfers kept queued ASAP with packet sizes from the device's
// feedback, a feedback transfer and a capture transfer every millisecond.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/km/clock.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/uac/iso_models.h"
#include "tests/platform/usb/usb_test_support.h"

namespace sim::streaming {
namespace {

namespace m = sim::uac::models;
namespace clk = platform::km::clock;
using usbtest::AsyncUrb;
using usbtest::IsoUrb;

constexpr LONGLONG kMs = clk::kTicksPerMillisecond;

TEST(IsoStreamThroughTheBus, ExplicitFeedbackAtPlus150PpmForTwoSeconds) {
  clk::ScopedManual manual;
  auto inner = m::MakeIsoUac2FeedbackDevice(UsbSpeed::High);
  inner->Function()->SetClockFrequency(m::kClock, 48000);
  StreamOptions options;
  options.ppm = 150;
  options.jitter = 0;
  options.capture = CaptureSource::kTagged;
  auto model = std::make_shared<IsoStreamDevice>(inner, options);
  platform::usb::HostController hc;
  platform::usb::PlugOptions plug;
  plug.reportToPnp = false;
  PDEVICE_OBJECT pdo = hc.Plug(model, plug);
  ASSERT_NE(pdo, nullptr);
  sim::devices::Bytes config = model->ConfigurationDescriptor(0);
  USBD_CONFIGURATION_HANDLE handle = nullptr;
  ASSERT_EQ(usbtest::SelectConfiguration(pdo, config, &handle), STATUS_SUCCESS);
  std::vector<USBD_PIPE_INFORMATION> render, capture;
  ASSERT_EQ(usbtest::SelectInterface(pdo, config, handle, m::kRenderInterface, 2, &render), STATUS_SUCCESS);
  ASSERT_EQ(usbtest::SelectInterface(pdo, config, handle, m::kCaptureInterface, 2, &capture), STATUS_SUCCESS);
  ASSERT_EQ(render.size(), 2u);
  ASSERT_EQ(capture.size(), 1u);
  const USBD_PIPE_INFORMATION& data = render[0];
  const USBD_PIPE_INFORMATION& feedback = render[1];
  ASSERT_EQ(feedback.EndpointAddress, m::kFeedbackEndpoint);
  ASSERT_EQ(feedback.Interval, 4);
  const ULONG frameBytes = 8;

  // Each pipe keeps two transfers queued ASAP, in three buffers used in turn: a millisecond's worth each.
  struct Lane {
    std::array<std::vector<UCHAR>, 3> buffers;
    std::array<std::unique_ptr<IsoUrb>, 3> urbs;
    std::vector<std::unique_ptr<AsyncUrb>> irps;
    int next = 0;
  };
  auto makeLane = [&] {
    Lane lane;
    for (int i = 0; i < 3; ++i) lane.irps.push_back(std::make_unique<AsyncUrb>(pdo));
    return lane;
  };
  Lane renderLane = makeLane(), feedbackLane = makeLane(), captureLane = makeLane();
  auto queue = [&](Lane& lane, USBD_PIPE_HANDLE pipe, std::vector<UCHAR> buffer, std::vector<ULONG> offsets,
                   ULONG flags) {
    const int slot = lane.next;
    lane.next = (slot + 1) % 3;
    lane.buffers[slot] = std::move(buffer);
    lane.urbs[slot] = std::make_unique<IsoUrb>(pipe, lane.buffers[slot].data(),
                                               static_cast<ULONG>(lane.buffers[slot].size()), offsets,
                                               flags | USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(lane.irps[slot]->Submit(lane.urbs[slot]->Urb()), STATUS_PENDING);
  };
  // The transfer queued first of those still out: it has completed once its millisecond has passed.
  auto oldest = [](Lane& lane) { return (lane.next + 1) % 3; };

  ULONG value = 6u << 16;  // feedback: frames per microframe, 16.16
  ULONG fraction = 0;
  auto queueRender = [&] {
    std::vector<ULONG> offsets;
    ULONG bytes = 0;
    for (int p = 0; p < 8; ++p) {
      offsets.push_back(bytes);
      fraction += value;
      bytes += (fraction >> 16) * frameBytes;
      fraction &= 0xFFFF;
    }
    queue(renderLane, data.PipeHandle, std::vector<UCHAR>(bytes, 0x11), offsets, 0);
  };
  auto queueFeedback = [&] { queue(feedbackLane, feedback.PipeHandle, std::vector<UCHAR>(4, 0), {0}, 1); };
  const ULONG room = capture[0].MaximumPacketSize;
  auto queueCapture = [&] {
    queue(captureLane, capture[0].PipeHandle, std::vector<UCHAR>(8 * room, 0), usbtest::Evenly(8, room), 1);
  };
  // From the middle of a frame: the first transfers take the next two frames.
  clk::Advance(kMs - clk::Now() % kMs + kMs / 2);
  for (int i = 0; i < 2; ++i) queueRender(), queueFeedback(), queueCapture();
  clk::Advance(kMs);

  ULONGLONG captured = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    clk::Advance(kMs);
    KeFlushQueuedDpcs();
    const int r = oldest(renderLane), f = oldest(feedbackLane), c = oldest(captureLane);
    ASSERT_EQ(renderLane.irps[r]->Wait(), STATUS_SUCCESS) << ms;
    ASSERT_EQ(feedbackLane.irps[f]->Wait(), STATUS_SUCCESS) << ms;
    ASSERT_EQ(captureLane.irps[c]->Wait(), STATUS_SUCCESS) << ms;
    IsoUrb& fbUrb = *feedbackLane.urbs[f];
    ASSERT_EQ(fbUrb.Packet(0).Length, 4u);
    const std::vector<UCHAR>& fb = feedbackLane.buffers[f];
    value = fb[0] | fb[1] << 8 | fb[2] << 16 | fb[3] << 24;
    ASSERT_EQ(value, 393275u) << "6 x 1.00015 in 16.16";
    IsoUrb& inUrb = *captureLane.urbs[c];
    for (ULONG p = 0; p < 8; ++p) {
      const ULONG n = inUrb.Packet(p).Length / frameBytes;
      const UCHAR* at = captureLane.buffers[c].data() + inUrb.Packet(p).Offset;
      for (ULONG k = 0; k < n; ++k)
        ASSERT_EQ(ReadSample(at + k * frameBytes, 4), TaggedSample({2, 4}, 0, captured + k)) << ms;
      captured += n;
    }
    queueRender();
    queueFeedback();
    queueCapture();
  }
  const EndpointStats s = model->Stats(m::kRenderEndpoint);
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.overruns, 0u);
  EXPECT_EQ(s.outOfRange, 0u);
  EXPECT_GE(s.packets, 2000u * 8);
  EXPECT_NEAR(static_cast<double>(captured), 96000 * 1.00015, 8.0) << "two seconds of the device clock";
  EXPECT_GE(model->Stats(m::kFeedbackEndpoint).packets, 2000u);

  // Pulled out: the transfers still queued come back before their IRPs go.
  hc.Unplug(model);
  for (Lane* lane : {&renderLane, &feedbackLane, &captureLane})
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(lane->irps[(lane->next + 3 - i) % 3]->Wait(), STATUS_NO_SUCH_DEVICE);
}

}  // namespace
}  // namespace sim::streaming
