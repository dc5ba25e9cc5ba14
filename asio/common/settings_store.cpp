/*
 * Reads and writes per-user settings under HKEY_CURRENT_USER by record id, a layout table giving
 * each value's name, registry type and size, and the machine-wide transfer mode under
 * HKEY_LOCAL_MACHINE. getValue creates the key with its defaults on first use and checks the type
 * and size of what it reads; setValue checks lengths against the records. The typed accessors only
 * wrap these two.
 */
#include "asio/common/settings_store.h"

#include <cstring>

#include "include/settings_keys.h"

namespace {

// Largest data a record holds: a text keeps room for the terminator its readers add.
DWORD MaxStored(const UserSettingRecord& r) {
  // For example, a 64-byte text record reads or stores at most 62 bytes, so 31 characters and the
  // terminator fit its reader's buffer.
  return r.type == kSettingTypeSz ? r.size - sizeof(WCHAR) : r.size;
}

bool OpenSettings(REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, access | KEY_WOW64_64KEY, key) ==
         ERROR_SUCCESS;
}

void Clear(void* buffer, DWORD length) {
  if (buffer != nullptr && length != 0) std::memset(buffer, 0, length);
}

}  // namespace

CmnRegUtil::~CmnRegUtil() = default;

namespace {

const UserSettingRecord* FindIn(const UserSettingsLayout& layout, int id) {
  for (std::uint32_t i = 0; i < layout.recordCount; ++i)
    if (id >= 0 && layout.records[i].id == static_cast<std::uint32_t>(id)) return &layout.records[i];
  return nullptr;
}

}  // namespace

const UserSettingRecord* CmnRegUtil::findRecord(int id) { return FindIn(kUserSettingsLayout, id); }
const UserSettingRecord* CmnRegUtil::record(int id) const { return FindIn(layout_, id); }

int CmnRegUtil::createDefaults() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition) != ERROR_SUCCESS)
    return 0;
  int result = 1;
  // An existing key keeps its values: no default overwrites what was set before.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    result = 0;
  } else {
    const BYTE empty[kSelectedDefaultBytes] = {};
    if (RegSetValueExW(key, kSelectedValue, 0, REG_SZ, empty, sizeof empty) != ERROR_SUCCESS) result = 0;
    // Stops at the first failed write; each number default is written under its record's name,
    // type and size, taking the bytes from d.value.
    for (std::uint32_t i = 0; i < layout_.defaultCount && result != 0; ++i) {
      const UserSettingDefault& d = layout_.numberDefaults[i];
      const UserSettingRecord* r = record(static_cast<int>(d.id));
      if (RegSetValueExW(key, r->name, 0, r->type, reinterpret_cast<const BYTE*>(&d.value), r->size) !=
          ERROR_SUCCESS)
        result = 0;
    }
  }
  RegCloseKey(key);
  return result;
}

int CmnRegUtil::getValue(int id, void* buffer, DWORD length) {
  if (id < 0 || buffer == nullptr || length == 0) return -1;
  const UserSettingRecord* r = record(id);
  // A buffer shorter than the record is zeroed over its own length, not the record's, so nothing
  // past its end is written.
  if (r != nullptr && length < r->size) {
    Clear(buffer, length);
    return -1;
  }
  HKEY key = nullptr;
  LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (opened == ERROR_FILE_NOT_FOUND) {
    // First use on this account: create the key with its defaults. Another program creating it at the
    // same moment is as good, so only a key that is still missing counts as a failure.
    if (createDefaults() == 0 && !OpenSettings(KEY_READ, &key)) {
      if (r) Clear(buffer, r->size);
      return -3;
    }
    // When createDefaults succeeded, key is still null and is opened now; when it failed but
    // OpenSettings found a key another program made, key is already open.
    if (key == nullptr)
      opened = RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    else
      opened = ERROR_SUCCESS;
  }
  if (opened != ERROR_SUCCESS) {
    if (r) Clear(buffer, r->size);
    return -2;
  }
  if (r == nullptr) {
    RegCloseKey(key);
    return 0;
  }
  DWORD type = 0;
  DWORD got = MaxStored(*r);
  LONG e = RegQueryValueExW(key, r->name, nullptr, &type, static_cast<BYTE*>(buffer), &got);
  RegCloseKey(key);
  // A text may be shorter than its record; a number must fill it exactly.
  bool ok = e == ERROR_SUCCESS && type == r->type && (r->type == kSettingTypeSz || got == r->size);
  if (!ok) {
    Clear(buffer, r->size);
    return -4;
  }
  if (r->type == kSettingTypeSz) {
    // E.g. 10 bytes read: 5 characters, and the terminator goes at index 5, which lies inside the
    // buffer because MaxStored held back one WCHAR.
    static_cast<WCHAR*>(buffer)[got / sizeof(WCHAR)] = 0;
    // A stored odd byte count leaves half a character before the terminator: drop it.
    if (got % sizeof(WCHAR)) static_cast<BYTE*>(buffer)[got - 1] = 0;
  }
  return 0;
}

