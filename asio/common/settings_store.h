// The per-user settings store shared by the isochronous ASIO driver and the control panel, and the
// machine-wide transfer mode the kernel drivers read at device start.
#pragma once

#include "include/settings_table.h"
#include "platform/win32/windows.h"

// Results: 0 success; -1 bad arguments, -2 key cannot be opened, -3 defaults cannot be created,
// -4 value missing or of the wrong type or size, -5 write failed.
class CmnRegUtil {
 public:
  CmnRegUtil() = default;
  // A store over another driver's table (same key, same rules).
  explicit CmnRegUtil(const UserSettingsLayout& layout) : layout_(layout) {}
  virtual ~CmnRegUtil();
  // The one overridable operation: every typed writer goes through it, so a subclass sees each write.
  virtual int setValue(int id, const void* data, DWORD length);

  // Reads the record's value into `buffer`, which must hold the record's size. A text comes back
  // terminated; any failure after the argument checks leaves the buffer empty (zeroed).
  int getValue(int id, void* buffer, DWORD length);
  // Creates the settings key with its defaults: 1 when it did, 0 when the key existed or a write failed.
  int createDefaults();

  DWORD getBufferSizeIndex();
  DWORD getSamplingRate();
  // `characters` counts the whole buffer, terminator included (kSelectedIdBufferChars).
  int getSelected(WCHAR* buffer, DWORD characters);
  int setBufferSizeIndex(DWORD value);
  int setSamplingRate(DWORD value);
  // The text without its terminator; the empty text is refused (-1).
  int setSelected(const WCHAR* text);

  static const UserSettingRecord* findRecord(int id);
  // The record of this store's table.
  const UserSettingRecord* record(int id) const;

 private:
  UserSettingsLayout layout_ = kUserSettingsLayout;
};

// 0 when the key or value is missing, not a 4-byte REG_DWORD, or unreadable.
DWORD readTransferMode();
// Writes into the existing key only; a failure is only traced.
void writeTransferMode(DWORD mode);
