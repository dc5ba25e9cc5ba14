// The class 1.0 stereo model: feature-unit CUR/MIN/MAX/RES and the endpoint sampling-frequency
// control, which follows the alternate setting the host selected.
#include <gtest/gtest.h>

#include "sim/devices/uac/models.h"
#include "tests/sim/uac/requests.h"

namespace sim::uac {
namespace {

using namespace testing;
namespace m = models;

// One row of the GET table: the setup packet's fields plus the status and data stage the device
// must return. Get trims the data to the returned length on success and empties it on failure, so
// every stalling row expects {}.
struct GetCase {
  const char* name;
  std::uint8_t requestType;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  USBD_STATUS status;
  // Compared after Get's trim. Get pre-fills its buffer with 0xEE, so a byte the device reports
  // but never wrote would show up here as 0xEE.
  std::vector<std::uint8_t> data;
};

// No fixture state: each row builds its own device in the test body.
class Uac1Get : public ::testing::TestWithParam<GetCase> {};

TEST_P(Uac1Get, AnswersFromWhatItWasBuiltWith) {
  const GetCase& c = GetParam();
  // A fresh device per row, so no row can see state left by another.
  auto device = m::MakeUac1StereoDevice();
  const Answer a = Get(*device, c.requestType, c.request, c.value, c.index, c.length);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.data, c.data);
}

// 0xA1 is a class request to an interface, device to host; 0xA2 is the same to an endpoint. 0x81
// to 0x84 are the class 1.0 GET_CUR, GET_MIN, GET_MAX and GET_RES codes, and 0x01 and 0x02 the
// class 2.0 CUR and RANGE codes, which this model refuses. Control(2, 1) is 0x0201: volume
// selector, channel 1. Word(-96 * 256) is -24576, sent little-endian as {0x00, 0xA0}. The last row
// asks for the endpoint frequency before any configuration or alternate setting exists.
INSTANTIATE_TEST_SUITE_P(
    Table, Uac1Get,
    ::testing::Values(
        GetCase{
            "MuteCur", 0xA1, 0x81, Control(1, 0), Entity(m::kRenderFeatureUnit), 1, USBD_STATUS_SUCCESS, {0}},
        GetCase{"VolumeMin", 0xA1, 0x82, Control(2, 1), Entity(m::kRenderFeatureUnit), 2, USBD_STATUS_SUCCESS,
                Word(-96 * 256)},
        GetCase{"VolumeMax", 0xA1, 0x83, Control(2, 2), Entity(m::kRenderFeatureUnit), 2, USBD_STATUS_SUCCESS,
                Word(0)},
        GetCase{"VolumeRes", 0xA1, 0x84, Control(2, 0), Entity(m::kRenderFeatureUnit), 2, USBD_STATUS_SUCCESS,
                Word(256)},
        // The capture unit's bmaControls are two bytes per channel.
        GetCase{"TwoByteControlsVolume", 0xA1, 0x81, Control(2, 2), Entity(m::kCaptureFeatureUnit), 2,
                USBD_STATUS_SUCCESS, Word(0)},
        GetCase{"TwoByteControlsNoMuteOnChannel",
                0xA1,
                0x81,
                Control(1, 2),
                Entity(m::kCaptureFeatureUnit),
                1,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"MuteHasNoMin",
                0xA1,
                0x82,
                Control(1, 0),
                Entity(m::kRenderFeatureUnit),
                1,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"Class20CurCodeStalls",
                0xA1,
                0x01,
                Control(2, 1),
                Entity(m::kRenderFeatureUnit),
                2,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"Class20RangeCodeStalls",
                0xA1,
                0x02,
                Control(2, 1),
                Entity(m::kRenderFeatureUnit),
                8,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"TerminalsHaveNoControls",
                0xA1,
                0x81,
                Control(2),
                Entity(m::kCaptureInputTerminal),
                6,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"EndpointBeforeItsSettingIsSelected",
                0xA2,
                0x81,
                0x0100,
                m::kCaptureEndpoint,
                3,
                USBD_STATUS_STALL_PID,
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uac1State, VolumeAndMuteAreRemembered) {
  auto device = m::MakeUac1StereoDevice();
  // 0x21 is a class request to an interface, host to device; 0x01 is SET_CUR. Word(-3 * 256) is
  // -768, sent as {0x00, 0xFD}.
  ASSERT_TRUE(Set(*device, 0x21, 0x01, Control(2, 1), Entity(m::kCaptureFeatureUnit), Word(-3 * 256)).ok());
  ASSERT_TRUE(Set(*device, 0x21, 0x01, Control(1, 0), Entity(m::kRenderFeatureUnit), {1}).ok());
  EXPECT_EQ(Set(*device, 0x21, 0x02, Control(2, 1), Entity(m::kCaptureFeatureUnit), Word(0)).status,
            USBD_STATUS_STALL_PID);  // SET_MIN is not a control the model offers
  // The value set through the control path reads back byte for byte.
  EXPECT_EQ(Get(*device, 0xA1, 0x81, Control(2, 1), Entity(m::kCaptureFeatureUnit), 2).data, Word(-3 * 256));
  // Function() reaches the model state that the requests changed, so this checks the effect
  // directly as well as through GET.
  EXPECT_EQ(device->Function()->Volume(m::kCaptureFeatureUnit, 1), -3 * 256);
  EXPECT_TRUE(device->Function()->Mute(m::kRenderFeatureUnit, 0));
}

// The endpoint frequency: the first listed rate until set; a setting that cannot run at the current
// rate starts at its own first rate; only offered rates are taken.
TEST(Uac1State, EndpointFrequencyFollowsTheSelectedSetting) {
  auto device = m::MakeUac1StereoDevice();
  UacFunction& f = *device->Function();
  // The class 1.0 frequency is three bytes little-endian on an endpoint, with selector 1 in the
  // high byte of wValue.
  auto getRate = [&](std::uint8_t ep) { return Get(*device, 0xA2, 0x81, 0x0100, ep, 3); };
  auto setRate = [&](std::uint8_t ep, std::uint32_t rate) {
    return Set(*device, 0x22, 0x01, 0x0100, ep, Le(rate, 3));
  };

  // The configuration has to be selected before an alternate setting can be.
  ASSERT_TRUE(Configure(*device).ok());
  ASSERT_TRUE(SelectAlternate(*device, m::kCaptureInterface, 1).ok());
  // No rate has been set yet, so the first listed rate is reported.
  EXPECT_EQ(getRate(m::kCaptureEndpoint).data, Le(44100, 3));
  EXPECT_TRUE(setRate(m::kCaptureEndpoint, 48000).ok());
  // Le(48000, 3) is {0x80, 0xBB, 0x00}.
  EXPECT_EQ(getRate(m::kCaptureEndpoint).data, Le(48000, 3));
  EXPECT_EQ(setRate(m::kCaptureEndpoint, 32000).status,
            USBD_STATUS_STALL_PID);  // capture lists 44.1 and 48 only
  // The refused 32000 left the model at 48000.
  EXPECT_EQ(f.EndpointFrequency(m::kCaptureEndpoint), 48000u);

  // Render: alternate setting 3 is continuous 8 to 48 kHz.
  ASSERT_TRUE(SelectAlternate(*device, m::kRenderInterface, 3).ok());
  // Selecting setting 3 puts the render endpoint at 32000 kHz's neighbour value 32000, inside its
  // 8 to 48 kHz range.
  EXPECT_EQ(getRate(m::kRenderEndpoint).data, Le(32000, 3));
  EXPECT_TRUE(setRate(m::kRenderEndpoint, 11025).ok());
  // 50000 lies above the 48 kHz upper bound of this continuous range.
  EXPECT_EQ(setRate(m::kRenderEndpoint, 50000).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(getRate(m::kRenderEndpoint).data, Le(11025, 3));
  // The 11025 set under setting 3 does not carry into setting 1, which reads 32000 again.
  ASSERT_TRUE(SelectAlternate(*device, m::kRenderInterface, 1).ok());
  EXPECT_EQ(getRate(m::kRenderEndpoint).data, Le(32000, 3));

  // Back to the zero-bandwidth setting: the endpoint is not configured any more.
  ASSERT_TRUE(SelectAlternate(*device, m::kCaptureInterface, 0).ok());
  // Zero-bandwidth setting 0 has no endpoint configured, so the frequency request stalls.
  EXPECT_EQ(getRate(m::kCaptureEndpoint).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(f.CurrentAlternate(m::kCaptureInterface), 0);
}

TEST(Uac1State, NewConfigurationDropsTheSelectedSettings) {
  auto device = m::MakeUac1StereoDevice();
  ASSERT_TRUE(Configure(*device).ok());
  ASSERT_TRUE(SelectAlternate(*device, m::kCaptureInterface, 2).ok());
  // Setting 2 of capture starts at 44100.
  EXPECT_EQ(Get(*device, 0xA2, 0x81, 0x0100, m::kCaptureEndpoint, 3).data, Le(44100, 3));
  // Selecting the configuration again drops the alternate setting, so the same request now stalls.
  ASSERT_TRUE(Configure(*device).ok());
  EXPECT_EQ(Get(*device, 0xA2, 0x81, 0x0100, m::kCaptureEndpoint, 3).status, USBD_STATUS_STALL_PID);
}

// One device clock: setting the render endpoint (which has the control) moves the capture endpoint
// (which has not) when capture offers the rate; a rate capture lacks leaves it where it was.
TEST(Uac1State, EndpointsWithoutTheControlFollowTheDeviceRate) {
  auto device = m::MakeUac1StereoDevice();
  UacFunction& f = *device->Function();
  auto setRate = [&](std::uint8_t ep, std::uint32_t rate) {
    return Set(*device, 0x22, 0x01, 0x0100, ep, Le(rate, 3));
  };
  ASSERT_TRUE(Configure(*device).ok());
  ASSERT_TRUE(SelectAlternate(*device, m::kRenderInterface, 1).ok());
  ASSERT_TRUE(SelectAlternate(*device, m::kCaptureInterface, 1).ok());
  // Each step names the endpoint written, the rate written and the rate each endpoint must then
  // report.
  const struct {
    std::uint8_t endpoint;
    std::uint32_t rate;
    std::uint32_t render, capture;
  } steps[] = {
      {m::kRenderEndpoint, 48000, 48000, 48000},
      {m::kRenderEndpoint, 32000, 32000, 48000},  // capture offers 44.1 and 48 kHz only
      {m::kRenderEndpoint, 44100, 44100, 44100},
      {m::kCaptureEndpoint, 48000, 44100, 48000},  // render has its own control: it stays
  };
  // Steps run in order on one device, so each one starts from the rates the step before left
  // behind.
  for (const auto& s : steps) {
    // Failures are labelled with the endpoint address and the rate of the step.
    SCOPED_TRACE(std::to_string(s.endpoint) + " " + std::to_string(s.rate));
    ASSERT_TRUE(setRate(s.endpoint, s.rate).ok());
    EXPECT_EQ(f.EndpointFrequency(m::kRenderEndpoint), s.render);
    EXPECT_EQ(f.EndpointFrequency(m::kCaptureEndpoint), s.capture);
    // The capture rate is also checked through the control request, not only through the model.
    EXPECT_EQ(Get(*device, 0xA2, 0x81, 0x0100, m::kCaptureEndpoint, 3).data, Le(s.capture, 3));
  }
}

}  // namespace
}  // namespace sim::uac
