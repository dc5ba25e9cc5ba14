/*
 * Answers a USB Audio Class function's class requests and the maker's two vendor requests from its
 * parsed descriptor layout and its configured behaviour. It also keeps the live state: clock rates
 * and validity countdowns, selector pins, connector state, per-channel mute and volume, class 1.0
 * endpoint rates, selected alternates and vendor modes. Control decodes each setup packet once
 * into a version-neutral Request and routes it by recipient to the entity handlers or the endpoint
 * handler. A nullopt result hands the request back to the device. The device reports configuration
 * and alternate selections through the On hooks, and the getters and setters let a test read or
 * steer the same state under one lock.
 */
#include "sim/devices/uac/uac_function.h"

#include <algorithm>
#include <cstring>

namespace sim::uac {

// One request, decoded once: the operation in class-neutral terms and the addressed control.
struct UacFunction::Request {
  // kOther remains for any request code or direction the version does not define, and every
  // handler stalls it.
  enum class Op { kGetCur, kSetCur, kGetRange, kGetMin, kGetMax, kGetRes, kOther };
  Op op = Op::kOther;
  bool in = false;
  std::uint8_t selector = 0;  // control selector, wValue high byte
  std::uint8_t channel = 0;   // wValue low byte
  std::uint8_t target = 0;    // entity id (interface requests) or endpoint address
  std::uint8_t request = 0;
  std::uint8_t recipient = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::span<std::uint8_t> data;
};

namespace {

ControlResult Stalled() { return ControlResult::Stall(); }

// Class 1.0 EP_GENERAL bmAttributes bit 0: the endpoint has its own sampling-frequency control.
bool HasRateControl(const EndpointLayout& ep) {
  // csEndpoint byte 3 is bmAttributes; a descriptor of three bytes or fewer counts as having no
  // rate control.
  return ep.csEndpoint.size() > 3 && (ep.csEndpoint[3] & ctl::kEpSamplingFreqControl) != 0;
}

// Whether a class 1.0 setting lists the rate or holds it within its continuous range.
bool Offers(const AltSettingLayout& alt, std::uint32_t rate) {
  bool continuous = false;
  // A continuous setting offers a rate only when Rates10 yields exactly {lower, upper}. For
  // example, {8000, 48000} continuous offers 44100, while a discrete {44100, 48000} does not offer
  // 32000.
  const std::vector<std::uint32_t> rates = alt.Rates10(&continuous);
  return continuous ? rates.size() == 2 && rate >= rates[0] && rate <= rates[1]
                    : std::find(rates.begin(), rates.end(), rate) != rates.end();
}

// A GET answer: the device sends at most wLength bytes of its parameter block.
ControlResult Reply(std::span<std::uint8_t> data, const Bytes& block) {
  // Truncating to wLength lets a host read a short prefix first, such as the two-byte subrange
  // count of a RANGE block.
  const std::size_t n = std::min(block.size(), data.size());
  if (n) std::memcpy(data.data(), block.data(), n);
  return ControlResult::Ok(static_cast<ULONG>(n));
}

Bytes Le(std::uint32_t value, int bytes) {
  Bytes b;
  PutLe(b, value, bytes);
  return b;
}

// Class 2.0 controls are two-bit fields: readable when bit 0 is set, writable when both are.
bool Readable(std::uint32_t field) { return (field & 3) == ctl::kReadOnly || (field & 3) == ctl::kReadWrite; }
bool Writable(std::uint32_t field) { return (field & 3) == ctl::kReadWrite; }

}  // namespace

// A SET whose data stage the device took whole.
ControlResult UacFunction::Accepted(const Request& r) {
  // The reported length is the whole data stage, however much of it the handler read.
  return ControlResult::Ok(static_cast<ULONG>(r.data.size()));
}

// A subrange with min == max holds exactly that rate. A wider one needs a non-zero res and a whole
// number of steps from min. For example, {8000, 48000, 8000} holds 16000 but not 22050.
bool SubrangeHolds(const Subrange& s, std::uint32_t rate) {
  if (rate < s.min || rate > s.max) return false;
  if (s.min == s.max) return true;
  return s.res != 0 && (rate - s.min) % s.res == 0;
}

UacFunction::UacFunction(FunctionLayout layout, FunctionBehaviour behaviour)
    : layout_(std::move(layout)), behaviour_(std::move(behaviour)) {
  for (const EntityLayout& e : layout_.entities) {
    switch (e.subtype) {
      case ac::kClockSource: {
        // A clock with no entry of its own in behaviour_.clocks takes the shared default
        // behaviour_.clock.
        auto it = behaviour_.clocks.find(e.id);
        ClockState c{it != behaviour_.clocks.end() ? it->second : behaviour_.clock, 0, 0};
        c.frequency = c.behaviour.frequency;
        // With no fixed frequency the clock starts at the min of its first subrange, so
        // Rates({44100, 48000}) starts at 44100; no ranges leaves it at 0.
        if (c.frequency == 0 && !c.behaviour.ranges.empty()) c.frequency = c.behaviour.ranges.front().min;
        clocks_.emplace(e.id, std::move(c));
        break;
      }
      case ac::kClockSelector: {
        auto it = behaviour_.selectedPins.find(e.id);
        // Pins count from 1, so a selector starts on its first input unless the behaviour names
        // another pin.
        selectors_.emplace(e.id, it != behaviour_.selectedPins.end() ? it->second : std::uint8_t{1});
        break;
      }
      case ac::kInputTerminal:
      case ac::kOutputTerminal:
        // Every terminal starts with the function-wide connected flag.
        connected_.emplace(e.id, behaviour_.connected);
        break;
      case ac::kFeatureUnit: {
        auto it = behaviour_.volumes.find(e.id);
        FeatureState f;
        f.range = it != behaviour_.volumes.end() ? it->second : behaviour_.volume;
        // Master channel 0 and each logical channel get their own mute and volume, all starting
        // from the unit's range defaults.
        const std::size_t channels = FeatureChannels(e);
        f.mute.assign(channels, f.range.mute);
        f.volume.assign(channels, f.range.initial);
        features_.emplace(e.id, std::move(f));
        break;
      }
      default:
        break;
    }
  }
  for (const StreamingLayout& s : layout_.streaming) {
    // Every streaming interface starts on alternate 0 and interface mode 0.
    alternates_[s.interfaceNumber] = 0;
    interfaceModes_[s.interfaceNumber] = 0;
  }
  // Gives each class 1.0 data endpoint a starting rate before any host request.
  ResetEndpointRates();
}

std::optional<ControlResult> UacFunction::Control(const SetupPacket& setup, std::span<std::uint8_t> data) {
  Request r;
  r.in = setup.IsIn();
  r.request = setup.bRequest;
  r.recipient = setup.Recipient();
  r.value = setup.wValue;
  r.index = setup.wIndex;
  r.selector = static_cast<std::uint8_t>(setup.wValue >> 8);
  r.channel = static_cast<std::uint8_t>(setup.wValue);
  r.data = data;

  // The lock is held from routing through the reply, so request handling never interleaves with
  // the test-side getters and setters.
  std::lock_guard guard(lock_);
  Changing();
  // Vendor requests are routed before the class check and skip the version decoding below.
  if (setup.Type() == BMREQUEST_VENDOR) return Vendor(r);
  if (setup.Type() != BMREQUEST_CLASS) return std::nullopt;

  // Class 2.0 defines only CUR and RANGE, and RANGE only as a GET. Class 1.0 needs bit 7 of
  // bRequest to agree with the transfer direction, so a 0x81 sent host-to-device stays kOther.
  if (layout_.version == UacVersion::k20) {
    if (r.request == req::kCur) r.op = r.in ? Request::Op::kGetCur : Request::Op::kSetCur;
    if (r.request == req::kRange && r.in) r.op = Request::Op::kGetRange;
  } else if (((r.request & 0x80) != 0) == r.in) {
    switch (r.request) {
      case req::kSetCur:
        r.op = Request::Op::kSetCur;
        break;
      case req::kGetCur:
        r.op = Request::Op::kGetCur;
        break;
      case req::kGetMin:
        r.op = Request::Op::kGetMin;
        break;
      case req::kGetMax:
        r.op = Request::Op::kGetMax;
        break;
      case req::kGetRes:
        r.op = Request::Op::kGetRes;
        break;
      default:
        break;
    }
  }

  // An interface request carries the interface in the low byte of wIndex and the entity id in the
  // high byte. One addressed to another interface is left to the device.
  if (r.recipient == BMREQUEST_TO_INTERFACE) {
    if ((setup.wIndex & 0xFF) != layout_.acInterface) return std::nullopt;
    r.target = static_cast<std::uint8_t>(setup.wIndex >> 8);
    return ClassInterface(r);
  }
  if (r.recipient == BMREQUEST_TO_ENDPOINT) {
    // The low byte of wIndex is the full endpoint address, direction bit included, which matches
    // the keys of endpointRates_.
    r.target = static_cast<std::uint8_t>(setup.wIndex);
    return ClassEndpoint(r);
  }
  return std::nullopt;
}

std::optional<ControlResult> UacFunction::ClassInterface(const Request& r) {
  // An unknown entity id stalls, as do mixer, selector, processing and extension units.
  const EntityLayout* e = layout_.Entity(r.target);
  if (!e) return Stalled();
  switch (e->subtype) {
    case ac::kClockSource:
      return ClockSource(r, *e);
    case ac::kClockSelector:
      return ClockSelector(r, *e);
    case ac::kInputTerminal:
    case ac::kOutputTerminal:
      return Terminal(r, *e);
    case ac::kFeatureUnit:
      return FeatureUnit(r, *e);
    default:
      return Stalled();
  }
}

ControlResult UacFunction::ClockSource(const Request& r, const EntityLayout& e) {
  ClockState& clock = clocks_.at(e.id);
  // Byte 5 of a class 2.0 clock source descriptor is bmControls, holding both the frequency field
  // and the validity field.
  const std::uint8_t controls = e.bytes[5];
  // Clock controls exist only on channel 0.
  if (r.channel != 0) return Stalled();
  const bool get = r.op != Request::Op::kSetCur;

  if (r.selector == cs::kSamFreq) {
    const std::uint32_t field = controls >> ctl::kClockFreqShift;
    if (r.op == Request::Op::kGetRange) {
      if (!Readable(field)) return Stalled();
      // The RANGE block is a two-byte subrange count followed by min, max and res at four bytes
      // each. For example, two discrete rates make 2 + 2 x 12 = 26 bytes.
      Bytes block = Le(static_cast<std::uint32_t>(clock.behaviour.ranges.size()), 2);
      for (const Subrange& s : clock.behaviour.ranges) {
        PutLe(block, s.min, 4);
        PutLe(block, s.max, 4);
        PutLe(block, s.res, 4);
      }
      return Reply(r.data, block);
    }
    if (r.op != Request::Op::kGetCur && r.op != Request::Op::kSetCur) return Stalled();
    if (get) return Readable(field) ? Reply(r.data, Le(clock.frequency, 4)) : Stalled();
    // A SET needs a writable field and at least four data bytes, and only the first four are read
    // as the new rate.
    if (!Writable(field) || r.data.size() < 4) return Stalled();
    const std::uint32_t rate = Le32(r.data.data());
    const auto& ranges = clock.behaviour.ranges;
    // A rate outside every subrange stalls and leaves the clock unchanged.
    if (std::none_of(ranges.begin(), ranges.end(), [&](const Subrange& s) { return SubrangeHolds(s, rate); }))
      return Stalled();
    // Setting the current rate again does not restart the countdown. A real change makes the next
    // invalidReadsAfterRateChange validity reads report invalid.
    if (rate != clock.frequency) clock.invalidReadsLeft = clock.behaviour.invalidReadsAfterRateChange;
    clock.frequency = rate;
    return Accepted(r);
  }
  if (r.selector == cs::kClockValid) {
    if (r.op != Request::Op::kGetCur) return Stalled();
    if (!Readable(controls >> ctl::kClockValidShift)) return Stalled();
    bool valid = clock.behaviour.valid;
    // Each validity read during the countdown uses up one count and reports 0; after that, reads
    // return behaviour.valid.
    if (clock.invalidReadsLeft > 0) {
      --clock.invalidReadsLeft;
      valid = false;
    }
    return Reply(r.data, Le(valid ? 1 : 0, 1));
  }
  return Stalled();
}

ControlResult UacFunction::ClockSelector(const Request& r, const EntityLayout& e) {
  // In a class 2.0 clock selector, bNrInPins sits at byte 4, then one source id per pin, then
  // bmControls. With two pins, bmControls is at byte 7.
  const std::uint8_t pins = e.bytes[4];
  const std::uint8_t controls = e.bytes[5 + pins];
  if (r.selector != cs::kClockSelector || r.channel != 0) return Stalled();
  if (r.op != Request::Op::kGetCur && r.op != Request::Op::kSetCur) return Stalled();
  const bool get = r.op == Request::Op::kGetCur;
  std::uint8_t& selected = selectors_.at(e.id);
  if (get) return Readable(controls) ? Reply(r.data, Le(selected, 1)) : Stalled();
  if (!Writable(controls) || r.data.empty()) return Stalled();
  const std::uint8_t pin = r.data[0];
  // Pin 0 or a pin past bNrInPins stalls and leaves the selection unchanged.
  if (pin < 1 || pin > pins) return Stalled();
  selected = pin;
  return Accepted(r);
}

ControlResult UacFunction::Terminal(const Request& r, const EntityLayout& e) {
  if (layout_.version != UacVersion::k20) return Stalled();  // class 1.0 terminals have no controls we model
  const bool input = e.subtype == ac::kInputTerminal;
  // bmControls sits at byte 14 of a class 2.0 input terminal and at byte 9 of an output terminal.
  const std::uint16_t controls = Le16(&e.bytes[input ? 14 : 9]);
  if (r.selector != cs::kConnector || r.op != Request::Op::kGetCur || r.channel != 0) return Stalled();
  if (!Readable(controls >> ctl::kTerminalConnectorShift)) return Stalled();
  // The connector's cluster: bNrChannels, bmChannelConfig, iChannelNames; no channels when unplugged.
  std::uint8_t channels = input && e.bytes[8] != 0 ? e.bytes[8] : 2;
  // The count above is the input terminal's bNrChannels, or 2 for an output terminal or an input
  // declaring 0. A disconnected terminal reports 0 instead.
  if (!connected_.at(e.id)) channels = 0;
  Bytes block{channels};
  // bmChannelConfig gets bits 0 and 1 only for exactly two channels; the whole cluster is six
  // bytes.
  PutLe(block, channels == 2 ? 3u : 0u, 4);
  block.push_back(0);
  return Reply(r.data, block);
}

std::size_t UacFunction::FeatureChannels(const EntityLayout& e) const {
  // Both counts include master channel 0. In class 2.0 there are six fixed bytes plus four per
  // channel, so an 18-byte stereo unit gives 3. In class 1.0 there are seven fixed bytes plus
  // bControlSize (byte 5) per channel, so a 10-byte stereo unit with size 1 gives 3, and size 0
  // gives none.
  if (layout_.version == UacVersion::k20) return (e.bytes.size() - 6) / 4;
  const std::size_t size = e.bytes[5];
  return size == 0 ? 0 : (e.bytes.size() - 7) / size;
}

std::uint32_t UacFunction::FeatureControls(const EntityLayout& e, std::uint8_t channel) const {
  // Class 2.0 bmaControls start at byte 5, four bytes per channel. Class 1.0 ones start at byte 6,
  // bControlSize bytes each, read little-endian and capped at four bytes.
  if (layout_.version == UacVersion::k20) return Le32(&e.bytes[5 + 4 * std::size_t{channel}]);
  const std::size_t size = e.bytes[5];
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < size && i < 4; ++i)
    bits |= static_cast<std::uint32_t>(e.bytes[6 + size * channel + i]) << (8 * i);
  return bits;
}

