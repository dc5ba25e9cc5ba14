/*
 * Holds the two latency-margin formula tables and fills them from the registry.
 * ReadMarginFormulaParameters appends the Parameters subkey to the service path, reads each table
 * into its global through ReadMarginFormulaValue and traces every entry. EvaluateMarginFormula
 * then picks a table by bus speed and hands it to EvaluateMarginFormulaTable. A table whose read
 * fails keeps the default it was initialised with.
 */
#include "drivers/bulk/margin.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

MarginFormulaTable gMarginFormulaSS = kDefaultMarginFormulaTable;
MarginFormulaTable gMarginFormulaHS = kDefaultMarginFormulaTable;

namespace {

// KEY_VALUE_FULL_INFORMATION's fixed part as the read buffer is sized: five ULONGs and one name character,
// padded.
constexpr ULONG kFullInformationHeaderAllowance = 24;

void TraceMarginTable(const char* name, const MarginFormulaTable& table) {
  for (ULONG c = 0; c < kMarginRateClassCount; ++c) {
    for (ULONG e = 0; e < kMarginEntriesPerClass; ++e) {
      const MarginFormulaEntry& entry = table.classes[c][e];
      BlkTrace(TRACE_LEVEL_INFORMATION, "Margin Formula %s class %u entry %u: limit %u x %u / %u + %u", name,
               c, e, entry.frameLimit, entry.multiplier, entry.divisor, entry.addend);
    }
  }
}

}  // namespace

NTSTATUS ReadMarginFormulaValue(PCWSTR keyPath, PCWSTR valueName, void* destination, ULONG size) {
  // A size that is not whole entries, or any null argument, fails before the key is opened.
  if (keyPath == nullptr || valueName == nullptr || destination == nullptr ||
      size % sizeof(MarginFormulaEntry) != 0)
    return STATUS_UNSUCCESSFUL;

  UNICODE_STRING path;
  RtlInitUnicodeString(&path, keyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  // Room for exactly the table: a longer value does not fit and fails the query, so a table from a newer
  // layout is never taken in part.
  const ULONG bufferSize = size + name.Length + kFullInformationHeaderAllowance;
  auto* info =
      static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bufferSize, kPoolTagDriver));
  if (info == nullptr) {
    ZwClose(key);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(info, bufferSize);
  ULONG resultLength = 0;
  // The buffer holds exactly size bytes of data, so a longer value makes the query fail and the
  // destination is left untouched; that failing status is returned.
  status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, bufferSize, &resultLength);
  if (NT_SUCCESS(status)) {
    // A short value leaves the rest of the table zero; never read past what the query filled.
    const ULONG available = info->DataOffset < bufferSize ? bufferSize - info->DataOffset : 0;
    ULONG copy = size;
    // For example, a 32-byte value read into a 64-byte table copies 32 bytes and zeroes the last
    // 32. copy never exceeds size, so the zeroing length cannot wrap.
    if (copy > info->DataLength) copy = info->DataLength;
    if (copy > available) copy = available;
    RtlCopyMemory(destination, reinterpret_cast<const UCHAR*>(info) + info->DataOffset, copy);
    RtlZeroMemory(static_cast<UCHAR*>(destination) + copy, size - copy);
  }
  ExFreePoolWithTag(info, kPoolTagDriver);
  ZwClose(key);
  return status;
}

void ReadMarginFormulaParameters(PCUNICODE_STRING registryPath) {
  if (registryPath == nullptr || registryPath->Buffer == nullptr) return;
  static constexpr WCHAR kParameters[] = MARGIN_FORMULA_PARAMETERS_SUBKEY;
  // Length counts bytes, not characters, and the buffer need not be null-terminated, so the path
  // is copied by count.
  const SIZE_T pathChars = registryPath->Length / sizeof(WCHAR);
  const SIZE_T bufferChars = pathChars + 128;
  static_assert(RTL_NUMBER_OF(kParameters) <= 128);
  auto* path =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bufferChars * sizeof(WCHAR), kPoolTagDriver));
  if (path == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "ReadMarginFormulaParameters: no pool for the key path");
    return;
  }
  RtlCopyMemory(path, registryPath->Buffer, pathChars * sizeof(WCHAR));
  // sizeof(kParameters) includes its terminating null, which ends the joined path for
  // RtlInitUnicodeString; the 128 spare characters cover it, as the static_assert checks.
  RtlCopyMemory(path + pathChars, kParameters, sizeof(kParameters));

  // Each read stands alone: a failed SS read does not stop the HS read, and each status is only
  // traced.
  NTSTATUS status =
      ReadMarginFormulaValue(path, MARGIN_FORMULA_SS_VALUE, &gMarginFormulaSS, sizeof(gMarginFormulaSS));
  BlkTrace(TRACE_LEVEL_INFORMATION, "ReadMarginFormulaParameters: Margin Formula SS status 0x%08x", status);
  status = ReadMarginFormulaValue(path, MARGIN_FORMULA_HS_VALUE, &gMarginFormulaHS, sizeof(gMarginFormulaHS));
  BlkTrace(TRACE_LEVEL_INFORMATION, "ReadMarginFormulaParameters: Margin Formula HS status 0x%08x", status);
  ExFreePoolWithTag(path, kPoolTagDriver);

  // Traced after both reads, so the log shows the values in use, defaults included.
  TraceMarginTable("SS", gMarginFormulaSS);
  TraceMarginTable("HS", gMarginFormulaHS);
}

ULONG EvaluateMarginFormula(ULONG busSpeed, ULONG rate, ULONG frames) {
  // Any speed but super, including high and unknown values, uses the HS table.
  const MarginFormulaTable& table = busSpeed == kBusSpeedSuper ? gMarginFormulaSS : gMarginFormulaHS;
  return EvaluateMarginFormulaTable(table, rate, frames);
}

}  // namespace drivers::bulk
