/*
 * Builds a linked list of the drivers registered as subkeys of kDriversKey, and loads one of them
 * at a time. A subkey gives an entry when its clsid value names a class whose InprocServer32 file
 * exists. Entries get positions 0, 1, 2 in the order they qualify. loadDriverByName finds an entry
 * by display name, releases the current driver, creates and inits the new one through COM, and
 * falls back to the previous one on failure. COM is initialised on the building thread when the
 * list is non-empty.
 */
#include "unified_asio/driver_list.h"

#include <cstring>

#include "platform/com/com_runtime.h"
#include "platform/com/guid_text.h"
#include "platform/win32/ansi_modules.h"
#include "platform/win32/ansi_registry.h"
#include "platform/win32/ansi_strings.h"
#include "unified_asio/filter_trace.h"

namespace {

constexpr char kDriversKey[] = "SOFTWARE\\ORVANE";
constexpr DWORD kSubkeyChars = 128;
constexpr DWORD kClsidBytes = 256;
constexpr DWORD kClassKeyChars = 512;
constexpr DWORD kServerBytes = 512;
constexpr DWORD kDescriptionBytes = 256;

void LowerAscii(char* text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

// A REG_SZ value that fits `size` bytes with its terminator. The text always ends inside the buffer: a
// value stored without its terminator gets one, and a value of another type or too long counts as missing.
bool ReadText(HKEY key, const char* valueName, char* buffer, DWORD size) {
  // bytes goes in as the buffer size and comes back as the stored size; a value longer than the
  // buffer makes the query fail.
  DWORD type = 0, bytes = size;
  if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // A value that fills the buffer exactly is kept only when its last byte already ends it.
  if (bytes == size && buffer[size - 1] != 0) return false;
  // "abc" stored without a terminator gives bytes 3, so buffer[3] gets the 0.
  buffer[bytes < size ? bytes : size - 1] = 0;
  return true;
}

// The server file of the class whose lower-cased CLSID text is `clsid`, found as the class key whose
// lower-cased name equals it.
bool ServerPath(const char* clsid, char* path, DWORD size) {
  HKEY classes = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "clsid", 0, KEY_READ, &classes) != ERROR_SUCCESS) return false;
  bool found = false;
  char name[kClassKeyChars];
  // Class keys are compared case-insensitively by lowering each name; the first match ends the
  // loop whether or not it has a server path.
  for (DWORD i = 0; !found && RegEnumKeyA(classes, i, name, kClassKeyChars) == ERROR_SUCCESS; ++i) {
    LowerAscii(name);
    if (std::strcmp(name, clsid) != 0) continue;
    HKEY classKey = nullptr, server = nullptr;
    if (RegOpenKeyExA(classes, name, 0, KEY_READ, &classKey) == ERROR_SUCCESS) {
      if (RegOpenKeyExA(classKey, "InprocServer32", 0, KEY_READ, &server) == ERROR_SUCCESS) {
        found = ReadText(server, nullptr, path, size);
        RegCloseKey(server);
      }
      RegCloseKey(classKey);
    }
    break;
  }
  RegCloseKey(classes);
  return found;
}

CLSID ParseClsid(const char* text) {
  CLSID clsid{};
  WCHAR wide[kClsidBytes];
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(kClsidBytes)) == 0 ||
      FAILED(CLSIDFromString(wide, &clsid)))
    clsid = CLSID{};
  return clsid;
}

DriverListEntry* EntryAt(const DriverList* list, LONG position) {
  for (DriverListEntry* e = list->first; e; e = e->next)
    if (e->position == position) return e;
  return nullptr;
}

}  // namespace

DriverListEntry* addDriverListEntry(HKEY parent, const char* subkey, LONG position, DriverListEntry* list) {
  DriverListEntry** tail = &list;
  // Positions go on from the given one by one per entry already listed: with 0 and two entries,
  // the new one gets 2. A subkey that gives no entry takes no position, so positions stay
  // contiguous.
  for (; *tail; tail = &(*tail)->next) ++position;

  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return list;
  char clsid[kClsidBytes];
  char server[kServerBytes];
  char description[kDescriptionBytes];
  bool qualifies = ReadText(key, "clsid", clsid, kClsidBytes);
  if (qualifies) {
    LowerAscii(clsid);
    // The class must have a server path, and that file must exist.
    qualifies = ServerPath(clsid, server, kServerBytes) && GetFileAttributesA(server) != INVALID_FILE_ATTRIBUTES;
  }
  const bool described = qualifies && ReadText(key, "description", description, kDescriptionBytes);
  RegCloseKey(key);
  if (!qualifies) {
    FILTER_TRACE("driver key %s gives no entry", subkey);
    return list;
  }

  auto* entry = new DriverListEntry{};
  entry->position = position;
  entry->clsid = ParseClsid(clsid);
  // A longer name is cut to the field (the entry came zeroed, so the cut text ends there).
  const char* name = described ? description : subkey;
  std::memcpy(entry->name, name, strnlen(name, kDriverNameChars - 1));
  *tail = entry;
  return list;
}

