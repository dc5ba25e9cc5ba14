// The maker's two vendor requests, and the knobs that stall or refuse one control while its
// neighbours (same request shape, other entity or selector) keep answering.
#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/uac/models.h"
#include "tests/sim/uac/requests.h"

namespace sim::uac {
namespace {

using namespace testing;
namespace m = models;

// Vendor request with type 0x41 (host to device, vendor, interface recipient), request 0, the mode
// in the value and the interface number in the index, and no data stage; the table shows that
// adding a data byte makes the device stall.
Answer InterfaceMode(UacDevice& d, std::uint16_t mode, std::uint16_t interfaceNumber) {
  return Set(d, 0x41, 0, mode, interfaceNumber, {});
}
// Vendor request with type 0x40 (device recipient) and request 1, carrying the mode in the value;
// the index defaults to 0 because a nonzero index stalls, as the TransferModeWithIndexStalls row
// checks.
Answer TransferMode(UacDevice& d, std::uint16_t mode, std::uint16_t index = 0) {
  return Set(d, 0x40, 1, mode, index, {});
}

// One row of the vendor table: a device factory, one request, the status it must return, and the
// state the function must hold afterwards.
struct VendorCase {
  const char* name;
  // A factory rather than a device, so every row starts from a fresh model and no mode set by one
  // row is seen by the next.
  std::function<std::shared_ptr<UacDevice>()> make;
  std::function<Answer(UacDevice&)> request;
  USBD_STATUS status;
  std::uint16_t renderMode;  // interface modes afterwards
  std::uint16_t captureMode;
  // std::nullopt means no transfer mode has been accepted; only the accepted TransferMode row
  // expects a value (3).
  std::optional<std::uint16_t> transferMode;
};

class Vendor : public ::testing::TestWithParam<VendorCase> {};

// Each row sends exactly one request and then reads back both interface modes and the transfer
// mode, so a stalled request must also leave the modes at 0 and the transfer mode unset.
TEST_P(Vendor, AcceptsWhatTheDeviceKnows) {
  const VendorCase& c = GetParam();
  auto device = c.make();
  EXPECT_EQ(c.request(*device).status, c.status);
  const UacFunction& f = *device->Function();
  EXPECT_EQ(f.InterfaceMode(m::kRenderInterface), c.renderMode);
  EXPECT_EQ(f.InterfaceMode(m::kCaptureInterface), c.captureMode);
  EXPECT_EQ(f.TransferMode(), c.transferMode);
}

// The UAC2 model accepts interface mode 1 on render, while the UAC1 model stalls even mode 0, so a
// row's result depends on which factory it uses.
const auto kStereo2 = [] { return m::MakeUac2StereoDevice(); };
const auto kStereo1 = [] { return m::MakeUac1StereoDevice(); };

// The name lambda turns each row's name into the gtest name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Vendor,
    ::testing::Values(VendorCase{"DsdModeOnRender", kStereo2,
                                 [](UacDevice& d) { return InterfaceMode(d, 1, m::kRenderInterface); },
                                 USBD_STATUS_SUCCESS, 1, 0, std::nullopt},
                      VendorCase{"UnknownModeStalls", kStereo2,
                                 [](UacDevice& d) { return InterfaceMode(d, 2, m::kCaptureInterface); },
                                 USBD_STATUS_STALL_PID, 0, 0, std::nullopt},
                      VendorCase{"ControlInterfaceIsNotStreaming", kStereo2,
                                 [](UacDevice& d) { return InterfaceMode(d, 1, m::kControlInterface); },
                                 USBD_STATUS_STALL_PID, 0, 0, std::nullopt},
                      VendorCase{"ModeWithDataStageStalls", kStereo2,
                                 [](UacDevice& d) { return Set(d, 0x41, 0, 1, m::kRenderInterface, {1}); },
                                 USBD_STATUS_STALL_PID, 0, 0, std::nullopt},
                      VendorCase{"NoDsdDeviceRefusesEvenPcm", kStereo1,
                                 [](UacDevice& d) { return InterfaceMode(d, 0, m::kRenderInterface); },
                                 USBD_STATUS_STALL_PID, 0, 0, std::nullopt},
                      VendorCase{"TransferMode", kStereo1, [](UacDevice& d) { return TransferMode(d, 3); },
                                 USBD_STATUS_SUCCESS, 0, 0, 3},
                      VendorCase{"TransferModePastFourStalls", kStereo2,
                                 [](UacDevice& d) { return TransferMode(d, 5); }, USBD_STATUS_STALL_PID, 0, 0,
                                 std::nullopt},
                      VendorCase{"TransferModeWithIndexStalls", kStereo2,
                                 [](UacDevice& d) { return TransferMode(d, 1, 1); }, USBD_STATUS_STALL_PID, 0,
                                 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Vendor, RefusalOnTheSecondInterfaceLeavesTheFirstSet) {
  auto device = m::MakeUac2StereoDevice();
  // The last argument limits the refusal to the capture interface; the same request sent to render
  // still succeeds.
  device->Refuse(ControlKind::kInterfaceMode, USBD_STATUS_DEV_NOT_RESPONDING, m::kCaptureInterface);
  EXPECT_TRUE(InterfaceMode(*device, 1, m::kRenderInterface).ok());
  // The refused request must leave capture at 0 and must not undo render's mode 1 that was set
  // just before.
  EXPECT_EQ(InterfaceMode(*device, 1, m::kCaptureInterface).status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(device->Function()->InterfaceMode(m::kRenderInterface), 1);
  EXPECT_EQ(device->Function()->InterfaceMode(m::kCaptureInterface), 0);
}

// A knob on one control: the request it names fails, a neighbour still answers.
struct KnobCase {
  // One knob row: the knob arms a stall or refusal, hit is the request it targets, status is the
  // result hit must then give, and neighbour is a request of similar shape that must still
  // succeed.
  const char* name;
  std::function<std::shared_ptr<UacDevice>()> make;
  std::function<void(UacDevice&)> knob;
  std::function<Answer(UacDevice&)> hit;
  USBD_STATUS status;
  std::function<Answer(UacDevice&)> neighbour;
};

class Knob : public ::testing::TestWithParam<KnobCase> {};

TEST_P(Knob, FailsOnlyTheNamedControl) {
  const KnobCase& c = GetParam();
  auto device = c.make();
  // The hit runs once before the knob, so a request that never worked cannot pass as the knob's
  // effect; the ASSERT ends the row at that point.
  ASSERT_TRUE(c.hit(*device).ok()) << "answers before the knob";
  c.knob(*device);
  EXPECT_EQ(c.hit(*device).status, c.status);
  EXPECT_TRUE(c.neighbour(*device).ok());
}

// Class GET (0xA1) with request 1 (CUR in UAC2) for selector 1 on the clock entity, reading the
// 4-byte frequency; ClockSet below is the matching host-to-device SET (0x21) carrying the rate as
// 4 little-endian bytes.
Answer ClockCur(UacDevice& d, std::uint8_t id) { return Get(d, 0xA1, 1, Control(1), Entity(id), 4); }
Answer ClockSet(UacDevice& d, std::uint8_t id, std::uint32_t rate) {
  return Set(d, 0x21, 1, Control(1), Entity(id), Le(rate, 4));
}

// Most rows pair requests that differ in only one field: the entity, the request code (CUR 1
// against RANGE 2, or UAC1 GET_CUR 0x81 against GET_RES 0x84), the control selector, or the
// direction.
INSTANTIATE_TEST_SUITE_P(
    Table, Knob,
    ::testing::Values(
        KnobCase{"ClockSetOnly", kStereo2,
                 [](UacDevice& d) { d.Stall(ControlKind::kClockFrequency, m::kClock44k, Access::kSet); },
                 [](UacDevice& d) { return ClockSet(d, m::kClock44k, 88200); }, USBD_STATUS_STALL_PID,
                 [](UacDevice& d) { return ClockCur(d, m::kClock44k); }},
        KnobCase{"OneClockOnly", kStereo2,
                 [](UacDevice& d) { d.Stall(ControlKind::kClockFrequency, m::kClock44k); },
                 [](UacDevice& d) { return ClockCur(d, m::kClock44k); }, USBD_STATUS_STALL_PID,
                 [](UacDevice& d) { return ClockCur(d, m::kClock48k); }},
        KnobCase{"RangeNotCur", kStereo2, [](UacDevice& d) { d.Stall(ControlKind::kClockRange); },
                 [](UacDevice& d) { return Get(d, 0xA1, 2, Control(1), Entity(m::kClock48k), 16); },
                 USBD_STATUS_STALL_PID, [](UacDevice& d) { return ClockCur(d, m::kClock48k); }},
        KnobCase{
            "ValidityNotConnector", kStereo2, [](UacDevice& d) { d.Stall(ControlKind::kClockValidity); },
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2), Entity(m::kClock44k), 1); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2), Entity(m::kCaptureInputTerminal), 6); }},
        KnobCase{
            "ConnectorNotValidity", kStereo2, [](UacDevice& d) { d.Stall(ControlKind::kConnector); },
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2), Entity(m::kCaptureInputTerminal), 6); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2), Entity(m::kClock44k), 1); }},
        KnobCase{"SelectorRefusedNotClock", kStereo2,
                 [](UacDevice& d) { d.Refuse(ControlKind::kSelector, USBD_STATUS_DEV_NOT_RESPONDING); },
                 [](UacDevice& d) { return Get(d, 0xA1, 1, Control(1), Entity(m::kClockSelector), 1); },
                 USBD_STATUS_DEV_NOT_RESPONDING, [](UacDevice& d) { return ClockCur(d, m::kClock44k); }},
        KnobCase{
            "MuteNotVolume", kStereo2,
            [](UacDevice& d) { d.Stall(ControlKind::kMute, m::kRenderFeatureUnit); },
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(1, 0), Entity(m::kRenderFeatureUnit), 1); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2, 0), Entity(m::kRenderFeatureUnit), 2); }},
        KnobCase{
            "VolumeGetNotSet", kStereo2,
            [](UacDevice& d) { d.Stall(ControlKind::kVolume, kAnyTarget, Access::kGet); },
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2, 2), Entity(m::kCaptureFeatureUnit), 2); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) {
              // Two zero bytes form a 2-byte volume value; only Get is stalled for volume, so this
              // Set on the same control must succeed.
              return Set(d, 0x21, 1, Control(2, 2), Entity(m::kCaptureFeatureUnit), {0, 0});
            }},
        KnobCase{
            "VolumeRangeNotCur", kStereo2, [](UacDevice& d) { d.Stall(ControlKind::kVolumeRange); },
            [](UacDevice& d) { return Get(d, 0xA1, 2, Control(2, 1), Entity(m::kRenderFeatureUnit), 8); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) { return Get(d, 0xA1, 1, Control(2, 1), Entity(m::kRenderFeatureUnit), 2); }},
        KnobCase{
            "Class10ResNotCur", kStereo1, [](UacDevice& d) { d.Stall(ControlKind::kVolumeRange); },
            [](UacDevice& d) { return Get(d, 0xA1, 0x84, Control(2, 1), Entity(m::kRenderFeatureUnit), 2); },
            USBD_STATUS_STALL_PID,
            [](UacDevice& d) { return Get(d, 0xA1, 0x81, Control(2, 1), Entity(m::kRenderFeatureUnit), 2); }},
        KnobCase{"Class10EndpointFrequency", kStereo1,
                 [](UacDevice& d) { d.Stall(ControlKind::kEndpointFrequency, m::kCaptureEndpoint); },
                 [](UacDevice& d) {
                   // The setup runs inside hit, so it happens on both the call before the knob and
                   // the call after it; neighbour does no setup of its own and relies on hit
                   // having already configured the device and put both streaming interfaces on
                   // alternate 1.
                   Configure(d);
                   SelectAlternate(d, m::kCaptureInterface, 1);
                   SelectAlternate(d, m::kRenderInterface, 1);
                   // Class request with endpoint recipient (0xA2), UAC1 GET_CUR (0x81), selector 1
                   // in the high byte of 0x0100, and a 3-byte frequency, with the endpoint address
                   // in the index.
                   return Get(d, 0xA2, 0x81, 0x0100, m::kCaptureEndpoint, 3);
                 },
                 USBD_STATUS_STALL_PID,
                 [](UacDevice& d) { return Get(d, 0xA2, 0x81, 0x0100, m::kRenderEndpoint, 3); }},
        KnobCase{"TransferModeNotInterfaceMode", kStereo2,
                 [](UacDevice& d) { d.Refuse(ControlKind::kTransferMode, USBD_STATUS_NOT_SUPPORTED); },
                 [](UacDevice& d) { return TransferMode(d, 2); }, USBD_STATUS_NOT_SUPPORTED,
                 [](UacDevice& d) { return InterfaceMode(d, 0, m::kRenderInterface); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The count 2 stalls only the first two Sets. Trace: the first Set stalls, the Get passes, the
// second Set still stalls, and the third succeeds. This shows the Get between them did not use up
// a stall.
TEST(Knob, CountedKnobLetsLaterRequestsThrough) {
  auto device = m::MakeUac2StereoDevice();
  device->Stall(ControlKind::kClockFrequency, m::kClock48k, Access::kSet, 2);
  EXPECT_EQ(ClockSet(*device, m::kClock48k, 96000).status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(ClockCur(*device, m::kClock48k).ok());
  EXPECT_EQ(ClockSet(*device, m::kClock48k, 96000).status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(ClockSet(*device, m::kClock48k, 96000).ok());
  // The Set that finally succeeded is the one that stores 96000.
  EXPECT_EQ(device->Function()->ClockFrequency(m::kClock48k), 96000u);
}

}  // namespace
}  // namespace sim::uac
