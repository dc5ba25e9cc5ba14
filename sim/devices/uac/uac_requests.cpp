/*
 * Builds the fault-knob request matches that reach one control kind of an audio function. Shape
 * picks, for the class version, the request forms, the control selector, whether the channel
 * varies and which entity subtypes carry the control. ControlRequests turns the layout's matching
 * entities, or the plain target, into wIndex values. It then keeps the forms the access asks for
 * and emits one match for each pair of kept form and index.
 */
#include "sim/devices/uac/uac_requests.h"

#include <initializer_list>

namespace sim::uac {
namespace {

using sim::devices::RequestMatch;

// One request that reaches a control: bmRequestType, bRequest, and whether it reads (device to
// host) rather than writes.
struct Form {
  std::uint8_t requestType;
  std::uint8_t request;
  bool get;
};

// How each control is asked, per class version: the request forms, its control selector, whether the
// channel number varies (feature units), and which entity subtypes carry it.
struct ControlShape {
  std::vector<Form> forms;
  std::uint8_t selector = 0;
  bool anyChannel = false;
  std::vector<std::uint8_t> subtypes;
};

// Class 2.0 uses one CUR request code with the direction in bmRequestType; class 1.0 uses separate
// GET_CUR and SET_CUR codes. Clock entities get subtypes only in 2.0, and an empty subtype list
// sends ControlRequests to its plain-target branch instead of the entity walk.
ControlShape Shape(UacVersion v, ControlKind kind) {
  const bool v2 = v == UacVersion::k20;
  const std::vector<Form> curBoth = v2 ? std::vector<Form>{{rt::kClassInterfaceIn, req::kCur, true},
                                                           {rt::kClassInterfaceOut, req::kCur, false}}
                                       : std::vector<Form>{{rt::kClassInterfaceIn, req::kGetCur, true},
                                                           {rt::kClassInterfaceOut, req::kSetCur, false}};
  const std::vector<Form> curGet{{rt::kClassInterfaceIn, req::kCur, true}};
  const std::vector<std::uint8_t> clocks =
      v2 ? std::vector<std::uint8_t>{ac::kClockSource} : std::vector<std::uint8_t>{};
  switch (kind) {
    case ControlKind::kClockFrequency:
      return {curBoth, cs::kSamFreq, false, clocks};
    case ControlKind::kClockRange:
      return {{{rt::kClassInterfaceIn, req::kRange, true}}, cs::kSamFreq, false, clocks};
    case ControlKind::kClockValidity:
      return {curGet, cs::kClockValid, false, clocks};
    case ControlKind::kSelector:
      return {curBoth, cs::kClockSelector, false,
              v2 ? std::vector<std::uint8_t>{ac::kClockSelector} : std::vector<std::uint8_t>{}};
    case ControlKind::kConnector:
      // In class 1.0 the connector has no forms, so it yields no matches even though terminal
      // subtypes are listed.
      return {v2 ? curGet : std::vector<Form>{},
              cs::kConnector,
              false,
              {ac::kInputTerminal, ac::kOutputTerminal}};
    case ControlKind::kMute:
      return {curBoth, cs::kMute, true, {ac::kFeatureUnit}};
    case ControlKind::kVolume:
      return {curBoth, cs::kVolume, true, {ac::kFeatureUnit}};
    case ControlKind::kVolumeRange:
      // Class 1.0 asks for the volume range with three reads (MIN, MAX, RES), so each feature unit
      // gets three matches instead of the single RANGE match of 2.0.
      return {v2 ? std::vector<Form>{{rt::kClassInterfaceIn, req::kRange, true}}
                 : std::vector<Form>{{rt::kClassInterfaceIn, req::kGetMin, true},
                                     {rt::kClassInterfaceIn, req::kGetMax, true},
                                     {rt::kClassInterfaceIn, req::kGetRes, true}},
              cs::kVolume,
              true,
              {ac::kFeatureUnit}};
    case ControlKind::kEndpointFrequency:
      // Only class 1.0 has endpoint sampling-frequency requests, so in 2.0 this kind produces
      // nothing.
      return {v2 ? std::vector<Form>{}
                 : std::vector<Form>{{rt::kClassEndpointIn, req::kGetCur, true},
                                     {rt::kClassEndpointOut, req::kSetCur, false}},
              cs::kEpSamplingFreq,
              false,
              {}};
    case ControlKind::kInterfaceMode:
      return {{{rt::kVendorInterfaceOut, vendor::kSetInterfaceMode, false}}, 0, false, {}};
    case ControlKind::kTransferMode:
      return {{{rt::kVendorDeviceOut, vendor::kSetTransferMode, false}}, 0, false, {}};
  }
  // Reached only for a value outside the enumerators; the empty shape has no forms, so no matches
  // result.
  return {};
}

// kAny keeps every form; otherwise a form is kept when its direction agrees, e.g. kSet compares
// false with f.get and so keeps only the writes.
bool Wanted(const Form& f, Access access) {
  return access == Access::kAny || (access == Access::kGet) == f.get;
}

}  // namespace

std::vector<RequestMatch> ControlRequests(const FunctionLayout& layout, ControlKind kind, int target,
                                          Access access) {
  const ControlShape shape = Shape(layout.version, kind);
  std::vector<RequestMatch> out;

  // Which wIndex values the control is reached at: entity id << 8 | AudioControl interface for the
  // entity controls, else the interface number or endpoint address itself.
  std::vector<std::optional<USHORT>> indexes;
  if (!shape.subtypes.empty()) {
    for (const EntityLayout& e : layout.entities) {
      bool kindMatches = false;
      for (std::uint8_t s : shape.subtypes) kindMatches |= e.subtype == s;
      // Example: a feature unit with id 0x0A on AudioControl interface 0 gives wIndex 0x0A00.
      if (kindMatches && (target == kAnyTarget || target == e.id))
        indexes.push_back(static_cast<USHORT>(e.id << 8 | layout.acInterface));
    }
  } else if (kind == ControlKind::kTransferMode) {
    // The transfer mode is a device request, so its wIndex is 0 whatever the target.
    indexes.push_back(USHORT{0});
  } else {
    // nullopt leaves wIndex unconstrained, so kAnyTarget matches every interface or endpoint
    // address.
    indexes.push_back(target == kAnyTarget ? std::nullopt
                                           : std::optional<USHORT>(static_cast<USHORT>(target)));
  }

  for (const Form& f : shape.forms) {
    if (!Wanted(f, access)) continue;
    for (const std::optional<USHORT>& index : indexes) {
      RequestMatch m = RequestMatch::Request(f.requestType, f.request);
      m.wIndex = index;
      if (kind == ControlKind::kInterfaceMode || kind == ControlKind::kTransferMode) {
        // wValue carries the mode: any mode matches.
      } else if (shape.anyChannel) {
        // Feature unit requests carry the channel in wValue's low byte, so only the high byte is
        // matched; a volume request on channel 2 still matches.
        m.descriptorType = shape.selector;  // wValue's high byte: the control selector, any channel
      } else {
        // The low byte is fixed at zero, so only the channel-0 form of the control matches.
        m.wValue = static_cast<USHORT>(shape.selector << 8);
      }
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace sim::uac
