// The class 2.0 stereo model answers the class requests from what it was built with and remembers
// what the host set.
#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_builder.h"
#include "tests/sim/uac/requests.h"

namespace sim::uac {
namespace {

using namespace testing;
namespace m = models;

// Builds a class 2.0 RANGE answer for a list of discrete rates: a two-byte subrange count, then
// MIN, MAX and RES as four bytes each, with MIN = MAX = rate and RES = 0. For two rates that is 2
// + 2 × 12 = 26 bytes.
std::vector<std::uint8_t> RangeBlock(std::span<const std::uint32_t> rates) {
  std::vector<std::uint8_t> b = Le(static_cast<std::uint32_t>(rates.size()), 2);
  for (std::uint32_t r : rates)
    for (std::uint32_t v : {r, r, 0u}) {
      auto w = Le(v, 4);
      b.insert(b.end(), w.begin(), w.end());
    }
  return b;
}

// Cuts a block to at most n bytes and keeps a shorter block whole. A 16-byte probe gets the count
// (2), the first subrange (12) and the first 2 bytes of the second subrange.
std::vector<std::uint8_t> Prefix(std::vector<std::uint8_t> b, std::size_t n) {
  b.resize(std::min(b.size(), n));
  return b;
}

// All rows use request type 0xA1, so only the request code varies and no type field is needed.
struct GetCase {
  const char* name;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;
  USBD_STATUS status;
  std::vector<std::uint8_t> data;
};

class Uac2Get : public ::testing::TestWithParam<GetCase> {};

TEST_P(Uac2Get, AnswersFromWhatItWasBuiltWith) {
  const GetCase& c = GetParam();
  // Each row gets a fresh device at its power-up state.
  auto device = m::MakeUac2StereoDevice();
  const Answer a = Get(*device, 0xA1, c.request, c.value, c.index, c.length);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.data, c.data);
}

// Expected range blocks, built from the same rate lists the model is built from.
const auto k44 = RangeBlock(m::kUac2StereoRates44k);
const auto k48 = RangeBlock(m::kUac2StereoRates48k);

// Request 1 is CUR and 2 is RANGE. A RANGE asked for longer than the block returns only the block,
// while a shorter request is cut to its length. wIndex carries the entity id in the high byte and
// the AudioControl interface in the low byte, so naming the render interface instead of interface
// 0 stalls. 0x81, the class 1.0 GET_CUR code, is refused by this model.
INSTANTIATE_TEST_SUITE_P(
    Table, Uac2Get,
    ::testing::Values(
        GetCase{"ClockCurIsPowerUpRate", 1, Control(1), Entity(m::kClock44k), 4, USBD_STATUS_SUCCESS,
                Le(44100, 4)},
        GetCase{"SecondClockCur", 1, Control(1), Entity(m::kClock48k), 4, USBD_STATUS_SUCCESS, Le(48000, 4)},
        GetCase{"RangeProbeOf16BytesIsCut", 2, Control(1), Entity(m::kClock44k), 16, USBD_STATUS_SUCCESS,
                Prefix(k44, 16)},
        GetCase{"RangeWhole", 2, Control(1), Entity(m::kClock48k), 62, USBD_STATUS_SUCCESS, k48},
        GetCase{"RangeAskedLongerAnswersShort", 2, Control(1), Entity(m::kClock44k), 100, USBD_STATUS_SUCCESS,
                k44},
        GetCase{"ValidityRead", 1, Control(2), Entity(m::kClock44k), 1, USBD_STATUS_SUCCESS, {1}},
        GetCase{"NoValidityControlStalls", 1, Control(2), Entity(m::kClock48k), 1, USBD_STATUS_STALL_PID, {}},
        GetCase{
            "ClockOnChannel1Stalls", 1, Control(1, 1), Entity(m::kClock44k), 4, USBD_STATUS_STALL_PID, {}},
        GetCase{"SelectorCur", 1, Control(1), Entity(m::kClockSelector), 1, USBD_STATUS_SUCCESS, {1}},
        GetCase{"SelectorHasNoRange", 2, Control(1), Entity(m::kClockSelector), 8, USBD_STATUS_STALL_PID, {}},
        GetCase{"ConnectorOfLineInput",
                1,
                Control(2),
                Entity(m::kCaptureInputTerminal),
                6,
                USBD_STATUS_SUCCESS,
                {2, 3, 0, 0, 0, 0}},
        GetCase{"StreamingTerminalHasNoConnector",
                1,
                Control(2),
                Entity(m::kRenderInputTerminal),
                6,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"MasterMute", 1, Control(1, 0), Entity(m::kRenderFeatureUnit), 1, USBD_STATUS_SUCCESS, {0}},
        GetCase{"NoMuteOnLogicalChannel",
                1,
                Control(1, 1),
                Entity(m::kRenderFeatureUnit),
                1,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"Channel2Volume", 1, Control(2, 2), Entity(m::kRenderFeatureUnit), 2, USBD_STATUS_SUCCESS,
                Word(0)},
        GetCase{"CaptureVolume", 1, Control(2, 1), Entity(m::kCaptureFeatureUnit), 2, USBD_STATUS_SUCCESS,
                Word(0)},
        GetCase{"VolumeRangeFirstSubrange",
                2,
                Control(2, 1),
                Entity(m::kRenderFeatureUnit),
                8,
                USBD_STATUS_SUCCESS,
                {1, 0, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x01}},
        GetCase{"ChannelPastTheUnitStalls",
                1,
                Control(2, 3),
                Entity(m::kRenderFeatureUnit),
                2,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"UnknownEntityStalls", 1, Control(1), Entity(0x33), 4, USBD_STATUS_STALL_PID, {}},
        GetCase{"OtherInterfaceIsNotTheFunctions",
                1,
                Control(1),
                Entity(m::kClock44k, m::kRenderInterface),
                4,
                USBD_STATUS_STALL_PID,
                {}},
        GetCase{"Class10RequestCodeStalls",
                0x81,
                Control(1),
                Entity(m::kClock44k),
                4,
                USBD_STATUS_STALL_PID,
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A SET, then what a GET of the same control reads back.
struct SetCase {
  // Label used as the gtest case name.
  const char* name;
  // Request code of the SET; the read-back always uses CUR.
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  // Sent as is; its size becomes wLength.
  std::vector<std::uint8_t> payload;
  // Expected status of the SET.
  USBD_STATUS status;
  // Expected CUR afterwards; its size is also the read length, so a refused SET must leave the old
  // value in place.
  std::vector<std::uint8_t> readBack;
};

class Uac2Set : public ::testing::TestWithParam<SetCase> {};

TEST_P(Uac2Set, RemembersWhatWasSet) {
  const SetCase& c = GetParam();
  auto device = m::MakeUac2StereoDevice();
  // A failed SET is not fatal: the read-back then shows the previous value survived.
  EXPECT_EQ(Set(*device, 0x21, c.request, c.value, c.index, c.payload).status, c.status);
  // Read with CUR (request 1) whatever the SET's request was, so "RangeCannotBeSet" checks that
  // the clock's current rate is untouched.
  EXPECT_EQ(Get(*device, 0xA1, 1, c.value, c.index, static_cast<std::uint16_t>(c.readBack.size())).data,
            c.readBack);
}

// A listed rate is taken and an unlisted or three-byte one is refused. The selector takes pins 1
// and 2 and refuses 0 and 3. Volume below the range is clamped to its minimum (-120 × 256 becomes
// -96 × 256) rather than refused. The connector control is read-only.
INSTANTIATE_TEST_SUITE_P(
    Table, Uac2Set,
    ::testing::Values(
        SetCase{"ListedRate", 1, Control(1), Entity(m::kClock44k), Le(88200, 4), USBD_STATUS_SUCCESS,
                Le(88200, 4)},
        SetCase{"UnlistedRateStallsAndKeepsTheOld", 1, Control(1), Entity(m::kClock44k), Le(48000, 4),
                USBD_STATUS_STALL_PID, Le(44100, 4)},
        SetCase{"ShortRateStalls", 1, Control(1), Entity(m::kClock48k), Le(96000, 3), USBD_STATUS_STALL_PID,
                Le(48000, 4)},
        SetCase{"RangeCannotBeSet", 2, Control(1), Entity(m::kClock44k), Le(88200, 4), USBD_STATUS_STALL_PID,
                Le(44100, 4)},
        SetCase{"SelectorPin2", 1, Control(1), Entity(m::kClockSelector), {2}, USBD_STATUS_SUCCESS, {2}},
        SetCase{"SelectorPinPastInputs",
                1,
                Control(1),
                Entity(m::kClockSelector),
                {3},
                USBD_STATUS_STALL_PID,
                {1}},
        SetCase{"SelectorPin0", 1, Control(1), Entity(m::kClockSelector), {0}, USBD_STATUS_STALL_PID, {1}},
        SetCase{
            "MasterMuteOn", 1, Control(1, 0), Entity(m::kRenderFeatureUnit), {1}, USBD_STATUS_SUCCESS, {1}},
        SetCase{"Volume", 1, Control(2, 1), Entity(m::kCaptureFeatureUnit), Word(-10 * 256),
                USBD_STATUS_SUCCESS, Word(-10 * 256)},
        SetCase{"VolumeBelowRangeIsClamped", 1, Control(2, 2), Entity(m::kRenderFeatureUnit),
                Word(-120 * 256), USBD_STATUS_SUCCESS, Word(-96 * 256)},
        SetCase{"ConnectorIsReadOnly",
                1,
                Control(2),
                Entity(m::kCaptureInputTerminal),
                {0, 0, 0, 0, 0, 0},
                USBD_STATUS_STALL_PID,
                {2, 3, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uac2State, SettingsReachTheModelState) {
  auto device = m::MakeUac2StereoDevice();
  UacFunction& f = *device->Function();
  // Sets the 48 kHz family clock to 192000.
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(1), Entity(m::kClock48k), Le(192000, 4)).ok());
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(1), Entity(m::kClockSelector), {2}).ok());
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(1, 0), Entity(m::kCaptureFeatureUnit), {1}).ok());
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(2, 2), Entity(m::kRenderFeatureUnit), Word(-512)).ok());
  EXPECT_EQ(f.ClockFrequency(m::kClock48k), 192000u);
  // The other clock keeps its power-up rate: each clock source has its own state.
  EXPECT_EQ(f.ClockFrequency(m::kClock44k), 44100u);
  EXPECT_EQ(f.SelectedPin(m::kClockSelector), 2);
  EXPECT_TRUE(f.Mute(m::kCaptureFeatureUnit, 0));
  // Muting capture did not mute render.
  EXPECT_FALSE(f.Mute(m::kRenderFeatureUnit, 0));
  EXPECT_EQ(f.Volume(m::kRenderFeatureUnit, 2), -512);
  // Only channel 2 got the new volume; channel 1 stays at 0.
  EXPECT_EQ(f.Volume(m::kRenderFeatureUnit, 1), 0);
}

