/*
 * Implements in-process-only class activation. CoInitializeEx counts nested initialisations per
 * thread. CoGetClassObject and CoCreateInstance read the server's path from
 * HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32. Each path is loaded once per process, matched
 * without case, and then its DllGetClassObject is called. The loaded-server list lives in a
 * process slot shared by all threads behind one mutex. A thread's last CoUninitialize frees the
 * servers it loaded once their DllCanUnloadNow answers S_OK; CoFreeUnusedLibraries checks every
 * server. A thread must initialise before asking for classes.
 */
#include "platform/com/com_runtime.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/com/guid_text.h"
#include "platform/win32/last_error.h"
#include "platform/win32/modules.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"

namespace platform::com {

namespace {

using platform::win32::Process;

struct Apartment {
  int count = 0;
  DWORD model = COINIT_APARTMENTTHREADED;
};
// Each thread has its own count and model.
thread_local Apartment t_apartment;

struct Server {
  std::u16string path;
  HMODULE module;
  // Lets a thread's final CoUninitialize consider only the servers it loaded.
  DWORD loadingThread;
};

// The libraries COM loaded in one process.
struct ServerList {
  std::mutex lock;
  std::vector<Server> servers;
};

const int kSlotKey = 0;

// Created on a process's first use; the shared pointer keeps the list alive while a caller holds
// it.
std::shared_ptr<ServerList> Servers() {
  return std::static_pointer_cast<ServerList>(
      Process::Current().Slot(&kSlotKey, [] { return std::make_shared<ServerList>(); }));
}

// The process's module for a server path, loading it on first use.
HRESULT ServerModule(const std::u16string& path, HMODULE* module) {
  auto list = Servers();
  std::lock_guard guard(list->lock);
  for (auto& s : list->servers) {
    if (platform::win32::EqualNoCase(s.path, path)) {
      *module = s.module;
      return S_OK;
    }
  }
  // Loaded while holding the lock, so two threads asking for one path load it once.
  HMODULE loaded = LoadLibraryW(path.c_str());
  if (loaded == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  list->servers.push_back({path, loaded, GetCurrentThreadId()});
  *module = loaded;
  return S_OK;
}

// Frees the servers that say they can go; with `thread` only those that thread loaded.
void FreeUnused(DWORD thread) {
  auto list = Servers();
  // Copies the candidates so that DllCanUnloadNow runs without the list lock held.
  std::vector<Server> candidates;
  {
    std::lock_guard guard(list->lock);
    for (auto& s : list->servers)
      if (thread == 0 || s.loadingThread == thread) candidates.push_back(s);
  }
  for (auto& s : candidates) {
    auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(GetProcAddress(s.module, "DllCanUnloadNow"));
    if (canUnload == nullptr || canUnload() != S_OK) continue;
    {
      std::lock_guard guard(list->lock);
      // Looks the server up again after relocking; if another thread removed it meanwhile, only
      // that thread frees it.
      auto it = std::find_if(list->servers.begin(), list->servers.end(),
                             [&](const Server& x) { return x.module == s.module; });
      if (it == list->servers.end()) continue;
      list->servers.erase(it);
    }
    FreeLibrary(s.module);
  }
}

HRESULT ReadServerPath(REFCLSID clsid, std::u16string* path) {
  WCHAR text[40];
  StringFromGUID2(clsid, text, 40);
  std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  DWORD type = 0, bytes = 0;
  LONG e = RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &bytes);
  // One extra character ensures a terminator even when the stored value has none.
  std::u16string value(bytes / sizeof(WCHAR) + 1, u'\0');
  if (e == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ))
    e = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &bytes);
  else
    e = ERROR_FILE_NOT_FOUND;
  RegCloseKey(h);
  // Cuts the value at its first null, dropping any stored terminator.
  value.resize(platform::win32::BoundedLength(value.c_str(), value.size()));
  if (e != ERROR_SUCCESS || value.empty()) return REGDB_E_CLASSNOTREG;
  *path = value;
  return S_OK;
}

}  // namespace

int ThreadInitCount() { return t_apartment.count; }

std::vector<std::u16string> LoadedServers() {
  auto list = Servers();
  std::lock_guard guard(list->lock);
  std::vector<std::u16string> out;
  for (auto& s : list->servers) out.push_back(s.path);
  return out;
}

HRESULT GetClassObject(REFCLSID clsid, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  // Any context without CLSCTX_INPROC_SERVER is reported as not registered.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  if (HRESULT hr = ReadServerPath(clsid, &path); FAILED(hr)) return hr;
  HMODULE module = nullptr;
  if (HRESULT hr = ServerModule(path, &module); FAILED(hr)) return hr;
  auto getClassObject =
      reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  return getClassObject(clsid, iid, object);
}

}  // namespace platform::com

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  auto& a = platform::com::t_apartment;
  // Only the apartment-threaded bit counts. A thread first initialised as multithreaded (0) gets
  // RPC_E_CHANGED_MODE when it later asks for apartment-threaded.
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (a.count > 0 && a.model != model) return RPC_E_CHANGED_MODE;
  a.model = model;
  // The first call returns S_OK and nested calls return S_FALSE; each needs a matching
  // CoUninitialize.
  return a.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  auto& a = platform::com::t_apartment;
  if (a.count == 0) return;
  // Servers are freed only when the count returns to 0; extra calls at 0 do nothing.
  if (--a.count == 0) platform::com::FreeUnused(GetCurrentThreadId());
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, LPVOID* object) {
  return platform::com::GetClassObject(clsid, context, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      platform::com::GetClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_UNEXPECTED;
  hr = factory->CreateInstance(outer, iid, object);
  // The factory is released whatever CreateInstance returned.
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() { platform::com::FreeUnused(0); }
void CoFreeUnusedLibrariesEx(DWORD, DWORD) { platform::com::FreeUnused(0); }
