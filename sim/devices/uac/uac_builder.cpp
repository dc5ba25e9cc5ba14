/*
 * Builds the configuration descriptor of a USB Audio Class 1.0 or 2.0 function, together with the
 * behaviour the device model uses to answer requests. Each entity call appends a descriptor to
 * entities_ in call order and may record behaviour keyed by entity id. Streaming opens an
 * interface spec, and each later Alt attaches to the most recent one, so Alt must follow a
 * Streaming. ControlBlock joins the AudioControl header with the entities and patches its length.
 * AddTo emits an optional association, the control interface, that block, and then every streaming
 * interface. Configuration and MakeDevice wrap AddTo.
 */
#include "sim/devices/uac/uac_builder.h"

#include <algorithm>
#include <stdexcept>

namespace sim::uac {
namespace {

using sim::devices::EndpointSpec;

// Builds a two-bit control field: zero when the control is absent, otherwise the read-only or
// read-write code.
std::uint32_t Field(bool present, bool readOnly) {
  return present ? (readOnly ? ctl::kReadOnly : ctl::kReadWrite) : 0;
}

// Isochronous packet size for the highest rate the setting may run at, one (micro)frame's worth plus one.
std::uint16_t DefaultIsoPacket(const AltSpec& a, UsbSpeed speed) {
  // Example: stereo with 3-byte subslots is 6 bytes per frame, so 6×49 = 294 at full speed and
  // 6×97 = 582 otherwise. With 32 channels × 4 bytes, 128×97 = 12416, which is clamped to 1024.
  const std::uint32_t frameBytes = std::uint32_t{a.channels} * a.subslotBytes;
  const std::uint32_t perFrame = speed == UsbSpeed::Full ? 49 : 97;  // 48 kHz per 1 ms; 768 kHz per 125 us
  return static_cast<std::uint16_t>(
      std::min<std::uint32_t>(frameBytes * perFrame, speed == UsbSpeed::Full ? 1023 : 1024));
}

}  // namespace

std::vector<Subrange> DiscreteSubranges(std::span<const std::uint32_t> rates) {
  std::vector<Subrange> out;
  // Each rate becomes a subrange whose minimum equals its maximum with zero resolution, so {44100,
  // 48000} gives {44100,44100,0} and {48000,48000,0}.
  for (std::uint32_t r : rates) out.push_back({r, r, 0});
  return out;
}

ClockBehaviour Rates(std::span<const std::uint32_t> rates) {
  ClockBehaviour b;
  b.ranges = DiscreteSubranges(rates);
  return b;
}

ClockBehaviour Rates(std::initializer_list<std::uint32_t> rates) {
  // The span views the initializer list's storage, which lives for the whole call.
  return Rates(std::span<const std::uint32_t>(rates.begin(), rates.size()));
}

AltSpec Pcm(std::uint8_t channels, std::uint8_t bits, std::uint8_t subslotBytes) {
  AltSpec a;
  a.channels = channels;
  a.bitResolution = bits;
  a.subslotBytes = subslotBytes;
  // Only 8 bits selects the 8-bit format; every other resolution gets kPcm whatever the subslot
  // size.
  a.formats = bits == 8 ? fmt::kPcm8 : fmt::kPcm;
  return a;
}

AltSpec Pcm10(std::uint8_t channels, std::uint8_t bits, std::uint8_t subframeBytes,
              std::initializer_list<std::uint32_t> rates) {
  AltSpec a = Pcm(channels, bits, subframeBytes);
  a.formatTag = bits == 8 ? fmt::kTagPcm8 : fmt::kTagPcm;
  // For the discrete form these are the listed rates. Pcm10Continuous stores exactly two entries
  // here: the lower bound, then the upper.
  a.rates = rates;
  return a;
}

AltSpec Pcm10Continuous(std::uint8_t channels, std::uint8_t bits, std::uint8_t subframeBytes,
                        std::uint32_t lower, std::uint32_t upper) {
  AltSpec a = Pcm10(channels, bits, subframeBytes, {lower, upper});
  a.continuous = true;
  return a;
}

// Returns a changed copy of `base`. A sync or feedback endpoint left empty is resolved later in
// AddStreaming.
AltSpec Iso(AltSpec base, std::uint8_t sync, std::optional<std::uint8_t> feedbackEndpoint) {
  base.isochronous = true;
  base.sync = sync;
  base.feedbackEndpoint = feedbackEndpoint;
  return base;
}

AltSpec Dsd(std::uint8_t channels) {
  // DSD is carried as 32 bits in 4-byte subslots with the raw format bit.
  AltSpec a = Pcm(channels, 32, 4);
  a.formats = fmt::kRaw;
  return a;
}

UacFunctionBuilder::UacFunctionBuilder(UacVersion version, UsbSpeed speed)
    : version_(version), speed_(speed) {}

UacFunctionBuilder& UacFunctionBuilder::InterfaceClass(std::uint8_t interfaceClass) {
  interfaceClass_ = interfaceClass;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::ControlInterface(std::uint8_t number) {
  controlInterface_ = number;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::WithInterfaceAssociation(bool on) {
  association_ = on;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::Category(std::uint8_t category) {
  category_ = category;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::ClockSource(std::uint8_t id, ClockBehaviour behaviour,
                                                    ClockOptions o) {
  // The throw happens before anything is stored, so the builder is left unchanged.
  if (version_ != UacVersion::k20) throw std::logic_error("clock sources exist in class 2.0 only");
  // The frequency field is read-write when programmable and read-only otherwise. The validity
  // field, when wanted, is the read-only code shifted to kClockValidShift.
  const auto controls = static_cast<std::uint8_t>((o.programmable ? ctl::kReadWrite : ctl::kReadOnly) |
                                                  (o.validity ? ctl::kReadOnly << ctl::kClockValidShift : 0));
  entities_.push_back(desc::ClockSource20(id, o.attributes, controls, o.assocTerminal));
  // A repeated id adds a second descriptor but replaces the behaviour stored under that id.
  behaviour_.clocks[id] = std::move(behaviour);
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::ClockSelector(std::uint8_t id, std::vector<std::uint8_t> sources,
                                                      bool writable, std::uint8_t initialPin) {
  if (version_ != UacVersion::k20) throw std::logic_error("clock selectors exist in class 2.0 only");
  // The selector control is read-write when writable and read-only otherwise. initialPin becomes
  // the selector's starting selection.
  entities_.push_back(desc::ClockSelector20(id, sources, static_cast<std::uint8_t>(Field(true, !writable))));
  behaviour_.selectedPins[id] = initialPin;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::InputTerminal(std::uint8_t id, std::uint16_t type,
                                                      std::uint8_t channels, std::uint8_t clockId,
                                                      std::uint8_t assoc, bool connector) {
  if (version_ == UacVersion::k20) {
    // In class 2.0 only the connector control is set, and always read-only. The 1.0 layout has no
    // clock or controls, so clockId and connector are dropped there.
    const auto controls = static_cast<std::uint16_t>(Field(connector, true) << ctl::kTerminalConnectorShift);
    entities_.push_back(desc::InputTerminal20(id, type, assoc, clockId, channels, controls));
  } else {
    entities_.push_back(desc::InputTerminal10(id, type, assoc, channels));
  }
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::OutputTerminal(std::uint8_t id, std::uint16_t type,
                                                       std::uint8_t sourceId, std::uint8_t clockId,
                                                       std::uint8_t assoc, bool connector) {
  if (version_ == UacVersion::k20) {
    const auto controls = static_cast<std::uint16_t>(Field(connector, true) << ctl::kTerminalConnectorShift);
    entities_.push_back(desc::OutputTerminal20(id, type, assoc, sourceId, clockId, controls));
  } else {
    entities_.push_back(desc::OutputTerminal10(id, type, assoc, sourceId));
  }
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::FeatureUnit(std::uint8_t id, std::uint8_t sourceId,
                                                    std::uint8_t channels, FuControls c,
                                                    VolumeBehaviour volume, std::uint8_t controlSize10) {
  std::vector<std::uint32_t> controls;
  // The loop runs to channels inclusive, with 0 as the master, so a stereo unit gets three control
  // entries.
  for (std::uint32_t ch = 0; ch <= channels; ++ch) {
    const bool mute = ch == 0 ? c.masterMute : c.channelMute;
    const bool vol = ch == 0 ? c.masterVolume : c.channelVolume;
    // Class 2.0 packs two-bit fields at twice the control index; class 1.0 uses one bit at the
    // index itself.
    if (version_ == UacVersion::k20)
      controls.push_back(Field(mute, c.readOnly) << (2 * ctl::kFuMuteIndex) |
                         Field(vol, c.readOnly) << (2 * ctl::kFuVolumeIndex));
    else
      controls.push_back((mute ? 1u : 0u) << ctl::kFuMuteIndex | (vol ? 1u : 0u) << ctl::kFuVolumeIndex);
  }
  entities_.push_back(version_ == UacVersion::k20
                          ? desc::FeatureUnit20(id, sourceId, controls)
                          : desc::FeatureUnit10(id, sourceId, controlSize10, controls));
  // Volume behaviour is keyed by unit id and set even when the unit has no volume control.
  behaviour_.volumes[id] = volume;
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::ProcessingUnit(std::uint8_t id, std::uint16_t processType,
                                                       std::vector<std::uint8_t> sources,
                                                       std::uint8_t channels) {
  if (version_ != UacVersion::k10) throw std::logic_error("the processing unit layout here is class 1.0's");
  entities_.push_back(desc::ProcessingUnit10(id, processType, sources, channels));
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::RawControl(Bytes descriptor) {
  entities_.push_back(std::move(descriptor));
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::Streaming(std::uint8_t number, std::uint8_t terminalLink,
                                                  std::uint8_t endpointAddress) {
  // The alternate list starts empty and Alt fills it.
  streaming_.push_back(StreamingSpec{number, terminalLink, endpointAddress, {}});
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::Alt(AltSpec spec) {
  if (streaming_.empty()) throw std::logic_error("Alt before Streaming");
  streaming_.back().alts.push_back(std::move(spec));
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::InterfaceModes(std::vector<std::uint16_t> modes) {
  behaviour_.interfaceModes = std::move(modes);
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::TransferModes(std::vector<std::uint16_t> modes) {
  behaviour_.transferModes = std::move(modes);
  return *this;
}

UacFunctionBuilder& UacFunctionBuilder::Connected(bool connected) {
  behaviour_.connected = connected;
  return *this;
}

Bytes UacFunctionBuilder::ControlBlock() const {
  Bytes block;
  if (version_ == UacVersion::k20) {
    block = desc::AcHeader20(category_);
  } else {
    // The class 1.0 header lists the streaming interface numbers in Streaming call order, so all
    // Streaming calls must come before this is built.
    std::vector<std::uint8_t> numbers;
    for (const StreamingSpec& s : streaming_) numbers.push_back(s.number);
    block = desc::AcHeader10(numbers);
  }
  for (const Bytes& e : entities_) block.insert(block.end(), e.begin(), e.end());
  // This is checked before the 16-bit narrowing, so an oversized block throws instead of recording
  // a wrapped length.
  if (block.size() > 0xFFFF) throw std::length_error("AudioControl block too long");
  desc::PatchHeaderTotalLength(block, version_, static_cast<std::uint16_t>(block.size()));
  return block;
}

void UacFunctionBuilder::AddTo(sim::devices::ConfigurationBuilder& c) const {
  const std::uint8_t protocol = version_ == UacVersion::k20 ? kProtocolIpVersion20 : 0;
  // The association spans the control interface plus one interface per Streaming call.
  if (association_)
    c.InterfaceAssociation(controlInterface_, static_cast<UCHAR>(1 + streaming_.size()), interfaceClass_, 0,
                           protocol);
  c.Interface(controlInterface_, 0, interfaceClass_, kSubclassAudioControl, protocol);
  c.Raw(ControlBlock());
  for (const StreamingSpec& s : streaming_) AddStreaming(c, s);
}

Bytes UacFunctionBuilder::Configuration() const {
  sim::devices::ConfigurationBuilder c(1);
  AddTo(c);
  return c.Build();
}

std::shared_ptr<UacDevice> UacFunctionBuilder::MakeDevice(const sim::devices::DeviceIdentity& identity,
                                                          UsbSpeed speed, StringTable strings) const {
  // The device gets a single configuration, rebuilt from the builder's current state on each call.
  DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(identity, speed), {Configuration()}};
  return std::make_shared<UacDevice>(std::move(descriptors), speed, std::move(strings), behaviour_);
}

void UacFunctionBuilder::AddStreaming(sim::devices::ConfigurationBuilder& c, const StreamingSpec& s) const {
  const bool v2 = version_ == UacVersion::k20;
  const std::uint8_t protocol = v2 ? kProtocolIpVersion20 : 0;
  // Class 1.0 audio endpoints carry bRefresh and bSynchAddress after the standard seven bytes.
  auto endpointExtra = [&](std::uint8_t refresh, std::uint8_t synch) {
    // Class 2.0 endpoints get no extra bytes.
    return v2 ? Bytes{} : Bytes{refresh, synch};
  };

  // Setting 0 never has endpoints; the settings from Alt are numbered from 1 in call order.
  c.Interface(s.number, 0, interfaceClass_, kSubclassAudioStreaming, protocol);
  std::uint8_t alternate = 1;
  for (const AltSpec& a : s.alts) {
    c.Interface(s.number, alternate++, interfaceClass_, kSubclassAudioStreaming, protocol);
    if (v2) {
      c.Raw(desc::AsGeneral20(s.terminalLink, a.formatType, a.formats, a.channels));
      c.Raw(desc::FormatTypeI20(a.subslotBytes, a.bitResolution));
    } else {
      c.Raw(desc::AsGeneral10(s.terminalLink, a.formatTag));
      // at(0) and at(1) throw if a continuous setting has fewer than two rates.
      c.Raw(a.continuous ? desc::FormatTypeI10Continuous(a.channels, a.subslotBytes, a.bitResolution,
                                                         a.rates.at(0), a.rates.at(1))
                         : desc::FormatTypeI10(a.channels, a.subslotBytes, a.bitResolution, a.rates));
    }
    EndpointSpec ep;
    if (a.isochronous) {
      const bool in = (s.endpointAddress & 0x80) != 0;
      // Asynchronous with an explicit feedback endpoint, else adaptive OUT / asynchronous IN.
      const std::uint8_t sync =
          a.sync.value_or(a.feedbackEndpoint || in ? iso::kSyncAsynchronous : iso::kSyncAdaptive);
      const std::uint8_t usage = a.implicitFeedback ? iso::kUsageImplicitFeedback : iso::kUsageData;
      // A zero maxPacketSize means the size is computed from the format.
      const std::uint16_t size = a.maxPacketSize ? a.maxPacketSize : DefaultIsoPacket(a, speed_);
      ep = EndpointSpec::Isochronous(
          s.endpointAddress,
          static_cast<UCHAR>(USB_ENDPOINT_TYPE_ISOCHRONOUS | (sync & iso::kSyncMask) | usage), size,
          a.interval);
    } else {
      ep = EndpointSpec::Bulk(s.endpointAddress, speed_);
    }
    // In class 1.0 the data endpoint's synch address is the feedback endpoint, or 0 without one.
    ep.extra = endpointExtra(0, a.feedbackEndpoint.value_or(0));
    c.Endpoint(ep);
    // Every data endpoint, bulk or isochronous, is followed by its class-specific endpoint
    // descriptor.
    c.Raw(v2 ? desc::CsEndpoint20(0, 0)
             : desc::CsEndpoint10(a.samplingFrequencyControl ? ctl::kEpSamplingFreqControl : 0));
    if (a.isochronous && a.feedbackEndpoint) {
      // The feedback interval defaults to 1 at full speed and 4 otherwise. The packet size is 3
      // bytes at full speed and 4 otherwise.
      const std::uint8_t interval = a.feedbackInterval ? a.feedbackInterval : speed_ == UsbSpeed::Full ? 1 : 4;
      EndpointSpec fb = EndpointSpec::Isochronous(
          *a.feedbackEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS | iso::kUsageFeedback, speed_ == UsbSpeed::Full ? 3 : 4,
          interval);
      // The feedback endpoint carries the refresh value and a zero synch address.
      fb.extra = endpointExtra(a.refresh, 0);
      c.Endpoint(fb);
    }
  }
}

}  // namespace sim::uac
