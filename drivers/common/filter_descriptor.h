// The kernel-streaming filter both drivers' CUSBAudioCL::BuildFilter make of the entity graph: pin and node records
// of 144 bytes whose private tails chain them into one capture and one render path, the node types of
// feature-unit control groups, and the node types and diagnostic names of USB terminal types.
#pragma once

#include "drivers/common/driver_pool.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/pcfilter.h"

// Each driver has its own entity classes under this name.
class CUSBAudioEntity;

// Node automation tables the filter's nodes carry; the WaveRT miniport provides them.
struct FilterAutomationTables {
  const PCAUTOMATION_TABLE* filter;
  const PCAUTOMATION_TABLE* mute;
  const PCAUTOMATION_TABLE* volume;
};

// The private tail of every pin and node record, at the same offset in both so a chain can hold either.
// Once the filter is built each path is a ring through its own records (no separate head), and a node
// placed on no path links to itself.
struct FilterChainLink {
  CUSBAudioEntity* entity;  // the terminal of a pin, the unit of a node; null for the converter nodes
  ULONG index;              // pin or node index
  ULONG isPin;
  LIST_ENTRY chain;  // unlinked: points at itself
};
static_assert(sizeof(FilterChainLink) == 32);

inline constexpr ULONG kFilterRecordSize = 144;
inline constexpr ULONG kFilterLinkOffset = 112;

struct FilterPinRecord {
  PCPIN_DESCRIPTOR pin;
  FilterChainLink link;
};
static_assert(sizeof(FilterPinRecord) == kFilterRecordSize);
static_assert(offsetof(FilterPinRecord, link) == kFilterLinkOffset);

struct FilterNodeRecord {
  PCNODE_DESCRIPTOR node;
  UCHAR reserved[kFilterLinkOffset - sizeof(PCNODE_DESCRIPTOR)];
  FilterChainLink link;
};
static_assert(sizeof(FilterNodeRecord) == kFilterRecordSize);
static_assert(offsetof(FilterNodeRecord, link) == kFilterLinkOffset);

// Pool tag of the filter's own copies of its data ranges.
inline constexpr ULONG kPoolTagDataRanges = PoolTag("datr");

// Which automation table a node carries.
enum class NodeAutomation : UCHAR { None, Mute, Volume };

// Feature-unit control groups in node order: one node per group that any channel offers.
struct FeatureNodeGroup {
  UCHAR controls[4];
  UCHAR controlCount;
  const GUID* type;
  NodeAutomation automation;
};
inline constexpr FeatureNodeGroup kFeatureNodeGroups[] = {
    {{0}, 1, &KSNODETYPE_MUTE, NodeAutomation::Mute},
    {{1}, 1, &KSNODETYPE_VOLUME, NodeAutomation::Volume},
    {{2, 3, 4, 8}, 4, &KSNODETYPE_TONE, NodeAutomation::None},  // bass, mid, treble, bass boost
    {{5}, 1, &KSNODETYPE_EQUALIZER, NodeAutomation::None},
    {{6}, 1, &KSNODETYPE_AGC, NodeAutomation::None},
    {{7}, 1, &KSNODETYPE_DELAY, NodeAutomation::None},
    {{9}, 1, &KSNODETYPE_LOUDNESS, NodeAutomation::None},
    {{10}, 1, &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::None},
    {{11}, 1, &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::None},
    {{12}, 1, &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::None},
    {{13}, 1, &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::None},
    {{14}, 1, &KSNODETYPE_DEV_SPECIFIC, NodeAutomation::None},
};

// USB terminal types that have a kernel-streaming node type, with their diagnostic names.
struct TerminalTypeRow {
  USHORT type;
  GUID nodeType;
  const char* name;
};
#define ORVANE_TERMINAL(type, name) \
  { type, KsUsbTerminalNodeType(type), name }
