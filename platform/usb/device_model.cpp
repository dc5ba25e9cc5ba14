/*
 * Gives the default behaviour of a USB device model: standard control requests are answered from
 * the model's own descriptors, class and vendor requests go to hooks that stall, and the
 * isochronous hooks accept everything. Every Transfer completion path (CompleteIn, CompleteOut,
 * Fail) goes through Finish, which clears the pending flag once under the lock and then calls the
 * done callback. SetupPacket converts between host-order fields and the little-endian wire bytes.
 * Control records the configuration only after SetConfiguration succeeds, and SetInterface relies
 * on that recorded value.
 */
#include "platform/usb/device_model.h"

#include <algorithm>
#include <cstring>

#include "platform/km/clock.h"
#include "platform/usb/descriptor_walk.h"

namespace platform::usb {

const char* SpeedName(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::Low:
      return "low";
    case UsbSpeed::Full:
      return "full";
    case UsbSpeed::High:
      return "high";
    case UsbSpeed::Super:
      return "super";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

// Each 16-bit field goes low byte first: wValue 0x0302 gives bytes 2 and 3 as 0x02, 0x03.
std::array<UCHAR, 8> SetupPacket::Bytes() const {
  return {bmRequestType,
          bRequest,
          static_cast<UCHAR>(wValue & 0xFF),
          static_cast<UCHAR>(wValue >> 8),
          static_cast<UCHAR>(wIndex & 0xFF),
          static_cast<UCHAR>(wIndex >> 8),
          static_cast<UCHAR>(wLength & 0xFF),
          static_cast<UCHAR>(wLength >> 8)};
}

// The exact inverse of Bytes, so FromBytes(p.Bytes()) == p.
SetupPacket SetupPacket::FromBytes(std::span<const UCHAR, 8> b) {
  return {b[0], b[1], static_cast<USHORT>(b[2] | b[3] << 8), static_cast<USHORT>(b[4] | b[5] << 8),
          static_cast<USHORT>(b[6] | b[7] << 8)};
}

// --- Transfer ---

Transfer::Transfer(UCHAR endpoint, std::span<UCHAR> buffer, bool shortOk, DoneFn done)
    : endpoint_(endpoint), buffer_(buffer), shortOk_(shortOk), done_(std::move(done)) {}

bool Transfer::IsPending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

std::optional<std::vector<UCHAR>> Transfer::OutData() const {
  std::lock_guard guard(lock_);
  if (!pending_) return std::nullopt;
  // The copy is made under the lock, so a completion cannot end the transfer halfway through it.
  return std::vector<UCHAR>(buffer_.begin(), buffer_.end());
}

std::optional<std::vector<UCHAR>> Transfer::OutData(ULONG offset, ULONG length) const {
  std::lock_guard guard(lock_);
  if (!pending_) return std::nullopt;
  // Both ends are clamped: with a 12-byte buffer, offset 10 and length 8 give bytes 10..11. An
  // offset past the end gives an empty vector rather than nullopt.
  const size_t from = std::min<size_t>(offset, buffer_.size());
  const size_t to = from + std::min<size_t>(length, buffer_.size() - from);
  return std::vector<UCHAR>(buffer_.begin() + from, buffer_.begin() + to);
}

bool Transfer::CompleteIn(std::span<const UCHAR> data, USBD_STATUS status) {
  // Data longer than the buffer is cut without error; shorter data is an error only without
  // shortOk. For example, 10 bytes into a 64-byte buffer fails with the short-transfer status but
  // still copies and reports 10.
  const ULONG actual = static_cast<ULONG>(std::min<size_t>(data.size(), buffer_.size()));
  if (USBD_SUCCESS(status) && actual < buffer_.size() && !shortOk_) status = USBD_STATUS_ERROR_SHORT_TRANSFER;
  return Finish(data.first(actual), actual, status);
}

bool Transfer::CompleteOut(ULONG actual, USBD_STATUS status) {
  return Finish({}, std::min<ULONG>(actual, Length()), status);
}

bool Transfer::Fail(USBD_STATUS status) { return Finish({}, 0, status); }

bool Transfer::Finish(std::span<const UCHAR> in, ULONG actual, USBD_STATUS status) {
  {
    std::lock_guard guard(lock_);
    // Only the first completion copies and calls done; any later one returns false and leaves the
    // buffer alone.
    if (!pending_) return false;
    // The copy happens before pending_ is cleared and under the same lock, so OutData never sees
    // half-written data.
    if (!in.empty()) std::memcpy(buffer_.data(), in.data(), in.size());
    pending_ = false;
  }
  // Outside the lock: the bus may complete the client's IRP right here, and the client may submit again.
  if (done_) done_(*this, status, actual);
  return true;
}

// --- UsbDeviceModel default control handling ---

ControlResult UsbDeviceModel::Control(const SetupPacket& setup, std::span<UCHAR> data) {
  // The request type sits in bits 5-6; the reserved value 3 falls to the default case and stalls.
  switch (setup.Type()) {
    case BMREQUEST_CLASS:
      return ClassRequest(setup, data);
    case BMREQUEST_VENDOR:
      return VendorRequest(setup, data);
    case BMREQUEST_STANDARD:
      break;
    default:
      return ControlResult::Stall();
  }
  const UCHAR recipient = setup.Recipient();
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
      if (!setup.IsIn()) return ControlResult::Stall();
      return GetDescriptor(setup, data);
    case USB_REQUEST_GET_STATUS: {
      // GET_STATUS answers a zero status word for any recipient.
      if (!setup.IsIn() || setup.wLength < 2 || data.size() < 2) return ControlResult::Stall();
      data[0] = data[1] = 0;
      return ControlResult::Ok(2);
    }
    case USB_REQUEST_GET_CONFIGURATION:
      if (!setup.IsIn() || setup.wLength < 1 || data.empty()) return ControlResult::Stall();
      data[0] = CurrentConfiguration();
      return ControlResult::Ok(1);
    case USB_REQUEST_SET_CONFIGURATION: {
      if (setup.IsIn() || recipient != BMREQUEST_TO_DEVICE) return ControlResult::Stall();
      ControlResult r = SetConfiguration(static_cast<UCHAR>(setup.wValue));
      // The value is recorded only when the hook succeeds; a value of 0 returns the device to
      // unconfigured.
      if (USBD_SUCCESS(r.status)) currentConfiguration_ = static_cast<UCHAR>(setup.wValue);
      return r;
    }
    case USB_REQUEST_SET_INTERFACE:
      // SET_INTERFACE is refused while the device is unconfigured, since SetInterface searches
      // only the current configuration.
      if (setup.IsIn() || recipient != BMREQUEST_TO_INTERFACE || CurrentConfiguration() == 0)
        return ControlResult::Stall();
      return SetInterface(static_cast<UCHAR>(setup.wIndex), static_cast<UCHAR>(setup.wValue));
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
      // Only ENDPOINT_HALT sent to an endpoint is handled; CLEAR and SET share the hook and differ
      // only in `halted`.
      if (recipient == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL)
        return SetEndpointHalt(static_cast<UCHAR>(setup.wIndex), setup.bRequest == USB_REQUEST_SET_FEATURE);
      return ControlResult::Stall();
    default:
      return ControlResult::Stall();
  }
}

ControlResult UsbDeviceModel::GetDescriptor(const SetupPacket& setup, std::span<UCHAR> data) {
  // The high byte of wValue is the descriptor type and the low byte the index, so 0x0200 asks for
  // configuration 0; for strings, wIndex carries the language id.
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
  const UCHAR index = static_cast<UCHAR>(setup.wValue & 0xFF);
  std::vector<UCHAR> answer;
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      answer = DeviceDescriptor();
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      answer = ConfigurationDescriptor(index);
      break;
    case USB_STRING_DESCRIPTOR_TYPE:
      answer = StringDescriptor(index, setup.wIndex);
      break;
    default:
      break;
  }
  if (answer.empty()) return ControlResult::Stall();
  // The answer is the shortest of the three: a 9-byte request for a 32-byte configuration returns
  // 9 bytes.
  const size_t n = std::min({answer.size(), data.size(), static_cast<size_t>(setup.wLength)});
  std::memcpy(data.data(), answer.data(), n);
  return ControlResult::Ok(static_cast<ULONG>(n));
}

