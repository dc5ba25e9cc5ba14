// The device channel and the channel set against the channel test driver: the capability sequence and
// rate list, rate changes, the set's combined figures and rollbacks, position alignment, channel names
// and latencies.
#include "asio/iso/device_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/asio/iso/iso_fixture.h"

namespace {

using namespace testing_iso;
using testing_devinfo::DevinfoMachine;

// Each test opens devices into set_ through Open; tests treat a return of 1 as one channel added
// and 0 as a refused open that leaves set_ unchanged.
class DeviceSet : public IsoMachine {
 protected:
  // The channel path is built from the instance id the same way the devinfo fixture predicts it,
  // so the set opens the path the device's interfaces lead to; the description becomes the prefix
  // of every channel name, as the ChannelNames cases show.
  int Open(const std::u16string& id, const std::u16string& description = u"USB Audio Device") {
    return set_.openDevice(DevinfoMachine::ExpectedChannel(id).c_str(), id.c_str(), description.c_str());
  }
  // The set's handles close before the devices go: a device pulled under an open handle stays until its close.
  void TearDown() override {
    set_.closeAll();
    IsoMachine::TearDown();
  }
  CAsioDeviceSet set_;
};

// lowest, highest and reported go to PlugIso as the device's range and current rate; rates is the
// expected candidate list, in order, and sampleRate the rate the opened channel holds.
struct RateListCase {
  const char* what;
  std::uint32_t lowest, highest, reported;
  std::vector<std::uint32_t> rates;
  std::uint32_t sampleRate;
};
void PrintTo(const RateListCase& c, std::ostream* os) { *os << c.what; }

class RateLists : public DeviceSet, public ::testing::WithParamInterface<RateListCase> {};

TEST_P(RateLists, OpenReadsTheCandidateRatesInsideTheRange) {
  const RateListCase& c = GetParam();
  // The last two arguments are the input and output channel counts: CombinedFiguresOverTwoDevices
  // sums them (2 + 4 inputs, 2 + 6 outputs).
  const auto id = PlugIso(u"D0", c.lowest, c.highest, c.reported, 2, 2);
  ASSERT_EQ(Open(id), 1);
  CAsioDeviceChannel& ch = set_.at(0);
  std::vector<std::uint32_t> rates;
  for (const auto& r : ch.rates) rates.push_back(r.sampleRate);
  EXPECT_EQ(rates, c.rates);
  EXPECT_EQ(ch.sampleRate, c.sampleRate);
}

// In the 48k..96k range, 44100 lies below the range, so only 48000, 88200 and 96000 remain; a
// range above every candidate gives an empty list, yet the channel still holds the reported
// 800000; a reported rate of 0 opens at 44100.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateLists,
    ::testing::Values(RateListCase{"range 48k..96k", 48000, 96000, 48000, {48000, 88200, 96000}, 48000},
                      RateListCase{"rate 0 opens at 44100", 44100, 48000, 0, {44100, 48000}, 44100},
                      RateListCase{"range above every candidate", 800000, 900000, 800000, {}, 800000},
                      RateListCase{"one-rate range", 48000, 48000, 48000, {48000}, 48000}));

// A failure in any query but the format list fails the open and leaves nothing in the set.
class OpenFailures : public DeviceSet, public ::testing::WithParamInterface<std::pair<std::uint32_t, int>> {};

// The parameter pairs the ioctl made to fail with the expected open result, which also equals the
// set's size afterwards.
TEST_P(OpenFailures, OnlyTheFormatListMayFail) {
  IsoScript script;
  script.failing.insert(GetParam().first);
  const auto id = PlugIso(u"D0", 44100, 96000, 48000, 2, 2, u"USB Audio Device", script);
  EXPECT_EQ(Open(id), GetParam().second);
  EXPECT_EQ(set_.size(), static_cast<std::size_t>(GetParam().second));
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailures,
                         ::testing::Values(std::pair{IOCTL_ISO_GET_LATENCY_MS, 0},
                                           std::pair{IOCTL_ISO_GET_RATE_FORMAT, 1}));

