/*
 * Writes and removes an in-process COM class entry under HKEY_CLASSES_ROOT and a driver entry
 * under the maker's key in HKEY_LOCAL_MACHINE. Both directions start from PrepareNames and build
 * key paths with Join. The helpers open keys in the 64-bit view and return 0 or -1; registerDriver
 * chains them so the first failure stops the writes and removes both entries.
 */
#include "asio/common/registration.h"

#include <vector>

#include "include/settings_keys.h"
#include "platform/com/guid_text.h"

namespace {

struct RegistrationNames {
  WCHAR modulePath[kRegPathChars];
  WCHAR clsid[kRegClsidChars];
};

// Step 1 of both directions: the loaded module's full path in lower case and the class identifier text.
int PrepareNames(REFCLSID clsid, const WCHAR* moduleName, RegistrationNames* names) {
  // The module must already be loaded in this process; its path is what gets registered as the
  // server.
  HMODULE module = GetModuleHandleW(moduleName);
  if (module == nullptr) return kRegModuleNotLoaded;
  DWORD length = GetModuleFileNameW(module, names->modulePath, kRegPathChars);
  // GetModuleFileNameW returns the full buffer size when it truncates, so a length of
  // kRegPathChars or more counts as no path.
  if (length == 0 || length >= kRegPathChars) return kRegNoModulePath;
  // Both this path and the registered one are lowered, so the comparison in registerDriver ignores
  // case.
  CharLowerW(names->modulePath);
  WCHAR text[64];
  if (StringFromGUID2(clsid, text, 64) == 0) return kRegBadClsid;
  if (StringCchCopyW(names->clsid, kRegClsidChars, text) != 0) return kRegClsidTooLong;
  return kRegOk;
}

// Called only with two or three parts; the buffer holds twice kRegPathChars characters.
std::u16string Join(std::initializer_list<const WCHAR*> parts) {
  WCHAR path[kRegPathChars * 2];
  auto it = parts.begin();
  if (parts.size() == 2)
    StringCchPrintfW(path, std::size(path), u"%s\\%s", it[0], it[1]);
  else
    StringCchPrintfW(path, std::size(path), u"%s\\%s\\%s", it[0], it[1], it[2]);
  return path;
}

void DeleteTree(HKEY root, const WCHAR* parentPath, const WCHAR* name) {
  deleteRegKeyTree(root, parentPath, name);
}

}  // namespace

// Any failure to open counts as 0, not only a missing key.
int keyExists(HKEY root, const WCHAR* path) {
  if (path == nullptr) return -1;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return 0;
  RegCloseKey(key);
  return 1;
}

int createRegPath(HKEY root, const WCHAR* parentPath, const WCHAR* name) {
  std::u16string full = Join({parentPath, name});
  // An existing key is success without touching its parent, so repeating the call returns 0.
  if (keyExists(root, full.c_str()) == 1) return 0;
  HKEY parent = nullptr;
  if (RegOpenKeyExW(root, parentPath, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &parent) != ERROR_SUCCESS)
    return -1;
  HKEY created = nullptr;
  LONG e = RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &created, nullptr);
  if (e == ERROR_SUCCESS) RegCloseKey(created);
  RegCloseKey(parent);
  return e == ERROR_SUCCESS ? 0 : -1;
}

int deleteRegKeyTree(HKEY root, const WCHAR* parentPath, const WCHAR* name) {
  HKEY parent = nullptr;
  if (RegOpenKeyExW(root, parentPath, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &parent) != ERROR_SUCCESS)
    return -1;
  // Collect the subtree depth first (each key with its parent), then delete children before parents.
  struct Entry {
    HKEY parent;
    std::u16string name;
    HKEY key;
  };
  // Each child is appended after its parent, so walking backwards deletes a key before the one
  // above it; handles stay open until then because they serve as parents.
  std::vector<Entry> keys;
  HKEY top = nullptr;
  // When the named key does not open, the list stays empty and the result is -1.
  if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &top) == ERROR_SUCCESS)
    keys.push_back({parent, name, top});
  for (size_t i = 0; i < keys.size(); ++i) {
    WCHAR child[kRegPathChars];
    for (DWORD index = 0; RegEnumKeyW(keys[i].key, index, child, kRegPathChars) == ERROR_SUCCESS; ++index) {
      HKEY sub = nullptr;
      if (RegOpenKeyExW(keys[i].key, child, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &sub) == ERROR_SUCCESS)
        keys.push_back({keys[i].key, child, sub});
    }
  }
  int deleted = 0;
  for (size_t i = keys.size(); i-- > 0;) {
    if (RegDeleteKeyExW(keys[i].parent, keys[i].name.c_str(), KEY_WOW64_64KEY, 0) == ERROR_SUCCESS) ++deleted;
  }
  for (auto& k : keys) RegCloseKey(k.key);
  RegCloseKey(parent);
  // One deleted key is enough for 0.
  return deleted > 0 ? 0 : -1;
}

