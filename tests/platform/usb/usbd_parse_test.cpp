// The client library's descriptor walks on good and malformed configuration descriptors, and the
// select-configuration URB it builds.
#include <gtest/gtest.h>

#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "platform/usb/usb.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/fixtures.h"

namespace {

using platform::usb::UsbSpeed;
using sim::devices::Bytes;
using sim::devices::ConfigurationBuilder;
using sim::devices::EndpointSpec;

// The pointer stays good only while `b` is not reallocated, so each test takes it after the vector
// has reached its final size.
PUSB_CONFIGURATION_DESCRIPTOR AsConfig(Bytes& b) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.data());
}

// Offset of the found descriptor, -1 for none.
long OffsetOf(const Bytes& b, const void* found) {
  // A null result maps to -1, so the expected values in the case tables below compare as plain
  // numbers.
  return found ? static_cast<const UCHAR*>(found) - b.data() : -1;
}

// Offsets of every interface descriptor of the bulk-audio fixture, in order:
// (0,0) control, (1,0) (1,1) render, (2,0) (2,1) capture.
std::vector<long> InterfaceOffsets(const Bytes& b) {
  std::vector<long> offsets;
  // Steps by each descriptor's own bLength (byte 0) and checks bDescriptorType (byte 1); it
  // expects well-formed fixture bytes in which every length is nonzero and the last descriptor
  // ends exactly at b.size().
  for (size_t at = 0; at < b.size(); at += b[at])
    if (b[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) offsets.push_back(static_cast<long>(at));
  return offsets;
}

TEST(ParseConfigurationDescriptorEx, FindsByEveryCriterion) {
  Bytes c = sim::devices::fixtures::BulkAudioDescriptors(UsbSpeed::High).configurations[0];
  const std::vector<long> at = InterfaceOffsets(c);
  ASSERT_EQ(at.size(), 5u);
  // A value of -1 in number, alternate, cls, sub or protocol means that field is not matched on.
  struct Case {
    long start;  // -1: from the configuration descriptor itself
    LONG number, alternate, cls, sub, protocol;
    long expected;
  };
  // Traces: (2,1) with class 0xFF and subclass 2 is at[4]; the first alternate setting 1 anywhere
  // is (1,1) at at[2]; interface 2 has no alternate 2; (1,0) is not class 0x01; a start exactly on
  // a match returns it; a start at at[2] + 9 is just past that nine-byte interface descriptor, so
  // the next alternate 1 is at[4]; past at[4] no interface follows.
  const Case cases[] = {
      {-1, 0, 0, -1, -1, -1, at[0]},       {-1, 1, 1, -1, -1, -1, at[2]},
      {-1, 2, 1, 0xFF, 2, -1, at[4]},      {-1, -1, -1, 0xFF, 1, -1, at[0]},
      {-1, -1, 1, -1, -1, -1, at[2]},      {-1, 2, 2, -1, -1, -1, -1},
      {-1, 1, 0, 0x01, -1, -1, -1},        {-1, -1, -1, -1, -1, 0x20, at[0]},
      {at[2], -1, 1, -1, -1, -1, at[2]},   {at[2] + 9, -1, 1, -1, -1, -1, at[4]},
      {at[4] + 9, -1, -1, -1, -1, -1, -1},
  };
  for (const Case& k : cases) {
    // A start of -1 searches from the configuration descriptor itself rather than from an offset
    // into it.
    PVOID start = k.start < 0 ? c.data() : c.data() + k.start;
    EXPECT_EQ(OffsetOf(c, USBD_ParseConfigurationDescriptorEx(AsConfig(c), start, k.number, k.alternate,
                                                              k.cls, k.sub, k.protocol)),
              k.expected)
        << "start " << k.start << " interface " << k.number << " alternate " << k.alternate;
  }
}

// Both a start one byte past the end and one byte before the descriptor lie outside the
// configuration's bytes, so nothing may be found; a null configuration must give null too.
TEST(ParseConfigurationDescriptorEx, StartOutsideTheDescriptorFindsNothing) {
  Bytes c = sim::devices::fixtures::BulkAudioDescriptors(UsbSpeed::Full).configurations[0];
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(c), c.data() + c.size(), -1, -1, -1, -1, -1),
            nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(c), c.data() - 1, -1, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1), nullptr);
}

// Malformed configurations: the walk must stop inside the bytes wTotalLength vouches for.
struct Malformed {
  // Also becomes the test's name, through the name generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  Bytes tail;            // appended after interface 0 alternate 0
  long totalAdjust;      // added to the built wTotalLength
  bool findsInterface1;  // whether interface 1 (placed after the tail) is still found
};

class MalformedConfiguration : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedConfiguration, WalkStaysInBounds) {
  const Malformed& m = GetParam();
  // Interface 1 is built last, so its nine bytes end the buffer and a negative totalAdjust cuts
  // into it.
  Bytes c = ConfigurationBuilder().Interface(0, 0, 0xFF, 1).Raw(m.tail).Interface(1, 0, 0xFF, 2).Build();
  const long total = static_cast<long>(c.size()) + m.totalAdjust;
  // Writes wTotalLength little-endian into bytes 2 and 3; a total of 0x012C, for example, gives
  // c[2] = 0x2C and c[3] = 0x01.
  c[2] = static_cast<UCHAR>(total & 0xFF);
  c[3] = static_cast<UCHAR>(total >> 8);
  // Only the vouched bytes are kept: anything read past them is a sanitizer error.
  c.resize(std::min<size_t>(c.size(), std::max<long>(total, 9)));
  const bool found = USBD_ParseConfigurationDescriptorEx(AsConfig(c), c.data(), 1, -1, -1, -1, -1) != nullptr;
  EXPECT_EQ(found, m.findsInterface1);
  // The byte-array walk gets the same malformed buffer and must reach its end without a match in
  // every case.
  EXPECT_EQ(USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), c.data(), 0x77), nullptr);
}