ControlResult UacFunction::FeatureUnit(const Request& r, const EntityLayout& e) {
  FeatureState& unit = features_.at(e.id);
  // channel counts master 0 and the logical channels, so for a stereo unit 0 to 2 are valid and 3
  // stalls.
  if (r.channel >= FeatureChannels(e)) return Stalled();
  const std::uint32_t bits = FeatureControls(e, r.channel);
  const bool v2 = layout_.version == UacVersion::k20;
  const bool get = r.op != Request::Op::kSetCur;

  if (r.selector == cs::kMute) {
    // Class 2.0 reads the two-bit field at index 0. Class 1.0 has a single presence bit, so a
    // present class 1.0 control is also writable.
    const bool present = v2 ? Readable(bits >> (2 * ctl::kFuMuteIndex)) : (bits >> ctl::kFuMuteIndex) & 1;
    const bool writable = v2 ? Writable(bits >> (2 * ctl::kFuMuteIndex)) : present;
    if (r.op != Request::Op::kGetCur && r.op != Request::Op::kSetCur) return Stalled();
    if (!present) return Stalled();
    if (get) return Reply(r.data, Le(unit.mute[r.channel] ? 1 : 0, 1));
    if (!writable || r.data.empty()) return Stalled();
    // Any non-zero first byte mutes.
    unit.mute[r.channel] = r.data[0] != 0;
    return Accepted(r);
  }
  if (r.selector == cs::kVolume) {
    const bool present = v2 ? Readable(bits >> (2 * ctl::kFuVolumeIndex)) : (bits >> ctl::kFuVolumeIndex) & 1;
    const bool writable = v2 ? Writable(bits >> (2 * ctl::kFuVolumeIndex)) : present;
    const VolumeBehaviour& range = unit.range;
    auto word = [](std::int16_t v) { return Le(static_cast<std::uint16_t>(v), 2); };
    switch (r.op) {
      case Request::Op::kGetRange: {
        if (!present) return Stalled();
        // The volume RANGE block always holds one subrange: count, min, max and res at two bytes
        // each, eight bytes in all.
        Bytes block = Le(1, 2);
        PutLe(block, static_cast<std::uint16_t>(range.min), 2);
        PutLe(block, static_cast<std::uint16_t>(range.max), 2);
        PutLe(block, static_cast<std::uint16_t>(range.res), 2);
        return Reply(r.data, block);
      }
      case Request::Op::kGetMin:
      case Request::Op::kGetMax:
      // Class 1.0 GET_MIN, GET_MAX and GET_RES each return one two-byte word from the same range.
      case Request::Op::kGetRes: {
        if (!present) return Stalled();
        const std::int16_t v = r.op == Request::Op::kGetMin   ? range.min
                               : r.op == Request::Op::kGetMax ? range.max
                                                              : range.res;
        return Reply(r.data, word(v));
      }
      case Request::Op::kGetCur:
      case Request::Op::kSetCur: {
        if (!present) return Stalled();
        if (get) return Reply(r.data, word(unit.volume[r.channel]));
        if (!writable || r.data.size() < 2) return Stalled();
        const auto value = static_cast<std::int16_t>(Le16(r.data.data()));
        // An out-of-range SET is still accepted but clamped. For example, with a range of -8192 to
        // 0, a SET of 256 stores 0.
        unit.volume[r.channel] = std::clamp(value, range.min, range.max);
        return Accepted(r);
      }
      default:
        return Stalled();
    }
  }
  return Stalled();
}

