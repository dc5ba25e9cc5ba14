// The MIDIStreaming interface the builder adds: the MS header's wTotalLength over header and jacks, the
// jacks of each kind, each bulk endpoint followed by its MS endpoint descriptor (after a SuperSpeed
// companion when asked), beside a class-1 AudioControl interface.
#include <gtest/gtest.h>

#include "sim/devices/uac/midi_device.h"
#include "sim/devices/uac/uac_codes.h"

namespace sim::uac {
namespace {

// Splits a configuration into descriptors by stepping by each descriptor's first byte, bLength, so
// each entry holds one whole descriptor.
struct Walk {
  std::vector<Bytes> descriptors;
  explicit Walk(const Bytes& configuration) {
    for (size_t at = 0; at < configuration.size(); at += configuration[at])
      descriptors.emplace_back(configuration.begin() + static_cast<std::ptrdiff_t>(at),
                               configuration.begin() + static_cast<std::ptrdiff_t>(at + configuration[at]));
  }
};

TEST(MidiBuilder, LaysOutHeaderJacksAndEndpointsAsUsbMidiSays) {
  struct Case {
    const char* what;
    std::uint8_t render, capture;
    bool external;
    UsbSpeed speed;
    USHORT packet;
  };
  // The expected bulk max packet size per speed: 64 at full, 512 at high, 1024 at super.
  const Case cases[] = {
      {"one each way, full speed", 1, 1, true, UsbSpeed::Full, 64},
      {"two render, three capture, high speed", 2, 3, true, UsbSpeed::High, 512},
      {"embedded only, super speed", 4, 4, false, UsbSpeed::Super, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MidiSpec spec;
    spec.renderCables = c.render;
    spec.captureCables = c.capture;
    spec.externalJacks = c.external;
    // The SuperSpeed companion is asked for only in the super speed case, matching the check at
    // the endpoints.
    spec.superSpeedCompanion = c.speed == UsbSpeed::Super;
    UacFunctionBuilder f(UacVersion::k10, c.speed);
    f.InterfaceClass(kClassAudio).MidiStreaming(spec);
    const Walk walk(f.Configuration());
    const auto& d = walk.descriptors;

    size_t i = 0;
    while (i < d.size() && !(d[i][1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[i][6] == kSubclassMidiStreaming)) ++i;
    ASSERT_LT(i, d.size());
    EXPECT_EQ(d[i][5], kClassAudio);
    EXPECT_EQ(d[i][4], 2);  // bNumEndpoints
    const Bytes& header = d[++i];
    ASSERT_EQ(header.size(), 7u);
    // MS_HEADER subtype 1 with bcdMSC 1.00 stored little-endian.
    EXPECT_EQ((std::vector<UCHAR>{header[1], header[2], header[3], header[4]}),
              (std::vector<UCHAR>{kCsInterface, 0x01, 0x00, 0x01}));
    size_t blockBytes = header.size();
    int embedded[2] = {0, 0};  // IN, OUT jacks
    int external = 0;
    // Each class-specific interface descriptor after the header is a jack. Offset 2 is its subtype
    // (0x02 IN or 0x03 OUT, which indexes embedded) and offset 3 its type, where 0x01 is embedded.
    for (++i; d[i][1] == kCsInterface; ++i) {
      blockBytes += d[i].size();
      if (d[i][3] == 0x01) ++embedded[d[i][2] - 0x02];
      else ++external;
    }
    // wTotalLength at offsets 5 and 6 must equal the header plus all jack bytes.
    EXPECT_EQ(header[5] | header[6] << 8, static_cast<int>(blockBytes));
    EXPECT_EQ(embedded[0], c.render);
    EXPECT_EQ(embedded[1], c.capture);
    EXPECT_EQ(external, c.external ? c.render + c.capture : 0);

    // The OUT endpoint 0x02 must come before the IN endpoint 0x81.
    for (UCHAR address : {UCHAR{0x02}, UCHAR{0x81}}) {
      const Bytes& endpoint = d[i++];
      ASSERT_EQ(endpoint[1], USB_ENDPOINT_DESCRIPTOR_TYPE);
      EXPECT_EQ(endpoint[2], address);
      EXPECT_EQ(endpoint[3], USB_ENDPOINT_TYPE_BULK);
      EXPECT_EQ(endpoint[4] | endpoint[5] << 8, c.packet);
      if (c.speed == UsbSpeed::Super) {
        // 0x30 is the SuperSpeed endpoint companion type, which sits between the endpoint and its
        // MS endpoint descriptor.
        EXPECT_EQ(d[i++][1], 0x30);
      }
      const Bytes& ms = d[i++];
      EXPECT_EQ(ms[1], kCsEndpoint);
      EXPECT_EQ(ms[2], 0x01);
      EXPECT_EQ(ms[3], address == 0x02 ? c.render : c.capture);  // the embedded jacks it carries
    }
    // Nothing may follow the second MS endpoint descriptor.
    EXPECT_EQ(i, d.size());
  }
}

}  // namespace
}  // namespace sim::uac
