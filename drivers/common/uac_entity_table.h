// What both drivers' entity-graph builders make of each AudioControl descriptor subtype, per class
// version, and the shortest descriptor each modelled class reads fixed offsets from. The isochronous
// driver differs only where the bulk driver refuses a subtype: it stands a placeholder in its place.
#pragma once

#include "drivers/common/uac.h"
#include "platform/km/nt_types.h"

// A "none" answer of GetSourceId, GetClockSourceId and GetConnectorState.
inline constexpr ULONG kNoEntity = 0xFFFFFFFFu;

enum class EntityAction : UCHAR {
  EndWalk,
  NotImplemented,  // fails the build with STATUS_NOT_IMPLEMENTED
  Placeholder,     // a placeholder entity that links to nothing
  InputTerminal,
  OutputTerminal,
  FeatureUnit,
  ProcessingUnit,
  ClockSource,
  ClockSelector,
};
struct EntityGraphRow {
  EntityAction version1;
  EntityAction version2;
  UCHAR minimumLengthV1;  // bytes up to the last fixed field read
  UCHAR minimumLengthV2;
  EntityAction isoVersion1;  // the isochronous driver's action
  EntityAction isoVersion2;
};
// clang-format off
inline constexpr EntityAction kEnd = EntityAction::EndWalk;
inline constexpr EntityAction kNotImpl = EntityAction::NotImplemented;
inline constexpr EntityAction kDummy = EntityAction::Placeholder;
inline constexpr EntityGraphRow kEntityGraphTable[] = {
    {kEnd, kEnd, 0, 0, kEnd, kEnd},                                                    // 0 undefined
    {kEnd, kEnd, 0, 0, kEnd, kEnd},                                                    // 1 header
    {EntityAction::InputTerminal, EntityAction::InputTerminal, 8, 16,
     EntityAction::InputTerminal, EntityAction::InputTerminal},                        // 2: channels at 7 / controls at 14
    {EntityAction::OutputTerminal, EntityAction::OutputTerminal, 8, 11,
     EntityAction::OutputTerminal, EntityAction::OutputTerminal},                      // 3: source at 7 / controls at 9
    {kNotImpl, kNotImpl, 0, 0, kDummy, kDummy},                                        // 4 mixer unit
    {kNotImpl, kNotImpl, 0, 0, kDummy, kDummy},                                        // 5 selector unit
    {EntityAction::FeatureUnit, EntityAction::FeatureUnit, 7, 6,
     EntityAction::FeatureUnit, EntityAction::FeatureUnit},                            // 6: control size at 5 / controls at 5
    {EntityAction::ProcessingUnit, kNotImpl, 4, 0, EntityAction::ProcessingUnit, kDummy},  // 7 processing (1.0), effect (2.0)
    {kNotImpl, kNotImpl, 0, 0, kDummy, kDummy},                                        // 8 extension (1.0), processing (2.0)
    {kEnd, kNotImpl, 0, 0, kEnd, kDummy},                                              // 9 extension unit (2.0)
    {kEnd, EntityAction::ClockSource, 0, 6, kEnd, EntityAction::ClockSource},          // 10: bmControls at 5
    {kEnd, EntityAction::ClockSelector, 0, 5, kEnd, EntityAction::ClockSelector},      // 11: bNrInPins at 4
    {kEnd, kNotImpl, 0, 0, kEnd, kDummy},                                              // 12 clock multiplier
    {kEnd, kNotImpl, 0, 0, kEnd, kDummy},                                              // 13 sample-rate converter
};
// clang-format on

// Offsets of the clock selector's pin count and source list.
inline constexpr ULONG kSelectorPinCount = 4;
inline constexpr ULONG kSelectorSources = 5;

// Inputs a clock selector descriptor really holds: bNrInPins clamped to what bLength carries.
inline ULONG SelectorPinCount(const UCHAR* descriptor) {
  const ULONG pins = descriptor[0] > kSelectorPinCount ? descriptor[kSelectorPinCount] : 0;
  const ULONG room = descriptor[0] > kSelectorSources ? descriptor[0] - kSelectorSources : 0;
  return pins < room ? pins : room;
}
