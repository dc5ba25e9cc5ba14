#include "asio/bulk/blk_margins.h"

#include <cstring>
#include <string>

#include "platform/win32/windows.h"

namespace {

// All zero until read: no margin.
MarginFormulaTable superSpeedTable{};
MarginFormulaTable highSpeedTable{};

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
  superSpeedTable = {};
  highSpeedTable = {};
}
