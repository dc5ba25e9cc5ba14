// The simulated ASIO host against the test driver: every host profile opens, streams in loopback with
// checked data and positions, and closes; two hosts in two processes contend for one driver; a killed host
// frees the driver for the next.
#include "sim/hosts/asio_host.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/com/com_runtime.h"
#include "platform/km/clock.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"
#include "tests/asio/common/fake_driver_ids.h"

namespace {

using platform::win32::Process;
using sim::hosts::AsioHost;
using sim::hosts::AsioHostOptions;
using sim::hosts::AsioHostProfile;

constexpr std::uint64_t kCallbacks = 12;

class AsioHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    platform::win32::CreateBaseKeys();
    // Installed the way an installer does it: the library registers itself.
    HMODULE module = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_ASIO).c_str());
    ASSERT_NE(module, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
    FreeLibrary(module);
  }
  void TearDown() override { platform::registry::ResetTree(); }

  static AsioHostOptions Options(AsioHostProfile profile) {
    AsioHostOptions o;
    o.profile = profile;
    o.clsid = CLSID_FakeAsio;
    return o;
  }
  static std::shared_ptr<Process> NewProcess() {
    Process::Options o;
    o.imagePath = u"C:\\Program Files\\Host\\host.exe";
    return Process::Create(o);
  }
};

struct ProfileCase {
  AsioHostProfile profile;
  std::vector<double> rates;  // what its probe finds supported
  bool timeInfo;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << sim::hosts::TraitsOf(c.profile).name; }

class ProfileTest : public AsioHostTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileTest, OpensStreamsInLoopbackAndCloses) {
  const auto& c = GetParam();
  AsioHost host(NewProcess(), Options(c.profile));
  ASSERT_TRUE(host.Open()) << host.Report().errorMessage;
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(host.WaitForCallbacks(kCallbacks));
  EXPECT_TRUE(host.Stop());
  host.Close();

  auto r = host.Report();
  EXPECT_EQ(r.driverName, "ORVANE Fake ASIO");
  EXPECT_EQ(r.inputs, 2);
  EXPECT_EQ(r.outputs, 2);
  EXPECT_EQ(r.bufferSize, r.preferredSize);
  EXPECT_EQ(r.supportedRates, c.rates);
  EXPECT_EQ(r.channelTypes, std::vector<ASIOSampleType>(4, ASIOSTInt32LSB));
  EXPECT_GE(r.callbacks, kCallbacks);
  EXPECT_EQ(r.timeInfoCallbacks > 0, c.timeInfo);
  // Everything after the first (silent) switch came back: two inputs of one buffer each per switch.
  EXPECT_GE(r.samplesChecked, (r.callbacks - 1) * 2 * static_cast<std::uint64_t>(r.bufferSize));
  EXPECT_EQ(r.dataErrors, 0u);
  EXPECT_EQ(r.positionErrors, 0u);
  EXPECT_EQ(r.callbacksAfterStop, 0u);
  ASSERT_EQ(r.intervals.size(), r.callbacks - 1);
  for (auto interval : r.intervals) EXPECT_GT(interval, 0);
  // The driver asked about time info while creating its buffers.
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(), kAsioSelectorSupported), r.messages.end());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ProfileTest,
    ::testing::Values(ProfileCase{AsioHostProfile::PortAudio, {44100}, true},
                      ProfileCase{AsioHostProfile::RtAudio, {44100, 48000, 88200, 96000}, false},
                      ProfileCase{AsioHostProfile::Juce, {44100, 48000, 88200, 96000}, false},
                      ProfileCase{AsioHostProfile::NAudio2, {}, false},
                      ProfileCase{AsioHostProfile::Cpal, {44100, 48000, 88200, 96000}, true},
                      ProfileCase{AsioHostProfile::Jamulus, {48000}, false},
                      ProfileCase{AsioHostProfile::RsAsio, {}, false},
                      ProfileCase{AsioHostProfile::AsioTest, {44100, 48000, 96000}, true}));

