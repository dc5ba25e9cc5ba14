// The one seam between the simulated bus and whatever answers as a USB device: a device model in
// sim/devices, or real device firmware behind an adapter. The bus calls these from its dispatch
// routines, possibly at DISPATCH_LEVEL, so a model never blocks for long and never waits on the bus.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_status.h"

namespace platform::usb {

enum class UsbSpeed { Low, Full, High, Super };

// bMaxPacketSize of a bulk endpoint at each speed.
constexpr USHORT BulkMaxPacketSize(UsbSpeed speed) {
  return speed == UsbSpeed::Super ? 1024 : speed == UsbSpeed::High ? 512 : 64;
}

const char* SpeedName(UsbSpeed speed);

// A setup packet in host order; Bytes() gives the 8 bytes as they go on the wire.
struct SetupPacket {
  UCHAR bmRequestType = 0;
  UCHAR bRequest = 0;
  USHORT wValue = 0;
  USHORT wIndex = 0;
  USHORT wLength = 0;

  bool IsIn() const { return (bmRequestType & 0x80) != 0; }
  UCHAR Type() const { return (bmRequestType >> 5) & 3; }  // BMREQUEST_STANDARD / _CLASS / _VENDOR
  UCHAR Recipient() const { return bmRequestType & 0x1F; }
  std::array<UCHAR, 8> Bytes() const;
  static SetupPacket FromBytes(std::span<const UCHAR, 8> bytes);
  bool operator==(const SetupPacket&) const = default;
};

// Outcome of a control transfer: the status the device (or the bus) gave and the bytes of the data stage.
struct ControlResult {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  ULONG length = 0;

  static ControlResult Ok(ULONG length = 0) { return {USBD_STATUS_SUCCESS, length}; }
  static ControlResult Stall() { return {USBD_STATUS_STALL_PID, 0}; }
  bool operator==(const ControlResult&) const = default;
};

// One transfer on a bulk or interrupt endpoint, handed to the model by the bus. It stays pending until
// the model completes it, or the bus takes it back (abort, cancel, unplug). The client's buffer is only
// reachable through this object and only while the transfer is pending, so a late completion can never
// write into memory the client already got back.
class Transfer {
 public:
  using DoneFn = std::function<void(Transfer&, USBD_STATUS, ULONG actual)>;

  Transfer(UCHAR endpoint, std::span<UCHAR> buffer, bool shortOk, DoneFn done);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  UCHAR Endpoint() const { return endpoint_; }
  bool IsIn() const { return USB_ENDPOINT_DIRECTION_IN(endpoint_); }
  ULONG Length() const { return static_cast<ULONG>(buffer_.size()); }
  bool ShortOk() const { return shortOk_; }
  bool IsPending() const;

  // The bytes an OUT transfer carries; nullopt once the transfer is no longer pending.
  std::optional<std::vector<UCHAR>> OutData() const;
  // Bytes [offset, offset + length) of it, cut at its end.
  std::optional<std::vector<UCHAR>> OutData(ULONG offset, ULONG length) const;

  // Completes an IN transfer with `data` (at most Length() bytes are taken). A short answer to a
  // transfer without the short-OK flag completes with USBD_STATUS_ERROR_SHORT_TRANSFER, as the host
  // controller reports it. False when the transfer was no longer pending.
  bool CompleteIn(std::span<const UCHAR> data, USBD_STATUS status = USBD_STATUS_SUCCESS);
  // Completes an OUT transfer having taken `actual` bytes (clamped to Length()).
  bool CompleteOut(ULONG actual, USBD_STATUS status = USBD_STATUS_SUCCESS);
  // Completes with an error and no data (stall, device gone, cancelled...).
  bool Fail(USBD_STATUS status);

 private:
  bool Finish(std::span<const UCHAR> in, ULONG actual, USBD_STATUS status);

