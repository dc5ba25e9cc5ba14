// What both drivers' terminals and feature units read from their descriptors: clock and source ids,
// control bitmaps, channel counts, and which class requests a control accepts. Fields past bLength read
// as 0.
#pragma once

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_table.h"

namespace uac_fields {

inline constexpr ULONG kTerminalType = 4;
inline constexpr ULONG kAssocTerminal = 6;
inline constexpr ULONG kInputClockV2 = 7;
inline constexpr ULONG kInputChannelsV1 = 7;
inline constexpr ULONG kInputChannelsV2 = 8;
inline constexpr ULONG kInputControlsV2 = 14;
inline constexpr ULONG kOutputSource = 7;
inline constexpr ULONG kOutputClockV2 = 8;
inline constexpr ULONG kOutputControlsV2 = 9;
// Controls bmControls describes: six for an input terminal, five for an output terminal.
inline constexpr ULONG kInputControlCount = 6;
inline constexpr ULONG kOutputControlCount = 5;
inline constexpr ULONG kConnectorControlIndex = 1;
inline constexpr USHORT kConnectorAnswerBytes = 6;  // the connector's cluster, bNrChannels first

inline constexpr ULONG kFeatureSource = 4;
inline constexpr ULONG kClockSourceControls = 5;

// The 2-bit field of control `index` in `controls`: present when 01 or 11 (10 is not a valid setting).
inline bool TerminalControlPresent(USHORT controls, ULONG index) {
  const ULONG field = (static_cast<ULONG>(controls) >> (2 * index)) & 3;
  return field == 1 || field == 3;
}

inline ULONG TerminalClockSourceId(const UCHAR* d, bool uac2, bool input) {
  return uac2 ? DescByte(d, input ? kInputClockV2 : kOutputClockV2) : kNoEntity;
}
inline USHORT TerminalControls(const UCHAR* d, bool uac2, bool input) {
  return uac2 ? DescWord(d, input ? kInputControlsV2 : kOutputControlsV2) : 0;
}
inline bool TerminalHasControl(const UCHAR* d, bool uac2, bool input, ULONG index) {
  return index < (input ? kInputControlCount : kOutputControlCount) &&
         TerminalControlPresent(TerminalControls(d, uac2, input), index);
}

// bmaControls entries of a feature unit, master channel 0 included.
ULONG FeatureUnitChannelCount(const UCHAR* d, bool uac2);
// `access`: 1 readable, 2 writable, 3 both (class 2.0; class 1.0 has one presence bit per control).
bool FeatureUnitHasControl(const UCHAR* d, bool uac2, ULONG channel, ULONG controlIndex, ULONG access);
bool FeatureUnitHasControlOnAnyChannel(const UCHAR* d, bool uac2, ULONG controlIndex);
bool FeatureUnitRequestValid(bool uac2, ULONG controlIndex, UCHAR request, ULONG length);

}  // namespace uac_fields
