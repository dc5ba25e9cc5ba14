// Windows audio through the per-packet-header device, on the manual clock: with both directions on one
// clock the host paces render by capture and sends bare audio, with capture on a clock of its own it sends
// the rate pattern with a header on every packet; either way the loopback brings every frame back whole and
// in order.
#include "sim/devices/uac/iso_models.h"
#include "tests/iso/wavert_client/iso_client_fixture.h"

namespace iso_client_test {
namespace {

namespace m = sim::uac::models;

TEST_F(IsoClientTest, PacketHeaderDeviceLoopsWindowsAudioBackIntact) {
  const struct {
    const char* what;
    std::shared_ptr<sim::uac::UacDevice> (*make)(platform::usb::UsbSpeed);
    RenderTiming timing;
  } cases[] = {
      {"one clock: render follows capture", &m::MakeIsoPacketHeaderDevice, RenderTiming::CaptureClocked},
      {"two clocks: the rate pattern with headers", &m::MakeIsoPacketHeaderTwoClockDevice,
       RenderTiming::OpenLoop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<sim::streaming::IsoStreamDevice>(c.make(platform::usb::UsbSpeed::High));
    device->SetPerPacketHeader(true);
    ASSERT_EQ(Start(device), STATUS_SUCCESS);
    manual_ = std::make_unique<platform::km::clock::ScopedManual>();
    ASSERT_EQ(Adapter()->engine.Timing(), c.timing);
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
    Stream(400);
    const auto check = CheckLoopback();
    EXPECT_TRUE(check.Intact()) << check.Text();
    EXPECT_GT(check.inOrder, sim::hosts::ShapeOf(Engine().Stream(false)->Format()).rate / 10) << check.Text();
    const sim::streaming::EndpointStats render = device->Stats(m::kRenderEndpoint);
    EXPECT_EQ(render.outOfRange, 0u);
    EXPECT_EQ(Adapter()->engine.Counters().renderResets, 0)
        << "every render transfer sent what it was to send";
    Finish();
  }
}

}  // namespace
}  // namespace iso_client_test
