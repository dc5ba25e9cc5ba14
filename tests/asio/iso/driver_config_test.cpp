// The driver object and its configuration calls on a scripted device: init and its refusals, one host
// and one object at a time, the buffer sizes, rates and formats a host sees, buffer creation with what it
// sends the device, the settings watch and the rate written back at release.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "include/named_objects.h"
#include "tests/asio/iso/driver_fixture.h"

namespace {

using namespace testing_iso;

// InitWith plugs one scripted device and initialises driver_; id_ keeps that device's instance id
// for the Log and Count checks.
class IsoDriver : public DriverMachine {
 protected:
  // A device (2 in, 2 out over 44.1..96 kHz) and an initialised driver.
  void InitWith(std::uint32_t storedRate = 44100, std::uint32_t dsd = 0) {
    // The stored rate is written before the driver is created, so it is already in the settings
    // when init runs.
    WriteSettings(storedRate);
    testing_devinfo::DeviceScript base;
    base.lowest = 44100;
    base.highest = 96000;
    base.rate = 44100;
    base.dsd = dsd;
    IsoScript script;
    script.formats = Formats(44100, 96000, 2, 2);
    // This id matches the one Plug builds from kIsoId and serial D0, so the isochronous script is
    // found for the plugged device.
    id_ = std::u16string(testing_devinfo::kIsoId) + u"\\D0";
    SetScript(id_, script);
    Plug(testing_devinfo::kIsoId, u"D0", base);
    driver_ = Create();
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  }
  std::string ErrorText() {
    char text[124];
    driver_->getErrorMessage(text);
    return text;
  }
  std::u16string id_;
};

// A successful init acquires the device exactly once; a second init on the same object is refused
// and its reason is kept for getErrorMessage.
TEST_F(IsoDriver, InitOpensAcquiresAndRefusesASecondInit) {
  InitWith();
  EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
  EXPECT_EQ(Count(id_, "acquire"), 1u);
  ASIOlong in = 0, out = 0;
  EXPECT_EQ(driver_->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorText(), "ASIO driver was initialized before this time.\n");
  char name[32];
  driver_->getDriverName(name);
  EXPECT_STREQ(name, "ORVANE ASIO Device (Isoch)");
}

// Nothing is plugged: init fails, the object stays LOADED, and channel queries report the device
// as not present.
TEST_F(IsoDriver, NoDevice) {
  driver_ = Create();
  ASSERT_NE(driver_, nullptr);
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorText(), "No device\n");
  EXPECT_EQ(driver_->state(), CZolAsioDriver::LOADED);
  ASIOlong in, out;
  EXPECT_EQ(driver_->getChannels(&in, &out), ASE_NotPresent);
}

// The script holds a format record only for 96000, so the device's current rate finds no record
// and init fails with "No channel".
TEST_F(IsoDriver, NoChannelWhenTheRateHasNoRecord) {
  IsoScript script;
  script.formats = {{96000, Format(96000, 2, 2)}};
  testing_devinfo::DeviceScript base;
  base.lowest = 44100;
  base.highest = 96000;
  SetScript(std::u16string(testing_devinfo::kIsoId) + u"\\D0", script);
  Plug(testing_devinfo::kIsoId, u"D0", base);
  driver_ = Create();
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorText(), "No channel\n");
}

// A named mutex held under the host name makes init refuse; once it is released and closed, the
// same object can initialise.
TEST_F(IsoDriver, AnotherHostHoldsTheDriver) {
  HANDLE other = CreateMutexW(nullptr, TRUE, kAsioHostMutexName);
  ASSERT_NE(other, nullptr);
  const auto id = PlugIso(u"D0", 44100, 96000, 44100, 2, 2);
  driver_ = Create();
  EXPECT_EQ(driver_->init(nullptr), ASIOFalse);
  EXPECT_EQ(ErrorText(), "Used by another ASIO host\n");
  ReleaseMutex(other);
  CloseHandle(other);
  // The other host gone, the same object initialises.
  EXPECT_EQ(driver_->init(nullptr), ASIOTrue);
}

// While one driver object exists a second Create returns null; after Release a new one can be
// created.
TEST_F(IsoDriver, OneObjectPerProcess) {
  InitWith();
  EXPECT_EQ(Create(), nullptr);
  Release(driver_);
  driver_ = Create();
  EXPECT_NE(driver_, nullptr);
}