const AltSettingLayout* UacFunction::ActiveAltWith(std::uint8_t address) const {
  for (const StreamingLayout& s : layout_.streaming) {
    // Only the alternate each interface has selected now is searched, so an endpoint of a setting
    // not yet chosen is not found.
    const AltSettingLayout* alt = s.Alt(alternates_.at(s.interfaceNumber));
    const EndpointLayout* ep = alt ? alt->DataEndpoint() : nullptr;
    if (ep && ep->address == address) return alt;
  }
  return nullptr;
}

std::optional<ControlResult> UacFunction::ClassEndpoint(const Request& r) {
  // Class 2.0 endpoint requests return nullopt and go to the device.
  if (layout_.version != UacVersion::k10) return std::nullopt;
  if (r.selector != cs::kEpSamplingFreq || r.channel != 0) return Stalled();
  if (r.op != Request::Op::kGetCur && r.op != Request::Op::kSetCur) return Stalled();
  const bool get = r.op == Request::Op::kGetCur;
  // Only the data endpoint of a selected streaming setting is configured on the device.
  const AltSettingLayout* alt = ActiveAltWith(r.target);
  if (!alt) return Stalled();
  // Rates are three bytes little-endian, so 44100 is sent as 44 AC 00.
  if (get) return Reply(r.data, Le(endpointRates_[r.target], 3));
  // A SET needs three data bytes and a rate the active setting offers; anything else stalls and
  // keeps the old rate.
  if (r.data.size() < 3) return Stalled();
  const std::uint32_t rate = Le24(r.data.data());
  if (!Offers(*alt, rate)) return Stalled();
  endpointRates_[r.target] = rate;
  FollowDeviceRate(r.target, rate);
  return Accepted(r);
}

