// The reference string under which both kernel drivers register their wave subdevice. The kernel
// appends "_" and the current rate in hertz; user mode cuts a device-interface path at "\" followed by
// this string to derive the path of the private channel, so the path is the same at every rate.
#pragma once

// A macro as well as a constant so that the kernel's rate-named variants can be built by literal
// concatenation: WAVE_SUBDEVICE_REFERENCE u"_44100".
#define WAVE_SUBDEVICE_REFERENCE u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}"
#define WAVE_SUBDEVICE_REFERENCE_A "{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}"

inline constexpr char16_t kWaveSubdeviceReference[] = WAVE_SUBDEVICE_REFERENCE;
inline constexpr char kWaveSubdeviceReferenceA[] = WAVE_SUBDEVICE_REFERENCE_A;
