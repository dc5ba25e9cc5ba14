// The device-specific ASIO drivers the unified driver can load: every subkey of HKLM "SOFTWARE\ORVANE"
// whose "clsid" names a class registered with an existing server file, in enumeration order. At most one
// of them is loaded at a time, the list's current entry.
#pragma once

#include "platform/asio/asio.h"
#include "platform/com/com_types.h"
#include "platform/win32/windows.h"

inline constexpr DWORD kDriverNameChars = 128;      // with the terminator
inline constexpr DWORD kDriverDisplayChars = 32;    // with the terminator

struct DriverListEntry {
  LONG position;  // 0-based index in the list
  CLSID clsid;    // all zero when the registered text does not parse
  char name[kDriverNameChars];
  IASIO* driver;  // while loaded
  DriverListEntry* next;
};

struct DriverList {
  DriverListEntry* first = nullptr;
  ULONG count = 0;
  LONG current = -1;  // the loaded entry's position, -1 when none is
  // COM as the list's builder initialised it; undone only on that thread, and only when it succeeded.
  HRESULT comInit = E_FAIL;
  DWORD comThread = 0;
};

// Reads HKLM "SOFTWARE\ORVANE"; initialises COM on the calling thread when the list has entries.
DriverList* buildDriverList();
// Appends an entry for `subkey` of `parent` when it qualifies; returns the (possibly new) first entry.
DriverListEntry* addDriverListEntry(HKEY parent, const char* subkey, LONG position, DriverListEntry* list);
// Loads the entry whose display name is `wanted` in place of the current one. A failure brings the
// previous driver back when it had another name. `loaded` gets the driver now in use (null for none).
BOOL loadDriverByName(DriverList* list, const char* wanted, IASIO** loaded);
void releaseCurrentDriver(DriverList* list);
// Releases and frees every entry.
void freeDriverList(DriverListEntry* first);
// Frees the list and undoes its COM initialisation where that is allowed.
void destroyDriverList(DriverList* list);

// Names of 32 characters and more show as their first 28 and "...".
void driverDisplayName(const DriverListEntry& entry, char out[kDriverDisplayChars]);
