#include "sim/devices/fixtures.h"

namespace sim::devices::fixtures {

namespace {

constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;
constexpr UCHAR kVendorClass = 0xFF;
constexpr UCHAR kAudioControl = 0x01;
constexpr UCHAR kAudioStreaming = 0x02;
constexpr UCHAR kProtocolV2 = 0x20;
constexpr UCHAR kClockId = 0x10;
constexpr UCHAR kRenderInputTerminal = 1;  // USB streaming in, feeds the feature unit
constexpr UCHAR kRenderFeatureUnit = 2;
constexpr UCHAR kRenderOutputTerminal = 3;   // speaker
constexpr UCHAR kCaptureInputTerminal = 4;   // line in
constexpr UCHAR kCaptureOutputTerminal = 5;  // USB streaming out

// The AudioControl block: header, clock source, the render path IT -> FU -> OT and the capture path
// IT -> OT, with the header's wTotalLength over all of it.
Bytes AudioControlBlock() {
  const std::vector<Bytes> descriptors = {
      // HEADER: bcdADC 2.0, category, wTotalLength (patched below), bmControls
      {9, kCsInterface, 0x01, 0x00, 0x02, 0x0A, 0, 0, 0x00},
      // CLOCK_SOURCE: internal programmable, frequency read/write, validity read
      {8, kCsInterface, 0x0A, kClockId, 0x03, 0x07, 0, 0},
      // INPUT_TERMINAL: USB streaming, stereo, front left and right
      {17, kCsInterface, 0x02, kRenderInputTerminal, 0x01, 0x01, 0, kClockId, 2, 0x03, 0, 0, 0, 0, 0, 0, 0},
      // FEATURE_UNIT: mute and volume on the master channel
      {18, kCsInterface, 0x06, kRenderFeatureUnit, kRenderInputTerminal, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0},
      // OUTPUT_TERMINAL: speaker
      {12, kCsInterface, 0x03, kRenderOutputTerminal, 0x01, 0x03, 0, kRenderFeatureUnit, kClockId, 0, 0, 0},
      // INPUT_TERMINAL: line connector, stereo
      {17, kCsInterface, 0x02, kCaptureInputTerminal, 0x03, 0x06, 0, kClockId, 2, 0x03, 0, 0, 0, 0, 0, 0, 0},
      // OUTPUT_TERMINAL: USB streaming
      {12, kCsInterface, 0x03, kCaptureOutputTerminal, 0x01, 0x01, 0, kCaptureInputTerminal, kClockId, 0, 0,
       0},
  };
  Bytes b;
  for (const Bytes& d : descriptors) b.insert(b.end(), d.begin(), d.end());
  b[6] = static_cast<UCHAR>(b.size() & 0xFF);
  b[7] = static_cast<UCHAR>(b.size() >> 8);
  return b;
}

void StreamingInterface(ConfigurationBuilder& c, UCHAR number, UCHAR terminalLink, UCHAR endpoint,
                        UsbSpeed speed) {
  const Bytes asGeneral = {16, kCsInterface, 0x01, terminalLink, 0, 0x01, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0};
  const Bytes formatType = {6, kCsInterface, 0x02, 0x01, 4, 24};
  const Bytes csEndpoint = {8, kCsEndpoint, 0x01, 0, 0, 0, 0, 0};
  c.Interface(number, 0, kVendorClass, kAudioStreaming, kProtocolV2)
      .Interface(number, 1, kVendorClass, kAudioStreaming, kProtocolV2)
      .Raw(asGeneral)
      .Raw(formatType)
      .Endpoint(EndpointSpec::Bulk(endpoint, speed))
      .Raw(csEndpoint);
}

}  // namespace

DeviceDescriptorSet BulkAudioDescriptors(UsbSpeed speed) {
  DeviceIdentity id;
  id.vendorId = kBulkAudioVendorId;
  id.productId = kBulkAudioProductId;
  id.bcdDevice = kBulkAudioBcdDevice;
  id.iManufacturer = 1;
  id.iProduct = 2;
  id.iSerialNumber = kBulkAudioSerialIndex;

  ConfigurationBuilder c(1);
  c.Interface(0, 0, kVendorClass, kAudioControl, kProtocolV2).Raw(AudioControlBlock());
  StreamingInterface(c, kBulkAudioRenderInterface, kRenderInputTerminal, kBulkAudioRenderEndpoint, speed);
  StreamingInterface(c, kBulkAudioCaptureInterface, kCaptureOutputTerminal, kBulkAudioCaptureEndpoint, speed);
  return {DeviceDescriptorBytes(id, speed), {c.Build()}};
}

StringTable BulkAudioStrings() {
  StringTable strings;
  strings.Set(1, kBulkAudioManufacturer)
      .Set(2, kBulkAudioProduct)
      .Set(kBulkAudioSerialIndex, kBulkAudioSerial);
  return strings;
}

std::shared_ptr<SimUsbDevice> MakeBulkAudioDevice(UsbSpeed speed) {
  auto device = std::make_shared<SimUsbDevice>(BulkAudioDescriptors(speed), speed, BulkAudioStrings());
  // The maker's two vendor requests (interface mode 0x41/0, transfer mode 0x40/1) carry no data.
  device->SetVendorHandler([](const SetupPacket& s, std::span<UCHAR>) {
    const bool interfaceMode = s.bmRequestType == 0x41 && s.bRequest == 0;
    const bool transferMode = s.bmRequestType == 0x40 && s.bRequest == 1;
    return (interfaceMode || transferMode) && s.wLength == 0 ? ControlResult::Ok() : ControlResult::Stall();
  });
  return device;
}

std::shared_ptr<SimUsbDevice> MakeBulkAudioDevice(USHORT vendorId, USHORT productId, UsbSpeed speed) {
  auto device = MakeBulkAudioDevice(speed);
  device->SetIds(vendorId, productId);
  return device;
}

}  // namespace sim::devices::fixtures