DriverList* buildDriverList() {
  auto* list = new DriverList;
  HKEY drivers = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriversKey, 0, KEY_READ, &drivers) == ERROR_SUCCESS) {
    char name[kSubkeyChars];
    for (DWORD i = 0; RegEnumKeyA(drivers, i, name, kSubkeyChars) == ERROR_SUCCESS; ++i)
      list->first = addDriverListEntry(drivers, name, 0, list->first);
    RegCloseKey(drivers);
  }
  for (DriverListEntry* e = list->first; e; e = e->next) ++list->count;
  // COM is initialised only when there is a driver to create, and the thread is kept so that
  // destroyDriverList undoes it on the same one.
  if (list->count > 0) {
    list->comInit = CoInitialize(nullptr);
    list->comThread = GetCurrentThreadId();
  }
  return list;
}

void driverDisplayName(const DriverListEntry& entry, char out[kDriverDisplayChars]) {
  const size_t length = std::strlen(entry.name);
  // Longer names become their first 28 characters plus "..." and the terminator, 32 bytes, so two
  // long names alike in those 28 characters look the same.
  if (length < kDriverDisplayChars) {
    std::memcpy(out, entry.name, length + 1);
    return;
  }
  std::memcpy(out, entry.name, 28);
  std::memcpy(out + 28, "...", 4);
}

void releaseCurrentDriver(DriverList* list) {
  if (list->current == -1) return;
  if (DriverListEntry* e = EntryAt(list, list->current); e && e->driver) {
    e->driver->Release();
    e->driver = nullptr;
  }
  list->current = -1;
}

BOOL loadDriverByName(DriverList* list, const char* wanted, IASIO** loaded) {
  DriverListEntry* match = nullptr;
  char display[kDriverDisplayChars];
  for (LONG position = 0; !match && position < static_cast<LONG>(list->count); ++position) {
    DriverListEntry* e = EntryAt(list, position);
    if (e == nullptr) continue;
    driverDisplayName(*e, display);
    // The first entry by position whose display name matches wins; a name not in the list returns
    // FALSE without releasing the current driver or touching *loaded.
    if (std::strcmp(display, wanted) == 0) match = e;
  }
  if (match == nullptr) return FALSE;

  char previous[kDriverDisplayChars] = "";
  const DriverListEntry* current = list->current == -1 ? nullptr : EntryAt(list, list->current);
  if (current) driverDisplayName(*current, previous);
  // The previous name is saved before the release so it can be loaded again if the new driver
  // fails.
  releaseCurrentDriver(list);

  if (match->driver == nullptr) {
    IASIO* driver = nullptr;
    // The CLSID is also passed as the interface ID; the driver must also answer init(nullptr) with
    // ASIOTrue before it becomes current.
    HRESULT hr = CoCreateInstance(match->clsid, nullptr, CLSCTX_INPROC_SERVER, match->clsid,
                                  reinterpret_cast<void**>(&driver));
    if (SUCCEEDED(hr) && driver) {
      if (driver->init(nullptr) == ASIOTrue) {
        match->driver = driver;
        *loaded = driver;
        list->current = match->position;
        FILTER_TRACE("loaded %s", wanted);
        return TRUE;
      }
      driver->Release();
    }
    FILTER_TRACE("%s does not load (0x%08X)", wanted, static_cast<unsigned>(hr));
  }
  *loaded = nullptr;
  // This recurses at most once: the release above left no current driver, so the inner call has no
  // previous one to fall back to.
  if (current && std::strcmp(previous, wanted) != 0) loadDriverByName(list, previous, loaded);
  return FALSE;
}

void freeDriverList(DriverListEntry* first) {
  while (first) {
    DriverListEntry* next = first->next;
    if (first->driver) first->driver->Release();
    delete first;
    first = next;
  }
}

void destroyDriverList(DriverList* list) {
  if (list == nullptr) return;
  // Only a non-empty list called CoInitialize, and it is undone only on the thread that called it.
  if (list->count > 0) {
    freeDriverList(list->first);
    // An apartment the host had already made of another kind refused us (RPC_E_CHANGED_MODE): there is
    // nothing of ours to undo, and undoing it anyway would end the host's own COM on that thread.
    if (SUCCEEDED(list->comInit) && list->comThread == GetCurrentThreadId()) CoUninitialize();
  }
  delete list;
}
