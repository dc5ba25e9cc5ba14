// Devices made from real devices' sysfs descriptor bytes: every fixture loads and answers from its own
// descriptors with the options for what the bytes do not say; bad files and options get one line.
#include "sim/devices/uac/file_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sim/devices/uac/models.h"
#include "tests/sim/uac/requests.h"

namespace sim::uac {
namespace {

using namespace testing;

// Fixture files live under the build-time UAC_FIXTURE_DIR, in its real-devices subdirectory, and
// the name is appended unchanged.
std::string FixturePath(const std::string& name) {
  return std::string(UAC_FIXTURE_DIR) + "/real-devices/" + name;
}

// Reads the whole fixture as raw bytes. A file that cannot be opened yields an empty vector rather
// than an error, and the comparisons that use it then fail.
Bytes ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// TempDir returns the directory with a trailing separator, so the name is appended directly. The
// stream is a temporary, so it is flushed and closed before the path is returned and read back.
std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// What each device's notes say about it: class version, bcdUSB speed, streaming interfaces, the
// configurations in the file, and (class 2.0) its clock sources and selectors.
struct FixtureCase {
  const char* file;
  std::optional<UacVersion> version;  // nullopt: no audio function
  UsbSpeed speed;                     // from bcdUSB when no speed option is given
  // The number of AudioStreaming interfaces the loaded function's layout must list.
  std::size_t streaming;
  // How many configuration descriptors follow the device descriptor; the test adds up their sizes
  // against the file size.
  std::size_t configurations;
  // Clock source entity ids in layout order, empty for class 1.0 functions.
  std::vector<std::uint8_t> clocks;
  std::vector<std::uint8_t> selectors;
};

class Fixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Fixtures, LoadsAndAnswersFromItsDescriptors) {
  const FixtureCase& c = GetParam();
  // These three rates become each clock source's supported set, so the RANGE answer and the SET
  // below depend on them.
  FileModelOptions options;
  options.rates = {44100, 96000, 192000};
  const UacDeviceResult r = LoadDeviceFile(FixturePath(c.file), options);
  // r.error explains why a file was refused.
  ASSERT_TRUE(r.device) << r.error;
  EXPECT_EQ(r.device->Speed(), c.speed);
  // The device descriptor and every configuration are served as read.
  const Bytes file = ReadFixture(c.file);
  // The first 18 bytes of the file are the standard-length device descriptor.
  EXPECT_EQ(r.device->DeviceDescriptor(), Bytes(file.begin(), file.begin() + 18));
  std::size_t served = 18;
  // Adding each served configuration to the 18 descriptor bytes must give the file size, so the
  // file is exactly the device descriptor followed by its configurations back to back. The async
  // DAC case serves two, at indexes 0 and 1.
  for (UCHAR i = 0; i < c.configurations; ++i) served += r.device->ConfigurationDescriptor(i).size();
  EXPECT_EQ(served, file.size());

  const UacFunction* f = r.device->Function();
  // A file with no audio function, such as the MIDI-only fixture, must still load but have no
  // function, which its nullopt version states.
  ASSERT_EQ(f != nullptr, c.version.has_value());
  if (!f) return;
  EXPECT_EQ(f->Layout().version, *c.version);
  EXPECT_EQ(f->Layout().streaming.size(), c.streaming);

  std::vector<std::uint8_t> clocks, selectors;
  for (const EntityLayout& e : f->Layout().entities) {
    // Clock entities exist only in class 2.0 functions, so ids are gathered only there, and class
    // 1.0 cases expect empty lists.
    if (e.subtype == ac::kClockSource && f->Layout().version == UacVersion::k20) clocks.push_back(e.id);
    if (e.subtype == ac::kClockSelector && f->Layout().version == UacVersion::k20) selectors.push_back(e.id);
  }
  EXPECT_EQ(clocks, c.clocks);
  EXPECT_EQ(selectors, c.selectors);

