// Device start: the rate a shared-clock device starts at and the wave subdevice it is named by, the
// transfer tuning each device runs with, the pool the driver takes by Windows version, the transfer mode.
#include <algorithm>

#include "drivers/iso/performance_parameters.h"
#include "platform/km/pnp.h"
#include "platform/km/version.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/trace_sink.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

using namespace drivers::iso;

namespace iso_adapter_test {
namespace {

constexpr char16_t kSampleRate[] = u"SampleRate";

struct RateCase {
  const char* name;
  ModelOptions model;
  std::optional<ULONG> stored;     // "SampleRate" in the device key before the start
  bool storedTooLong = false;      // a value larger than the driver's answer buffer
  NTSTATUS start;
  ULONG rate;                      // the adapter's current rate
  std::optional<ULONG> keyAfter;   // "SampleRate" after the start
  std::vector<ULONG> clockSets;    // SET CUR of clock A's frequency during the start (once per terminal)
  std::u16string subdevice;        // the one wave subdevice, or empty
};

class StartRateTest : public IsoAdapterTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(StartRateTest, RateKeyWireAndSubdevice) {
  const RateCase& c = GetParam();
  if (c.stored) SetDeviceDword(kSampleRate, *c.stored);
  if (c.storedTooLong) SetDeviceValue(kSampleRate, REG_BINARY, std::vector<UCHAR>(64, 0x44));
  ASSERT_EQ(Start(MakeModel(c.model)), c.start);
  if (!NT_SUCCESS(c.start)) {
    EXPECT_TRUE(Subdevices().empty());
    return;
  }
  ULONG rate = 1;
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_EQ(Adapter()->GetSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, c.rate);
  EXPECT_EQ(DeviceDword(kSampleRate), c.keyAfter);
  EXPECT_EQ(ClockRatesSent(kClockA), c.clockSets);
  const std::vector<std::u16string> expected = c.subdevice.empty() ? std::vector<std::u16string>{}
                                                                   : std::vector<std::u16string>{c.subdevice};
  EXPECT_EQ(Subdevices(), expected);
}

ModelOptions V1() {
  ModelOptions o;
  o.version = UacVersion::k10;
  o.speed = UsbSpeed::Full;
  o.rates = {44100, 48000};
  return o;
}
ModelOptions SeparateClocks() {
  ModelOptions o;
  o.separateCaptureClock = true;
  return o;
}
ModelOptions RenderOnly() {
  ModelOptions o;
  o.capture = false;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartRateTest,
    ::testing::Values(
        RateCase{"NoStoredRate", {}, std::nullopt, false, STATUS_SUCCESS, 44100, 44100, {44100, 44100}, WaveName(44100)},
        RateCase{"StoredRate", {}, 96000, false, STATUS_SUCCESS, 96000, 96000, {96000, 96000}, WaveName(96000)},
        RateCase{"StoredRateRefused", {}, 11025, false, STATUS_SUCCESS, 44100, 44100, {44100, 44100}, WaveName(44100)},
        RateCase{"StoredValueUnreadable", {}, std::nullopt, true, STATUS_BUFFER_OVERFLOW, 0, {}, {}, {}},
        RateCase{"ClassOneSharedClock", V1(), std::nullopt, false, STATUS_SUCCESS, 44100, 44100, {}, WaveName(44100)},
        RateCase{"SeparateClocks", SeparateClocks(), std::nullopt, false, STATUS_SUCCESS, 0, {}, {}, WaveName(0)},
        RateCase{"RenderOnly", RenderOnly(), std::nullopt, false, STATUS_SUCCESS, 0, {}, {}, WaveName(0)}),
    [](const auto& info) { return std::string(info.param.name); });

struct TuningCase {
  const char* name;
  std::optional<std::vector<std::pair<std::u16string, ULONG>>> key;
  bool renderOnly;
  IsoTuning expected;
};

class StartTuningTest : public IsoAdapterTest, public ::testing::WithParamInterface<TuningCase> {};

TEST_P(StartTuningTest, EachDeviceRunsWithWhatItsStartRead) {
  const TuningCase& c = GetParam();
  SetTuning(c.key);
  ModelOptions model;
  model.capture = !c.renderOnly;
  ASSERT_EQ(Start(MakeModel(model)), STATUS_SUCCESS);
  const IsoTuning& t = Adapter()->tuning;
  EXPECT_EQ(t.renderMs, c.expected.renderMs);
  EXPECT_EQ(t.renderTransfers, c.expected.renderTransfers);
  EXPECT_EQ(t.captureMs, c.expected.captureMs);
  EXPECT_EQ(t.captureTransfers, c.expected.captureTransfers);
}

using Values = std::vector<std::pair<std::u16string, ULONG>>;
INSTANTIATE_TEST_SUITE_P(
    Table, StartTuningTest,
    ::testing::Values(TuningCase{"NoKey", std::nullopt, false, {8, 8, 1, 8}},
                      TuningCase{"NoKeyRenderOnly", std::nullopt, true, {4, 8, 1, 8}},
                      TuningCase{"Param3AboveOne", Values{{u"param3", 5}}, false, {8, 8, 1, 8}},
                      TuningCase{"Param2AboveEight", Values{{u"param2", 20}}, false, {8, 8, 1, 8}},
                      TuningCase{"Param1Zero", Values{{u"param1", 0}, {u"param4", 3}}, false, {8, 8, 1, 3}},
                      TuningCase{"Taken", Values{{u"param1", 2}, {u"param2", 3}, {u"param4", 5}}, false, {2, 3, 1, 5}},
                      TuningCase{"RenderOnlyKeepsShorter", Values{{u"param1", 2}}, true, {2, 8, 1, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  BOOLEAN capture;
  std::optional<Values> key;
  ULONG defaultFirst, defaultSecond;
  LONG result;
  ULONG first, second;
};

class PerformanceParametersTest : public IsoAdapterTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PerformanceParametersTest, ResultAndValues) {
  const ReadCase& c = GetParam();
  SetTuning(c.key);
  ULONG first = 77;
  ULONG second = 77;
  EXPECT_EQ(ReadPerformanceParameters(c.capture, &first, &second, c.defaultFirst, c.defaultSecond), c.result);
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(second, c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PerformanceParametersTest,
    ::testing::Values(ReadCase{"KeyMissing", FALSE, std::nullopt, 8, 8, 1, 8, 8},
                      ReadCase{"BothRead", FALSE, Values{{u"param1", 3}, {u"param2", 4}}, 8, 8, 0, 3, 4},
                      ReadCase{"RenderDefaultsAndLimits", FALSE, Values{{u"param2", 9}}, 8, 8, 2 | 16, 8, 8},
                      ReadCase{"CaptureLimit", TRUE, Values{{u"param3", 5}, {u"param4", 0}}, 1, 8, 4 | 8, 1, 8},
                      ReadCase{"BadFirstDefault", TRUE, std::nullopt, 2, 8, -2, 77, 77},
                      ReadCase{"BadSecondDefault", FALSE, std::nullopt, 8, 9, -2, 77, 77}),
    [](const auto& info) { return std::string(info.param.name); });

// A value of another type fails the whole query (both defaults) instead of being written into a ULONG.
TEST_F(IsoAdapterTest, TuningValueOfAnotherTypeTakesTheDefaults) {
  SetTuning(Values{{u"param2", 3}});
  auto& tree = platform::registry::Tree();
  platform::registry::Key key;
  ASSERT_EQ(tree.OpenKey(nullptr, kPerformanceKey, &key), STATUS_SUCCESS);
  const UCHAR eight[8] = {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(tree.SetValue(key, u"param1", REG_BINARY, eight, sizeof(eight)), STATUS_SUCCESS);
  ULONG guard[2] = {77, 0xA5A5A5A5};
  ULONG second = 0;
  EXPECT_EQ(ReadPerformanceParameters(FALSE, &guard[0], &second, 8, 8), kTuningKeyMissing);
  EXPECT_EQ(guard[0], 8u);
  EXPECT_EQ(guard[1], 0xA5A5A5A5u);
  EXPECT_EQ(second, 8u);
}

// One device's start never changes what an earlier device runs with.
TEST_F(IsoAdapterTest, TuningIsCopiedPerDevice) {
  SetTuning(Values{{u"param1", 2}});
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  CUSBAudioAdapter* first = Adapter();
  SetTuning(Values{{u"param1", 6}});
  const IsoTuning before = first->tuning;
  // A second device of the driver starts with the new key.
  auto second = MakeModel({});
  platform::usb::PlugOptions options;
  options.instanceId = u"SECOND-DEVICE";  // eight characters or more: GCC 12 warns falsely on shorter literals here
  PDEVICE_OBJECT pdo = bus_->Plug(second, options);
  ASSERT_NE(pdo, nullptr);
  auto* other = static_cast<CUSBAudioAdapter*>(GetDeviceExtension(IoGetAttachedDevice(pdo))->adapter);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->tuning.renderMs, 6u);
  EXPECT_EQ(first->tuning.renderMs, before.renderMs);
  EXPECT_EQ(first->tuning.renderMs, 2u);
  bus_->Unplug(second);
}

struct VersionCase {
  const char* name;
  ULONG major, minor;
  POOL_TYPE pool;
  ULONG mappingFlags;
};

class StartVersionTest : public IsoAdapterTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(StartVersionTest, PoolAndMappingByWindowsVersion) {
  const VersionCase& c = GetParam();
  platform::km::SetOsVersion(c.major, c.minor, 0);
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  EXPECT_EQ(gPoolType, c.pool);
  EXPECT_EQ(gMappingPriorityFlags, c.mappingFlags);
  platform::km::SetOsVersion(10, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StartVersionTest,
                         ::testing::Values(VersionCase{"Windows7", 6, 1, NonPagedPool, 0},
                                           VersionCase{"Windows8", 6, 2, NonPagedPoolNx, MdlMappingNoExecute}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored transfer mode goes to the device; a refusal is followed by mode 0, and a refusal of that too
// only marks the mode as not accepted: the start succeeds either way.
TEST_F(IsoAdapterTest, TransferModeThenZero) {
  SetStoredTransferMode(7);
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  std::vector<USHORT> modes;
  for (const SetupPacket& s : Wire())
    if (s.bmRequestType == 0x40 && s.bRequest == 0x01) modes.push_back(s.wValue);
  EXPECT_EQ(modes, (std::vector<USHORT>{7, 0}));
  EXPECT_EQ(Adapter()->transferModeAccepted, 1u);
}

// The extension port class hands out holds the whole of the driver's area.
TEST_F(IsoAdapterTest, ExtensionHoldsTheDriversArea) {
  ASSERT_EQ(Start(MakeModel({})), STATUS_SUCCESS);
  EXPECT_GE(kDeviceExtensionSize, PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceExtension) -
                                      offsetof(DeviceExtension, physicalDevice));
  EXPECT_GT(kDeviceExtensionSize, 584u);
  EXPECT_EQ(GetDeviceExtension(Fdo())->physicalDevice, pdo_);
}

// A failed entry leaves no trace provider registered (the loader's checks stop the test otherwise).
TEST_F(IsoAdapterTest, FailedEntryLeavesNoTraceRegistration) {
  platform::portcls::FailNext(platform::portcls::Routine::InitializeAdapterDriver, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Start(MakeModel({})), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(platform::km::pnp::LastUnload().leakedTraceRegistrations, 0u);
}

}  // namespace
}  // namespace iso_adapter_test