// The isochronous script is registered first; Plug then sets the base script for the same instance
// id, whose rate answer is only 2 bytes long.
TEST_F(DeviceSet, AShortRateAnswerFailsTheOpen) {
  testing_devinfo::DeviceScript base;
  base.rate = 48000;
  base.rateBytes = 2;
  SetScript(std::u16string(testing_devinfo::kIsoId) + u"\\D0", IsoScript{});
  const auto id = Plug(testing_devinfo::kIsoId, u"D0", base);
  EXPECT_EQ(Open(id), 0);
  EXPECT_EQ(set_.size(), 0u);
}

// The only format record is at 48000 (2 in, 4 out, 24 bits); after a move to 44100, which has no
// record, the rate change still succeeds and reaches the device, but the channel counts drop to 0.
TEST_F(DeviceSet, ARateWithoutRecordLeavesNoChannels) {
  IsoScript script;
  script.formats = {{48000, Format(48000, 2, 4, 24)}};
  const auto id = PlugIso(u"D0", 44100, 96000, 48000, 0, 0, u"USB Audio Device", script);
  ASSERT_EQ(Open(id), 1);
  CAsioDeviceChannel& ch = set_.at(0);
  EXPECT_EQ(ch.inputChannels, 2u);
  EXPECT_EQ(ch.outputChannels, 4u);
  EXPECT_EQ(ch.bitsPerSample, 24u);
  ASSERT_EQ(set_.setRateAll(44100), 1);
  EXPECT_EQ(ch.sampleRate, 44100u);
  EXPECT_EQ(ch.inputChannels, 0u);
  EXPECT_EQ(ch.outputChannels, 0u);
  EXPECT_EQ(testing_devinfo::Requests().back(), "rate 44100");
}