  // For entity requests, wIndex carries the entity id in its high byte and the AudioControl
  // interface number in its low byte, which is what Entity(id, ac) is given.
  const std::uint8_t ac = f->Layout().acInterface;
  // Expected answer to a 38-byte RANGE request: a two-byte subrange count followed by three
  // 12-byte subranges (2 + 3 × 12 = 38), one per configured rate.
  const Bytes range = {3,    0,    0x44, 0xAC, 0,    0,    0x44, 0xAC, 0, 0, 0, 0, 0, 0,  //
                       0x00, 0x77, 1,    0,    0x00, 0x77, 1,    0,    0, 0, 0, 0,        //
                       0x00, 0xEE, 2,    0,    0x00, 0xEE, 2,    0,    0, 0, 0, 0};
  for (std::uint8_t id : clocks) {
    SCOPED_TRACE(id);
    // 0xA1 is a class request to an interface, device to host. In class 2.0, request 2 is RANGE
    // and 1 is CUR, and control 1 of a clock source is its sampling frequency.
    EXPECT_EQ(Get(*r.device, 0xA1, 2, Control(1), Entity(id, ac), 38).data, range);
    // Before any SET, the current rate reads as the first configured rate, 44100, in four
    // little-endian bytes.
    EXPECT_EQ(Get(*r.device, 0xA1, 1, Control(1), Entity(id, ac), 4).data, Le(44100, 4));
    // 0x21 is the host-to-device form; 192000 is among the configured rates, so the SET is
    // accepted.
    EXPECT_TRUE(Set(*r.device, 0x21, 1, Control(1), Entity(id, ac), Le(192000, 4)).ok());
    // Control 2 of a clock source is clock validity; with default options it reads 1 (valid) right
    // after the rate change.
    EXPECT_EQ(Get(*r.device, 0xA1, 1, Control(2), Entity(id, ac), 1).data, Bytes{1});
  }
  // A clock selector's control 1 is its current input pin, which reads as pin 1.
  for (std::uint8_t id : selectors)
    EXPECT_EQ(Get(*r.device, 0xA1, 1, Control(1), Entity(id, ac), 1).data, Bytes{1});
}

INSTANTIATE_TEST_SUITE_P(
    RealDevices, Fixtures,
    ::testing::Values(
        FixtureCase{"midi-fs-only-1.bin", std::nullopt, UsbSpeed::Full, 0, 1, {}, {}},
        FixtureCase{"uac1-fs-adaptive-multirate-1.bin", UacVersion::k10, UsbSpeed::Full, 2, 1, {}, {}},
        FixtureCase{"uac1-fs-continuous-rate-1.bin", UacVersion::k10, UsbSpeed::Full, 2, 1, {}, {}},
        FixtureCase{"uac1-fs-headset-async-fb-1.bin", UacVersion::k10, UsbSpeed::High, 2, 1, {}, {}},
        FixtureCase{"uac1-fs-headset-sync-1.bin", UacVersion::k10, UsbSpeed::High, 2, 1, {}, {}},
        FixtureCase{"uac1-hs-async-fb-dup-ep-1.bin", UacVersion::k10, UsbSpeed::High, 2, 1, {}, {}},
        FixtureCase{"uac2-hs-async-dac-1.bin", UacVersion::k20, UsbSpeed::High, 1, 2, {41}, {40}},
        FixtureCase{"uac2-hs-async-headphone-amp-1.bin", UacVersion::k20, UsbSpeed::High, 2, 1, {18, 22}, {}},
        FixtureCase{"uac2-hs-clock-selector-midi-1.bin", UacVersion::k20, UsbSpeed::High, 2, 1, {41}, {40}},
        FixtureCase{
            "uac2-hs-implicit-fb-34ch-1.bin", UacVersion::k20, UsbSpeed::High, 2, 1, {41, 43, 44}, {40}},
        FixtureCase{"uac2-hs-multiclock-8ch-adaptive-1.bin",
                    UacVersion::k20,
                    UsbSpeed::High,
                    6,
                    1,
                    {1, 2, 3, 4, 5, 6},
                    {}},
        FixtureCase{
            "uac2-hs-explicit-and-implicit-fb-1.bin", UacVersion::k20, UsbSpeed::High, 2, 1, {41}, {40}}),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores, so the name is cut at the first dot
      // and hyphens are replaced; "midi-fs-only-1.bin" becomes "midi_fs_only_1".
      std::string n = info.param.file;
      n = n.substr(0, n.find('.'));
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// The options that say what the bytes do not.
TEST(FileModel, OptionsShapeTheDevice) {
  FileModelOptions o;
  std::string error;
  // Option names are accepted with leading dashes, as "--speed" shows here and the unknown-option
  // case below also shows.
  ASSERT_TRUE(ApplyFileModelOption(o, "--speed", "full", &error)) << error;
  ASSERT_TRUE(ApplyFileModelOption(o, "rates", "48000,96000", &error)) << error;
  ASSERT_TRUE(ApplyFileModelOption(o, "serial", "RIG-7", &error)) << error;
  ASSERT_TRUE(ApplyFileModelOption(o, "invalid-reads", "2", &error)) << error;
  ASSERT_TRUE(ApplyFileModelOption(o, "interface-modes", "0,1", &error)) << error;
  // Per its FixtureCase row, this fixture has clock source 41 and clock selector 40.
  const UacDeviceResult r = LoadDeviceFile(FixturePath("uac2-hs-clock-selector-midi-1.bin"), o);
  ASSERT_TRUE(r.device) << r.error;
  // The speed option overrides the high speed its bcdUSB gives.
  EXPECT_EQ(r.device->Speed(), UsbSpeed::Full);

  const std::vector<UCHAR> dd = r.device->DeviceDescriptor();
  // Byte 16 of a device descriptor is iSerialNumber; zero would leave no serial string to ask for.
  ASSERT_NE(dd[16], 0) << "the device names a serial string";
  EXPECT_EQ(r.device->StringDescriptor(dd[16], USB_LANGUAGE_ENGLISH_US),
            sim::devices::StringDescriptorBytes(u"RIG-7"));

  constexpr std::uint8_t kClock = 41;
  // A RANGE request with wLength 2 returns just the subrange count, which is 2 for the two
  // configured rates.
  EXPECT_EQ(Get(*r.device, 0xA1, 2, Control(1), Entity(kClock), 2).data, Le(2, 2));
  // 44100 is not among the configured rates, so the device stalls instead of accepting it.
  EXPECT_EQ(Set(*r.device, 0x21, 1, Control(1), Entity(kClock), Le(44100, 4)).status, USBD_STATUS_STALL_PID);
  ASSERT_TRUE(Set(*r.device, 0x21, 1, Control(1), Entity(kClock), Le(96000, 4)).ok());
  Bytes validity;
  for (int i = 0; i < 3; ++i)
    validity.push_back(Get(*r.device, 0xA1, 1, Control(2), Entity(kClock), 1).data.at(0));
  // After the accepted rate change, the first two validity reads return 0 and the third returns 1,
  // matching invalid-reads = 2.
  EXPECT_EQ(validity, (Bytes{0, 0, 1}));
  // 0x41 is a vendor request to an interface and 0x40 a vendor request to the device; both are
  // accepted with the interface modes set above.
  EXPECT_TRUE(Set(*r.device, 0x41, 0, 1, 2, {}).ok()) << "interface mode on a streaming interface";
  EXPECT_TRUE(Set(*r.device, 0x40, 1, 0, 0, {}).ok()) << "transfer mode 0";
}

TEST(FileModel, DefaultSerialNamesTheIdentifiers) {
  // With default options the serial string comes from the default rather than from an option.
  const UacDeviceResult r = LoadDeviceFile(FixturePath("midi-fs-only-1.bin"), {});
  ASSERT_TRUE(r.device) << r.error;
  const std::vector<UCHAR> dd = r.device->DeviceDescriptor();
  ASSERT_NE(dd[16], 0);
  // Language id 0 is passed here rather than the English one, and the same serial still comes
  // back.
  EXPECT_EQ(r.device->StringDescriptor(dd[16], 0), sim::devices::StringDescriptorBytes(u"SIM-12090001"));
}

struct OptionCase {
  const char* name;
  const char* option;
  const char* value;
  const char* error;  // nullptr: accepted
  // A predicate on the parsed options, run only for accepted cases; rows that expect an error
  // leave it null.
  std::function<bool(const FileModelOptions&)> check;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AcceptOrNameTheProblem) {
  const OptionCase& c = GetParam();
  FileModelOptions o;
  std::string error;
  const bool ok = ApplyFileModelOption(o, c.option, c.value, &error);
  // A null expected error marks a case that must parse; otherwise the returned message must match
  // exactly.
  if (!c.error) {
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(c.check(o));
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

// Each row either names the exact one-line error or gives a predicate. Limits follow field widths:
// rates must fit 32 bits, so 4294967296 (2^32) is refused, and interface modes must fit 16 bits,
// so 65536 is refused. A string descriptor's one-byte bLength less its two header bytes leaves
// room for 126 UTF-16 characters, so the 127-character serial is refused. UTF-8 input becomes
// UTF-16, and a cut or invalid sequence is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{"SpeedSuper", "speed", "super", nullptr,
                   [](const FileModelOptions& o) { return o.speed == UsbSpeed::Super; }},
        OptionCase{"SpeedUnknown", "speed", "fast", "speed: 'fast' is not one of full, high, super", nullptr},
        OptionCase{"RatesWithSpaces", "rates", " 44100, 48000 ,96000", nullptr,
                   [](const FileModelOptions& o) {
                     // Spaces around items and commas are trimmed, and order is kept.
                     return o.rates == std::vector<std::uint32_t>{44100, 48000, 96000};
                   }},
        OptionCase{"RatesEmpty", "rates", "", "rates: '' is not a comma-separated list of rates in hertz",
                   nullptr},
        OptionCase{"RatesEmptyItem", "rates", "44100,,48000",
                   "rates: '44100,,48000' is not a comma-separated list of rates in hertz", nullptr},
        OptionCase{"RateZero", "rates", "0", "rates: '0' is not a comma-separated list of rates in hertz",
                   nullptr},
        OptionCase{"RatePast32Bits", "rates", "4294967296",
                   "rates: '4294967296' is not a comma-separated list of rates in hertz", nullptr},
        OptionCase{"RateNotANumber", "rates", "44.1k",
                   "rates: '44.1k' is not a comma-separated list of rates in hertz", nullptr},
        OptionCase{"SerialUtf8", "serial", "Zo\xC3\xAB-1", nullptr,
                   [](const FileModelOptions& o) { return o.serial == std::u16string(u"Zo\u00EB-1"); }},
        OptionCase{"SerialBadUtf8", "serial", "A\xFF", "serial: not valid UTF-8", nullptr},
        OptionCase{"SerialCutUtf8", "serial", "A\xC3", "serial: not valid UTF-8", nullptr},
        OptionCase{"SerialTooLong", "serial",
                   "0123456789012345678901234567890123456789012345678901234567890123456789"
                   "012345678901234567890123456789012345678901234567890123456",
                   "serial: longer than a string descriptor holds (126 characters)", nullptr},
        OptionCase{"InvalidReads", "invalid-reads", "5", nullptr,
                   [](const FileModelOptions& o) { return o.invalidReadsAfterRateChange == 5; }},
        OptionCase{"InvalidReadsNegative", "invalid-reads", "-1", "invalid-reads: '-1' is not a count",
                   nullptr},
        OptionCase{"ClockNeverValid", "clock-valid", "no", nullptr,
                   [](const FileModelOptions& o) { return !o.clockValid; }},
        OptionCase{"ClockValidMaybe", "clock-valid", "maybe", "clock-valid: 'maybe' is not yes or no",
                   nullptr},
        OptionCase{"NoTransferModes", "transfer-modes", "none", nullptr,
                   [](const FileModelOptions& o) { return o.transferModes.empty(); }},
        OptionCase{"ModePast16Bits", "interface-modes", "65536",
                   "interface-modes: '65536' is not a list of modes 0 to 65535", nullptr},
        OptionCase{"UnknownOption", "--colour", "red", "unknown option 'colour'", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileModel, OptionFile) {
  FileModelOptions o;
  std::string error;
  // Text after '#' is a comment, blank lines are skipped, and spaces around '=' and the value are
  // trimmed.
  const std::string good =
      WriteTemp("uac_good.opts", "# a DAC\nspeed = super\n\nrates = 48000, 96000  # two\n");
  ASSERT_TRUE(LoadFileModelOptions(good, o, &error)) << error;
  EXPECT_EQ(o.speed, UsbSpeed::Super);
  EXPECT_EQ(o.rates, (std::vector<std::uint32_t>{48000, 96000}));

  const std::string unknown = WriteTemp("uac_unknown.opts", "speed = high\n\nflavour = mint\n");
  EXPECT_FALSE(LoadFileModelOptions(unknown, o, &error));
  // Line numbers count blank lines, so the unknown option on the third physical line is reported
  // as ":3:" after the path.
  EXPECT_EQ(error, unknown + ":3: unknown option 'flavour'");
  const std::string noEquals = WriteTemp("uac_noeq.opts", "speed high\n");
  EXPECT_FALSE(LoadFileModelOptions(noEquals, o, &error));
  EXPECT_EQ(error, noEquals + ":1: expected 'name = value'");
  EXPECT_FALSE(LoadFileModelOptions(::testing::TempDir() + "uac_missing.opts", o, &error));
  // Only the "cannot open " prefix is checked; the rest of the message names the temporary path.
  EXPECT_EQ(error.rfind("cannot open ", 0), 0u);
}

// Bad files: a table of damaged bytes, each refused with one line naming the problem.
Bytes Patched(Bytes b, std::function<void(Bytes&)> f) {
  // The bytes are taken by value, so each case edits its own fresh copy of the fixture.
  f(b);
  return b;
}

// Returns the first offset, at or after from, where the bytes equal head. A miss records a gtest
// failure and returns 0, so the caller still indexes inside the buffer while the case is already
// marked failed.
std::size_t Find(const Bytes& b, std::initializer_list<std::uint8_t> head, std::size_t from = 0) {
  for (std::size_t at = from; at + head.size() <= b.size(); ++at)
    if (std::equal(head.begin(), head.end(), b.begin() + static_cast<std::ptrdiff_t>(at))) return at;
  ADD_FAILURE() << "pattern not found";
  return 0;
}

// A device whose configuration is given whole, around a class 2.0 AudioControl interface.
Bytes DeviceWith(std::function<void(sim::devices::ConfigurationBuilder&)> body) {
  // This builds configuration value 1, with interface 0, alternate 0, declared AudioControl under
  // the class 2.0 protocol. body adds the descriptors under test right after that interface.
  sim::devices::ConfigurationBuilder c(1);
  c.Interface(0, 0, kClassVendor, kSubclassAudioControl, kProtocolIpVersion20);
  body(c);
  // The configuration follows the 18-byte device descriptor, so after the 9-byte configuration and
  // interface descriptors the first body descriptor starts at byte 36, the offset the errors below
  // report.
  Bytes b = sim::devices::DeviceDescriptorBytes({}, UsbSpeed::High);
  const Bytes cfg = c.Build();
  b.insert(b.end(), cfg.begin(), cfg.end());
  return b;
}

// A 9-byte AudioControl header placed first in several cases, so that the parser gets past the
// header check to the descriptor under test.
const Bytes kHeader20 = {9, 0x24, 1, 0x00, 0x02, 0x0A, 9, 0, 0};

struct BadFileCase {
  const char* name;
  std::function<Bytes()> bytes;
  const char* error;
};

class BadFiles : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFiles, RefusedWithOneLine) {
  const BadFileCase& c = GetParam();
  // The bytes are parsed directly, so errors carry no path prefix, unlike LoadDeviceFile.
  const UacDeviceResult r = MakeDeviceFromSysfs(c.bytes(), {});
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error, c.error);
  // Each refusal must be a single line.
  EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

const char* kSelectorMidi = "uac2-hs-clock-selector-midi-1.bin";
const char* kContinuous = "uac1-fs-continuous-rate-1.bin";

// In this fixture the configuration starts at byte 18 with wTotalLength 318, so 18 + 318 = 336 is
// where the trailing byte is found. The first descriptor after the 9-byte configuration descriptor
// is at byte 27, and its bLength is zeroed. Cutting to 10 or 200 bytes lands inside the device
// descriptor or the configuration. In DeviceWith cases, a header at 36 puts the next descriptor at
// 45, and two 9-byte interfaces after that put it at 63.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadFileCase{"Empty", [] { return Bytes{}; }, "truncated device descriptor: 0 of 18 bytes"},
        BadFileCase{"CutInDeviceDescriptor",
                    [] { return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) { b.resize(10); }); },
                    "truncated device descriptor: 10 of 18 bytes"},
        BadFileCase{"ConfigurationMissing",
                    [] { return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) { b.resize(18); }); },
                    "truncated: configuration 1 of 1 is missing"},
        BadFileCase{"CutInConfiguration",
                    [] { return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) { b.resize(200); }); },
                    "truncated: configuration 1 of 1 wTotalLength 318 runs past the end at byte 18"},
        BadFileCase{"TrailingBytes",
                    [] { return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) { b.push_back(0); }); },
                    "1 trailing bytes after the last configuration at byte 336"},
        BadFileCase{"ZeroLengthDescriptor",
                    [] { return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) { b[18 + 9] = 0; }); },
                    "malformed: descriptor bLength 0 in configuration 1 of 1 at byte 27"},
        // The clock selector (id 40) claims five inputs where its bytes hold one.
        BadFileCase{
            "ClockSelectorInputsPastItsLength",
            [] {
              return Patched(ReadFixture(kSelectorMidi), [](Bytes& b) {
                // Offset 4 of the clock selector is its input pin count. Raising it from the one
                // pin its 8 bytes hold to five means it needs 7 + 5 = 12 bytes.
                b[Find(b, {8, 0x24, 0x0B, 40}) + 4] = 5;
              });
            },
            "malformed: clock selector is 8 bytes long, needs at least 12, at byte 61 (configuration 1)"},
        // A class 1.0 feature unit whose bControlSize says more than bLength holds.
        BadFileCase{
            "FeatureUnitControlSizePastItsLength",
            [] {
              return Patched(ReadFixture(kContinuous), [](Bytes& b) {
                // Offset 5 of this class 1.0 feature unit is bControlSize. At 40, the 47 bytes
                // named are seven fixed bytes plus one 40-byte control entry.
                b[Find(b, {13, 0x24, 0x06, 2}) + 5] = 40;
              });
            },
            "malformed: feature unit is 13 bytes long, needs at least 47, at byte 82 (configuration 1)"},
        BadFileCase{"HeaderNotFirst",
                    [] {
                      // An input terminal comes first where the header must be.
                      return DeviceWith(
                          [](auto& c) { c.Raw(sim::uac::desc::InputTerminal20(1, 0x0101, 0, 0, 2, 0)); });
                    },
                    "malformed: AudioControl descriptor of subtype 2 where the header belongs, at byte 36 "
                    "(configuration 1)"},
        BadFileCase{
            "ClockSourceCut",
            [] {
              // A clock source shorter than the 8 bytes the parser requires.
              return DeviceWith([](auto& c) { c.Raw(kHeader20).Raw(Bytes{6, 0x24, 0x0A, 0x10, 3, 7}); });
            },
            "malformed: clock source is 6 bytes long, needs at least 8, at byte 45 (configuration 1)"},
        BadFileCase{"Class10AsGeneralInClass20Function",
                    [] {
                      // Under a class 2.0 header the streaming interface needs a 16-byte
                      // AS_GENERAL, so the 7-byte class 1.0 form is refused.
                      return DeviceWith([](auto& c) {
                        c.Raw(kHeader20)
                            .Interface(1, 0, kClassVendor, kSubclassAudioStreaming)
                            .Interface(1, 1, kClassVendor, kSubclassAudioStreaming)
                            .Raw(sim::uac::desc::AsGeneral10(1, 1));
                      });
                    },
                    "malformed: AS_GENERAL descriptor is 7 bytes long, needs at least 16, at byte 63 "
                    "(configuration 1)"},
        BadFileCase{"InterfaceDescriptorCut",
                    [] { return DeviceWith([](auto& c) {
                           // Five bytes typed as an interface descriptor, which needs nine.
                           c.Raw(kHeader20).Raw(Bytes{5, 4, 1, 0, 0});
                         }); },
                    "malformed: interface descriptor is 5 bytes long, needs at least 9, at byte 45 "
                    "(configuration 1)"},
        BadFileCase{"EndpointCut",
                    [] {
                      return DeviceWith([](auto& c) {
                        // An endpoint descriptor one byte short of seven.
                        c.Raw(kHeader20)
                            .Interface(1, 0, kClassVendor, kSubclassAudioStreaming)
                            .Interface(1, 1, kClassVendor, kSubclassAudioStreaming)
                            .Raw(Bytes{6, 5, 0x01, 2, 0, 2});
                      });
                    },
                    "malformed: endpoint descriptor is 6 bytes long, needs at least 7, at byte 63 "
                    "(configuration 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileModel, FileErrorsNameThePath) {
  const UacDeviceResult missing = LoadDeviceFile(::testing::TempDir() + "uac_no_such.bin", {});
  // A missing file is reported as "cannot open" followed by the path.
  EXPECT_EQ(missing.error, "cannot open " + ::testing::TempDir() + "uac_no_such.bin");
  Bytes cut = ReadFixture(kSelectorMidi);
  // Any cut inside the configuration gives the same truncation message as the 200-byte case, here
  // prefixed with the path and a colon.
  cut.resize(100);
  const std::string path = WriteTemp("uac_cut.bin", std::string(cut.begin(), cut.end()));
  const UacDeviceResult r = LoadDeviceFile(path, {});
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error,
            path + ": truncated: configuration 1 of 1 wTotalLength 318 runs past the end at byte 18");
}