// Good: a 3-byte class-specific descriptor is stepped over. ZeroLength and OneByteLength cannot
// advance a walk. RunsPastTotal jumps beyond the end. A totalAdjust of -1 drops interface 1's last
// byte, and -8 leaves only its first. A 5-byte descriptor typed as an interface is skipped by its
// length, and interface 1 is still found.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedConfiguration,
    ::testing::Values(Malformed{"Good", {3, 0x24, 1}, 0, true},
                      Malformed{"ZeroLength", {0, 0x24, 1}, 0, false},
                      Malformed{"OneByteLength", {1, 0x24, 1}, 0, false},
                      Malformed{"RunsPastTotal", {200, 0x24, 1}, 0, false},
                      Malformed{"TotalCutsInterface1", {3, 0x24, 1}, -1, false},
                      Malformed{"TotalCutsInsideHeader", {3, 0x24, 1}, -8, false},
                      Malformed{"ShortInterfaceDescriptorSkipped", {5, 0x04, 1, 0, 0}, 0, true}),
    [](const auto& info) { return info.param.name; });

TEST(ParseConfigurationDescriptorEx, InterfaceDescriptorShorterThanNineIsNotMatched) {
  // The only interface-typed descriptor has five bytes, fewer than the nine an interface
  // descriptor holds; even though its byte 2 is 1, it must not be matched.
  Bytes c = ConfigurationBuilder().Raw(Bytes{5, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 0}).Build();
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(c), c.data(), 1, -1, -1, -1, -1), nullptr);
}

TEST(ParseDescriptors, FindsByTypeFromAStartPosition) {
  // At super speed, the fixture's first endpoint is OUT 0x01 and the next is IN 0x81, with a
  // 1024-byte maximum packet size.
  Bytes c = sim::devices::fixtures::BulkAudioDescriptors(UsbSpeed::Super).configurations[0];
  auto* first =
      USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), c.data(), USB_ENDPOINT_DESCRIPTOR_TYPE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(first)->bEndpointAddress, 0x01);
  auto* second =
      USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()),
                            reinterpret_cast<UCHAR*>(first) + first->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(second)->bEndpointAddress, 0x81);
  EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(second)->wMaxPacketSize, 1024);
  // A TotalLength that ends before the second endpoint hides it.
  const ULONG cut = static_cast<ULONG>(reinterpret_cast<UCHAR*>(second) - c.data());
  EXPECT_EQ(USBD_ParseDescriptors(c.data(), cut, reinterpret_cast<UCHAR*>(first) + first->bLength,
                                  USB_ENDPOINT_DESCRIPTOR_TYPE),
            nullptr);
}

// The test pins the layout. Interface 0, with no pipes, takes 24 bytes, and interface 2, with one
// pipe, takes 48; they are placed back to back after a 40-byte head. That gives a length of 40 +
// 24 + 48 = 112, with entries at offsets 40 and 64. Each list entry is pointed into the URB, and
// each pipe gets the default maximum transfer size and no handle yet.
TEST(CreateConfigurationRequestEx, SizesTheUrbForTheListAndPointsEachEntryIntoIt) {
  Bytes c = sim::devices::fixtures::BulkAudioDescriptors(UsbSpeed::High).configurations[0];
  auto* config = AsConfig(c);
  // Interface 0 (no endpoints) and interface 2 at its streaming setting (one endpoint).
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(config, config, 2, 1, -1, -1, -1), nullptr},
      {nullptr, nullptr},
  };
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(urb->UrbHeader.Length, 40 + 24 + (24 + 24));
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
  auto* base = reinterpret_cast<UCHAR*>(urb);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(list[0].Interface) - base, 40);
  EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface) - base, 64);
  EXPECT_EQ(list[0].Interface->Length, 24);
  EXPECT_EQ(list[1].Interface->Length, 48);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 2);
  EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 1u);
  EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  EXPECT_EQ(list[1].Interface->Pipes[0].PipeHandle, nullptr);
  // The URB comes from pool memory, so the caller frees it.
  ExFreePool(urb);
}

TEST(CreateConfigurationRequestEx, ReturnsNullWhenThePoolIsExhausted) {
  platform::km::pool::ScopedFailures failures;
  Bytes c = sim::devices::fixtures::BulkAudioDescriptors(UsbSpeed::High).configurations[0];
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(AsConfig(c), c.data(), 0, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  // The failure is armed only after the list is built, so it falls on the request's own
  // USBD-tagged allocation.
  platform::km::pool::FailByTag(platform::km::pool::MakeTag("USBD"), 1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(c), list), nullptr);
  // On failure, the entry's Interface is left unset rather than pointing anywhere.
  EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
