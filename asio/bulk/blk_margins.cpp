#include "asio/bulk/blk_margins.h"

#include <cstring>
#include <string>

#include "platform/win32/windows.h"

namespace {

// Until read, the kernel driver's defaults: without registry values it places render data one buffer
// ahead, and the output latency reported must count that buffer.
MarginFormulaTable superSpeedTable = kDefaultMarginFormulaTable;
MarginFormulaTable highSpeedTable = kDefaultMarginFormulaTable;

bool ReadTable(HKEY key, const char16_t* value, MarginFormulaTable* table) {
  MarginFormulaTable read{};
  DWORD bytes = sizeof read;
  if (RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &bytes) != ERROR_SUCCESS)
    return false;
  // A shorter value fills the start of the table; the rest keeps what it held.
  std::memcpy(table, &read, bytes);
  return true;
}

}  // namespace

bool readMarginFormulas(const char16_t* serviceName) {
  // Each read starts from the defaults, as the kernel driver's does at every load: tables an earlier init
  // of this process read and since removed are not the kernel's.
  resetMarginFormulas();
  if (serviceName == nullptr || *serviceName == 0) return false;
  const std::u16string path =
      std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + serviceName + MARGIN_FORMULA_PARAMETERS_SUBKEY;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const bool ok = ReadTable(key, MARGIN_FORMULA_SS_VALUE, &superSpeedTable) &&
                  ReadTable(key, MARGIN_FORMULA_HS_VALUE, &highSpeedTable);
  RegCloseKey(key);
  return ok;
}

std::uint32_t computeMargin(std::uint32_t busSpeed, std::uint32_t rate, std::uint32_t frames) {
  if (busSpeed == 3) return EvaluateMarginFormulaTable(superSpeedTable, rate, frames);
  if (busSpeed == 2) return EvaluateMarginFormulaTable(highSpeedTable, rate, frames);
  return 0;
}

void resetMarginFormulas() {
  superSpeedTable = kDefaultMarginFormulaTable;
  highSpeedTable = kDefaultMarginFormulaTable;
}
