// The COM-server side of a device-specific ASIO driver library: the factory for its one class, its
// registration under the maker's key, and its trace provider. Each driver library describes itself as
// data in one `AsioComEntry` and forwards its exports to it.
#pragma once

#include "platform/com/com_base.h"
#include "platform/trace/etw.h"

struct AsioComClass {
  const CLSID* clsid;
  CUnknown* (*create)(IUnknown* outer, HRESULT* result);
  const WCHAR* name;        // the class's name, also its registry key and description
  const WCHAR* moduleName;  // the library's file name
  GUID traceControlGuid;
};

class AsioComEntry {
 public:
  constexpr explicit AsioComEntry(const AsioComClass& info)
      : info_(info), template_{info.name, info.clsid, info.create, nullptr} {}

  // Registers the trace provider on attach and unregisters it on detach, around the class's load hooks.
  BOOL dllMain(DWORD reason);
  HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** object) const;
  static HRESULT canUnloadNow();
  // 0 when the registry holds (or no longer holds) the class and its key, else a failure.
  HRESULT registerServer() const;
  HRESULT unregisterServer() const;

 private:
  AsioComClass info_;
  CFactoryTemplate template_;
  REGHANDLE traceHandle_ = 0;
};