ControlResult UsbDeviceModel::ClassRequest(const SetupPacket&, std::span<UCHAR>) {
  return ControlResult::Stall();
}

ControlResult UsbDeviceModel::VendorRequest(const SetupPacket&, std::span<UCHAR>) {
  return ControlResult::Stall();
}

// Value 0 (unconfigure) is always accepted. Otherwise configurations are tried by index until one
// comes back empty, matching bConfigurationValue at byte 5.
ControlResult UsbDeviceModel::SetConfiguration(UCHAR configurationValue) {
  if (configurationValue == 0) return ControlResult::Ok();
  for (UCHAR index = 0; index < 255; ++index) {
    std::vector<UCHAR> config = ConfigurationDescriptor(index);
    if (config.empty()) break;
    if (config.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && config[5] == configurationValue)
      return ControlResult::Ok();
  }
  return ControlResult::Stall();
}

ControlResult UsbDeviceModel::SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  // Accept any alternate setting the current configuration describes.
  for (UCHAR index = 0; index < 255; ++index) {
    std::vector<UCHAR> config = ConfigurationDescriptor(index);
    if (config.empty()) break;
    // Configurations other than the current one are skipped.
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config[5] != CurrentConfiguration()) continue;
    if (FindInterfaceDescriptor(config.data(), config.data() + config.size(), interfaceNumber,
                                alternateSetting))
      return ControlResult::Ok();
  }
  return ControlResult::Stall();
}

ControlResult UsbDeviceModel::SetEndpointHalt(UCHAR, bool) { return ControlResult::Ok(); }

USBD_STATUS UsbDeviceModel::IsoOut(const IsoPacket&, std::span<const UCHAR>) { return USBD_STATUS_SUCCESS; }

IsoInAnswer UsbDeviceModel::IsoIn(const IsoPacket&, std::span<UCHAR>) { return {}; }

LONGLONG UsbDeviceModel::IsoCompletionDelay(UCHAR) { return 0; }

ULONG CurrentFrameNumber() {
  // Milliseconds since the clock's zero, truncated to 32 bits.
  return static_cast<ULONG>(platform::km::clock::Now() / platform::km::clock::kTicksPerMillisecond);
}

bool ReadDeviceDescriptor(const UsbDeviceModel& device, USB_DEVICE_DESCRIPTOR* descriptor) {
  const std::vector<UCHAR> bytes = device.DeviceDescriptor();
  // bLength must equal the structure size exactly, not just fit within the bytes, before the copy.
  if (bytes.size() < sizeof(USB_DEVICE_DESCRIPTOR) || bytes[0] != sizeof(USB_DEVICE_DESCRIPTOR) ||
      bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return false;
  std::memcpy(descriptor, bytes.data(), sizeof *descriptor);
  return true;
}

}  // namespace platform::usb
