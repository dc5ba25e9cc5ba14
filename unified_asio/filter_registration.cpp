/*
 * Writes and removes the registry entries that let hosts find and create the unified driver: a COM
 * class key under HKEY_CLASSES_ROOT holding the loaded library's lower-cased path, and an ASIO
 * driver key under HKLM naming that class. Prepare resolves the module path and the class text
 * first, and both public entry points return its error codes unchanged. Keys are replaced by
 * deleting whole subtrees through removeRegKeyTree, and a failed registration ends in
 * RemoveEntries, which takes both sets of keys out again.
 */
#include "unified_asio/filter_registration.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/guid_text.h"
#include "platform/win32/ansi_modules.h"
#include "platform/win32/ansi_registry.h"
#include "platform/win32/ansi_strings.h"
#include "unified_asio/filter_ids.h"

namespace {

constexpr DWORD kPathChars = 360;
constexpr DWORD kClsidChars = 100;
constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

struct Names {
  char modulePath[kPathChars];
  char clsid[kClsidChars];
};

// Fails unless the library is loaded in this process under kFilterModuleName, so registration has
// to run from inside it.
int Prepare(REFCLSID clsid, Names* names) {
  HMODULE module = GetModuleHandleA(kFilterModuleName);
  if (module == nullptr) return kFilterRegModuleNotLoaded;
  DWORD length = GetModuleFileNameA(module, names->modulePath, kPathChars);
  // A return equal to the buffer size means the path was cut off, so only paths of 1 to 359
  // characters pass.
  if (length == 0 || length >= kPathChars) return kFilterRegNoModulePath;
  // Lower-casing lets this path compare equal to the one RegisteredServer reads back, which is
  // lower-cased the same way.
  for (char* c = names->modulePath; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  WCHAR text[64];
  // A braced GUID text takes 39 characters with its terminator, so 64 suffices.
  if (StringFromGUID2(clsid, text, 64) == 0) return kFilterRegBadClsid;
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, names->clsid, kClsidChars, nullptr, nullptr) == 0)
    return kFilterRegClsidNotAnsi;
  return kFilterRegOk;
}

bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyA(root, path.c_str(), &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates parentPath\name under its opened parent; false when either step fails.
bool CreateKey(HKEY root, const std::string& parentPath, const char* name) {
  HKEY parent = nullptr, created = nullptr;
  if (RegOpenKeyA(root, parentPath.c_str(), &parent) != ERROR_SUCCESS) return false;
  LONG e = RegCreateKeyA(parent, name, &created);
  if (e == ERROR_SUCCESS) RegCloseKey(created);
  RegCloseKey(parent);
  return e == ERROR_SUCCESS;
}

bool SetText(HKEY root, const std::string& path, const char* valueName, const char* text) {
  HKEY key = nullptr;
  if (RegOpenKeyA(root, path.c_str(), &key) != ERROR_SUCCESS) return false;
  LONG e = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  RegCloseKey(key);
  return e == ERROR_SUCCESS;
}

// The server path the class key holds now, lower-cased; empty when missing or longer than a path can be.
std::string RegisteredServer(const std::string& classKey) {
  HKEY server = nullptr;
  if (RegOpenKeyA(HKEY_CLASSES_ROOT, (classKey + "\\InprocServer32").c_str(), &server) != ERROR_SUCCESS) return {};
  // One byte more than the size given to the query keeps a terminator even when the value fills
  // all kPathChars bytes.
  char path[kPathChars + 1] = {};
  DWORD type = 0, bytes = kPathChars;
  LONG e = RegQueryValueExA(server, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes);
  RegCloseKey(server);
  if (e != ERROR_SUCCESS || type != REG_SZ) return {};
  std::string text(path, strnlen(path, bytes));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void RemoveEntries(const Names& names) {
  const std::string classKey = std::string("CLSID\\") + names.clsid;
  if (KeyExists(HKEY_CLASSES_ROOT, classKey)) removeRegKeyTree(HKEY_CLASSES_ROOT, "CLSID", names.clsid);
  if (KeyExists(HKEY_LOCAL_MACHINE, kAsioKey) &&
      KeyExists(HKEY_LOCAL_MACHINE, std::string(kAsioKey) + "\\" + kFilterDriverName))
    removeRegKeyTree(HKEY_LOCAL_MACHINE, kAsioKey, kFilterDriverName);
}

}  // namespace

int removeRegKeyTree(HKEY root, const char* parentPath, const char* name) {
  HKEY parent = nullptr;
  if (RegOpenKeyA(root, parentPath, &parent) != ERROR_SUCCESS) return -1;
  struct Node {
    HKEY parent;
    HKEY key;
    std::string name;
  };
  std::vector<Node> collected;  // every child before its parent
  auto collect = [&collected](auto& self, HKEY from, const std::string& keyName) -> void {
    HKEY key = nullptr;
    // A key that cannot be opened with full access is skipped with its whole subtree, so none of
    // it is deleted.
    if (RegOpenKeyExA(from, keyName.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char child[kPathChars];
    // Only reading happens during collection, so the enumeration indices stay valid.
    for (DWORD i = 0; RegEnumKeyA(key, i, child, kPathChars) == ERROR_SUCCESS; ++i) self(self, key, child);
    collected.push_back({from, key, keyName});
  };
  collect(collect, parent, name);
  // Each handle is closed before its key is deleted through the parent's handle, which is still
  // open because parents come later in the vector.
  for (const Node& n : collected) {
    RegCloseKey(n.key);
    RegDeleteKeyA(n.parent, n.name.c_str());
  }
  RegCloseKey(parent);
  // An empty vector means the named key itself could not be opened.
  return collected.empty() ? -1 : 0;
}

int registerFilterDriver(REFCLSID clsid) {
  Names names;
  if (int e = Prepare(clsid, &names)) return e;
  const std::string classKey = std::string("CLSID\\") + names.clsid;
  const std::string serverKey = classKey + "\\InprocServer32";
  const std::string driverKey = std::string(kAsioKey) + "\\" + kFilterDriverName;

  bool ok = true;
  bool writeClass = true;
  // A class key already pointing at this module is kept; one pointing elsewhere, or without a
  // readable server, is deleted and written anew.
  if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
    writeClass = RegisteredServer(classKey) != names.modulePath;
    if (writeClass) removeRegKeyTree(HKEY_CLASSES_ROOT, "CLSID", names.clsid);
  }
  if (writeClass) {
    ok = (KeyExists(HKEY_CLASSES_ROOT, classKey) || CreateKey(HKEY_CLASSES_ROOT, "CLSID", names.clsid)) &&
         SetText(HKEY_CLASSES_ROOT, classKey, nullptr, kFilterDriverName) &&
         (KeyExists(HKEY_CLASSES_ROOT, serverKey) || CreateKey(HKEY_CLASSES_ROOT, classKey, "InprocServer32")) &&
         SetText(HKEY_CLASSES_ROOT, serverKey, nullptr, names.modulePath) &&
         SetText(HKEY_CLASSES_ROOT, serverKey, "ThreadingModel", "Apartment");
  }
  if (ok) {
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioKey)) {
      // The driver key is recreated so no values from an earlier registration stay behind.
      if (KeyExists(HKEY_LOCAL_MACHINE, driverKey)) removeRegKeyTree(HKEY_LOCAL_MACHINE, kAsioKey, kFilterDriverName);
    } else {
      ok = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
  }
  // With ok already false, every write here is skipped.
  ok = ok && (KeyExists(HKEY_LOCAL_MACHINE, driverKey) || CreateKey(HKEY_LOCAL_MACHINE, kAsioKey, kFilterDriverName)) &&
       SetText(HKEY_LOCAL_MACHINE, driverKey, "CLSID", names.clsid) &&
       SetText(HKEY_LOCAL_MACHINE, driverKey, "Description", kFilterDriverName);
  if (ok) return kFilterRegOk;
  // Half a registration would show hosts a driver that cannot be created.
  RemoveEntries(names);
  return kFilterRegWriteFailed;
}

int unregisterFilterDriver(REFCLSID clsid) {
  Names names;
  if (int e = Prepare(clsid, &names)) return e;
  RemoveEntries(names);
  return kFilterRegOk;
}
