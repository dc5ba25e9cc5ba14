// The ready-made models, read back through their own GET_DESCRIPTOR answers as a host would: the
// identifiers pick the intended per-model class of the driver's table, bulk endpoints are sized by the
// bus speed, every streaming interface starts with a zero-bandwidth setting, and the AudioControl
// header covers exactly its class-specific block.
#include "sim/devices/uac/models.h"

#include <gtest/gtest.h>

#include <tuple>

#include "drivers/bulk/model_table.h"
#include "tests/sim/uac/requests.h"

using namespace drivers::bulk;

namespace sim::uac {
namespace {

using namespace testing;
namespace m = models;

using Format = std::tuple<int, int, int>;  // channels, subslot bytes, bits

struct ModelCase {
  const char* name;
  std::shared_ptr<UacDevice> (*make)(UsbSpeed);
  UsbSpeed speed;
  // The expected wMaxPacketSize of every bulk data endpoint at this speed.
  USHORT packet;
  // The class the driver's table must give for the device's vendor and product ids.
  UsbAudioModel model;
  UacVersion version;
  std::vector<std::uint8_t> endpoints;  // data endpoint per streaming interface, in interface order
  std::vector<Format> formats;          // alternate settings 1.. of every streaming interface
};

std::vector<std::uint8_t> Descriptor(UacDevice& d, std::uint8_t type, std::uint8_t index,
                                     std::uint16_t length, std::uint16_t language = 0) {
  // Standard GET_DESCRIPTOR, device to host (0x80). wValue holds the type in its high byte and the
  // index in its low byte, and language goes in wIndex for string descriptors.
  return Get(d, 0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<std::uint16_t>(type << 8 | index), language,
             length)
      .data;
}

// Sum of the class-specific descriptors after the AudioControl interface, up to the next interface.
std::size_t ControlBlockLength(const std::vector<std::uint8_t>& cfg, std::uint8_t acInterface) {
  // Starts past the configuration descriptor, whose bLength is cfg[0]. An interface descriptor
  // (type 4) either ends the sum, once inside, or sets inside when its number and subclass match.
  // Only class-specific interface descriptors are added, so descriptors of 9, 17 and 12 bytes give
  // 38.
  std::size_t at = cfg[0], sum = 0;
  bool inside = false;
  for (; at + 1 < cfg.size(); at += cfg[at]) {
    if (cfg[at + 1] == 0x04) {
      if (inside) break;
      inside = cfg[at + 2] == acInterface && cfg[at + 6] == kSubclassAudioControl;
    } else if (inside && cfg[at + 1] == kCsInterface) {
      sum += cfg[at];
    }
  }
  return sum;
}

// The input terminal a streaming interface's channel count comes from: the linked terminal when it is an
// input terminal, else its associated terminal, else its source.
const EntityLayout* ChannelTerminal(const FunctionLayout& l, const StreamingLayout& s) {
  // asGeneral byte 3 is bTerminalLink in both class versions. For a non-input terminal, byte 6 is
  // taken as the associated terminal and used when nonzero, else byte 7 as the source. An unknown
  // id yields null, which the test reports.
  const EntityLayout* t = l.Entity(s.alts.at(1).asGeneral.at(3));
  if (!t || t->subtype == ac::kInputTerminal) return t;
  const std::uint8_t next = t->bytes.at(6) ? t->bytes.at(6) : t->bytes.at(7);
  const EntityLayout* source = l.Entity(next);
  return source && source->subtype == ac::kInputTerminal ? source : nullptr;
}

class Models : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Models, ReadBackAsDescribed) {
  const ModelCase& c = GetParam();
  auto device = c.make(c.speed);
  // Device descriptor: type 1, index 0, 18 bytes. Bytes 8 and 10 hold idVendor and idProduct.
  const std::vector<std::uint8_t> dd = Descriptor(*device, 1, 0, 18);
  ASSERT_EQ(dd.size(), 18u);
  EXPECT_EQ(LookupUsbAudioModel(Le16(&dd[8]), Le16(&dd[10])), c.model);