// Each case sets the format before the rate; on every rung the minimum, maximum and preferred
// sizes are equal and granularity is 0: 512 at 44100, 1024 at 96000 and 32768 at the DSD rate
// 2822400.
TEST_F(IsoDriver, BufferSizesFollowTheLadder) {
  InitWith(44100, 1);
  struct Case {
    ASIOSampleRate rate;
    ASIOIoFormatType format;
    ASIOlong size;
  };
  for (const Case& c : {Case{44100, kASIOPCMFormat, 512}, Case{96000, kASIOPCMFormat, 1024},
                        Case{2822400, kASIODSDFormat, 32768}}) {
    ASIOIoFormat format{};
    format.FormatType = c.format;
    ASSERT_EQ(driver_->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    ASSERT_EQ(driver_->setSampleRate(c.rate), ASE_OK) << c.rate;
    ASIOlong lo = 0, hi = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(driver_->getBufferSize(&lo, &hi, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(lo, c.size) << c.rate;
    EXPECT_EQ(hi, c.size);
    EXPECT_EQ(preferred, c.size);
    EXPECT_EQ(granularity, 0);
  }
  EXPECT_EQ(testing_devinfo::Requests().back(), "rate 88200");  // 2822400 / 32 at the device
}

// The device's range is 44100..96000 and DSD is off, so 22050 and 192000 have no clock and both
// DSD format calls are refused; a rate of exactly 0 is an invalid mode rather than a missing
// clock.
TEST_F(IsoDriver, RatesAndFormatsRefused) {
  InitWith();
  EXPECT_EQ(driver_->canSampleRate(22050), ASE_NoClock);
  EXPECT_EQ(driver_->canSampleRate(48000), ASE_OK);
  EXPECT_EQ(driver_->canSampleRate(192000), ASE_NoClock);  // beyond the device's range
  EXPECT_EQ(driver_->setSampleRate(0), ASE_InvalidMode);
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  EXPECT_EQ(driver_->future(kAsioCanDoIoFormat, &dsd), ASE_InvalidParameter);
  EXPECT_EQ(driver_->future(kAsioSetIoFormat, &dsd), ASE_InvalidParameter);
  ASIOIoFormat current{};
  // FormatType is preset to -1 so the check shows the driver overwrote it.
  current.FormatType = -1;
  EXPECT_EQ(driver_->future(kAsioGetIoFormat, &current), ASE_SUCCESS);
  EXPECT_EQ(current.FormatType, kASIOPCMFormat);
  EXPECT_EQ(driver_->future(12345, nullptr), ASE_InvalidParameter);
  // Values that are no rate in whole hertz are no clock, and reach neither the device nor the settings.
  const auto requestsBefore = testing_devinfo::Requests().size();
  ASIOSampleRate before = 0;
  ASSERT_EQ(driver_->getSampleRate(&before), ASE_OK);
  // The values cover negatives, fractions, 2 to the power 32 (one past the largest 32-bit unsigned
  // value), huge values, both infinities and NaN.
  for (const ASIOSampleRate rate : {-48000.0, -1.0, 0.5, 48000.5, 4294967296.0, 1e300,
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(driver_->canSampleRate(rate), ASE_NoClock) << rate;
    EXPECT_EQ(driver_->setSampleRate(rate), ASE_NoClock) << rate;
  }
  EXPECT_EQ(testing_devinfo::Requests().size(), requestsBefore);
  ASIOSampleRate after = 0;
  EXPECT_EQ(driver_->getSampleRate(&after), ASE_OK);
  EXPECT_EQ(after, before);
}

// The fourth field of the prepare line changes with the buffer size: 47 at 1000 frames, 22 at 512
// and 0 at 64 and 128.
TEST_F(IsoDriver, CreateBuffersAtAnyInRangeSizePreparesWithItsPercent) {
  InitWith();
  ASSERT_EQ(CreateBuffers(driver_, {0, 1}, {0, 1}, 1000), ASE_OK);
  EXPECT_EQ(driver_->state(), CZolAsioDriver::PREPARED);
  EXPECT_EQ(Log(id_).back(), "prepare 1000 1 1 47 0");
  for (const ASIOBufferInfo& info : infos_) {
    ASSERT_NE(info.buffers[0], nullptr);
    ASSERT_NE(info.buffers[1], nullptr);
  }
  ASIOChannelInfo info{};
  info.channel = 1;
  info.isInput = ASIOFalse;
  ASSERT_EQ(driver_->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.isActive, ASIOTrue);
  EXPECT_EQ(info.type, ASIOSTInt32LSB);
  // The name comes from the fixture's default description, "Test Audio Device", plus the one-based
  // output number.
  EXPECT_STREQ(info.name, "Test Audio Device Out 02");
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  EXPECT_EQ(Log(id_).back(), "unprepare");
  EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
}

// The stream calls a buffer switch without looking: a callback block with neither switch is refused as a
// bad argument before anything reaches the device; a block with one is taken, and the switch it lacks is
// never the one chosen, whatever the host says of time information.
TEST_F(IsoDriver, CallbackBlocksWithoutASwitchAreRefused) {
  InitWith();
  // The message callback claims support only for time information and the engine-version query,
  // answering 2 to both and 0 to anything else.
  static const auto answer = [](ASIOlong selector, ASIOlong, void*, double*) -> ASIOlong {
    return selector == kAsioSupportsTimeInfo || selector == kAsioEngineVersion ? 2 : 0;
  };
  static const auto timeInfoSwitch = [](ASIOTime* time, ASIOlong, ASIOBool) { return time; };
  static const auto plainSwitch = [](ASIOlong, ASIOBool) {};
  const struct {
    const char* what;
    ASIOCallbacks block;
    ASIOError result;
  } cases[] = {
      {"no switch", {nullptr, nullptr, answer, nullptr}, ASE_InvalidParameter},
      {"time info taken, its switch missing", {plainSwitch, nullptr, answer, nullptr}, ASE_OK},
      {"time info switch alone, no messages", {nullptr, nullptr, nullptr, timeInfoSwitch}, ASE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASIOCallbacks block = c.block;
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    // The count taken before each call lets the check see exactly one new prepare for an accepted
    // block and none for a refused one.
    const std::size_t prepares = Count(id_, "prepare 512 1 1 22 0");
    EXPECT_EQ(driver_->createBuffers(infos.data(), 1, 512, &block), c.result);
    EXPECT_EQ(Count(id_, "prepare 512 1 1 22 0") - prepares, c.result == ASE_OK ? 1u : 0u);
    if (c.result == ASE_OK) {
      EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
    }
    EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
  }
}

// inputs and outputs are channel indexes on the two-in, two-out device; size is the buffer size in
// frames and result the expected refusal.
struct RefusedBuffers {
  const char* what;
  std::vector<int> inputs, outputs;
  ASIOlong size;
  ASIOError result;
};
void PrintTo(const RefusedBuffers& c, std::ostream* os) { *os << c.what; }

class BufferRefusals : public IsoDriver, public ::testing::WithParamInterface<RefusedBuffers> {};

TEST_P(BufferRefusals, NothingAllocatedNothingPrepared) {
  const RefusedBuffers& c = GetParam();
  InitWith();
  EXPECT_EQ(CreateBuffers(driver_, c.inputs, c.outputs, c.size), c.result);
  EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
  // Neither of the two prepare lines the sizes used here could produce may appear in the log.
  EXPECT_EQ(Count(id_, "prepare 64 1 1 0 0") + Count(id_, "prepare 512 1 1 22 0"), 0u);
  ASIOChannelInfo info{};
  info.channel = 0;
  ASSERT_EQ(driver_->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(info.isActive, ASIOFalse);
}

// A repeated output index, output 2 on a two-output device, and three input buffers on two inputs
// are bad arguments; 63 and 2049 fall just outside the sizes the ladder accepts, so they are bad
// modes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferRefusals,
    ::testing::Values(RefusedBuffers{"a channel twice", {}, {0, 0}, 512, ASE_InvalidParameter},
                      RefusedBuffers{"a channel the device lacks", {0}, {2}, 512, ASE_InvalidParameter},
                      RefusedBuffers{
                          "more buffers than channels", {0, 1, 0}, {0, 1}, 512, ASE_InvalidParameter},
                      RefusedBuffers{"below the ladder", {0}, {0}, 63, ASE_InvalidMode},
                      RefusedBuffers{"above the ladder", {0}, {0}, 2049, ASE_InvalidMode}));

// Setting PCM while already in PCM asks for nothing; the switch to DSD asks the host once for a
// reset with reason 1, and setting DSD again asks for no second one.
TEST_F(IsoDriver, SwitchingToDsdWhilePreparedAsksForAReset) {
  InitWith(44100, 1);
  ASSERT_EQ(CreateBuffers(driver_, {}, {0, 1}, 512), ASE_OK);
  ASIOIoFormat pcm{};
  pcm.FormatType = kASIOPCMFormat;
  EXPECT_EQ(driver_->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
  EXPECT_TRUE(Host().resetReasons.empty());
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  EXPECT_EQ(driver_->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
  EXPECT_EQ(Host().resetReasons, std::vector<std::uint32_t>{1});
  EXPECT_EQ(driver_->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
  EXPECT_EQ(Host().resetReasons.size(), 1u);
}

// With DSD at 2822400, 4096 host frames become the 128 device frames in the log; 1000 is refused
// as a bad argument, not a bad mode.
TEST_F(IsoDriver, DsdBufferSizesComeInWholeBytesOfTheLadder) {
  InitWith(44100, 1);
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  ASSERT_EQ(driver_->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
  ASSERT_EQ(driver_->setSampleRate(2822400), ASE_OK);
  EXPECT_EQ(driver_->canSampleRate(5644800), ASE_OK);
  EXPECT_EQ(CreateBuffers(driver_, {}, {0}, 1000), ASE_InvalidParameter);
  // 2048 host frames are 64 device frames, below the smallest DSD size of 128.
  EXPECT_EQ(CreateBuffers(driver_, {}, {0}, 2048), ASE_InvalidMode);
  EXPECT_EQ(CreateBuffers(driver_, {}, {0}, 4096), ASE_OK);
  EXPECT_EQ(Log(id_).back(), "prepare 128 1 1 0 1");
}

// With buffers prepared, a settings change only asks the host for a reset; the device stays
// prepared, so a new createBuffers call is refused.
TEST_F(IsoDriver, APanelWriteWithBuffersAsksForOneReset) {
  InitWith();
  ASSERT_EQ(CreateBuffers(driver_, {0}, {0}, 512), ASE_OK);
  WriteSettings(48000);
  signalSettingsChanged();
  WaitResets(1);
  {
    // The watch compares under the settings lock: holding it, the change has been handled.
    HANDLE lock = CreateMutexW(nullptr, FALSE, kSettingsLockMutexName);
    WaitForSingleObject(lock, INFINITE);
    ReleaseMutex(lock);
    CloseHandle(lock);
  }
  EXPECT_EQ(Host().resetReasons, std::vector<std::uint32_t>{1});
  EXPECT_EQ(driver_->createBuffers(infos_.data(), 2, 512, HostCallbacks()),
            ASE_NotPresent);  // still prepared
}

// Without buffers the change is applied at once: the device is asked for the new rate, the driver
// reports it, and the device is acquired a second time.
TEST_F(IsoDriver, APanelWriteWithoutBuffersReopensTheDevice) {
  InitWith();
  WriteSettings(96000);
  signalSettingsChanged();
  for (;;) {
    const auto requests = testing_devinfo::Requests();
    if (!requests.empty() && requests.back() == "rate 96000") break;
    std::this_thread::yield();
  }
  for (;;) {
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver_->getSampleRate(&rate), ASE_OK);
    if (rate == 96000) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(Count(id_, "acquire"), 2u);
}

// stored is the rate written before init; afterRelease is the rate the settings hold after the
// object is released.
struct StoredRateCase {
  std::uint32_t stored, afterRelease;
};

class StoredRates : public IsoDriver, public ::testing::WithParamInterface<StoredRateCase> {};

TEST_P(StoredRates, ReleaseRewritesRatesNoSessionCanOpenWith) {
  InitWith(GetParam().stored);
  Release(driver_);
  EXPECT_EQ(StoredRate(), GetParam().afterRelease);
}

// The DSD rate 2822400 is written back as 88200, the device rate it runs at; 12345 becomes 44100;
// 96000, a rate the device opens with, stays unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, StoredRates,
                         ::testing::Values(StoredRateCase{2822400, 88200}, StoredRateCase{12345, 44100},
                                           StoredRateCase{96000, 96000}));

// There is one clock source, "Internal", so index 1 is not present; the position starts at zero
// (preset to 1 to prove it was written), and a null position pointer is refused.
TEST_F(IsoDriver, ClockSourcesAndPosition) {
  InitWith();
  ASIOClockSource clocks[2]{};
  ASIOlong count = 0;
  EXPECT_EQ(driver_->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(clocks[0].name, "Internal");
  EXPECT_EQ(driver_->setClockSource(0), ASE_OK);
  EXPECT_EQ(driver_->setClockSource(1), ASE_NotPresent);
  ASIOSamples position{1, 1};
  ASIOTimeStamp stamp{};
  EXPECT_EQ(driver_->getSamplePosition(&position, &stamp), ASE_OK);
  EXPECT_EQ(position.hi, 0u);
  EXPECT_EQ(position.lo, 0u);
  EXPECT_EQ(driver_->getSamplePosition(nullptr, &stamp), ASE_InvalidParameter);
  // No panel installed: the host is told, not given success.
  EXPECT_EQ(driver_->controlPanel(), ASE_NotPresent);
}

}  // namespace