inline constexpr TerminalTypeRow kTerminalTypes[] = {
    ORVANE_TERMINAL(0x0201, "MICROPHONE"),
    ORVANE_TERMINAL(0x0202, "DESKTOP_MICROPHONE"),
    ORVANE_TERMINAL(0x0203, "PERSONAL_MICROPHONE"),
    ORVANE_TERMINAL(0x0204, "OMNI_DIRECTIONAL_MICROPHONE"),
    ORVANE_TERMINAL(0x0205, "MICROPHONE_ARRAY"),
    ORVANE_TERMINAL(0x0206, "PROCESSING_MICROPHONE_ARRAY"),
    ORVANE_TERMINAL(0x0301, "SPEAKER"),
    ORVANE_TERMINAL(0x0302, "HEADPHONES"),
    ORVANE_TERMINAL(0x0303, "HEAD_MOUNTED_DISPLAY_AUDIO"),
    ORVANE_TERMINAL(0x0304, "DESKTOP_SPEAKER"),
    ORVANE_TERMINAL(0x0305, "ROOM_SPEAKER"),
    ORVANE_TERMINAL(0x0306, "COMMUNICATION_SPEAKER"),
    ORVANE_TERMINAL(0x0307, "LOW_FREQUENCY_EFFECTS_SPEAKER"),
    ORVANE_TERMINAL(0x0401, "HANDSET"),
    ORVANE_TERMINAL(0x0402, "HEADSET"),
    ORVANE_TERMINAL(0x0403, "SPEAKERPHONE_NO_ECHO_REDUCTION"),
    ORVANE_TERMINAL(0x0404, "ECHO_SUPPRESSING_SPEAKERPHONE"),
    ORVANE_TERMINAL(0x0405, "ECHO_CANCELING_SPEAKERPHONE"),
    ORVANE_TERMINAL(0x0501, "PHONE_LINE"),
    ORVANE_TERMINAL(0x0502, "TELEPHONE"),
    ORVANE_TERMINAL(0x0503, "DOWN_LINE_PHONE"),
    ORVANE_TERMINAL(0x0601, "ANALOG_CONNECTOR"),
    ORVANE_TERMINAL(0x0602, "DIGITAL_AUDIO_INTERFACE"),
    ORVANE_TERMINAL(0x0603, "LINE_CONNECTOR"),
    ORVANE_TERMINAL(0x0604, "LEGACY_AUDIO_CONNECTOR"),
    ORVANE_TERMINAL(0x0605, "SPDIF_INTERFACE"),
    ORVANE_TERMINAL(0x0606, "1394_DA_STREAM"),
    ORVANE_TERMINAL(0x0607, "1394_DV_STREAM_SOUNDTRACK"),
    ORVANE_TERMINAL(0x0701, "LEVEL_CALIBRATION_NOISE_SOURCE"),
    ORVANE_TERMINAL(0x0702, "EQUALIZATION_NOISE"),
    ORVANE_TERMINAL(0x0703, "CD_PLAYER"),
    ORVANE_TERMINAL(0x0704, "DAT_IO_DIGITAL_AUDIO_TAPE"),
    ORVANE_TERMINAL(0x0705, "DCC_IO_DIGITAL_COMPACT_CASSETTE"),
    ORVANE_TERMINAL(0x0706, "MINIDISK"),
    ORVANE_TERMINAL(0x0707, "ANALOG_TAPE"),
    ORVANE_TERMINAL(0x0708, "PHONOGRAPH"),
    ORVANE_TERMINAL(0x0709, "VCR_AUDIO"),
    ORVANE_TERMINAL(0x070A, "VIDEO_DISC_AUDIO"),
    ORVANE_TERMINAL(0x070B, "DVD_AUDIO"),
    ORVANE_TERMINAL(0x070C, "TV_TUNER_AUDIO"),
    ORVANE_TERMINAL(0x070D, "SATELLITE_RECEIVER_AUDIO"),
    ORVANE_TERMINAL(0x070E, "CABLE_TUNER_AUDIO"),
    ORVANE_TERMINAL(0x070F, "DSS_AUDIO"),
    ORVANE_TERMINAL(0x0710, "RADIO_RECEIVER"),
    ORVANE_TERMINAL(0x0711, "RADIO_TRANSMITTER"),
    ORVANE_TERMINAL(0x0712, "MULTITRACK_RECORDER"),
    ORVANE_TERMINAL(0x0713, "SYNTHESIZER"),
};
#undef ORVANE_TERMINAL
static_assert(RTL_NUMBER_OF(kTerminalTypes) == 47);