// Device-side changes the host did not make show in the next answers.
TEST(Uac2State, DeviceSideChangesShow) {
  auto device = m::MakeUac2StereoDevice();
  UacFunction& f = *device->Function();
  // The setters on the function bypass the request checks, so a value the host could never set
  // still reaches the answer unchanged.
  f.SetSelectedPin(m::kClockSelector, 0);  // a selector reporting the illegal value 0
  f.SetConnected(m::kCaptureInputTerminal, false);
  f.SetClockFrequency(m::kClock44k, 176400);
  EXPECT_EQ(Get(*device, 0xA1, 1, Control(1), Entity(m::kClockSelector), 1).data,
            std::vector<std::uint8_t>{0});
  // A disconnected terminal answers its connector control with six zero bytes.
  EXPECT_EQ(Get(*device, 0xA1, 1, Control(2), Entity(m::kCaptureInputTerminal), 6).data,
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Get(*device, 0xA1, 1, Control(1), Entity(m::kClock44k), 4).data, Le(176400, 4));
}

// After a rate change the validity control reads false for the configured number of reads.
struct ValidityCase {
  // Label used as the gtest case name.
  const char* name;
  // How many validity reads after a rate change answer 0.
  std::uint32_t invalidReads;
  // What validity reads once that count is used up.
  bool valid;
  // Expected sequence of validity bytes right after the change; its length is the number of reads.
  std::vector<std::uint8_t> readsAfterChange;
};

