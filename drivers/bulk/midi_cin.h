// USB-MIDI 1.0 event packets: 4 bytes, byte 0 the cable number (high nibble) and code index number (low
// nibble), bytes 1-3 the MIDI bytes. The code index number tells how many of them a packet carries.
#pragma once

#include "platform/km/nt_types.h"

namespace drivers::bulk {

inline constexpr ULONG kMidiPacketBytes = 4;
inline constexpr ULONG kMidiMaxCables = 16;

// MIDI bytes per packet, by code index number.
inline constexpr UCHAR UsbMidiCinLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// Code index numbers the render side sets itself.
inline constexpr UCHAR kCinTwoByteCommon = 0x2;
inline constexpr UCHAR kCinThreeByteCommon = 0x3;
inline constexpr UCHAR kCinSysExContinues = 0x4;
inline constexpr UCHAR kCinSysExEnds1 = 0x5;  // also a one-byte system common message
inline constexpr UCHAR kCinSingleByte = 0xF;

}  // namespace drivers::bulk