  const UCHAR endpoint_;
  const std::span<UCHAR> buffer_;
  const bool shortOk_;
  DoneFn done_;
  mutable std::mutex lock_;
  bool pending_ = true;
};

// One isochronous packet as the host controller serves it: in the (micro)frame the bus scheduled it, long
// after the client queued it and before the URB completes. A device model answers it from its own state
// at `time`; the bus serves every pipe's packets in time order (OUT before IN within a slot), so a model
// sees the world as the bus would.
struct IsoPacket {
  UCHAR endpoint = 0;
  ULONG frame = 0;       // bus frame number (1 ms frames)
  UCHAR microframe = 0;  // 0-7 at high speed, 0 at full speed
  LONGLONG time = 0;     // machine time the packet's slot begins (100 ns units)
  LONGLONG interval = 0; // the endpoint's service interval (100 ns units)
  ULONG maxPacketSize = 0;  // what the pipe may carry in one slot (high-bandwidth multiple included)
};

// A device's answer to an isochronous IN packet.
struct IsoInAnswer {
  ULONG length = 0;  // bytes written into the offered buffer; more than maxPacketSize is babble
  USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// The device side of the bus. Descriptor accessors return copies: a model may change its answers
// while the bus reads them.
class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  virtual UsbSpeed Speed() const = 0;
  virtual std::vector<UCHAR> DeviceDescriptor() const = 0;
  // Whole configuration descriptor (wTotalLength bytes) of configuration `index`; empty when none.
  virtual std::vector<UCHAR> ConfigurationDescriptor(UCHAR index) const = 0;
  // Whole string descriptor; index 0 is the language table. Empty when the device has no such string.
  virtual std::vector<UCHAR> StringDescriptor(UCHAR index, USHORT languageId) const = 0;

  // A control transfer on the default pipe. `data` is the data stage: wLength bytes to fill for an
  // IN request, the bytes sent for an OUT request. The default answers the standard requests from the
  // descriptors and passes class and vendor requests to the hooks below.
  virtual ControlResult Control(const SetupPacket& setup, std::span<UCHAR> data);

  // Endpoint transfers. Submit hands over a pending transfer; the model completes it when it likes
  // (inside Submit or later, from any thread). Abort drops every transfer the model holds for the
  // endpoint without completing them: the bus completes them itself.
  virtual void Submit(std::shared_ptr<Transfer> transfer) = 0;
  virtual void Abort(UCHAR endpoint) = 0;

  // Isochronous endpoints: the bus owns the schedule and calls these once per packet, from its frame
  // processing at DISPATCH_LEVEL and without holding any lock of the bus; a model must not call back into
  // the bus (unplug, abort) from them. IsoOut hands over the bytes of an OUT packet; the status is what
  // the host controller reports for it. IsoIn offers a buffer of at least maxPacketSize bytes. The
  // defaults are a device that takes everything and answers every IN packet empty.
  virtual USBD_STATUS IsoOut(const IsoPacket& packet, std::span<const UCHAR> data);
  virtual IsoInAnswer IsoIn(const IsoPacket& packet, std::span<UCHAR> buffer);
  // How much later than the end of its last packet the bus completes the endpoint's transfer just served
  // (100 ns units): a host controller whose completions run late.
  virtual LONGLONG IsoCompletionDelay(UCHAR endpoint);

  // The bus tells the model it was plugged into a port or pulled out of it.
  virtual void Plugged() {}
  virtual void Unplugged() {}

 protected:
  // Hooks of the default Control handler. Unhandled class and vendor requests stall.
  virtual ControlResult ClassRequest(const SetupPacket& setup, std::span<UCHAR> data);
  virtual ControlResult VendorRequest(const SetupPacket& setup, std::span<UCHAR> data);
  // SET_CONFIGURATION and SET_INTERFACE: the default accepts what the descriptors describe.
  virtual ControlResult SetConfiguration(UCHAR configurationValue);
  virtual ControlResult SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
  // CLEAR_FEATURE / SET_FEATURE(ENDPOINT_HALT) on an endpoint.
  virtual ControlResult SetEndpointHalt(UCHAR endpoint, bool halted);

  UCHAR CurrentConfiguration() const { return currentConfiguration_.load(); }

 private:
  ControlResult GetDescriptor(const SetupPacket& setup, std::span<UCHAR> data);
  std::atomic<UCHAR> currentConfiguration_{0};
};

// The device descriptor a model serves, as the structure; false when its bytes are not one.
bool ReadDeviceDescriptor(const UsbDeviceModel& device, USB_DEVICE_DESCRIPTOR* descriptor);

// USB frame number (1 ms frames) of the machine's one clock, for isochronous scheduling.
ULONG CurrentFrameNumber();

}  // namespace platform::usb