// One sample clock drives the device: an endpoint without its own sampling-frequency control runs at the
// rate last set on another endpoint, wherever one of its settings offers that rate.
void UacFunction::FollowDeviceRate(std::uint8_t setEndpoint, std::uint32_t rate) {
  for (const StreamingLayout& s : layout_.streaming) {
    for (const AltSettingLayout& alt : s.alts) {
      const EndpointLayout* ep = alt.DataEndpoint();
      // Every setting is checked, selected or not, so an endpoint follows whenever any of its
      // settings offers the rate. The endpoint that was set is skipped.
      if (ep && ep->address != setEndpoint && !HasRateControl(*ep) && Offers(alt, rate))
        endpointRates_[ep->address] = rate;
    }
  }
}

std::optional<ControlResult> UacFunction::Vendor(const Request& r) {
  // Both carry the mode in wValue and no data stage.
  if (r.in) return std::nullopt;
  if (r.recipient == BMREQUEST_TO_INTERFACE && r.request == vendor::kSetInterfaceMode) {
    // A wIndex above 0xFF, or one that names no streaming interface, is left to the device rather
    // than stalled.
    if (r.index > 0xFF || !layout_.Streaming(static_cast<std::uint8_t>(r.index))) return std::nullopt;
    const auto& modes = behaviour_.interfaceModes;
    // A data stage, or a mode missing from behaviour_.interfaceModes, stalls; an empty list
    // refuses every mode.
    if (!r.data.empty() || std::find(modes.begin(), modes.end(), r.value) == modes.end()) return Stalled();
    interfaceModes_[static_cast<std::uint8_t>(r.index)] = r.value;
    return ControlResult::Ok();
  }
  if (r.recipient == BMREQUEST_TO_DEVICE && r.request == vendor::kSetTransferMode) {
    const auto& modes = behaviour_.transferModes;
    // Transfer mode also needs wIndex 0. transferMode_ stays empty until the first accepted
    // request.
    if (!r.data.empty() || r.index != 0 || std::find(modes.begin(), modes.end(), r.value) == modes.end())
      return Stalled();
    transferMode_ = r.value;
    return ControlResult::Ok();
  }
  return std::nullopt;
}