TEST_F(AsioHostTest, ASecondHostInAnotherProcessIsRefusedUntilTheFirstLetsGo) {
  AsioHost first(NewProcess(), Options(AsioHostProfile::PortAudio));
  AsioHost second(NewProcess(), Options(AsioHostProfile::Juce));
  ASSERT_TRUE(first.Open());
  EXPECT_FALSE(second.Open());
  EXPECT_EQ(second.Report().errorMessage, "Used by another ASIO host\n");
  second.Close();
  first.Close();
  ASSERT_TRUE(second.Open());
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(second.WaitForCallbacks(kCallbacks));
  second.Stop();
  EXPECT_EQ(second.Report().dataErrors, 0u);
}

TEST_F(AsioHostTest, AKilledHostReleasesNothingYetFreesTheDriverForTheNext) {
  // Never deleted: a killed host's driver stays unreleased, as in the crashed process it models.
  auto* killed = new AsioHost(NewProcess(), Options(AsioHostProfile::Cpal));
  ASSERT_TRUE(killed->Open());
  ASSERT_TRUE(killed->Start());
  ASSERT_TRUE(killed->WaitForCallbacks(3));
  killed->Kill();
  EXPECT_TRUE(killed->GetProcess().Ended());
  std::uint64_t atKill = killed->Report().callbacks;

  AsioHost next(NewProcess(), Options(AsioHostProfile::PortAudio));
  ASSERT_TRUE(next.Open()) << next.Report().errorMessage;
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(next.WaitForCallbacks(kCallbacks));
  next.Stop();
  next.Close();
  EXPECT_EQ(killed->Report().callbacks, atKill) << "the killed host's stream never ran again";
}

TEST_F(AsioHostTest, IntervalsAreMeasuredOnTheMachineClock) {
  platform::km::clock::ScopedManual manual;
  auto options = Options(AsioHostProfile::PortAudio);
  options.bufferSize = 480;  // 10 ms at 48 kHz
  constexpr std::int64_t kPeriod = 10 * platform::km::clock::kTicksPerMillisecond;
  AsioHost host(NewProcess(), options);
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.Start());
  for (std::uint64_t k = 1; k <= 8; ++k) {
    platform::km::clock::Advance(kPeriod);
    ASSERT_TRUE(host.WaitForCallbacks(k));
  }
  host.Stop();
  host.Close();
  auto r = host.Report();
  EXPECT_EQ(r.callbacks, 8u);
  EXPECT_EQ(r.intervals, std::vector<std::int64_t>(7, kPeriod));
  double mean = 0;
  std::int64_t shortest = 0, longest = 0;
  AsioHost::IntervalStats(r.intervals, &mean, &shortest, &longest);
  EXPECT_EQ(mean, static_cast<double>(kPeriod));
  EXPECT_EQ(shortest, longest);
  EXPECT_EQ(r.dataErrors, 0u);
}

// The test driver's loopback brings back each output half one switch later, so the round trip is one
// buffer; a fault at the fourth switch is told apart: a stale half is wrong data (back, then forward
// without silence), a half of silence is a gap after which the pattern resumes further on, and frames lost
// on the way in (the input jumps ahead without silence, then falls silent until the next buffer) are two
// gaps, nothing wrong.
TEST_F(AsioHostTest, LoopbackFaultsAreToldApartAndTheRoundTripMeasured) {
  const struct {
    const char* name;
    const char16_t* knob;  // null: no fault
    std::uint64_t wrongData, gaps;
    // Over both inputs, in half buffers: silent samples and frames jumped over; then the breaks that are
    // neither wrong nor silent (resumptions further on, jumps ahead).
    std::uint64_t silentHalves, skippedHalves, otherBreaks;
  } cases[] = {
      {"clean", nullptr, 0, 0, 0, 0, 0},
      // Each input jumps back at the stale buffer and forward again right after it.
      {"a dropped buffer", u"DropSwitch", 4, 0, 0, 0, 0},
      {"a silent buffer", u"SilenceSwitch", 0, 2, 4, 0, 2},
      {"frames lost on the way in", u"LoseSwitch", 0, 4, 2, 2, 2},
  };
  const std::u16string path = u"SOFTWARE\\ORVANE\\" + std::u16string(kFakeDescription);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    for (const char16_t* knob : {u"DropSwitch", u"SilenceSwitch", u"LoseSwitch"}) {
      const DWORD at = c.knob != nullptr && std::u16string(knob) == c.knob ? 4 : 0;
      RegSetValueExW(key, knob, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&at), sizeof at);
    }
    RegCloseKey(key);
    AsioHost host(NewProcess(), Options(AsioHostProfile::PortAudio));
    ASSERT_TRUE(host.Open());
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(host.WaitForCallbacks(kCallbacks));
    host.Stop();
    host.Close();
    auto r = host.Report();
    const std::uint64_t half = static_cast<std::uint64_t>(r.bufferSize) / 2;
    // The plain count sees every break: each silent sample, and each jump.
    EXPECT_EQ(r.dataErrors, c.wrongData + c.silentHalves * half + c.otherBreaks);
    EXPECT_EQ(r.wrongData, c.wrongData);
    EXPECT_EQ(r.gaps, c.gaps);
    EXPECT_EQ(r.gapSamples, c.silentHalves * half);
    EXPECT_EQ(r.skippedFrames, c.skippedHalves * half);
    EXPECT_EQ(r.roundTripFrames, r.bufferSize);
  }
}

