/*
 * Builds USB descriptor blobs with the simulator's builders and reads them back field by field at
 * the standard descriptor offsets. Device descriptors and bulk packet sizes are checked per speed
 * through a parameterized suite. Configuration blobs are walked descriptor by descriptor through
 * their bLength bytes, and string descriptors are compared byte for byte. The bulk audio fixture's
 * set is checked the same way for its interfaces, endpoints and audio class header, with Le16
 * reading every two-byte field.
 */
#include "sim/devices/descriptor_builder.h"

#include <gtest/gtest.h>

#include "sim/devices/fixtures.h"

namespace sim::devices {
namespace {

// Low byte first: the bytes 0x34 and 0x12 at at and at + 1 give 0x1234. There is no bounds check,
// so at + 1 must lie inside b.
USHORT Le16(const Bytes& b, size_t at) { return static_cast<USHORT>(b[at] | b[at + 1] << 8); }

struct SpeedCase {
  UsbSpeed speed;
  USHORT bcdUsb;
  UCHAR maxPacket0;
  USHORT bulkPacket;
};

class BySpeed : public ::testing::TestWithParam<SpeedCase> {};

// Offsets are those of the standard device descriptor: 2 bcdUSB, 7 bMaxPacketSize0, 8 idVendor, 10
// idProduct, 16 iSerialNumber and 17 bNumConfigurations, which is expected to be 1.
TEST_P(BySpeed, DeviceDescriptorAndBulkEndpointFollowTheSpeed) {
  const SpeedCase& c = GetParam();
  DeviceIdentity id;
  id.vendorId = 0x1234;
  id.productId = 0xABCD;
  id.iSerialNumber = 3;
  const Bytes d = DeviceDescriptorBytes(id, c.speed);
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], USB_DEVICE_DESCRIPTOR_TYPE);
  EXPECT_EQ(Le16(d, 2), c.bcdUsb);
  EXPECT_EQ(d[7], c.maxPacket0);
  EXPECT_EQ(Le16(d, 8), 0x1234);
  EXPECT_EQ(Le16(d, 10), 0xABCD);
  EXPECT_EQ(d[16], 3);
  EXPECT_EQ(d[17], 1);
  EXPECT_EQ(EndpointSpec::Bulk(0x81, c.speed).maxPacketSize, c.bulkPacket);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BySpeed,
                         ::testing::Values(SpeedCase{UsbSpeed::Low, 0x0110, 8, 64},
                                           SpeedCase{UsbSpeed::Full, 0x0110, 64, 64},
                                           SpeedCase{UsbSpeed::High, 0x0200, 64, 512},
                                           SpeedCase{UsbSpeed::Super, 0x0320, 9, 1024}));

// The constructor's argument lands in bConfigurationValue (byte 5). Interface 1 has two alternate
// settings, so three interface numbers give bNumInterfaces 3. Each endpoint is counted in the
// alternate setting it follows.
TEST(ConfigurationBuilder, FillsTotalLengthInterfaceAndEndpointCounts) {
  const Bytes cs = {0x01, 0x02, 0x03};
  ConfigurationBuilder c(2);
  c.Attributes(0xA0)
      .MaxPower(100)
      .Interface(0, 0, 0xFF, 1)
      .Descriptor(0x24, cs)
      .Interface(1, 0, 0xFF, 2)
      .Interface(1, 1, 0xFF, 2)
      .Endpoint(EndpointSpec::Bulk(0x01, UsbSpeed::High))
      .Endpoint(EndpointSpec::Interrupt(0x82, 8, 4))
      .Interface(2, 0, 0xFF, 2);
  const Bytes b = c.Build();
  ASSERT_EQ(b.size(), c.Size());
  EXPECT_EQ(Le16(b, 2), b.size());
  EXPECT_EQ(b[4], 3) << "alternate settings do not count as interfaces";
  EXPECT_EQ(b[5], 2);
  EXPECT_EQ(b[7], 0xA0);
  EXPECT_EQ(b[8], 100);

  // Walk it: the endpoint counts belong to the alternate setting they follow.
  std::vector<std::pair<int, int>> endpointsPerAlt;  // (interface, bNumEndpoints)
  // Starts after the 9-byte configuration header. The ASSERT on bLength keeps a zero length from
  // looping forever, and ending exactly at the size shows that no descriptor runs past the blob.
  size_t at = 9;
  while (at < b.size()) {
    ASSERT_GE(b[at], 2);
    if (b[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) endpointsPerAlt.emplace_back(b[at + 2], b[at + 4]);
    if (b[at + 1] == 0x24) {
      EXPECT_EQ(b[at], 5);  // bLength and type prepended to the body
    }
    at += b[at];
  }
  EXPECT_EQ(at, b.size());
  EXPECT_EQ(endpointsPerAlt, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 2}, {2, 0}}));
}

