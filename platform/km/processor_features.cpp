/*
 * Probes CPUID and XCR0 once, on the first ExIsProcessorFeaturePresent call, and answers a fixed
 * set of feature numbers from the cached result. A feature counts only when the processor reports
 * it and XCR0 shows that the registers it needs are saved. When the compiler gives no cpuid
 * access, or the target is not x86, every answer is FALSE.
 */
#include "platform/km/processor_features.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define ORVANE_HAS_CPUID 1
#endif

namespace {

struct Features {
  bool ssse3 = false, avx2 = false, avx512f = false, avx512vbmi = false, avx512vnni = false;
};

Features Probe() {
  Features f;
#if defined(ORVANE_HAS_CPUID)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.ssse3 = (ecx & bit_SSSE3) != 0;
  // Without OSXSAVE, XGETBV cannot be run, so only SSSE3 can be reported.
  if ((ecx & bit_OSXSAVE) == 0) return f;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // XCR0: SSE and AVX state (bits 1-2); mask registers and both upper parts of the ZMM registers (5-7).
  const bool avxSaved = (low & 0x6) == 0x6, avx512Saved = avxSaved && (low & 0xE0) == 0xE0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  f.avx2 = avxSaved && (ebx & bit_AVX2) != 0;
  f.avx512f = avx512Saved && (ebx & bit_AVX512F) != 0;
  // VBMI is reported only together with the foundation, BW and DQ, so code that checks this one
  // number can use all four.
  f.avx512vbmi =
      f.avx512f && (ebx & bit_AVX512BW) != 0 && (ebx & bit_AVX512DQ) != 0 && (ecx & bit_AVX512VBMI) != 0;
  f.avx512vnni = f.avx512f && (ecx & bit_AVX512VNNI) != 0;
#endif
  return f;
}

}  // namespace

BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature) {
  // The function-local static runs the probe once and is thread-safe under the language rules.
  static const Features features = Probe();
  switch (ProcessorFeature) {
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE:
      return features.ssse3;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
      return features.avx2;
    case PF_AVX512F_INSTRUCTIONS_AVAILABLE:
      return features.avx512f;
    case PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE:
      return features.avx512vbmi;
    case PF_AVX512_VNNI_INSTRUCTIONS_AVAILABLE:
      return features.avx512vnni;
    // Any other number, including ones Windows defines, is reported as absent.
    default:
      return FALSE;
  }
}