// Worked figures: the common range is the overlap of 44100..96000 and 48000..192000, so
// 48000..96000; global input 3 falls past device 0's two inputs, so it is device 1's input 1;
// output index 8 equals the total of 8 outputs and is out of range.
TEST_F(DeviceSet, CombinedFiguresOverTwoDevices) {
  IsoScript narrow;
  narrow.formats = Formats(44100, 96000, 2, 2, 24);
  const auto a = PlugIso(u"D0", 44100, 96000, 48000, 2, 2, u"A", narrow);
  const auto b = PlugIso(u"D1", 48000, 192000, 48000, 4, 6);
  ASSERT_EQ(Open(a), 1);
  ASSERT_EQ(Open(b), 1);
  EXPECT_EQ(set_.commonRange(), (std::pair<std::uint32_t, std::uint32_t>{48000, 96000}));
  EXPECT_EQ(set_.totalInputChannels(), 6u);
  EXPECT_EQ(set_.totalOutputChannels(), 8u);
  EXPECT_EQ(set_.minBits(), 24u);
  EXPECT_EQ(set_.locateChannel(true, 3), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(set_.locateChannel(false, 1), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_THROW(set_.locateChannel(false, 8), std::out_of_range);
  EXPECT_EQ(set_.dsdSupportedAll(), 0);
}

// With no devices the common range is {0, 0}, minBits keeps its starting value of 32, and each
// all-device query returns 0.
TEST_F(DeviceSet, EmptySetFigures) {
  EXPECT_EQ(set_.commonRange(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(set_.minBits(), 32u);
  EXPECT_EQ(set_.pingAll(), 0);
  BOOL on = TRUE;
  EXPECT_EQ(set_.getPowerStateAll(&on), 0);
  EXPECT_EQ(set_.dsdSupportedAll(), 0);
}

// The positions are 1000 and 996, so the smallest, 996, is sent once to each device, including the
// one that reported it.
TEST_F(DeviceSet, AlignmentSendsTheSmallestPositionToEveryDevice) {
  IsoScript first, second;
  first.position = 1000;
  second.position = 996;
  const auto a = PlugIso(u"D0", 44100, 96000, 48000, 2, 2, u"A", first);
  const auto b = PlugIso(u"D1", 44100, 96000, 48000, 2, 2, u"B", second);
  ASSERT_EQ(Open(a), 1);
  ASSERT_EQ(Open(b), 1);
  EXPECT_EQ(set_.alignPositions(), 1);
  EXPECT_EQ(Count(a, "align 996"), 1u);
  EXPECT_EQ(Count(b, "align 996"), 1u);
}

// A set operation failing on the second device undoes it on the first, in the kernel's terms.
struct RollbackCase {
  const char* what;
  std::uint32_t failing;
  std::function<int(CAsioDeviceSet&)> run;
  const char* undo;
};
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.what; }

class Rollbacks : public DeviceSet, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(Rollbacks, TheFirstDeviceIsRolledBack) {
  const RollbackCase& c = GetParam();
  const auto a = PlugIso(u"D0", 44100, 96000, 48000, 2, 2, u"A");
  IsoScript failing;
  failing.formats = Formats(44100, 96000, 2, 2);
  failing.failing.insert(c.failing);
  const auto b = PlugIso(u"D1", 44100, 96000, 48000, 2, 2, u"B", failing);
  ASSERT_EQ(Open(a), 1);
  ASSERT_EQ(Open(b), 1);
  EXPECT_EQ(c.run(set_), 0);
  EXPECT_EQ(Count(a, c.undo), 1u);
  EXPECT_EQ(Count(b, c.undo), 0u);
}

// Each operation is paired with its undo: start with stop, acquire with release, prepare with
// unprepare.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rollbacks,
    ::testing::Values(
        RollbackCase{"start", IOCTL_ISO_START, [](CAsioDeviceSet& s) { return s.startAll(); }, "stop"},
        RollbackCase{"acquire", IOCTL_ISO_ACQUIRE, [](CAsioDeviceSet& s) { return s.acquireAll(); },
                     "release"},
        RollbackCase{"prepare", IOCTL_ISO_PREPARE,
                     [](CAsioDeviceSet& s) { return s.prepareAll(64, 4, 1, 1, 0, 0); }, "unprepare"}));

// The prepare call reaches the device with its first, third, fourth, fifth and sixth arguments;
// the second does not appear in the log.
TEST_F(DeviceSet, PrepareSetsUpHalvesAndAFailedPrepareFreesThem) {
  const auto id = PlugIso(u"D0", 44100, 96000, 48000, 2, 4);
  ASSERT_EQ(Open(id), 1);
  CAsioDeviceChannel& ch = set_.at(0);
  ASSERT_EQ(set_.prepareAll(1000, 4, 1, 1, 47, 1), 1);
  EXPECT_EQ(Log(id).back(), "prepare 1000 1 1 47 1");
  for (int h = 0; h < 2; ++h) {
    // Each half holds frames × channels × 4 bytes: 1000 × 2 × 4 = 8000 for input and 1000 × 4 × 4
    // = 16000 for output.
    EXPECT_EQ(ch.inputHalves[h].bytes, 1000u * 2 * 4);
    EXPECT_EQ(ch.outputHalves[h].bytes, 1000u * 4 * 4);
    EXPECT_NE(ch.inputHalves[h].overlapped.hEvent, nullptr);
    EXPECT_EQ(ch.outputHalves[h].overlapped.hEvent, nullptr);  // duplex writes complete through routines
    EXPECT_EQ(ch.outputHalves[h].buffer[0], 0x96);             // the DSD idle byte
  }
  // Unpreparing frees the halves; a later prepare that the device refuses must leave them freed as
  // well.
  ASSERT_EQ(set_.unprepareAll(), 1);
  EXPECT_EQ(ch.inputHalves[0].buffer, nullptr);
  SetFailing(id, IOCTL_ISO_PREPARE, true);
  EXPECT_EQ(set_.prepareAll(64, 4, 0, 1, 0, 0), 0);
  EXPECT_EQ(ch.outputHalves[0].buffer, nullptr);
}

// description is what the device is plugged and opened with; index counts from 0 on the side
// chosen by input, and name is the exact expected text.
struct NameCase {
  const char* what;
  std::u16string description;
  bool input;
  std::uint32_t outputs;
  std::uint32_t index;
  std::string name;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class ChannelNames : public DeviceSet, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ChannelNames, NamesFitTheirBytes) {
  const NameCase& c = GetParam();
  const auto id = PlugIso(u"D0", 44100, 48000, 48000, 2, c.outputs, c.description);
  ASSERT_EQ(Open(id, c.description), 1);
  // The buffer is filled with 'x' first, so a missing terminator shows up as a mismatch against
  // the expected string.
  char name[40];
  std::memset(name, 'x', sizeof name);
  set_.getChannelName(c.input, c.index, name);
  EXPECT_EQ(std::string(name), c.name);
  EXPECT_LE(std::strlen(name), 31u);
}

// Cut cases: the 30-character description keeps 21 characters plus "..." and " Out 01", 31 in all;
// with a three-digit number, 23 characters plus " Out 100" also make 31, and no ellipsis is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelNames,
    ::testing::Values(NameCase{"plain input", u"USB Audio Device", true, 2, 0, "USB Audio Device In 01"},
                      NameCase{"plain output", u"USB Audio Device", false, 2, 1, "USB Audio Device Out 02"},
                      NameCase{"number prefix dropped", u"2- USB Audio Device", false, 2, 0,
                               "USB Audio Device Out 01"},
                      NameCase{"only prefix characters stay", u"12-3", true, 2, 0, "12-3 In 01"},
                      NameCase{"thirty characters cut", u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", false, 2, 0,
                               "ABCDEFGHIJKLMNOPQRSTU... Out 01"},
                      NameCase{"unmappable character", u"Caf\u00e9 Device", true, 2, 0, "Caf? Device In 01"},
                      NameCase{"three-digit number keeps the number", u"ABCDEFGHIJKLMNOPQRSTUVWX", false, 120,
                               99, "ABCDEFGHIJKLMNOPQRSTUVW Out 100"}));

// Index 2 is past the device's two inputs; a null name buffer is refused by the channel itself.
TEST_F(DeviceSet, NamesRefuseBadIndexesAndBuffers) {
  const auto id = PlugIso(u"D0", 44100, 48000, 48000, 2, 2);
  ASSERT_EQ(Open(id), 1);
  char name[32];
  EXPECT_THROW(set_.getChannelName(true, 2, name), std::out_of_range);
  EXPECT_THROW(set_.at(0).getChannelName(true, 0, nullptr), std::invalid_argument);
}

// in and out are the device's channel counts, frames the buffer size, and input and output the
// expected latencies.
struct LatencyCase {
  std::uint32_t in, out, frames;
  std::uint32_t input, output;
};

class Latencies : public DeviceSet, public ::testing::WithParamInterface<LatencyCase> {};

// Worked numbers: input latency equals the buffer size and output latency is the buffer size plus
// 294, the truncated 294.336: 512 + 294 = 806 and 64 + 294 = 358; a side with no channels reports
// 0.
TEST_P(Latencies, WithoutAKnownModel) {
  const LatencyCase& c = GetParam();
  const auto id = PlugIso(u"D0", 44100, 48000, 48000, c.in, c.out);
  ASSERT_EQ(Open(id), 1);
  // Both start at 1, so a reported 0 proves the value was written.
  std::uint32_t input = 1, output = 1;
  ASSERT_EQ(set_.getLatenciesAll(c.frames, &input, &output), 1);
  EXPECT_EQ(input, c.input);
  EXPECT_EQ(output, c.output);
}

// 48000 / 1000 * 6.132 = 294.336
INSTANTIATE_TEST_SUITE_P(Cases, Latencies,
                         ::testing::Values(LatencyCase{2, 2, 512, 512, 806}, LatencyCase{0, 2, 64, 0, 358},
                                           LatencyCase{2, 0, 64, 64, 0}));

}  // namespace
