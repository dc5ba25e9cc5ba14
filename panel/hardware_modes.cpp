/*
 * Finds which transfer modes a device offers by searching for each table entry's hardware-id text
 * inside the device's instance id.
 */
#include "panel/hardware_modes.h"

#include <string_view>

const HardwareModeEntry& findHardwareModes(const char16_t* instanceId) {
  // A null id is searched as empty, so it can only match the catch-all entry.
  const std::u16string_view id = instanceId != nullptr ? instanceId : u"";
  for (const HardwareModeEntry& entry : kHardwareModeTable)
    if (entry.hardwareIdText == nullptr || id.find(entry.hardwareIdText) != std::u16string_view::npos) return entry;
  // Reached only when no entry matches. Its result is the last entry, the catch-all.
  return kHardwareModeTable[std::size(kHardwareModeTable) - 1];
}
