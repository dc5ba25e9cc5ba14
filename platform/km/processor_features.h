// Which instruction-set extensions the processor has and the system saves the registers of: the one probe
// behind ExIsProcessorFeaturePresent here and IsProcessorFeaturePresent
// (platform/win32/processor_features.h). It asks CPUID and XCR0 once.
#pragma once

#include "platform/km/nt_types.h"

inline constexpr ULONG PF_SSSE3_INSTRUCTIONS_AVAILABLE = 36;
inline constexpr ULONG PF_AVX2_INSTRUCTIONS_AVAILABLE = 40;     // with the 256-bit registers saved
inline constexpr ULONG PF_AVX512F_INSTRUCTIONS_AVAILABLE = 41;  // with the mask and 512-bit registers saved
// Windows numbers no AVX-512 extension past the foundation, and its code asks CPUID for them; the stand-in
// answers this number of its own for the byte picks (VBMI) with the byte and doubleword forms (BW, DQ).
inline constexpr ULONG PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE = 128;
// And this one for the saturating dot products (VNNI) with the foundation.
inline constexpr ULONG PF_AVX512_VNNI_INSTRUCTIONS_AVAILABLE = 129;

BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature);
