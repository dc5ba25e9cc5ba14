// Builds a whole USB Audio Class function into a configuration: the AudioControl interface with its
// entity graph and the AudioStreaming interfaces with a zero-bandwidth alternate setting 0 and one
// alternate setting per format. Alongside the bytes it collects how the function behaves where the
// descriptors say nothing (clock rates, volume ranges, vendor requests), so a fixture reads like the
// device it describes:
//
//   UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
//   f.ClockSource(0x10, Rates({44100, 48000})).ClockSelector(0x11, {0x10})
//    .InputTerminal(0x01, tt::kUsbStreaming, 2, 0x11).FeatureUnit(0x02, 0x01, 2, FuControls::MuteVolume())
//    .OutputTerminal(0x03, tt::kSpeaker, 0x02, 0x11)
//    .Streaming(1, 0x01, 0x01).Alt(Pcm(2, 16, 2)).Alt(Pcm(2, 24, 3));
//   f.AddTo(config);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "sim/devices/descriptor_builder.h"
#include "sim/devices/uac/uac_device.h"
#include "sim/devices/uac/uac_function.h"

namespace sim::uac {

using platform::usb::UsbSpeed;

// Discrete rates as a class 2.0 clock reports them: one subrange {rate, rate, 0} per rate.
std::vector<Subrange> DiscreteSubranges(std::span<const std::uint32_t> rates);
ClockBehaviour Rates(std::span<const std::uint32_t> rates);
ClockBehaviour Rates(std::initializer_list<std::uint32_t> rates);

struct ClockOptions {
  std::uint8_t attributes = clk::kInternalProgrammable;
  bool programmable = true;  // frequency control read/write, else read-only
  bool validity = true;      // clock-validity control readable
  std::uint8_t assocTerminal = 0;
};

// Which feature-unit controls exist, on the master channel and on each logical channel.
struct FuControls {
  bool masterMute = false;
  bool masterVolume = false;
  bool channelMute = false;
  bool channelVolume = false;
  bool readOnly = false;  // class 2.0: fields read as 01 instead of 11

  static FuControls MuteVolume() { return {true, true, false, true, false}; }
  static FuControls MasterOnly() { return {true, true, false, false, false}; }
};

// One streaming alternate setting.
struct AltSpec {
  std::uint8_t channels = 2;
  std::uint8_t bitResolution = 16;
  std::uint8_t subslotBytes = 2;      // class 2.0 bSubslotSize, class 1.0 bSubframeSize
  std::uint32_t formats = fmt::kPcm;  // class 2.0 bmFormats
  std::uint8_t formatType = as::kFormatTypeI;
  std::uint16_t formatTag = fmt::kTagPcm;  // class 1.0 wFormatTag
  std::vector<std::uint32_t> rates;        // class 1.0 discrete list
  bool continuous = false;                 // class 1.0: rates holds {lower, upper}
  bool samplingFrequencyControl = false;   // class 1.0 EP_GENERAL bmAttributes bit 0
  bool isochronous = false;                // bulk by default, sized by speed
  std::uint16_t maxPacketSize = 0;         // isochronous only; 0: channels x subslot x 48 per (micro)frame
  std::optional<std::uint8_t> feedbackEndpoint;  // isochronous only: an explicit feedback IN endpoint
  // Isochronous only, the data endpoint: bInterval, synchronisation type (iso::kSync...; default
  // asynchronous with a feedback endpoint or for capture, adaptive for render without one) and whether it
  // is flagged as the implicit feedback of the other direction (usage type 10).
  std::uint8_t interval = 1;
  std::optional<std::uint8_t> sync;
  bool implicitFeedback = false;
  // The feedback endpoint: bInterval (0: 1 at full speed, 4 at high speed) and class 1.0 bRefresh
  // (feedback every 2^refresh ms).
  std::uint8_t feedbackInterval = 0;
  std::uint8_t refresh = 5;
};

// An isochronous setting of `base` (Pcm, Pcm10...) with the data endpoint's synchronisation type.
AltSpec Iso(AltSpec base, std::uint8_t sync, std::optional<std::uint8_t> feedbackEndpoint = std::nullopt);

AltSpec Pcm(std::uint8_t channels, std::uint8_t bits, std::uint8_t subslotBytes);
AltSpec Pcm10(std::uint8_t channels, std::uint8_t bits, std::uint8_t subframeBytes,
              std::initializer_list<std::uint32_t> rates);
AltSpec Pcm10Continuous(std::uint8_t channels, std::uint8_t bits, std::uint8_t subframeBytes,
                        std::uint32_t lower, std::uint32_t upper);
AltSpec Dsd(std::uint8_t channels);  // class 2.0 raw data (native DSD), 32-bit subslots

class UacFunctionBuilder {
 public:
  UacFunctionBuilder(UacVersion version, UsbSpeed speed);