class Uac2Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Uac2Validity, StaysFalseForTheConfiguredReads) {
  const ValidityCase& c = GetParam();
  auto device = m::MakeUac2StereoDevice();
  // Starts from the clock's own rate list, then overrides only the validity behaviour.
  ClockBehaviour b = Rates(m::kUac2StereoRates44k);
  b.invalidReadsAfterRateChange = c.invalidReads;
  b.valid = c.valid;
  // Installed before any rate change, so the first SET below opens the invalid window.
  device->Function()->SetClockBehaviour(m::kClock44k, b);
  // .at(0) throws on a stalled, empty answer, so a stall fails the test instead of reading past
  // the data.
  auto readValidity = [&] { return Get(*device, 0xA1, 1, Control(2), Entity(m::kClock44k), 1).data.at(0); };

  // 88200 differs from the power-up 44100, so this counts as a rate change.
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(1), Entity(m::kClock44k), Le(88200, 4)).ok());
  std::vector<std::uint8_t> reads;
  for (std::size_t i = 0; i < c.readsAfterChange.size(); ++i) reads.push_back(readValidity());
  EXPECT_EQ(reads, c.readsAfterChange);

  // Setting the rate the clock already runs at is no change: no new invalid window.
  ASSERT_TRUE(Set(*device, 0x21, 1, Control(1), Entity(m::kClock44k), Le(88200, 4)).ok());
  // With valid false the clock stays at 0; otherwise the old window is used up and it reads 1.
  EXPECT_EQ(readValidity(), c.valid ? 1 : 0);
}

// With N invalid reads, validity reads 0 N times and then 1. "NeverValid" stays 0 past its two
// invalid reads because valid is false.
INSTANTIATE_TEST_SUITE_P(Table, Uac2Validity,
                         ::testing::Values(ValidityCase{"AtOnce", 0, true, {1, 1}},
                                           ValidityCase{"AfterOneRead", 1, true, {0, 1, 1}},
                                           ValidityCase{"AfterThreeReads", 3, true, {0, 0, 0, 1, 1}},
                                           ValidityCase{"NeverValid", 2, false, {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::uac
