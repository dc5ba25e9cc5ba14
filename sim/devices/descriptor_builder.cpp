/*
 * Serializes USB descriptors into byte vectors: a device descriptor from an identity and a speed,
 * a configuration assembled from an ordered list of pre-serialized items, and string and
 * language-table descriptors. ConfigurationBuilder's chained calls only append items. Build()
 * walks those items once. It counts distinct interface numbers, adds one to the bNumEndpoints byte
 * of the most recent interface for each endpoint, and then prefixes the configuration header with
 * the computed total length. The order of Interface and Endpoint calls therefore decides which
 * alternate setting each endpoint is counted under.
 */
#include "sim/devices/descriptor_builder.h"

#include <algorithm>

namespace sim::devices {

namespace {

// Writes a 16-bit value low byte first, since USB descriptor fields are little-endian; 0x0320
// becomes 0x20, 0x03.
void Put16(Bytes& b, USHORT v) {
  b.push_back(static_cast<UCHAR>(v & 0xFF));
  b.push_back(static_cast<UCHAR>(v >> 8));
}

USHORT DefaultBcdUsb(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::Super:
      return 0x0320;
    case UsbSpeed::High:
      return 0x0200;
    default:
      return 0x0110;
  }
}

UCHAR MaxPacketSize0(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::Low:
      return 8;
    case UsbSpeed::Super:
      return 9;  // an exponent at super speed: 2^9 = 512
    default:
      return 64;
  }
}

}  // namespace

Bytes DeviceDescriptorBytes(const DeviceIdentity& id, UsbSpeed speed) {
  // The first two bytes are bLength and bDescriptorType, and the remaining fields follow in
  // descriptor order, so the order of the pushes below must not change.
  Bytes b{sizeof(USB_DEVICE_DESCRIPTOR), USB_DEVICE_DESCRIPTOR_TYPE};
  Put16(b, id.bcdUSB.value_or(DefaultBcdUsb(speed)));
  b.push_back(id.deviceClass);
  b.push_back(id.deviceSubClass);
  b.push_back(id.deviceProtocol);
  b.push_back(MaxPacketSize0(speed));
  Put16(b, id.vendorId);
  Put16(b, id.productId);
  Put16(b, id.bcdDevice);
  b.push_back(id.iManufacturer);
  b.push_back(id.iProduct);
  b.push_back(id.iSerialNumber);
  b.push_back(id.numConfigurations);
  return b;
}

EndpointSpec EndpointSpec::Bulk(UCHAR address, UsbSpeed speed) {
  // Members follow EndpointSpec's field order: address, bulk type, wMaxPacketSize taken from the
  // speed, interval 0 and no extra bytes.
  return {address, USB_ENDPOINT_TYPE_BULK, platform::usb::BulkMaxPacketSize(speed), 0, {}};
}

EndpointSpec EndpointSpec::Interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval) {
  return {address, USB_ENDPOINT_TYPE_INTERRUPT, maxPacketSize, interval, {}};
}

EndpointSpec EndpointSpec::Isochronous(UCHAR address, UCHAR attributes, USHORT maxPacketSize,
                                       UCHAR interval) {
  // Only the two transfer-type bits of `attributes` are replaced, so synchronization and usage
  // bits pass through; passing 0x04 (asynchronous) yields 0x05.
  return {address,
          static_cast<UCHAR>((attributes & ~USB_ENDPOINT_TYPE_MASK) | USB_ENDPOINT_TYPE_ISOCHRONOUS),
          maxPacketSize,
          interval,
          {}};
}

ConfigurationBuilder::ConfigurationBuilder(UCHAR configurationValue)
    : configurationValue_(configurationValue) {}

