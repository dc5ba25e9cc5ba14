// Which transfer modes the panel offers for a device, by its hardware id, and the modes' names.
#pragma once

#include <cstdint>

struct HardwareModeEntry {
  const char16_t* hardwareIdText;  // null: matches every device
  std::uint32_t modeCount;
  std::uint32_t modes[5];
};

// Searched in order; an entry matches when its text occurs anywhere in the instance id (case-sensitive).
inline constexpr HardwareModeEntry kHardwareModeTable[] = {
    {u"USB\\VID_1A2B&PID_0101&MI_00", 1, {1}},
    {u"USB\\VID_1A2B&PID_0102&MI_00", 1, {0}},
    {u"USB\\VID_2E8A&PID_1001&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1002&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1003&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1004&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1005&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1006&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1007&MI_00", 3, {0, 1, 3}},
    {u"USB\\VID_2E8A&PID_1008&MI_00", 3, {0, 1, 3}},
    {nullptr, 5, {0, 1, 2, 3, 4}},
};

// By mode index, the value of "xfermode".
inline constexpr const char16_t* kTransferModeNames[] = {
    u"Isochronous", u"Vandrel mode1", u"Vandrel mode2", u"Vandrel mode3", u"Vandrel mode4",
};

// The first entry matching the instance id (the last entry matches every id).
const HardwareModeEntry& findHardwareModes(const char16_t* instanceId);