  // Reads the 9-byte configuration header first to learn wTotalLength at offset 2, then asks for
  // exactly that many bytes, as a host does.
  const std::vector<std::uint8_t> head = Descriptor(*device, 2, 0, 9);
  ASSERT_EQ(head.size(), 9u);
  const std::vector<std::uint8_t> cfg = Descriptor(*device, 2, 0, Le16(&head[2]));
  ASSERT_EQ(cfg.size(), Le16(&head[2]));
  std::string error;
  const std::optional<FunctionLayout> layout = ReadFunctionLayout(cfg, &error);
  ASSERT_TRUE(layout) << error;
  EXPECT_EQ(layout->version, c.version);

  // In the AudioControl header, wTotalLength follows bcdADC directly in class 1.0 (offset 5) but
  // comes after bCategory in class 2.0 (offset 6).
  const std::size_t totalAt = c.version == UacVersion::k20 ? 6 : 5;
  std::size_t headerAt = cfg[0];
  while (!(cfg[headerAt + 1] == kCsInterface && cfg[headerAt + 2] == ac::kHeader)) headerAt += cfg[headerAt];
  EXPECT_EQ(Le16(&cfg[headerAt + totalAt]), ControlBlockLength(cfg, layout->acInterface));

  std::vector<std::uint8_t> endpoints;
  std::vector<Format> formats;
  for (const StreamingLayout& s : layout->streaming) {
    ASSERT_GE(s.alts.size(), 2u);
    const EntityLayout* terminal = ChannelTerminal(*layout, s);
    ASSERT_NE(terminal, nullptr) << "interface " << int{s.interfaceNumber} << " has no channel terminal";
    // An input terminal's bNrChannels is at offset 8 in class 2.0 and offset 7 in class 1.0.
    const int terminalChannels = terminal->bytes.at(c.version == UacVersion::k20 ? 8 : 7);
    EXPECT_EQ(s.alts.front().alternate, 0);
    // Alternate setting 0 must declare no endpoints, so that selecting it uses no bus bandwidth.
    EXPECT_TRUE(s.alts.front().endpoints.empty()) << "alternate setting 0 carries no bandwidth";
    for (std::size_t i = 1; i < s.alts.size(); ++i) {
      const AltSettingLayout& a = s.alts[i];
      EXPECT_EQ(a.alternate, i);
      const EndpointLayout* ep = a.DataEndpoint();
      ASSERT_NE(ep, nullptr);
      EXPECT_EQ(ep->attributes & 3, USB_ENDPOINT_TYPE_BULK);
      EXPECT_EQ(ep->maxPacketSize, c.packet);
      // Class 1.0 audio endpoints are 9 bytes, adding bRefresh and bSynchAddress; class 2.0
      // endpoints keep the standard 7.
      EXPECT_EQ(ep->length, c.version == UacVersion::k20 ? 7 : 9);
      // Only setting 1's endpoint is recorded, giving one address per interface in the order of
      // c.endpoints.
      if (i == 1) endpoints.push_back(ep->address);
      const bool v2 = c.version == UacVersion::k20;
      // Class 2.0 keeps the channel count in AS_GENERAL at offset 10, with subslot size and bit
      // resolution at offsets 4 and 5 of the format type. Class 1.0 keeps all three in the format
      // type, at offsets 4, 5 and 6.
      const int channels = v2 ? a.asGeneral.at(10) : a.formatType.at(4);
      const int subslot = v2 ? a.formatType.at(4) : a.formatType.at(5);
      const int bits = v2 ? a.formatType.at(5) : a.formatType.at(6);
      formats.emplace_back(channels, subslot, bits);
      // No setting may carry more channels than the terminal it links to.
      EXPECT_GE(terminalChannels, channels) << "interface " << int{s.interfaceNumber} << " setting " << i;
    }
  }
  EXPECT_EQ(endpoints, c.endpoints);
  EXPECT_EQ(formats, c.formats);

