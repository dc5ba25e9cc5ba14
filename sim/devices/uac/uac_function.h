// The USB Audio Class function of a device model: answers the class requests addressed to its
// AudioControl entities and class 1.0 data endpoints, and the maker's two vendor requests, from its
// descriptors and from what the host set before. Faults are the device's knobs (UacDevice).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/device_model.h"
#include "sim/devices/uac/function_layout.h"

namespace sim::uac {

// How a clock source behaves beyond what its descriptor says.
struct ClockBehaviour {
  std::vector<Subrange> ranges;  // the RANGE answer of the sampling-frequency control
  std::uint32_t frequency = 0;   // CUR at power-up; 0 means the first subrange's minimum
  // After a SET CUR that changes the rate, the validity control reads false this many times.
  std::uint32_t invalidReadsAfterRateChange = 0;
  bool valid = true;  // validity outside that window
};

// Volume in 1/256 dB steps, as both class versions carry it.
struct VolumeBehaviour {
  std::int16_t min = -96 * 256;
  std::int16_t max = 0;
  std::int16_t res = 256;
  std::int16_t initial = 0;
  bool mute = false;
};

struct FunctionBehaviour {
  ClockBehaviour clock;                               // every clock source not listed below
  std::map<std::uint8_t, ClockBehaviour> clocks;      // by clock id
  std::map<std::uint8_t, std::uint8_t> selectedPins;  // clock selector id -> pin at power-up (default 1)
  VolumeBehaviour volume;                             // every feature unit not listed below
  std::map<std::uint8_t, VolumeBehaviour> volumes;    // by unit id
  bool connected = true;                              // connector state of every terminal that reports one
  // The maker's vendor requests; an empty list means the device does not know the request (stall).
  std::vector<std::uint16_t> interfaceModes;  // accepted by 0x41/0 on every streaming interface
  std::vector<std::uint16_t> transferModes;   // accepted by 0x40/1
};

using platform::usb::ControlResult;
using platform::usb::SetupPacket;

class UacFunction {
 public:
  UacFunction(FunctionLayout layout, FunctionBehaviour behaviour);

  const FunctionLayout& Layout() const { return layout_; }

  // Answers a request that belongs to the audio function; nullopt leaves it to the device model
  // (standard requests, other interfaces, unknown vendor requests). For a request to the host the
  // answer is written into data (its size is wLength); for one from the host data holds the payload.
  std::optional<ControlResult> Control(const SetupPacket& setup, std::span<std::uint8_t> data);

  // The device model reports the host's selections so endpoint requests follow the active setting.
  void OnConfigurationSelected();
  void OnAlternateSelected(std::uint8_t interfaceNumber, std::uint8_t alternate);

  // What the host set, and device-side changes a test makes behind the host's back.
  std::uint32_t ClockFrequency(std::uint8_t clockId) const;
  void SetClockFrequency(std::uint8_t clockId, std::uint32_t rate);
  std::uint8_t SelectedPin(std::uint8_t selectorId) const;
  void SetSelectedPin(std::uint8_t selectorId, std::uint8_t pin);
  void SetConnected(std::uint8_t terminalId, bool connected);
  void SetClockBehaviour(std::uint8_t clockId, ClockBehaviour behaviour);
  bool Mute(std::uint8_t unitId, std::uint8_t channel) const;
  std::int16_t Volume(std::uint8_t unitId, std::uint8_t channel) const;
  // Class 1.0: the rate a data endpoint runs at. A SET CUR on one endpoint also moves every endpoint
  // without its own sampling-frequency control whose settings offer the rate: the device has one clock.
  std::uint32_t EndpointFrequency(std::uint8_t endpointAddress) const;
  void SetEndpointFrequency(std::uint8_t endpointAddress, std::uint32_t rate);
  std::uint16_t InterfaceMode(std::uint8_t interfaceNumber) const;
  std::optional<std::uint16_t> TransferMode() const;
  std::uint8_t CurrentAlternate(std::uint8_t interfaceNumber) const;
  // Counts requests and changes that may have moved what the host set (rates, selectors, alternate
  // settings, modes): a streaming model reads them again only when the count moved.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  struct ClockState {
    ClockBehaviour behaviour;
    std::uint32_t frequency = 0;
    std::uint32_t invalidReadsLeft = 0;
  };
  struct FeatureState {
    VolumeBehaviour range;
    std::vector<bool> mute;
    std::vector<std::int16_t> volume;
  };
  struct Request;

  static ControlResult Accepted(const Request& r);
  std::optional<ControlResult> ClassInterface(const Request& r);
  std::optional<ControlResult> ClassEndpoint(const Request& r);
  std::optional<ControlResult> Vendor(const Request& r);
  ControlResult ClockSource(const Request& r, const EntityLayout& e);
  ControlResult ClockSelector(const Request& r, const EntityLayout& e);
  ControlResult Terminal(const Request& r, const EntityLayout& e);
  ControlResult FeatureUnit(const Request& r, const EntityLayout& e);
  std::uint32_t FeatureControls(const EntityLayout& e, std::uint8_t channel) const;
  std::size_t FeatureChannels(const EntityLayout& e) const;
  const AltSettingLayout* ActiveAltWith(std::uint8_t endpointAddress) const;
  void ResetEndpointRates();
  void FollowDeviceRate(std::uint8_t setEndpoint, std::uint32_t rate);

  const FunctionLayout layout_;
  const FunctionBehaviour behaviour_;
  mutable std::mutex lock_;
  std::map<std::uint8_t, ClockState> clocks_;
  std::map<std::uint8_t, std::uint8_t> selectors_;
  std::map<std::uint8_t, bool> connected_;
  std::map<std::uint8_t, FeatureState> features_;
  std::map<std::uint8_t, std::uint8_t> alternates_;       // interface -> current alternate
  std::map<std::uint8_t, std::uint32_t> endpointRates_;   // class 1.0 data endpoint -> rate
  std::map<std::uint8_t, std::uint16_t> interfaceModes_;  // streaming interface -> mode
  std::optional<std::uint16_t> transferMode_;
  std::atomic<std::uint64_t> changes_{0};  // bumped under lock_, before the change it counts
  void Changing() { changes_.fetch_add(1, std::memory_order_release); }
};

// A clock subrange answers a rate when min <= rate <= max and either min == max or the step fits.
bool SubrangeHolds(const Subrange& s, std::uint32_t rate);

}  // namespace sim::uac
