// Who may hold each direction, what a stream may open at, and the device-wide rate's change with the
// wave subdevice's re-registration.
#include "platform/portcls/portcls.h"
#include "sim/devices/uac/uac_requests.h"
#include "sim/machine/iso_stream_double.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

namespace iso_adapter_test {
namespace {

namespace iso_double = sim::machine::iso_double;

// The static_assert stops the build if the status that the admission table expects for a refused
// holder ever takes another value.
constexpr NTSTATUS kBusy = STATUS_DEVICE_BUSY;
static_assert(kBusy == static_cast<NTSTATUS>(0x80000011u));

// One AcquireStreams call's arguments in order: capture, render, exclusive. ReleaseStreams is
// handed only the capture and render counts.
struct Hold {
  ULONG capture, render, exclusive;
};
struct AdmissionCase {
  const char* name;
  Hold first;
  Hold second;
  NTSTATUS secondStatus;
};

class AdmissionTest : public IsoAdapterTest, public ::testing::WithParamInterface<AdmissionCase> {};

// The first hold must always be granted and the second is compared with the table. The closing
// AcquireStreams(1, 1, 1) only succeeds when nothing is still held, because the
// DsdBesideCaptureHolder row shows an exclusive request is busy beside any holder.
TEST_P(AdmissionTest, SecondHolder) {
  const AdmissionCase& c = GetParam();
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  ASSERT_EQ(a->AcquireStreams(c.first.capture, c.first.render, c.first.exclusive), STATUS_SUCCESS);
  EXPECT_EQ(a->AcquireStreams(c.second.capture, c.second.render, c.second.exclusive), c.secondStatus);
  // A refused second request holds nothing, so only a granted one is given back, and it goes
  // before the first.
  if (NT_SUCCESS(c.secondStatus)) a->ReleaseStreams(c.second.capture, c.second.render);
  a->ReleaseStreams(c.first.capture, c.first.render);
  // Everything given back: the device takes an exclusive holder again.
  EXPECT_EQ(a->AcquireStreams(1, 1, 1), STATUS_SUCCESS);
  a->ReleaseStreams(1, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    ::testing::Values(AdmissionCase{"TwoRenderHolders", {0, 1, 0}, {0, 1, 0}, kBusy},
                      AdmissionCase{"WindowsRenderBesidePrivateCapture", {0, 1, 0}, {1, 0, 0}, STATUS_SUCCESS},
                      AdmissionCase{"DsdBesideCaptureHolder", {1, 0, 0}, {1, 1, 1}, kBusy},
                      AdmissionCase{"AnythingBesideDsd", {1, 1, 1}, {1, 0, 0}, kBusy},
                      AdmissionCase{"TwoCaptureHolders", {1, 0, 0}, {1, 0, 0}, kBusy}),
    [](const auto& info) { return std::string(info.param.name); });

// Releasing with nothing held still returns success and leaves captureHolders at 0. The two render
// acquires that follow show the counter did not drop below zero: one render holder is admitted and
// a second is busy.
TEST_F(IsoAdapterTest, ReleaseNeverGoesBelowZero) {
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  EXPECT_EQ(a->ReleaseStreams(1, 1), STATUS_SUCCESS);
  EXPECT_EQ(a->captureHolders, 0u);
  EXPECT_EQ(a->AcquireStreams(0, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(a->AcquireStreams(0, 1, 0), kBusy);
  a->ReleaseStreams(0, 1);
}

// One render open checked against the clock layout, whether a private client owns the device, and
// whether capture is already open at some rate.
struct OpenCase {
  const char* name;
  bool separateClocks;
  bool asioAcquired;
  std::optional<ULONG> captureOpenAt;  // capture opened first at this rate
  ULONG renderRate;
  NTSTATUS status;
};

class OpenRateTest : public IsoAdapterTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRateTest, RenderOpen) {
  const OpenCase& c = GetParam();
  ModelOptions model;
  model.separateCaptureClock = c.separateClocks;
  ASSERT_EQ(Start(MakeModel(model)), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  // Setting the flag directly, without AcquireStreams, tests only OpenStream's rate rule and not
  // admission.
  a->asioAcquired = c.asioAcquired ? 1 : 0;
  if (c.captureOpenAt) {
    ASSERT_EQ(a->OpenStream(1, WAVE_FORMAT_PCM, 2, 24, *c.captureOpenAt), STATUS_SUCCESS);
  }
  EXPECT_EQ(a->OpenStream(0, WAVE_FORMAT_PCM, 2, 24, c.renderRate), c.status);
  // CloseStream(0) runs even when the open was refused. After the closes, pendingRate must be back
  // at 0 whatever the open returned.
  a->CloseStream(0);
  if (c.captureOpenAt) a->CloseStream(1);
  EXPECT_EQ(a->pendingRate, 0u);
}

// On the shared clock, render must match the rate capture opened at, or the current 44100 when a
// private owner holds the device. With separate clocks there is no device rate: a private owner is
// refused at any rate and a free device opens at 48000.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenRateTest,
    ::testing::Values(OpenCase{"SharedClockOtherRateWhileCaptureOpen", false, false, 44100, 48000, STATUS_NO_MATCH},
                      OpenCase{"SharedClockSameRate", false, false, 44100, 44100, STATUS_SUCCESS},
                      OpenCase{"SharedClockPrivateOwnerOtherRate", false, true, std::nullopt, 48000, STATUS_NO_MATCH},
                      OpenCase{"SharedClockPrivateOwnerCurrentRate", false, true, std::nullopt, 44100, STATUS_SUCCESS},
                      OpenCase{"NoDeviceRatePrivateOwner", true, true, std::nullopt, 44100, STATUS_NO_MATCH},
                      OpenCase{"NoDeviceRateFree", true, false, std::nullopt, 48000, STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the device-wide rate ---

class RateChangeTest : public IsoAdapterTest {
 protected:
  // The wire log and the double's log are cleared after the start, so each test sees only what its
  // own rate change sends.
  void SetUp() override {
    IsoAdapterTest::SetUp();
    model_ = MakeModel({});
    ASSERT_EQ(Start(model_), STATUS_SUCCESS);
    ASSERT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(44100)});
    ClearWire();
    iso_double::ClearLog();
  }
  // A rate is unchanged only if all three places still say 44100: the adapter's value, the stored
  // SampleRate and the wave subdevice's name.
  void ExpectUnchanged() {
    ULONG rate = 0;
    Adapter()->GetSampleRate(&rate);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(DeviceDword(u"SampleRate"), 44100u);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(44100)});
  }
  std::shared_ptr<sim::uac::UacDevice> model_;
};

TEST_F(RateChangeTest, NewRateRenamesTheFilter) {
  EXPECT_EQ(Adapter()->SetSampleRate(96000), STATUS_SUCCESS);
  ULONG rate = 0;
  Adapter()->GetSampleRate(&rate);
  EXPECT_EQ(rate, 96000u);
  EXPECT_EQ(DeviceDword(u"SampleRate"), 96000u);
  // Clock A receives 96000 twice, once per terminal.
  EXPECT_EQ(ClockRatesSent(kClockA), (std::vector<ULONG>{96000, 96000}));  // once per terminal
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(96000)});
  const auto log = iso_double::Log();
  ASSERT_FALSE(log.empty());
  // The first logged step is the unregister of the old filter, ending in a zero status. Alive()
  // then shows that exactly one miniport remains after the re-registration.
  EXPECT_TRUE(log.front().starts_with("unregister ") && log.front().ends_with(": 0x00000000")) << log.front();
  EXPECT_EQ(iso_double::Alive(), 1u);
}

// A request for the current rate sends no request to the device and neither unregisters nor
// registers a filter.
TEST_F(RateChangeTest, SameRateDoesNothing) {
  EXPECT_EQ(Adapter()->SetSampleRate(44100), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().empty());
  EXPECT_TRUE(iso_double::Log().empty());
}

struct RefusalCase {
  const char* name;
  ULONG rate;
  enum { kNone, kClockRefused, kUnregisterFails, kInstallFails } fault;
  NTSTATUS status;
};

class RateRefusalTest : public RateChangeTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal leaves rate, clock, stored value and filter as they were.
TEST_P(RateRefusalTest, NothingChanges) {
  const RefusalCase& c = GetParam();
  switch (c.fault) {
    case RefusalCase::kClockRefused:
      // Stalls a single SET of clock A's frequency, so the change fails at its first clock step.
      model_->Refuse(sim::uac::ControlKind::kClockFrequency, USBD_STATUS_STALL_PID, kClockA, sim::uac::Access::kSet, 1);
      break;
    case RefusalCase::kUnregisterFails:
      iso_double::FailNextUnregister(STATUS_UNSUCCESSFUL);
      break;
    case RefusalCase::kInstallFails:
      platform::portcls::FailNext(platform::portcls::Routine::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES);
      break;
    case RefusalCase::kNone:
      break;
  }
  EXPECT_EQ(Adapter()->SetSampleRate(c.rate), c.status);
  ExpectUnchanged();
  const auto sets = ClockRatesSent(kClockA);
  // If any clock SET went out during a failed change, the last one must be 44100, which puts the
  // clock back on the rate still in use.
  if (!sets.empty()) {
    EXPECT_EQ(sets.back(), 44100u);
  }
}

// The first two rows are refused with STATUS_INVALID_PARAMETER. The other three each fail one step
// of the change and must return that step's status.
INSTANTIATE_TEST_SUITE_P(
    Table, RateRefusalTest,
    ::testing::Values(RefusalCase{"RateWithoutName", 22050, RefusalCase::kNone, STATUS_INVALID_PARAMETER},
                      RefusalCase{"RateTheDeviceLacks", 192000, RefusalCase::kNone, STATUS_INVALID_PARAMETER},
                      RefusalCase{"ClockRefused", 96000, RefusalCase::kClockRefused, STATUS_UNSUCCESSFUL},
                      RefusalCase{"UnregisterFails", 96000, RefusalCase::kUnregisterFails, STATUS_UNSUCCESSFUL},
                      RefusalCase{"InstallFails", 96000, RefusalCase::kInstallFails, STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

// With a separate capture clock the device has no device-wide rate, so any change is refused.
TEST_F(IsoAdapterTest, RateChangeWithoutSharedClockIsRefused) {
  ModelOptions model;
  model.separateCaptureClock = true;
  ASSERT_EQ(Start(MakeModel(model)), STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->SetSampleRate(48000), STATUS_INVALID_DEVICE_REQUEST);
}

// A failed miniport init still lets the start succeed, with no subdevice. A rate change in that
// state reports STATUS_DEVICE_NOT_READY.
TEST_F(IsoAdapterTest, RateChangeBeforeAnyMiniport) {
  iso_double::FailNextInit(STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  EXPECT_TRUE(Subdevices().empty());
  EXPECT_EQ(Adapter()->SetSampleRate(48000), STATUS_DEVICE_NOT_READY);
}

}  // namespace
}  // namespace iso_adapter_test
