// Builds descriptor bytes that read like the device they describe: a device descriptor from an identity,
// a configuration from its interfaces, alternate settings, endpoints and class-specific descriptors in
// order, and string descriptors. Counts and lengths (wTotalLength, bNumInterfaces, bNumEndpoints) are
// filled in by Build().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/usb/device_model.h"
#include "platform/usb/usb_descriptors.h"

namespace sim::devices {

using Bytes = std::vector<std::uint8_t>;
using platform::usb::UsbSpeed;

struct DeviceIdentity {
  USHORT vendorId = 0x1209;
  USHORT productId = 0x0001;
  USHORT bcdDevice = 0x0100;
  UCHAR deviceClass = 0;  // 0: each interface names its class; 0xEF with an interface association
  UCHAR deviceSubClass = 0;
  UCHAR deviceProtocol = 0;
  UCHAR iManufacturer = 0;
  UCHAR iProduct = 0;
  UCHAR iSerialNumber = 0;
  UCHAR numConfigurations = 1;
  std::optional<USHORT> bcdUSB;  // default by speed: 0x0110 full/low, 0x0200 high, 0x0320 super
};

// 18 bytes; bMaxPacketSize0 8 at low speed, 64 at full and high speed, 9 (2^9 = 512) at super speed.
Bytes DeviceDescriptorBytes(const DeviceIdentity& identity, UsbSpeed speed);

struct EndpointSpec {
  UCHAR address = 0;  // bit 7: IN
  UCHAR attributes = USB_ENDPOINT_TYPE_BULK;
  USHORT maxPacketSize = 0;
  UCHAR interval = 0;
  Bytes extra;  // appended to the 7 standard bytes (class 1.0 audio: bRefresh, bSynchAddress)

  // wMaxPacketSize by speed: 64 full, 512 high, 1024 super.
  static EndpointSpec Bulk(UCHAR address, UsbSpeed speed);
  static EndpointSpec Interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval);
  static EndpointSpec Isochronous(UCHAR address, UCHAR attributes, USHORT maxPacketSize, UCHAR interval);
};

class ConfigurationBuilder {
 public:
  explicit ConfigurationBuilder(UCHAR configurationValue = 1);

  ConfigurationBuilder& Attributes(UCHAR bmAttributes);  // default 0x80 (bus powered)
  ConfigurationBuilder& MaxPower(UCHAR units);           // default 50 (100 mA at full/high speed)
  ConfigurationBuilder& ConfigurationString(UCHAR index);

  ConfigurationBuilder& InterfaceAssociation(UCHAR firstInterface, UCHAR interfaceCount, UCHAR functionClass,
                                             UCHAR functionSubClass, UCHAR functionProtocol = 0,
                                             UCHAR iFunction = 0);
  // Starts an alternate setting; the endpoints added after it count in its bNumEndpoints.
  ConfigurationBuilder& Interface(UCHAR number, UCHAR alternateSetting, UCHAR interfaceClass, UCHAR subClass,
                                  UCHAR protocol = 0, UCHAR iInterface = 0);
  ConfigurationBuilder& Endpoint(const EndpointSpec& endpoint);
  // A class-specific (or any other) descriptor: bLength and bDescriptorType are prepended to `body`.
  ConfigurationBuilder& Descriptor(UCHAR descriptorType, std::span<const UCHAR> body);
  // Bytes appended exactly as given (already carrying their own bLength), e.g. a whole AudioControl
  // block or a deliberately broken descriptor.
  ConfigurationBuilder& Raw(std::span<const UCHAR> bytes);

  // Bytes so far (configuration header included), for callers that patch lengths of their own.
  size_t Size() const;
  Bytes Build() const;

 private:
  struct Item {
    Bytes bytes;
    bool isInterface = false;
    bool isEndpoint = false;
  };
  UCHAR configurationValue_;
  UCHAR attributes_ = USB_CONFIG_BUS_POWERED;
  UCHAR maxPower_ = 50;
  UCHAR iConfiguration_ = 0;
  std::vector<Item> items_;
};

// String descriptors.
Bytes StringDescriptorBytes(std::u16string_view text);
Bytes LanguageTableBytes(std::span<const USHORT> languageIds);

}  // namespace sim::devices