// Raw bytes are appended unchanged, zero bLength included, and are still counted in wTotalLength.
TEST(ConfigurationBuilder, RawBytesAreKeptAsGiven) {
  const Bytes broken = {0x00, 0x24, 0x99};  // a zero bLength a parser must survive
  const Bytes b = ConfigurationBuilder().Interface(0, 0, 1, 1).Raw(broken).Build();
  EXPECT_EQ(Bytes(b.end() - 3, b.end()), broken);
  EXPECT_EQ(Le16(b, 2), b.size());
}

// An example of the cut: 200 characters would need 2 + 400 bytes. 126 characters give 2 + 252 =
// 254, the largest even length that fits the one-byte bLength.
TEST(StringDescriptors, EncodeUtf16AndLanguageTable) {
  EXPECT_EQ(StringDescriptorBytes(u"Ab"), (Bytes{6, 3, 'A', 0, 'b', 0}));
  EXPECT_EQ(StringDescriptorBytes(u""), (Bytes{2, 3}));
  const USHORT languages[] = {0x0409, 0x0407};
  EXPECT_EQ(LanguageTableBytes(languages), (Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}));
  // bLength is one byte: longer strings are cut to what fits.
  EXPECT_EQ(StringDescriptorBytes(std::u16string(200, u'x')).size(), 254u);
}

class BulkAudioFixture : public ::testing::TestWithParam<UsbSpeed> {};

TEST_P(BulkAudioFixture, DescribesControlAndTwoStreamingInterfaces) {
  const UsbSpeed speed = GetParam();
  const DeviceDescriptorSet set = fixtures::BulkAudioDescriptors(speed);
  ASSERT_EQ(set.configurations.size(), 1u);
  const Bytes& c = set.configurations[0];
  EXPECT_EQ(Le16(set.device, 8), fixtures::kBulkAudioVendorId);
  EXPECT_EQ(Le16(set.device, 10), fixtures::kBulkAudioProductId);
  EXPECT_EQ(set.device[16], fixtures::kBulkAudioSerialIndex);
  EXPECT_EQ(Le16(c, 2), c.size());
  EXPECT_EQ(c[4], 3);

  struct Alt {
    int number, alt, cls, sub, endpoints;
    bool operator==(const Alt&) const = default;
  };
  std::vector<Alt> alts;
  std::vector<std::pair<int, int>> endpoints;  // address, max packet
  // Zero means not found, since the walk starts at offset 9. acEnd is the first interface
  // descriptor after the header.
  size_t acHeader = 0, acEnd = 0;
  for (size_t at = 9; at < c.size(); at += c[at]) {
    ASSERT_GE(c[at], 2);
    if (c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // The interface descriptor's bytes 2, 3, 5, 6 and 4 fill number, alt, cls, sub and endpoints
      // in that order.
      alts.push_back({c[at + 2], c[at + 3], c[at + 5], c[at + 6], c[at + 4]});
      if (acHeader && !acEnd) acEnd = at;
    }
    if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoints.emplace_back(c[at + 2], Le16(c, at + 4));
    // Only the first 0x24 descriptor whose third byte is 0x01 counts as the header.
    if (c[at + 1] == 0x24 && c[at + 2] == 0x01 && !acHeader) acHeader = at;
  }
  EXPECT_EQ(alts, (std::vector<Alt>{{0, 0, 0xFF, 1, 0},
                                    {1, 0, 0xFF, 2, 0},
                                    {1, 1, 0xFF, 2, 1},
                                    {2, 0, 0xFF, 2, 0},
                                    {2, 1, 0xFF, 2, 1}}));
  const int packet = platform::usb::BulkMaxPacketSize(speed);
  EXPECT_EQ(endpoints, (std::vector<std::pair<int, int>>{{0x01, packet}, {0x81, packet}}));
  // The class 2.0 header: bcdADC 2.0 and a wTotalLength that spans exactly the AudioControl block.
  ASSERT_NE(acHeader, 0u);
  EXPECT_EQ(Le16(c, acHeader + 3), 0x0200);
  // wTotalLength must run from the header's first byte up to the next interface descriptor.
  EXPECT_EQ(Le16(c, acHeader + 6), acEnd - acHeader);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BulkAudioFixture,
                         ::testing::Values(UsbSpeed::Full, UsbSpeed::High, UsbSpeed::Super));

}  // namespace
}  // namespace sim::devices
