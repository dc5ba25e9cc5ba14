// Device models whose channel names and latency figures are fixed rather than read from the device, found
// by a hardware-id fragment of the device instance id.
#pragma once

#include <cstdint>

#include "platform/win32/win_types.h"

struct KnownModelLatencyRow {
  std::uint32_t rate;
  std::uint32_t inputExtra;
  std::uint32_t frames1;
  std::uint32_t output1;
  std::uint32_t frames2;
  std::uint32_t output2;
};

struct KnownModelEntry {
  const WCHAR* hardwareId;  // "USB\VID_xxxx&PID_xxxx&MI_00"
  std::uint32_t inputNameCount;
  const WCHAR* const* inputNames;
  std::uint32_t outputNameCount;
  const WCHAR* const* outputNames;
  std::uint32_t latencyRowCount;
  const KnownModelLatencyRow* latencyRows;
};

extern const KnownModelEntry KnownModelTable[];
extern const std::uint32_t KnownModelCount;

// The first entry whose hardware id occurs in `instanceId` (case-sensitive), or null.
const KnownModelEntry* lookupKnownModel(const WCHAR* instanceId);