void UacFunction::ResetEndpointRates() {
  for (const StreamingLayout& s : layout_.streaming) {
    for (const AltSettingLayout& alt : s.alts) {
      const EndpointLayout* ep = alt.DataEndpoint();
      // Endpoints that already have a rate are skipped, so the first setting listing an endpoint
      // decides its start rate.
      if (!ep || endpointRates_.count(ep->address)) continue;
      const std::vector<std::uint32_t> rates = alt.Rates10(nullptr);
      // For a continuous setting this is the lower bound; settings whose Rates10 is empty add
      // nothing.
      if (!rates.empty()) endpointRates_[ep->address] = rates.front();
    }
  }
}

void UacFunction::OnConfigurationSelected() {
  std::lock_guard guard(lock_);
  Changing();
  // A new configuration puts every streaming interface back on alternate 0, while endpoint rates,
  // clock state and modes are kept.
  for (auto& [iface, alt] : alternates_) alt = 0;
}

void UacFunction::OnAlternateSelected(std::uint8_t interfaceNumber, std::uint8_t alternate) {
  std::lock_guard guard(lock_);
  Changing();
  const StreamingLayout* s = layout_.Streaming(interfaceNumber);
  // Interfaces that are not streaming, the AudioControl one included, have no tracked alternate.
  if (!s) return;
  alternates_[interfaceNumber] = alternate;
  // A setting that cannot run at the endpoint's rate starts at its own first rate.
  const AltSettingLayout* alt = s->Alt(alternate);
  const EndpointLayout* ep = alt ? alt->DataEndpoint() : nullptr;
  if (!ep) return;
  const std::vector<std::uint32_t> rates = alt->Rates10(nullptr);
  if (rates.empty()) return;
  // A missing entry is created as 0 and then replaced by the first rate unless the setting offers
  // 0.
  std::uint32_t& rate = endpointRates_[ep->address];
  // For example, an endpoint at 48000 switching to a setting listing {44100, 96000} moves to
  // 44100, while one listing 48000 keeps its rate.
  if (!Offers(*alt, rate)) rate = rates.front();
}