int readRegString(HKEY root, const WCHAR* path, const WCHAR* valueName, WCHAR* buffer, DWORD bufferBytes) {
  if (buffer == nullptr || bufferBytes < sizeof(WCHAR)) return -1;
  buffer[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return -1;
  DWORD type = 0, size = 0;
  // This first query asks only for the size, so a value larger than the buffer fails before any
  // copy.
  LONG e = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
  int result = -1;
  if (e == ERROR_SUCCESS && size <= bufferBytes) {
    e = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    DWORD chars = size / sizeof(WCHAR);
    // With 720 bytes: ten characters stored with a terminator are 22 bytes whose last char is 0;
    // stored without, 20 bytes, and since 22 fit, buffer[10] becomes the terminator.
    bool terminated = chars > 0 && buffer[chars - 1] == 0;
    // A text stored without its terminator still has to end inside the buffer.
    if (e == ERROR_SUCCESS && (terminated || (chars + 1) * sizeof(WCHAR) <= bufferBytes)) {
      if (!terminated) buffer[chars] = 0;
      result = 0;
    } else {
      buffer[0] = 0;
    }
  }
  RegCloseKey(key);
  return result;
}

int writeRegString(HKEY root, const WCHAR* path, const WCHAR* valueName, const WCHAR* text) {
  HKEY key = nullptr;
  // The key is opened, not created, so it has to exist already.
  if (RegOpenKeyExW(root, path, 0, KEY_WRITE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return -1;
  // The size counts the terminator: five characters are written as 12 bytes.
  DWORD bytes = (static_cast<DWORD>(lstrlenW(text)) + 1) * sizeof(WCHAR);
  LONG e = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? 0 : -1;
}

int registerDriver(REFCLSID clsid, const WCHAR* moduleName, const WCHAR* keyName, const WCHAR* description,
                   const WCHAR* threadingModel) {
  RegistrationNames names;
  if (int e = PrepareNames(clsid, moduleName, &names)) return e;
  const std::u16string clsidKey = Join({kClsidKeyPart, names.clsid});
  const std::u16string serverKey = Join({kClsidKeyPart, names.clsid, kInprocServerKeyPart});
  const std::u16string makerKey = Join({kSoftwareKeyPart, kMakerKeyPart});
  const std::u16string driverKey = Join({kSoftwareKeyPart, kMakerKeyPart, keyName});

  bool ok = true;
  bool writeClass = true;
  // A class entry whose server path equals this module's is kept; one pointing elsewhere, or
  // unreadable, is deleted whole and written again.
  if (keyExists(HKEY_CLASSES_ROOT, clsidKey.c_str()) == 1) {
    WCHAR registered[kRegPathChars] = {};
    if (readRegString(HKEY_CLASSES_ROOT, serverKey.c_str(), nullptr, registered, sizeof registered) == 0) {
      CharLowerW(registered);
      writeClass = lstrcmpW(registered, names.modulePath) != 0;
    }
    if (writeClass) DeleteTree(HKEY_CLASSES_ROOT, kClsidKeyPart, names.clsid);
  }
  if (writeClass) {
    ok = createRegPath(HKEY_CLASSES_ROOT, kClsidKeyPart, names.clsid) == 0 &&
         createRegPath(HKEY_CLASSES_ROOT, clsidKey.c_str(), kInprocServerKeyPart) == 0 &&
         writeRegString(HKEY_CLASSES_ROOT, clsidKey.c_str(), nullptr, description) == 0 &&
         writeRegString(HKEY_CLASSES_ROOT, serverKey.c_str(), nullptr, names.modulePath) == 0 &&
         writeRegString(HKEY_CLASSES_ROOT, serverKey.c_str(), kThreadingModelValue, threadingModel) == 0;
  }
  if (ok) {
    // An older driver entry is removed so only the values written below remain; a missing maker
    // key is created.
    if (keyExists(HKEY_LOCAL_MACHINE, makerKey.c_str()) == 1) {
      if (keyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
        DeleteTree(HKEY_LOCAL_MACHINE, makerKey.c_str(), keyName);
    } else {
      ok = createRegPath(HKEY_LOCAL_MACHINE, kSoftwareKeyPart, kMakerKeyPart) == 0;
    }
  }
  // A failed class step leaves ok false, and short-circuiting skips these writes.
  ok = ok && createRegPath(HKEY_LOCAL_MACHINE, makerKey.c_str(), keyName) == 0 &&
       writeRegString(HKEY_LOCAL_MACHINE, driverKey.c_str(), kDriverClsidValue, names.clsid) == 0 &&
       writeRegString(HKEY_LOCAL_MACHINE, driverKey.c_str(), kDriverDescriptionValue, description) == 0;
  if (ok) return kRegOk;
  // Leave nothing half registered: a class entry without its driver key (or the reverse) would be
  // found by hosts and fail there.
  if (keyExists(HKEY_CLASSES_ROOT, clsidKey.c_str()) == 1)
    DeleteTree(HKEY_CLASSES_ROOT, kClsidKeyPart, names.clsid);
  if (keyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
    DeleteTree(HKEY_LOCAL_MACHINE, makerKey.c_str(), keyName);
  return kRegWriteFailed;
}

int unregisterDriver(REFCLSID clsid, const WCHAR* moduleName, const WCHAR* keyName) {
  RegistrationNames names;
  if (int e = PrepareNames(clsid, moduleName, &names)) return e;
  const std::u16string clsidKey = Join({kClsidKeyPart, names.clsid});
  const std::u16string makerKey = Join({kSoftwareKeyPart, kMakerKeyPart});
  const std::u16string driverKey = Join({kSoftwareKeyPart, kMakerKeyPart, keyName});
  // Deleted without comparing its server path with this module.
  if (keyExists(HKEY_CLASSES_ROOT, clsidKey.c_str()) == 1)
    DeleteTree(HKEY_CLASSES_ROOT, kClsidKeyPart, names.clsid);
  // Only the driver's own key goes; the maker key stays.
  if (keyExists(HKEY_LOCAL_MACHINE, makerKey.c_str()) == 1 &&
      keyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
    DeleteTree(HKEY_LOCAL_MACHINE, makerKey.c_str(), keyName);
  // Success once the names are prepared, whether or not anything was there to delete.
  return kRegOk;
}
