/*
 * Builds devices for the UAC tests, plus the bytes and setup packets the tests compare against,
 * and runs the UacTest fixture's lifecycle. Plug makes a fresh HostController, plugs the model
 * without PnP and creates the driver's CUSBAudioCL. Init hands that object the device's PDO, and
 * Ready runs Init and Start, then clears the recorded wire. TearDown and Plug both drop the driver
 * object before the bus that holds its PDO.
 */
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {

// The serial number string is set at index 3, so the identity's iSerialNumber points at a real
// string.
std::shared_ptr<UacDevice> Assemble(const UacFunctionBuilder& function, UsbSpeed speed, USHORT productId) {
  sim::devices::DeviceIdentity id;
  id.vendorId = models::kVendorGeneric;
  id.productId = productId;
  id.iSerialNumber = 3;
  sim::devices::StringTable strings;
  strings.Set(3, u"TEST-0001");
  return function.MakeDevice(id, speed, std::move(strings));
}

// Only the device descriptor is generated; the configuration bytes are served unchanged, so tests
// can hand over malformed ones.
std::shared_ptr<SimUsbDevice> RawDevice(Bytes configuration, UsbSpeed speed) {
  sim::devices::DeviceIdentity id;
  id.vendorId = models::kVendorGeneric;
  id.productId = models::kProductUac2Stereo;
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(id, speed),
                                                {std::move(configuration)}};
  return std::make_shared<SimUsbDevice>(std::move(descriptors), speed);
}

bool ReplaceClassDescriptor(Bytes& c, UCHAR subtype, std::optional<UCHAR> id, const Bytes& replacement,
                            bool streaming, int skip) {
  size_t header = 0;
  bool inStreaming = false;
  // The walk starts after the configuration descriptor (its own bLength) and steps by each
  // descriptor's bLength; a length under 2 or fewer than two bytes left stops it instead of
  // looping forever.
  for (size_t at = c[0]; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    const UCHAR* d = &c[at];
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      header = 0;
      // Byte 6 of an interface descriptor is bInterfaceSubClass, where 2 means AudioStreaming;
      // each new interface also forgets the header found in the interface before it.
      inStreaming = c[at] >= 9 && d[6] == 2;
    }
    if (streaming != inStreaming) continue;
    // Only class-specific interface descriptors (type 0x24) with at least a subtype byte are
    // candidates.
    if (d[1] != 0x24 || c[at] < 3) continue;
    // The AudioControl header follows its interface descriptor (subclass 1) directly.
    if (d[2] == 1 && header == 0 && at >= 9 && c[at - 8] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at - 3] == 1)
      header = at;
    // When id is given it is compared with byte 3; descriptors too short to carry that byte never
    // match.
    if (d[2] != subtype || (id && (c[at] < 4 || d[3] != *id))) continue;
    // skip counts the matches to pass over: with skip 1 the second match is the one replaced.
    if (skip-- > 0) continue;
    // Example: a 10-byte descriptor replaced by 12 bytes gives delta +2, so a wTotalLength of 100
    // becomes 102.
    const long delta = static_cast<long>(replacement.size()) - static_cast<long>(c[at]);
    const size_t oldLength = c[at];
    c.erase(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + oldLength));
    c.insert(c.begin() + static_cast<long>(at), replacement.begin(), replacement.end());
    // Adds delta to the little-endian 16-bit field at offset.
    auto adjust = [&](size_t offset) {
      const long value = static_cast<long>(c[offset] | c[offset + 1] << 8) + delta;
      c[offset] = static_cast<UCHAR>(value);
      c[offset + 1] = static_cast<UCHAR>(value >> 8);
    };
    // Offset 2 of the configuration descriptor is its wTotalLength.
    adjust(2);
    // The AudioControl header's wTotalLength sits at 6 in class 2.0 (bcdADC high byte 0x02, then
    // bCategory) and at 5 in 1.0. Replacing the header itself leaves its new length as given, and
    // streaming replacements never set header because the control interface is skipped then.
    if (header != 0 && header != at) adjust(header + (c[header + 4] == 0x02 ? 6 : 5));
    return true;
  }
  return false;
}