  // The maker's bulk devices use the vendor class; standard class 1 is the other choice.
  UacFunctionBuilder& InterfaceClass(std::uint8_t interfaceClass);
  UacFunctionBuilder& ControlInterface(std::uint8_t number);  // default 0
  UacFunctionBuilder& WithInterfaceAssociation(bool on = true);
  UacFunctionBuilder& Category(std::uint8_t category);  // class 2.0 header bCategory

  // AudioControl entities, in the order they are added.
  UacFunctionBuilder& ClockSource(std::uint8_t id, ClockBehaviour behaviour, ClockOptions options = {});
  UacFunctionBuilder& ClockSelector(std::uint8_t id, std::vector<std::uint8_t> sources, bool writable = true,
                                    std::uint8_t initialPin = 1);
  UacFunctionBuilder& InputTerminal(std::uint8_t id, std::uint16_t type, std::uint8_t channels,
                                    std::uint8_t clockId = 0, std::uint8_t assoc = 0, bool connector = false);
  UacFunctionBuilder& OutputTerminal(std::uint8_t id, std::uint16_t type, std::uint8_t sourceId,
                                     std::uint8_t clockId = 0, std::uint8_t assoc = 0,
                                     bool connector = false);
  // channels counts the logical channels; the master channel 0 comes on top.
  UacFunctionBuilder& FeatureUnit(std::uint8_t id, std::uint8_t sourceId, std::uint8_t channels,
                                  FuControls controls, VolumeBehaviour volume = {},
                                  std::uint8_t controlSize10 = 1);
  UacFunctionBuilder& ProcessingUnit(std::uint8_t id, std::uint16_t processType,
                                     std::vector<std::uint8_t> sources, std::uint8_t channels);
  // Any class-specific AudioControl descriptor, given whole (bLength first), e.g. an unsupported unit.
  UacFunctionBuilder& RawControl(Bytes descriptor);

  // Starts an AudioStreaming interface linked to a terminal, its data endpoint at `endpointAddress`
  // (bit 7: capture). Alternate setting 0 (no endpoints) is added at once; each Alt adds the next.
  UacFunctionBuilder& Streaming(std::uint8_t number, std::uint8_t terminalLink, std::uint8_t endpointAddress);
  UacFunctionBuilder& Alt(AltSpec spec);

  // The maker's vendor requests: the interface modes 0x41/0 accepts and the transfer modes 0x40/1 accepts.
  UacFunctionBuilder& InterfaceModes(std::vector<std::uint16_t> modes);
  UacFunctionBuilder& TransferModes(std::vector<std::uint16_t> modes);
  UacFunctionBuilder& Connected(bool connected);

  // Appends the function to a configuration; call once, after every entity and alternate setting.
  void AddTo(sim::devices::ConfigurationBuilder& configuration) const;
  // Configuration 1 holding the function alone.
  Bytes Configuration() const;
  // A device with that one configuration under `identity`, answering `strings`.
  std::shared_ptr<UacDevice> MakeDevice(const sim::devices::DeviceIdentity& identity, UsbSpeed speed,
                                        StringTable strings = {}) const;
  // The AudioControl class-specific block: header (wTotalLength filled in) and entities.
  Bytes ControlBlock() const;
  const FunctionBehaviour& Behaviour() const { return behaviour_; }
  UacVersion Version() const { return version_; }

 private:
  struct StreamingSpec {
    std::uint8_t number;
    std::uint8_t terminalLink;
    std::uint8_t endpointAddress;
    std::vector<AltSpec> alts;
  };
  void AddStreaming(sim::devices::ConfigurationBuilder& c, const StreamingSpec& s) const;

  const UacVersion version_;
  const UsbSpeed speed_;
  std::uint8_t interfaceClass_ = kClassVendor;
  std::uint8_t controlInterface_ = 0;
  bool association_ = false;
  std::uint8_t category_ = 0x0A;  // pro audio
  std::vector<Bytes> entities_;
  std::vector<StreamingSpec> streaming_;
  FunctionBehaviour behaviour_;
};

}  // namespace sim::uac