int CmnRegUtil::setValue(int id, const void* data, DWORD length) {
  if (id < 0 || data == nullptr || length == 0) return -1;
  HKEY key = nullptr;
  // The key is opened, never created, for writing, so a write fails with -2 until a read or
  // createDefaults has made the key.
  if (!OpenSettings(KEY_WRITE, &key)) return -2;
  const UserSettingRecord* r = record(id);
  int result = 0;
  if (r == nullptr) {
    result = 0;
  } else if (r->type == kSettingTypeSz ? length > MaxStored(*r) : length != r->size) {
    // What is stored must fit the readers' buffers.
    result = -1;
  } else if (RegSetValueExW(key, r->name, 0, r->type, static_cast<const BYTE*>(data), length) !=
             ERROR_SUCCESS) {
    result = -5;
  }
  RegCloseKey(key);
  return result;
}

DWORD CmnRegUtil::getBufferSizeIndex() {
  DWORD value = 0;
  return getValue(kSettingBufferSizeIndex, &value, sizeof value) == 0 ? value : 0;
}

DWORD CmnRegUtil::getSamplingRate() {
  DWORD value = 0;
  return getValue(kSettingSamplingRate, &value, sizeof value) == 0 ? value : 0;
}

int CmnRegUtil::getSelected(WCHAR* buffer, DWORD characters) {
  // Clamping keeps the byte count from wrapping: 0x80000000 characters become 0x3FFFFFFF, or
  // 0x7FFFFFFE bytes.
  if (characters > 0x7FFFFFFF / sizeof(WCHAR)) characters = 0x7FFFFFFF / sizeof(WCHAR);
  return getValue(kSettingSelected, buffer, characters * static_cast<DWORD>(sizeof(WCHAR)));
}

int CmnRegUtil::setBufferSizeIndex(DWORD value) {
  return setValue(kSettingBufferSizeIndex, &value, sizeof value);
}
int CmnRegUtil::setSamplingRate(DWORD value) { return setValue(kSettingSamplingRate, &value, sizeof value); }

int CmnRegUtil::setSelected(const WCHAR* text) {
  if (text == nullptr) return -1;
  // lstrlenW counts characters without the terminator, so 5 characters send 10 bytes, and an empty
  // text sends length 0, which setValue refuses.
  return setValue(kSettingSelected, text, static_cast<DWORD>(lstrlenW(text)) * sizeof(WCHAR));
}

DWORD readTransferMode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTransferModeKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return 0;
  DWORD mode = 0, type = 0, bytes = sizeof mode;
  LONG e = RegQueryValueExW(key, kTransferModeValue, nullptr, &type, reinterpret_cast<BYTE*>(&mode), &bytes);
  RegCloseKey(key);
  // A value of another type or size reads as 0 even when the query itself succeeded.
  return e == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof mode ? mode : 0;
}

void writeTransferMode(DWORD mode) {
  HKEY key = nullptr;
  // The kernel drivers' installation owns the key: it is opened, never created, here.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTransferModeKey, 0, KEY_WRITE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, kTransferModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
  RegCloseKey(key);
}
