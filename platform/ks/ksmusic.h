// Music (MIDI) kernel-streaming definitions: the music data range and the format, technology and node
// GUIDs that MIDI filters use.
#pragma once

#include "platform/ks/ksmedia.h"

struct KSDATARANGE_MUSIC {
  KSDATARANGE DataRange;
  GUID Technology;
  ULONG Channels;
  ULONG Notes;
  ULONG ChannelMask;
};
using PKSDATARANGE_MUSIC = KSDATARANGE_MUSIC*;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "92 bytes of fields, padded by the 8-byte alignment");
static_assert(offsetof(KSDATARANGE_MUSIC, Technology) == 64);

// The music family shares one tail.
constexpr GUID KsMusicGuid(ULONG data1, USHORT data2, USHORT data3) {
  return {data1, data2, data3, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
}
inline constexpr GUID KSDATAFORMAT_TYPE_MUSIC = KsMusicGuid(0xE725D360, 0x62CC, 0x11CF);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI = KsMusicGuid(0x1D262760, 0xE957, 0x11CF);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS = KsMusicGuid(0x2CA15FA0, 0x6CFE, 0x11CF);
inline constexpr GUID KSMUSIC_TECHNOLOGY_PORT = KsMusicGuid(0x86C92E60, 0x62E8, 0x11CF);

// USB terminal type 0x0713 (synthesizer).
inline constexpr GUID KSNODETYPE_SYNTHESIZER = KsUsbTerminalNodeType(0x0713);
static_assert(KSNODETYPE_SYNTHESIZER.Data1 == 0xDFF220F3u);