  // The serial number string is there for the driver's device-string request.
  const std::vector<std::uint8_t> serial = Descriptor(*device, 3, dd[16], 255, USB_LANGUAGE_ENGLISH_US);
  // More than 2 bytes means the string holds at least one character beyond its bLength and type
  // bytes.
  EXPECT_GT(serial.size(), 2u);
}

// Four formats per streaming interface, repeated for the two interfaces whose endpoints are 0x01
// and 0x81.
const std::vector<Format> kStereoFormats = {{2, 2, 16}, {2, 3, 24}, {2, 4, 24}, {2, 4, 32},
                                            {2, 2, 16}, {2, 3, 24}, {2, 4, 24}, {2, 4, 32}};
const std::vector<Format> kUac1Formats = {{2, 2, 16}, {2, 3, 24}, {1, 2, 16}, {2, 2, 16}, {2, 3, 24}};
// Three formats for each of two interfaces; the third offers 16 of the 32 channels.
const std::vector<Format> k32Formats = {{32, 4, 24}, {32, 4, 32}, {16, 4, 24},
                                        {32, 4, 24}, {32, 4, 32}, {16, 4, 24}};
// One streaming interface, so only two formats and the single endpoint 0x01.
const std::vector<Format> kRenderOnlyFormats = {{2, 4, 24}, {2, 4, 32}};

INSTANTIATE_TEST_SUITE_P(Table, Models,
                         ::testing::Values(ModelCase{"Uac2StereoHigh",
                                                     m::MakeUac2StereoDevice,
                                                     UsbSpeed::High,
                                                     512,
                                                     UsbAudioModel::Base,
                                                     UacVersion::k20,
                                                     {0x01, 0x81},
                                                     kStereoFormats},
                                           ModelCase{"Uac2StereoFull",
                                                     m::MakeUac2StereoDevice,
                                                     UsbSpeed::Full,
                                                     64,
                                                     UsbAudioModel::Base,
                                                     UacVersion::k20,
                                                     {0x01, 0x81},
                                                     kStereoFormats},
                                           ModelCase{"Uac1StereoFull",
                                                     m::MakeUac1StereoDevice,
                                                     UsbSpeed::Full,
                                                     64,
                                                     UsbAudioModel::Base,
                                                     UacVersion::k10,
                                                     {0x01, 0x81},
                                                     kUac1Formats},
                                           ModelCase{"Uac1StereoHigh",
                                                     m::MakeUac1StereoDevice,
                                                     UsbSpeed::High,
                                                     512,
                                                     UsbAudioModel::Base,
                                                     UacVersion::k10,
                                                     {0x01, 0x81},
                                                     kUac1Formats},
                                           ModelCase{"MultichannelSuper",
                                                     m::MakeUac2MultichannelDevice,
                                                     UsbSpeed::Super,
                                                     1024,
                                                     UsbAudioModel::ModelA,
                                                     UacVersion::k20,
                                                     {0x01, 0x81},
                                                     k32Formats},
                                           ModelCase{"MultichannelHigh",
                                                     m::MakeUac2MultichannelDevice,
                                                     UsbSpeed::High,
                                                     512,
                                                     UsbAudioModel::ModelA,
                                                     UacVersion::k20,
                                                     {0x01, 0x81},
                                                     k32Formats},
                                           ModelCase{"RenderOnlyHigh",
                                                     m::MakeUac2RenderOnlyDevice,
                                                     UsbSpeed::High,
                                                     512,
                                                     UsbAudioModel::Base,
                                                     UacVersion::k20,
                                                     {0x01},
                                                     kRenderOnlyFormats}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Models, MultichannelDeviceAlsoGetsThePerModelAdapter) {
  auto device = m::MakeUac2MultichannelDevice();
  const std::vector<UCHAR> dd = device->DeviceDescriptor();
  // The multichannel model's ids are also recognised as a model-adapter device, beyond its ModelA
  // class.
  EXPECT_TRUE(IsModelAdapterDevice(Le16(&dd[8]), Le16(&dd[10])));
}

TEST(Models, EveryListedModelIsMadeAtItsSpeed) {
  for (const m::ModelEntry& e : m::kModels) {
    // Each entry is built at its listed speed and must report that speed and have an audio
    // function.
    auto device = e.make(e.speed);
    ASSERT_NE(device, nullptr) << e.name;
    EXPECT_EQ(device->Speed(), e.speed) << e.name;
    EXPECT_NE(device->Function(), nullptr) << e.name;
  }
}

}  // namespace
}  // namespace sim::uac