// The host plays and checks its pattern in each channel's sample type: a driver of 16- or 24-bit samples
// hands out buffers of 2 or 3 bytes a sample, which the host never writes or reads past. The 16-bit count
// wraps every 32768 frames: the run goes past that.
TEST_F(AsioHostTest, BuffersOfEverySampleWidthCarryThePatternInOrder) {
  const std::u16string path = u"SOFTWARE\\ORVANE\\" + std::u16string(kFakeDescription);
  const struct {
    DWORD bytes;
    ASIOSampleType type;
  } widths[] = {{2, ASIOSTInt16LSB}, {3, ASIOSTInt24LSB}, {4, ASIOSTInt32LSB}};
  for (const auto& w : widths) {
    SCOPED_TRACE(w.bytes);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegSetValueExW(key, u"SampleBytes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&w.bytes), sizeof w.bytes);
    RegCloseKey(key);
    AsioHost host(NewProcess(), Options(AsioHostProfile::PortAudio));
    ASSERT_TRUE(host.Open());
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(host.WaitForCallbacks(140));
    host.Stop();
    host.Close();
    auto r = host.Report();
    EXPECT_EQ(r.channelTypes, std::vector<ASIOSampleType>(4, w.type));
    EXPECT_GT(r.samplesChecked, 2u * 32768u);
    EXPECT_EQ(r.dataErrors, 0u);
    EXPECT_EQ(r.wrongData, 0u);
    EXPECT_EQ(r.roundTripFrames, r.bufferSize);
  }
}

TEST_F(AsioHostTest, StopFromInsideTheCallbackEndsTheStream) {
  auto options = Options(AsioHostProfile::NAudio2);
  options.stopInsideCallbackAfter = 5;
  options.skipOutputReadyOnLast = true;
  AsioHost host(NewProcess(), options);
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.Start());
  EXPECT_FALSE(host.WaitForCallbacks(kCallbacks));
  host.Close();
  auto r = host.Report();
  EXPECT_EQ(r.callbacks, 5u);
  EXPECT_EQ(r.callbacksAfterStop, 0u);
}

TEST_F(AsioHostTest, CallsBeforeInitAreAnsweredWithErrors) {
  auto options = Options(AsioHostProfile::AsioTest);
  options.callsBeforeInit = true;
  AsioHost host(NewProcess(), options);
  ASSERT_TRUE(host.Open());
  host.Close();
  auto r = host.Report();
  ASSERT_EQ(r.beforeInitResults.size(), 3u);
  EXPECT_EQ(r.beforeInitResults[0], ASE_NotPresent);
}

TEST_F(AsioHostTest, AnUnregisteredClassIsNotCreated) {
  auto options = Options(AsioHostProfile::PortAudio);
  options.clsid = GUID{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  AsioHost host(NewProcess(), options);
  EXPECT_FALSE(host.Open());
  EXPECT_FALSE(host.Report().created);
}

}  // namespace
