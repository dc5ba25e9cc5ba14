// Reference strings of the wave subdevice by the adapter's subdevice rate. The rate suffix makes the
// filter's device interface change with the device's rate, so the audio stack sees a new filter; a rate
// without a row gets no wave subdevice at all.
#pragma once

#include "include/wave_subdevice.h"
#include "platform/km/nt_types.h"

struct WaveSubdeviceName {
  ULONG rate;  // Hz; 0 while the device has no rate set
  PCWSTR name;
};

// Twelve rows and an end marker (null name; rate 0 alone does not end the table).
inline constexpr WaveSubdeviceName WaveSubdeviceNames[] = {
    {0, WAVE_SUBDEVICE_REFERENCE},
    {32000, WAVE_SUBDEVICE_REFERENCE u"_32000"},
    {44100, WAVE_SUBDEVICE_REFERENCE u"_44100"},
    {48000, WAVE_SUBDEVICE_REFERENCE u"_48000"},
    {88200, WAVE_SUBDEVICE_REFERENCE u"_88200"},
    {96000, WAVE_SUBDEVICE_REFERENCE u"_96000"},
    {176400, WAVE_SUBDEVICE_REFERENCE u"_176400"},
    {192000, WAVE_SUBDEVICE_REFERENCE u"_192000"},
    {352800, WAVE_SUBDEVICE_REFERENCE u"_352800"},
    {384000, WAVE_SUBDEVICE_REFERENCE u"_384000"},
    {705600, WAVE_SUBDEVICE_REFERENCE u"_705600"},
    {768000, WAVE_SUBDEVICE_REFERENCE u"_768000"},
    {0, nullptr},
};

// The name for a rate, or null when the rate has none.
inline PCWSTR LookupWaveSubdeviceName(ULONG rate) {
  for (const WaveSubdeviceName* row = WaveSubdeviceNames; row->name != nullptr; ++row)
    if (row->rate == rate) return row->name;
  return nullptr;
}