std::uint32_t UacFunction::ClockFrequency(std::uint8_t clockId) const {
  std::lock_guard guard(lock_);
  auto it = clocks_.find(clockId);
  // Unknown ids read as 0 in the getters, whereas the setters use at() and throw std::out_of_range
  // for them.
  return it == clocks_.end() ? 0 : it->second.frequency;
}

void UacFunction::SetClockFrequency(std::uint8_t clockId, std::uint32_t rate) {
  std::lock_guard guard(lock_);
  Changing();
  // Sets the rate directly, without checking the ranges or starting the validity countdown.
  clocks_.at(clockId).frequency = rate;
}

void UacFunction::SetClockBehaviour(std::uint8_t clockId, ClockBehaviour behaviour) {
  std::lock_guard guard(lock_);
  Changing();
  ClockState& c = clocks_.at(clockId);
  c.behaviour = std::move(behaviour);
  // A new behaviour also ends any running validity countdown.
  c.invalidReadsLeft = 0;
}

std::uint8_t UacFunction::SelectedPin(std::uint8_t selectorId) const {
  std::lock_guard guard(lock_);
  auto it = selectors_.find(selectorId);
  return it == selectors_.end() ? 0 : it->second;
}

void UacFunction::SetSelectedPin(std::uint8_t selectorId, std::uint8_t pin) {
  std::lock_guard guard(lock_);
  Changing();
  selectors_.at(selectorId) = pin;
}

