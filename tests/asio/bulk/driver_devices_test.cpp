// The bulk ASIO driver with more than it can carry: two bulk devices plugged and the selected one a
// 40-channel model. One device streams; each direction offers at most the 32 channels of the device frame
// and the host tables; what lies beyond is refused and nothing is written out of bounds.
#include <gtest/gtest.h>

#include "include/bulk_channel.h"
#include "sim/devices/uac/uac_builder.h"
#include "tests/asio/bulk/host_fixture.h"

namespace {

using namespace bulk_asio_test;
namespace models = sim::uac::models;
using sim::uac::FuControls;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;
namespace tt = sim::uac::tt;

constexpr std::uint8_t kWideChannels = 40;

// Class 2.0 at high speed, 40 channels out and in at 32 bits; its serial sorts before the stereo model's.
std::shared_ptr<sim::uac::UacDevice> MakeFortyChannelDevice() {
  UacFunctionBuilder f(UacVersion::k20, platform::usb::UsbSpeed::High);
  f.ClockSource(models::kClock, sim::uac::Rates({44100, 48000}))
      .InputTerminal(models::kRenderInputTerminal, tt::kUsbStreaming, kWideChannels, models::kClock)
      .FeatureUnit(models::kRenderFeatureUnit, models::kRenderInputTerminal, kWideChannels,
                   FuControls::MuteVolume())
      .OutputTerminal(models::kRenderOutputTerminal, tt::kLineConnector, models::kRenderFeatureUnit,
                      models::kClock)
      .InputTerminal(models::kCaptureInputTerminal, tt::kLineConnector, kWideChannels, models::kClock)
      .FeatureUnit(models::kCaptureFeatureUnit, models::kCaptureInputTerminal, kWideChannels,
                   FuControls::MuteVolume())
      .OutputTerminal(models::kCaptureOutputTerminal, tt::kUsbStreaming, models::kCaptureFeatureUnit,
                      models::kClock, models::kCaptureInputTerminal);
  f.Streaming(models::kRenderInterface, models::kRenderInputTerminal, models::kRenderEndpoint)
      .Alt(sim::uac::Pcm(kWideChannels, 32, 4));
  f.Streaming(models::kCaptureInterface, models::kCaptureOutputTerminal, models::kCaptureEndpoint)
      .Alt(sim::uac::Pcm(kWideChannels, 32, 4));
  return models::Assemble(models::kVendorModelA, models::kProductMultichannel, platform::usb::UsbSpeed::High, f,
                          u"Orvane USB Audio 40", u"OV-M40-0001");
}

class BulkAsioDevices : public BulkAsioHostTest {
 protected:
  void TearDown() override {
    Release();
    if (second_ != nullptr) bus_->Unplug(second_);
    second_.reset();
    BulkAsioHostTest::TearDown();
  }
  // The 40-channel device, then a stereo one beside it.
  void PlugBoth() {
    ASSERT_EQ(EngineTest::Start(MakeFortyChannelDevice(), UseWideMargins(), 48000), STATUS_SUCCESS);
    manual_ = std::make_unique<platform::km::clock::ScopedManual>();
    second_ = std::make_shared<sim::streaming::BulkStreamDevice>(models::MakeUac2StereoDevice(), UseWideMargins());
    platform::usb::PlugOptions plug;
    plug.instanceId = u"SECOND-DEVICE";
    ASSERT_NE(bus_->Plug(second_, plug), nullptr);
    Settle();
  }
  std::shared_ptr<sim::streaming::BulkStreamDevice> second_;
};

TEST_F(BulkAsioDevices, TwoDevicesAndFortyChannelsGiveAtMostThirtyTwoEachWay) {
  PlugBoth();
  ChannelLog& log = Log();
  ASSERT_NE(CreateAndInit(), nullptr);
  ASIOlong inputs = 0, outputs = 0;
  Call([&] { EXPECT_EQ(asio_->getChannels(&inputs, &outputs), ASE_OK); });
  EXPECT_EQ(inputs, 32);
  EXPECT_EQ(outputs, 32);
  // Only the selected device's channel is used for streaming requests.
  for (const auto& r : log.Requests()) {
    if (r.code == IOCTL_BLK_SET_DSD_MODE) {
      EXPECT_EQ(r.device, Adapter().functionalDeviceObject);
    }
  }

  const struct {
    ASIOBool input;
    ASIOlong channel;
    ASIOError result;
    const char* name;
  } infos[] = {{ASIOTrue, 31, ASE_OK, "In 32"},
               {ASIOFalse, 31, ASE_OK, "Out 32"},
               {ASIOTrue, 32, ASE_InvalidParameter, ""},
               {ASIOFalse, 39, ASE_InvalidParameter, ""}};
  for (const auto& c : infos) {
    SCOPED_TRACE(c.channel);
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.input;
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->getChannelInfo(&info); });
    EXPECT_EQ(e, c.result);
    if (e == ASE_OK) {
      EXPECT_STREQ(info.name, c.name);
    }
  }

  // A buffer for a channel past the 32nd is refused before anything is taken.
  log.Clear();
  EXPECT_EQ(CreateBuffers(33, 0, 512), ASE_InvalidParameter);
  EXPECT_EQ(CreateBuffers(0, 33, 512), ASE_InvalidParameter);
  EXPECT_TRUE(log.Requests().empty()) << "nothing sent for a refused set";
  // All 32 each way stream.
  ASSERT_EQ(CreateBuffers(32, 32, 512), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(SwitchesReach(6));
  ASSERT_EQ(StopDriver(), ASE_OK);
  for (const auto& w : log.Writes()) {
    EXPECT_EQ(w.device, Adapter().functionalDeviceObject) << "the selected device alone streams";
    EXPECT_EQ(w.length, 512u * kClientFrameBytes);
  }
}

// A device without render: its inputs stream and the driver sends no WRITE, which the device would refuse
// and which would end the stream at the first switch.
TEST_F(BulkAsioHostTest, CaptureOnlyDeviceStreamsItsInputsWithoutWriting) {
  ASSERT_EQ(EngineTest::Start(models::MakeUac2CaptureOnlyDevice(), UseWideMargins(), 48000), STATUS_SUCCESS);
  manual_ = std::make_unique<platform::km::clock::ScopedManual>();
  Settle();
  ChannelLog& log = Log();
  ASSERT_NE(CreateAndInit(), nullptr);
  ASIOlong inputs = 0, outputs = 0;
  Call([&] { EXPECT_EQ(asio_->getChannels(&inputs, &outputs), ASE_OK); });
  EXPECT_EQ(inputs, models::kCaptureOnlyChannels);
  EXPECT_EQ(outputs, 0);
  ASSERT_EQ(CreateBuffers(inputs, 0, 512), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  EXPECT_TRUE(SwitchesReach(8));
  EXPECT_EQ(StopDriver(), ASE_OK);
  EXPECT_TRUE(log.Writes().empty()) << log.Writes().size() << " WRITEs sent";
}

}  // namespace
