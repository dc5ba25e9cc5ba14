/*
 * Tests the parser of sysfs descriptor images, in which an 18-byte device descriptor is followed
 * by its configurations. Captured files must load with the expected idProduct and configuration
 * sizes. A valid image built from the bulk fixture, broken in one place per case, must be refused
 * with a one-line error that contains a given fragment. Two more tests cover a missing file and a
 * SimUsbDevice that serves the loaded bytes.
 */
#include "sim/devices/sysfs_descriptors.h"

#include <gtest/gtest.h>

#include "sim/devices/fixtures.h"
#include "sim/devices/sim_usb_device.h"

namespace sim::devices {
namespace {

// One captured file under REAL_DEVICES_DIR, the idProduct it must report, and the
// wTotalLength-sized byte count of each configuration in file order.
struct RealDevice {
  const char* file;
  USHORT productId;
  std::vector<size_t> configurationSizes;
};

class RealDevices : public ::testing::TestWithParam<RealDevice> {};

TEST_P(RealDevices, LoadWithEveryConfiguration) {
  const RealDevice& d = GetParam();
  const SysfsParseResult r = LoadSysfsDescriptorFile(std::string(REAL_DEVICES_DIR) + "/" + d.file);
  ASSERT_TRUE(r.descriptors) << r.error;
  EXPECT_EQ(r.descriptors->device.size(), 18u);
  // idProduct is little-endian at offsets 10 and 11; `<<` binds tighter than `|`, so bytes 0x0A,
  // 0x00 give 0x000A.
  EXPECT_EQ(r.descriptors->device[10] | r.descriptors->device[11] << 8, d.productId);
  std::vector<size_t> sizes;
  for (const auto& c : r.descriptors->configurations) {
    sizes.push_back(c.size());
    // Byte 1 of every configuration is its bDescriptorType.
    EXPECT_EQ(c[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
  }
  // Compared as a vector, so both the count and the order must match: the async DAC file must
  // yield exactly two configurations of 284 bytes.
  EXPECT_EQ(sizes, d.configurationSizes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealDevices,
    ::testing::Values(RealDevice{"midi-fs-only-1.bin", 0x0001, {83}},
                      RealDevice{"uac1-fs-adaptive-multirate-1.bin", 0x0002, {386}},
                      RealDevice{"uac1-fs-continuous-rate-1.bin", 0x0003, {390}},
                      RealDevice{"uac1-fs-headset-async-fb-1.bin", 0x0004, {235}},
                      RealDevice{"uac1-fs-headset-sync-1.bin", 0x0005, {271}},
                      RealDevice{"uac1-hs-async-fb-dup-ep-1.bin", 0x0006, {346}},
                      RealDevice{"uac2-hs-async-dac-1.bin", 0x0007, {284, 284}},
                      RealDevice{"uac2-hs-async-headphone-amp-1.bin", 0x0008, {408}},
                      RealDevice{"uac2-hs-clock-selector-midi-1.bin", 0x0009, {318}},
                      RealDevice{"uac2-hs-explicit-and-implicit-fb-1.bin", 0x000A, {285}},
                      RealDevice{"uac2-hs-implicit-fb-34ch-1.bin", 0x000B, {738}},
                      RealDevice{"uac2-hs-multiclock-8ch-adaptive-1.bin", 0x000C, {3113}}));

// A valid image to break: the bulk fixture with one configuration.
Bytes GoodImage() {
  // Concatenated, this has the layout a sysfs descriptors file has: the device descriptor, then
  // each configuration back to back.
  const DeviceDescriptorSet set = fixtures::BulkAudioDescriptors(UsbSpeed::High);
  Bytes b = set.device;
  b.insert(b.end(), set.configurations[0].begin(), set.configurations[0].end());
  return b;
}

// Prefix(17) cuts the device descriptor one byte short. Prefix(22) keeps only 4 bytes of the
// 9-byte configuration header.
Bytes Prefix(size_t n) {
  Bytes b = GoodImage();
  b.resize(n);
  return b;
}

struct Malformed {
  const char* name;
  // A builder rather than bytes, so each case starts from a fresh GoodImage().
  std::function<Bytes()> make;
  const char* error;  // a part of the one-line message
};

class MalformedImages : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedImages, AreRefusedWithOneLine) {
  const Bytes bytes = GetParam().make();
  const SysfsParseResult r = ParseSysfsDescriptors(bytes);
  EXPECT_FALSE(r.descriptors);
  EXPECT_NE(r.error.find(GetParam().error), std::string::npos) << r.error;
  // The message must stay on one line, so no newline is allowed anywhere in it.
  EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

// Offsets inside GoodImage(): the configuration starts at 18, its first interface descriptor at 27.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedImages,
    ::testing::Values(Malformed{"Empty", [] { return Bytes{}; }, "truncated device descriptor"},
                      Malformed{"ShortDevice", [] { return Prefix(17); }, "truncated device descriptor"},
                      Malformed{"DeviceLength",
                                [] {
                                  auto b = GoodImage();
                                  // The device descriptor's bLength must be 18.
                                  b[0] = 9;
                                  return b;
                                },
                                "bLength is 9"},
                      Malformed{"DeviceType",
                                [] {
                                  auto b = GoodImage();
                                  // 2 is the configuration descriptor type, in the device
                                  // descriptor's place.
                                  b[1] = 2;
                                  return b;
                                },
                                "not a device descriptor"},
                      Malformed{"NoConfigurations",
                                [] {
                                  auto b = GoodImage();
                                  // Byte 17 is bNumConfigurations.
                                  b[17] = 0;
                                  return b;
                                },
                                "no configuration"},
                      Malformed{"MissingSecondConfiguration",
                                [] {
                                  auto b = GoodImage();
                                  // The image claims two configurations but carries one, so the
                                  // parser reaches the end before the second.
                                  b[17] = 2;
                                  return b;
                                },
                                "configuration 2 of 2 is missing"},
                      Malformed{"CutHeader", [] { return Prefix(22); }, "cut short"},
                      Malformed{"NotAConfiguration",
                                [] {
                                  auto b = GoodImage();
                                  // Byte 19 is the first configuration's bDescriptorType; 4 is the
                                  // interface type.
                                  b[19] = 4;
                                  return b;
                                },
                                "does not start with a configuration"},
                      Malformed{"TotalBelowNine",
                                [] {
                                  auto b = GoodImage();
                                  // wTotalLength sits at bytes 20 and 21, low byte first; 8 is
                                  // below the 9-byte header it must cover.
                                  b[20] = 8;
                                  b[21] = 0;
                                  return b;
                                },
                                "too small"},
                      Malformed{"TotalPastEnd",
                                [] {
                                  auto b = GoodImage();
                                  // wTotalLength still counts the byte removed here.
                                  b.pop_back();
                                  return b;
                                },
                                "runs past the end"},
                      Malformed{"ZeroLengthDescriptor",
                                [] {
                                  auto b = GoodImage();
                                  // Offset 27 is 18 + 9, the bLength of the descriptor right after
                                  // the configuration header.
                                  b[27] = 0;
                                  return b;
                                },
                                "bLength 0"},
                      Malformed{"OneByteDescriptor",
                                [] {
                                  auto b = GoodImage();
                                  b[27] = 1;
                                  return b;
                                },
                                "bLength 1"},
                      Malformed{"DescriptorPastTotal",
                                [] {
                                  auto b = GoodImage();
                                  // The expected error shows the parser reads this byte as a
                                  // bLength. With 9 there, that descriptor ends one byte past
                                  // wTotalLength, since only 8 bytes remain.
                                  b[b.size() - 8] = 9;
                                  return b;
                                },
                                "runs past wTotalLength"},
                      Malformed{"TrailingBytes",
                                [] {
                                  auto b = GoodImage();
                                  // One byte after the last configuration that no configuration
                                  // claims.
                                  b.push_back(0);
                                  return b;
                                },
                                "1 trailing bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(SysfsFile, MissingFileIsRefused) {
  // The refusal comes from opening the file, before any parsing.
  const SysfsParseResult r = LoadSysfsDescriptorFile(std::string(REAL_DEVICES_DIR) + "/no-such-device.bin");
  EXPECT_FALSE(r.descriptors);
  EXPECT_NE(r.error.find("cannot open"), std::string::npos);
}

TEST(SysfsFile, ModelAnswersWithTheLoadedBytes) {
  const SysfsParseResult r =
      LoadSysfsDescriptorFile(std::string(REAL_DEVICES_DIR) + "/uac2-hs-async-dac-1.bin");
  ASSERT_TRUE(r.descriptors) << r.error;
  SimUsbDevice device(*r.descriptors, UsbSpeed::High);
  EXPECT_EQ(device.DeviceDescriptor(), r.descriptors->device);
  // ConfigurationDescriptor takes a zero-based index, so 1 is the second configuration of this
  // file.
  EXPECT_EQ(device.ConfigurationDescriptor(1), r.descriptors->configurations[1]);
  // Index 2 is past this file's two configurations and yields no bytes.
  EXPECT_TRUE(device.ConfigurationDescriptor(2).empty());
}

}  // namespace
}  // namespace sim::devices
