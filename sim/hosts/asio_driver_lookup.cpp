/*
 * Lists the ASIO drivers registered under HKLM SOFTWARE\ASIO. A subkey is kept only when its CLSID
 * value parses and that class's InprocServer32 default value names an existing file.
 * FindAsioDriver searches this list by name, ignoring case.
 */
#include "sim/hosts/asio_driver_lookup.h"

#include "platform/com/guid_text.h"
#include "platform/win32/windows.h"

namespace sim::hosts {

namespace {

bool ReadText(HKEY root, const std::u16string& path, const char16_t* value, std::u16string* text) {
  WCHAR buffer[MAX_PATH] = {};
  // The size leaves the last WCHAR of the zeroed buffer unused, so the text stays terminated;
  // longer values fail the read and the entry is skipped.
  DWORD bytes = sizeof buffer - sizeof(WCHAR);
  if (RegGetValueW(root, path.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) return false;
  *text = buffer;
  // An empty value counts as missing.
  return !text->empty();
}

}  // namespace

std::vector<InstalledAsioDriver> InstalledAsioDrivers() {
  std::vector<InstalledAsioDriver> drivers;
  HKEY asio = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return drivers;
  WCHAR name[256];
  // Enumeration stops at the first call that does not succeed.
  for (DWORD i = 0; RegEnumKeyW(asio, i, name, 256) == ERROR_SUCCESS; ++i) {
    InstalledAsioDriver d;
    d.name = name;
    std::u16string clsidText;
    if (!ReadText(asio, d.name, u"CLSID", &clsidText) || FAILED(CLSIDFromString(clsidText.c_str(), &d.clsid)))
      continue;
    // A null value name reads the key's default value.
    if (!ReadText(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText + u"\\InprocServer32", nullptr, &d.serverPath) ||
        GetFileAttributesW(d.serverPath.c_str()) == INVALID_FILE_ATTRIBUTES)
      continue;
    drivers.push_back(std::move(d));
  }
  RegCloseKey(asio);
  return drivers;
}

bool FindAsioDriver(std::u16string_view name, CLSID* clsid) {
  for (const auto& d : InstalledAsioDrivers()) {
    if (!platform::win32::EqualNoCase(d.name, name)) continue;
    *clsid = d.clsid;
    return true;
  }
  return false;
}

}  // namespace sim::hosts
