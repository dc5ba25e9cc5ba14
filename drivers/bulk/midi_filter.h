// The MIDI filter's layout: for R render and K capture cables, R render streaming pins, K bridge-in pins,
// K capture streaming pins and R bridge-out pins, in that order; one node per pin; each render pin
// connects through its node and its bridge-out pin's node to that bridge pin, each bridge-in pin through
// two nodes to its capture pin.
#pragma once

#include "drivers/bulk/midi_cin.h"
#include "platform/ks/ksmusic.h"
#include "platform/ks/pcfilter.h"

namespace drivers::bulk {

inline constexpr ULONG kMidiMaxPins = 64;
inline constexpr ULONG kMidiMaxNodes = 64;
inline constexpr ULONG kMidiMaxConnections = 96;

// Bridge pin names: Data1 of these runs on with the cable.
inline constexpr GUID kMidiBridgeInName = {
    0xD1420888, 0xE27D, 0x4677, {0xB6, 0x3D, 0xB6, 0xA8, 0x61, 0x9B, 0x2F, 0xEC}};
inline constexpr GUID kMidiBridgeOutName = {
    0x9239DCFB, 0xBB59, 0x46EA, {0x93, 0xBE, 0x2B, 0x44, 0xEA, 0x2E, 0xB9, 0x29}};
// The type of every node.
inline constexpr GUID kMidiNodeType = {
    0x265E0C3F, 0xFA39, 0x4DF3, {0xAB, 0x04, 0xBE, 0x01, 0xB9, 0x1E, 0x29, 0x9A}};

struct MidiFilter {
  PCFILTER_DESCRIPTOR descriptor;
  PCPIN_DESCRIPTOR pins[kMidiMaxPins];
  PCNODE_DESCRIPTOR nodes[kMidiMaxNodes];
  PCCONNECTION_DESCRIPTOR connections[kMidiMaxConnections];
  GUID bridgeInNames[kMidiMaxCables];
  GUID bridgeOutNames[kMidiMaxCables];
};

// Fills `filter` for the cable counts (each at most 16).
void BuildMidiFilter(MidiFilter* filter, ULONG renderCables, ULONG captureCables);

// The cable of pin `pin`, or STATUS_INVALID_PARAMETER past the last pin.
NTSTATUS MidiPinCable(ULONG pin, ULONG renderCables, ULONG captureCables, PUCHAR cable);

}  // namespace drivers::bulk