// Audio node types and their diagnostic names (some carry a trailing blank).
struct NodeTypeNameRow {
  const GUID* type;
  const char* name;
};
inline constexpr NodeTypeNameRow kNodeTypeNames[] = {
    {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_ADC, "ADC"},
    {&KSNODETYPE_SRC, "SRC"},
    {&KSNODETYPE_SUPERMIX, "SUPERMIX"},
    {&KSNODETYPE_MUX, "MUX "},
    {&KSNODETYPE_DEMUX, "DEMUX"},
    {&KSNODETYPE_SUM, "SUM"},
    {&KSNODETYPE_MUTE, "MUTE "},
    {&KSNODETYPE_VOLUME, "VOLUME "},
    {&KSNODETYPE_TONE, "TONE "},
    {&KSNODETYPE_EQUALIZER, "EQUALIZER "},
    {&KSNODETYPE_AGC, "AGC "},
    {&KSNODETYPE_NOISE_SUPPRESS, "NOISE_SUPPRESS"},
    {&KSNODETYPE_DELAY, "DELAY "},
    {&KSNODETYPE_LOUDNESS, "LOUDNESS "},
    {&KSNODETYPE_PROLOGIC_DECODER, "PROLOGIC_DECODER"},
    {&KSNODETYPE_STEREO_WIDE, "STEREO_WIDE"},
    {&KSNODETYPE_REVERB, "REVERB"},
    {&KSNODETYPE_CHORUS, "CHORUS"},
    {&KSNODETYPE_3D_EFFECTS, "3D_EFFECTS"},
    {&KSNODETYPE_PARAMETRIC_EQUALIZER, "PARAMETRIC_EQUALIZER"},
    {&KSNODETYPE_UPDOWN_MIX, "UPDOWN_MIX"},
    {&KSNODETYPE_DYN_RANGE_COMPRESSOR, "DYN_RANGE_COMPRESSOR"},
    {&KSNODETYPE_ACOUSTIC_ECHO_CANCEL, "ACOUSTIC_ECHO_CANCEL"},
    {&KSNODETYPE_MICROPHONE_ARRAY_PROCESSOR, "MICROPHONE_ARRAY_PROCESSOR"},
    {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
    {&KSNODETYPE_SURROUND_ENCODER, "SURROUND_ENCODER"},
    {&KSNODETYPE_PEAKMETER, "PEAKMETER"},
};

// The node type of a USB terminal type, or null when it has none.
const GUID* GetNodeTypeGuid(USHORT terminalType);
// A name for the trace log: terminal and node types by name, "USB streaming" for KSCATEGORY_AUDIO,
// "Unknown" for anything else.
const char* GetTerminalTypeName(const GUID* type);

// The static range every bridge pin carries.
extern KSDATARANGE gBridgeDataRange;
extern PKSDATARANGE gBridgeDataRanges[1];

// A filter's own copy of a pin's data ranges (tag 'datr'): one block of the pointer array, then the 88-byte
// records; the attribute list that ends the array on Windows 8.1 and later stays the static one. Null when
// out of pool. The filter keeps it, so the interface's ranges may be rebuilt while an old filter is in use.
PKSDATARANGE* CopyDataRanges(PKSDATARANGE const* ranges, ULONG count);
// Zeroes `filter` and sets its record sizes and filter automation table, as every build starts.
void StartFilterDescriptor(PCFILTER_DESCRIPTOR* filter, const FilterAutomationTables& automation);
// Frees the pins with their own range copies, the nodes and the connections, and zeroes the counts.
void FreeFilterDescriptor(PCFILTER_DESCRIPTOR* filter);