SetupPacket ClassGet(UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity, USHORT length,
                     UCHAR interfaceNumber) {
  // bmRequestType 0xA1 is a class request to an interface, device to host; wValue carries the
  // control selector over the channel, and wIndex the entity over the interface number.
  return {0xA1, request, static_cast<USHORT>(selector << 8 | channel),
          static_cast<USHORT>(entity << 8 | interfaceNumber), length};
}

SetupPacket ClassSet(UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity, USHORT length,
                     UCHAR interfaceNumber) {
  // Same layout as ClassGet, with 0x21 for host to device.
  return {0x21, request, static_cast<USHORT>(selector << 8 | channel),
          static_cast<USHORT>(entity << 8 | interfaceNumber), length};
}

SetupPacket SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  return {0x01, USB_REQUEST_SET_INTERFACE, alternateSetting, interfaceNumber, 0};
}

SetupPacket SetConfiguration(UCHAR value) { return {0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}; }

SetupPacket GetDescriptor(UCHAR type, UCHAR index, USHORT length) {
  // wValue holds the descriptor type in its high byte and the index in its low byte.
  return {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8 | index), 0, length};
}

Bytes Le32(ULONG value) {
  return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
          static_cast<UCHAR>(value >> 24)};
}

Bytes RangeAnswer(USHORT count, const std::vector<UacSubrange>& subranges) {
  // count is written as given, not taken from subranges.size(), so an answer can claim more or
  // fewer subranges than it holds; one subrange gives 2 + 12 = 14 bytes.
  Bytes answer = {static_cast<UCHAR>(count), static_cast<UCHAR>(count >> 8)};
  for (const UacSubrange& s : subranges)
    for (ULONG v : {s.dMIN, s.dMAX, s.dRES}) {
      const Bytes le = Le32(v);
      answer.insert(answer.end(), le.begin(), le.end());
    }
  return answer;
}

std::vector<std::string> EntityNames(CUSBAudioCL& audio) {
  std::vector<std::string> names;
  // Follows next until null, so the names come out in the driver's list order.
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next) {
    char name[32];
    e->GetName(name, sizeof(name));
    names.emplace_back(name);
  }
  return names;
}

void UacTest::TearDown() {
  // The driver object goes first, while the bus and its PDO still exist.
  audio_.reset();
  bus_.reset();
  blk_test::DriverTest::TearDown();
}

sim::uac::UacFunction* UacTest::Function() {
  auto* uac = dynamic_cast<UacDevice*>(device_.get());
  // Null for a raw SimUsbDevice, which has no audio function.
  return uac != nullptr ? uac->Function() : nullptr;
}

CUSBAudioCL& UacTest::Plug(std::shared_ptr<SimUsbDevice> device, UsbAudioModel model, CompletionMode mode) {
  // The old driver object is dropped before bus_ is replaced, so it never outlives the bus it was
  // built on.
  audio_.reset();
  bus_ = std::make_unique<HostController>();
  device_ = std::move(device);
  PlugOptions options;
  options.completion = mode;
  options.reportToPnp = false;  // the driver's USB audio layer alone, straight on the PDO
  bus_->Plug(device_, options);
  audio_.reset(NewUsbAudioDevice(model));
  return *audio_;
}

NTSTATUS UacTest::Init(PULONG midi) {
  ULONG unused = 0;
  // Callers with no use for the MIDI result get a local for the driver to write to.
  return audio_->Init(bus_->Pdo(device_), 11, midi != nullptr ? midi : &unused);
}

void UacTest::Ready() {
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ASSERT_EQ(audio_->Start(), STATUS_SUCCESS);
  // Clearing here leaves only the traffic after Start for the test to check.
  ClearWire();
}

std::vector<SetupPacket> UacTest::Wire() { return bus_->WireOf(device_).Setups(); }
std::vector<WireRecord> UacTest::Records() { return bus_->WireOf(device_).Records(); }
void UacTest::ClearWire() { bus_->WireOf(device_).Clear(); }

}  // namespace uac_test
