// A configurable USB device: descriptors, strings, bus speed, hooks for class and vendor requests,
// bulk and interrupt endpoints that hold transfers until a test (or the endpoint's own pacing)
// completes them, and fault knobs. The base of every device model in sim/.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/usb/device_model.h"
#include "sim/devices/control_faults.h"
#include "sim/devices/sysfs_descriptors.h"

namespace sim::devices {

using platform::usb::Transfer;

// String descriptors by index. Index 0 is built from the language table; a string set for one
// language answers for that language, one set with language 0 answers for every language.
struct StringTable {
  std::vector<USHORT> languages = {USB_LANGUAGE_ENGLISH_US};
  std::map<std::pair<UCHAR, USHORT>, std::u16string> strings;  // (index, language or 0)

  StringTable& Set(UCHAR index, std::u16string text, USHORT language = 0) {
    strings[{index, language}] = std::move(text);
    return *this;
  }
};

class SimUsbDevice : public platform::usb::UsbDeviceModel {
 public:
  using ControlHandler = std::function<ControlResult(const SetupPacket&, std::span<UCHAR>)>;
  // Model-side pacing of an endpoint: an IN source answers each transfer with the bytes it returns
  // (given the transfer length), an OUT sink takes each transfer's bytes. Either completes inside Submit.
  using InSource = std::function<std::vector<UCHAR>(ULONG length)>;
  using OutSink = std::function<void(std::span<const UCHAR>)>;
  // Isochronous endpoints answer packet by packet, in the slot the bus serves each one.
  using IsoInSource = std::function<platform::usb::IsoInAnswer(const platform::usb::IsoPacket&, std::span<UCHAR>)>;
  using IsoOutSink = std::function<USBD_STATUS(const platform::usb::IsoPacket&, std::span<const UCHAR>)>;

  SimUsbDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings = {});

  // UsbDeviceModel.
  UsbSpeed Speed() const override;
  std::vector<UCHAR> DeviceDescriptor() const override;
  std::vector<UCHAR> ConfigurationDescriptor(UCHAR index) const override;
  std::vector<UCHAR> StringDescriptor(UCHAR index, USHORT languageId) const override;
  ControlResult Control(const SetupPacket& setup, std::span<UCHAR> data) override;
  void Submit(std::shared_ptr<Transfer> transfer) override;
  void Abort(UCHAR endpoint) override;
  USBD_STATUS IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) override;
  platform::usb::IsoInAnswer IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) override;
  LONGLONG IsoCompletionDelay(UCHAR endpoint) override;
  void Plugged() override;
  void Unplugged() override;

  // Configuration.
  void SetSpeed(UsbSpeed speed);
  void SetDescriptors(DeviceDescriptorSet descriptors);
  // The same device under another vendor and product id (the identity a driver picks its class by).
  void SetIds(USHORT vendorId, USHORT productId);
  void SetStrings(StringTable strings);
  void SetClassHandler(ControlHandler handler);
  void SetVendorHandler(ControlHandler handler);

  // State the host set.
  UCHAR Configuration() const;
  UCHAR AlternateSetting(UCHAR interfaceNumber) const;  // 0 when never set
  // Counts changes of the speed, the configuration and the alternate settings: a streaming model reads
  // them again only when the count moved.
  std::uint64_t SettingsChanges() const { return settingsChanges_.load(std::memory_order_acquire); }
  bool IsPlugged() const;

  // Fault knobs.
  void AddFault(ControlFault fault);
  void ClearFaults();
  // Requests a Delay fault holds at this moment.
  unsigned DelayedRequests() const;
  // Runs `gate` on the requesting thread before the device answers each control request, outside every
  // lock of the model; the request goes on when it returns. A test blocks in it to hold a request on the
  // wire while it changes the world (the answer is then the device's as it stands afterwards). Empty: none.
  void SetControlGate(std::function<void(const SetupPacket&)> gate);
  // Runs `acted` on the requesting thread when a request whose answer an AnswerLate fault holds back has
  // taken effect, before the wait: a model wrapping this one follows the new state from then, as the device
  // does. Empty: none.
  void SetAnswerHeld(std::function<void()> acted);
  // The endpoint answers every transfer with a STALL until the host clears the halt.
  void StallEndpoint(UCHAR endpoint);
  bool EndpointHalted(UCHAR endpoint) const;

  // Endpoints: transfers held in arrival order.
  size_t PendingCount(UCHAR endpoint) const;
  std::vector<ULONG> PendingLengths(UCHAR endpoint) const;
  // Completes the oldest pending IN transfer with `data`; false when none was pending.
  bool CompleteIn(UCHAR endpoint, std::span<const UCHAR> data, USBD_STATUS status = USBD_STATUS_SUCCESS);
  // Completes the oldest pending OUT transfer, taking `actual` bytes (all when not given); returns the
  // bytes taken, nullopt when none was pending.
  std::optional<std::vector<UCHAR>> CompleteOut(UCHAR endpoint, std::optional<ULONG> actual = std::nullopt,
                                                USBD_STATUS status = USBD_STATUS_SUCCESS);
  // Fails the oldest pending transfer with `status`; false when none was pending.
  bool FailNext(UCHAR endpoint, USBD_STATUS status);
  void SetInSource(UCHAR endpoint, InSource source);
  void SetOutSink(UCHAR endpoint, OutSink sink);
  // Without a source an IN packet comes back empty; without a sink an OUT packet is taken.
  void SetIsoInSource(UCHAR endpoint, IsoInSource source);
  void SetIsoOutSink(UCHAR endpoint, IsoOutSink sink);
  // The bus completes the endpoint's transfers this much (100 ns units) after their last packet.
  void SetIsoCompletionDelay(UCHAR endpoint, LONGLONG ticks);

 protected:
  ControlResult ClassRequest(const SetupPacket& setup, std::span<UCHAR> data) override;
  ControlResult VendorRequest(const SetupPacket& setup, std::span<UCHAR> data) override;
  ControlResult SetConfiguration(UCHAR configurationValue) override;
  ControlResult SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) override;
  ControlResult SetEndpointHalt(UCHAR endpoint, bool halted) override;

 private:
  struct Endpoint {
    std::deque<std::shared_ptr<Transfer>> pending;
    bool halted = false;
    InSource source;
    OutSink sink;
    IsoInSource isoSource;
    IsoOutSink isoSink;
    LONGLONG isoDelay = 0;
  };
  std::shared_ptr<Transfer> PopPending(UCHAR endpoint);
  // Which fault applies to this request, if any (counts the match).
  std::optional<ControlFault> TakeFault(const SetupPacket& setup);
  // Holds the requesting thread until `ticks` of the machine clock have passed.
  void WaitOnClock(LONGLONG ticks);

  mutable std::mutex lock_;
  DeviceDescriptorSet descriptors_;
  UsbSpeed speed_;
  StringTable strings_;
  ControlHandler classHandler_;
  ControlHandler vendorHandler_;
  std::function<void(const SetupPacket&)> controlGate_;
  std::function<void()> answerHeld_;
  struct FaultState {
    ControlFault fault;
    unsigned seen = 0;
  };
  std::vector<FaultState> faults_;
  unsigned delayed_ = 0;
  std::map<UCHAR, Endpoint> endpoints_;
  std::map<UCHAR, UCHAR> alternateSettings_;
  UCHAR configuration_ = 0;
  bool plugged_ = false;
  bool unplugged_ = false;  // pulled out after having been plugged: everything fails from then on
  std::atomic<std::uint64_t> settingsChanges_{0};  // bumped under lock_ with each change it counts
};

}  // namespace sim::devices