void UacFunction::SetConnected(std::uint8_t terminalId, bool connected) {
  std::lock_guard guard(lock_);
  connected_.at(terminalId) = connected;
}

bool UacFunction::Mute(std::uint8_t unitId, std::uint8_t channel) const {
  std::lock_guard guard(lock_);
  // Both the unit id and the channel go through at(), so either one out of range throws.
  return features_.at(unitId).mute.at(channel);
}

std::int16_t UacFunction::Volume(std::uint8_t unitId, std::uint8_t channel) const {
  std::lock_guard guard(lock_);
  return features_.at(unitId).volume.at(channel);
}

std::uint32_t UacFunction::EndpointFrequency(std::uint8_t endpointAddress) const {
  std::lock_guard guard(lock_);
  auto it = endpointRates_.find(endpointAddress);
  return it == endpointRates_.end() ? 0 : it->second;
}

void UacFunction::SetEndpointFrequency(std::uint8_t endpointAddress, std::uint32_t rate) {
  std::lock_guard guard(lock_);
  Changing();
  // Unlike a class SET_CUR, this neither checks the offered rates nor moves the other endpoints.
  endpointRates_[endpointAddress] = rate;
}

std::uint16_t UacFunction::InterfaceMode(std::uint8_t interfaceNumber) const {
  std::lock_guard guard(lock_);
  auto it = interfaceModes_.find(interfaceNumber);
  return it == interfaceModes_.end() ? 0 : it->second;
}

std::optional<std::uint16_t> UacFunction::TransferMode() const {
  std::lock_guard guard(lock_);
  return transferMode_;
}

std::uint8_t UacFunction::CurrentAlternate(std::uint8_t interfaceNumber) const {
  std::lock_guard guard(lock_);
  auto it = alternates_.find(interfaceNumber);
  return it == alternates_.end() ? 0 : it->second;
}

}  // namespace sim::uac