ConfigurationBuilder& ConfigurationBuilder::Attributes(UCHAR bmAttributes) {
  attributes_ = bmAttributes;
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::MaxPower(UCHAR units) {
  maxPower_ = units;
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::ConfigurationString(UCHAR index) {
  iConfiguration_ = index;
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::InterfaceAssociation(UCHAR firstInterface, UCHAR interfaceCount,
                                                                 UCHAR functionClass, UCHAR functionSubClass,
                                                                 UCHAR functionProtocol, UCHAR iFunction) {
  // Neither flag is set on this item, so Build counts it as neither an interface nor an endpoint.
  items_.push_back(
      {{sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR), USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
        firstInterface, interfaceCount, functionClass, functionSubClass, functionProtocol, iFunction}});
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Interface(UCHAR number, UCHAR alternateSetting,
                                                      UCHAR interfaceClass, UCHAR subClass, UCHAR protocol,
                                                      UCHAR iInterface) {
  // bNumEndpoints (byte 4) starts at 0 and Build adds one for each endpoint that follows; the true
  // flag marks this item as the target of those additions.
  items_.push_back({{sizeof(USB_INTERFACE_DESCRIPTOR), USB_INTERFACE_DESCRIPTOR_TYPE, number,
                     alternateSetting, 0, interfaceClass, subClass, protocol, iInterface},
                    true});
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(const EndpointSpec& ep) {
  // bLength covers the 7 standard bytes plus `extra`, so an endpoint with two extra bytes gets
  // bLength 9.
  Bytes b{static_cast<UCHAR>(sizeof(USB_ENDPOINT_DESCRIPTOR) + ep.extra.size()), USB_ENDPOINT_DESCRIPTOR_TYPE,
          ep.address, ep.attributes};
  Put16(b, ep.maxPacketSize);
  b.push_back(ep.interval);
  b.insert(b.end(), ep.extra.begin(), ep.extra.end());
  // Flagged as an endpoint so that Build adds it to the preceding interface's bNumEndpoints.
  items_.push_back({std::move(b), false, true});
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Descriptor(UCHAR descriptorType, std::span<const UCHAR> body) {
  // bLength is the 2 header bytes plus the body, so a 5-byte body gives 7.
  Bytes b{static_cast<UCHAR>(2 + body.size()), descriptorType};
  b.insert(b.end(), body.begin(), body.end());
  items_.push_back({std::move(b)});
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Raw(std::span<const UCHAR> bytes) {
  // No flags are set, so raw bytes never change interface or endpoint counts, even when they
  // contain such descriptors.
  items_.push_back({Bytes(bytes.begin(), bytes.end())});
  return *this;
}

// Equals the wTotalLength that Build would write, because Build adds nothing beyond the 9-byte
// header and the items.
size_t ConfigurationBuilder::Size() const {
  size_t n = sizeof(USB_CONFIGURATION_DESCRIPTOR);
  for (const auto& item : items_) n += item.bytes.size();
  return n;
}

Bytes ConfigurationBuilder::Build() const {
  std::vector<UCHAR> interfaceNumbers;
  Bytes body;
  size_t currentInterface = SIZE_MAX;  // offset in body of the alternate setting endpoints count toward
  for (const auto& item : items_) {
    if (item.isInterface) {
      // Recorded before this interface's bytes are appended, so the offset points at its bLength.
      currentInterface = body.size();
      // Byte 2 is bInterfaceNumber. bNumInterfaces counts distinct numbers, so alternate settings
      // 0 and 1 of interface 1 count once.
      if (std::find(interfaceNumbers.begin(), interfaceNumbers.end(), item.bytes[2]) ==
          interfaceNumbers.end())
        interfaceNumbers.push_back(item.bytes[2]);
    } else if (item.isEndpoint && currentInterface != SIZE_MAX) {
      // An endpoint added before any Interface call is still emitted, but it is counted under no
      // interface.
      ++body[currentInterface + 4];  // bNumEndpoints
    }
    body.insert(body.end(), item.bytes.begin(), item.bytes.end());
  }
  // The total covers the header and everything after it: one interface (9 bytes) with one endpoint
  // (7 bytes) gives 9 + 9 + 7 = 25.
  const size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + body.size();
  Bytes b{sizeof(USB_CONFIGURATION_DESCRIPTOR), USB_CONFIGURATION_DESCRIPTOR_TYPE};
  Put16(b, static_cast<USHORT>(total));
  b.push_back(static_cast<UCHAR>(interfaceNumbers.size()));
  b.push_back(configurationValue_);
  b.push_back(iConfiguration_);
  b.push_back(attributes_);
  b.push_back(maxPower_);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes StringDescriptorBytes(std::u16string_view text) {
  // bLength is one byte: a string longer than 126 code units is cut, as a device would have to.
  const size_t units = std::min<size_t>(text.size(), 126);
  // bLength counts the two header bytes plus two bytes per UTF-16 unit: "Hi" gives 6, and the
  // 126-unit cap keeps it at 254 or less.
  Bytes b{static_cast<UCHAR>(2 + 2 * units), USB_STRING_DESCRIPTOR_TYPE};
  // Code units are written as they are, little-endian, so a surrogate pair takes two units.
  for (size_t i = 0; i < units; ++i) Put16(b, static_cast<USHORT>(text[i]));
  return b;
}

Bytes LanguageTableBytes(std::span<const USHORT> languageIds) {
  // Uses the same layout as a string descriptor, with each language id as one 16-bit unit:
  // {0x0409} becomes 04 03 09 04.
  const size_t count = std::min<size_t>(languageIds.size(), 126);
  Bytes b{static_cast<UCHAR>(2 + 2 * count), USB_STRING_DESCRIPTOR_TYPE};
  for (size_t i = 0; i < count; ++i) Put16(b, languageIds[i]);
  return b;
}

}  // namespace sim::devices
