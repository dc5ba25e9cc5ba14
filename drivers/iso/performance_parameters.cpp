/*
 * Reads one direction's two tuning values from the machine-wide performance key and clamps them.
 * ReadTransferTuning does this for render and then for capture, falling back to IsoTuning's
 * defaults for a direction whose call rejects its arguments. The result bits record which values
 * were defaulted or limited, and each direction's outcome is traced.
 */
#include "drivers/iso/performance_parameters.h"

#include "drivers/common/driver_trace.h"

namespace drivers::iso {

namespace {

// Capture's first value may ask for at most 1 ms; render's first value and both second values may
// go up to kTuningLimit.
constexpr ULONG kCaptureFirstLimit = 1;

// One REG_DWORD entry, type-checked: a value of another type cannot write past the ULONG it lands in.
RTL_QUERY_REGISTRY_TABLE DwordEntry(PCWSTR name, PULONG value, PULONG fallback) {
  RTL_QUERY_REGISTRY_TABLE entry{};
  entry.Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  entry.Name = const_cast<PWSTR>(name);
  entry.EntryContext = value;
  // The upper bits of DefaultType name the type the stored value must have for the type check; the
  // lower bits give the type of DefaultData.
  entry.DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
  entry.DefaultData = fallback;
  entry.DefaultLength = sizeof(ULONG);
  return entry;
}

}  // namespace

LONG ReadPerformanceParameters(BOOLEAN capture, PULONG first, PULONG second, ULONG defaultFirst,
                               ULONG defaultSecond) {
  if (first == nullptr || second == nullptr) return -1;
  const ULONG firstLimit = capture ? kCaptureFirstLimit : kTuningLimit;
  if (defaultFirst == 0 || defaultFirst > firstLimit || defaultSecond == 0 || defaultSecond > kTuningLimit)
    return -2;

  // A value of 0 counts as absent: the defaults given to the query are 0 too, so both read the same.
  ULONG absent = 0;
  ULONG readFirst = 0;
  ULONG readSecond = 0;
  // The zeroed third entry ends the table.
  RTL_QUERY_REGISTRY_TABLE table[3] = {
      DwordEntry(capture ? u"param3" : u"param1", &readFirst, &absent),
      DwordEntry(capture ? u"param4" : u"param2", &readSecond, &absent),
      {},
  };
  const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kPerformanceKey, table, nullptr, nullptr);
  // Any query failure, a type mismatch included, returns kTuningKeyMissing with both defaults
  // written.
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_INFORMATION, "ReadPerformanceParameters(%s): query failed 0x%08x; defaults",
                capture ? "capture" : "render", status);
    *first = defaultFirst;
    *second = defaultSecond;
    return kTuningKeyMissing;
  }
  LONG result = 0;
  // Render with param1 at 12 and param2 absent: the first value is limited to 8 (bit 4) and the
  // second takes its default (bit 8), so the result is 12.
  if (readFirst == 0) {
    readFirst = defaultFirst;
    result |= kTuningFirstDefaulted;
  } else if (readFirst > firstLimit) {
    readFirst = firstLimit;
    result |= kTuningFirstLimited;
  }
  if (readSecond == 0) {
    readSecond = defaultSecond;
    result |= kTuningSecondDefaulted;
  } else if (readSecond > kTuningLimit) {
    readSecond = kTuningLimit;
    result |= kTuningSecondLimited;
  }
  *first = readFirst;
  *second = readSecond;
  return result;
}

IsoTuning ReadTransferTuning() {
  IsoTuning tuning;
  const IsoTuning defaults;
  LONG result = ReadPerformanceParameters(FALSE, &tuning.renderMs, &tuning.renderTransfers,
                                          defaults.renderMs, defaults.renderTransfers);
  // A negative result means nothing was written, so the direction's defaults are set here.
  if (result < 0) {
    tuning.renderMs = defaults.renderMs;
    tuning.renderTransfers = defaults.renderTransfers;
  }
  DriverTrace(TRACE_LEVEL_INFORMATION, "tuning: render %u ms x %u (%d)", tuning.renderMs,
              tuning.renderTransfers, result);
  result = ReadPerformanceParameters(TRUE, &tuning.captureMs, &tuning.captureTransfers,
                                     defaults.captureMs, defaults.captureTransfers);
  if (result < 0) {
    tuning.captureMs = defaults.captureMs;
    tuning.captureTransfers = defaults.captureTransfers;
  }
  DriverTrace(TRACE_LEVEL_INFORMATION, "tuning: capture %u ms x %u (%d)", tuning.captureMs,
              tuning.captureTransfers, result);
  return tuning;
}

}  // namespace drivers::iso