// The ready-made models are kept as sysfs files too, for `--device`; a model that changes must be written
// out again, and the file loads back into the same descriptors.
TEST(FileModel, ModelFilesMatchTheModels) {
  // Each model's file must be its device descriptor followed by configuration 0, byte for byte.
  // Loading the file must give back the same descriptors and the model's speed.
  for (const models::ModelEntry& model : models::kModels) {
    SCOPED_TRACE(model.name);
    const auto device = model.make(model.speed);
    Bytes expected = device->DeviceDescriptor();
    const Bytes configuration = device->ConfigurationDescriptor(0);
    expected.insert(expected.end(), configuration.begin(), configuration.end());
    const std::string path = std::string(UAC_MODEL_FILE_DIR) + "/" + model.name + ".bin";
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty and fails this comparison.
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), expected);

    const UacDeviceResult loaded = LoadDeviceFile(path, {});
    ASSERT_NE(loaded.device, nullptr) << loaded.error;
    EXPECT_EQ(loaded.device->Speed(), model.speed);
    EXPECT_EQ(loaded.device->DeviceDescriptor(), device->DeviceDescriptor());
    EXPECT_EQ(loaded.device->ConfigurationDescriptor(0), configuration);
  }
}

}  // namespace
}  // namespace sim::uac
