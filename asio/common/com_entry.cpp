/*
 * Implements AsioComEntry by forwarding to the COM base's class-table helpers with a one-entry
 * template, and to registration helpers whose codes it maps to HRESULTs. On attach, dllMain
 * registers the trace provider before initialising the class; on detach it reverses that order.
 */
#include "asio/common/com_entry.h"

#include "asio/common/registration.h"

namespace {

HRESULT ToHresult(int registrationResult) {
  // Any code other than kRegOk becomes the all-ones HRESULT, which is a failure code.
  return registrationResult == kRegOk ? 0 : static_cast<HRESULT>(0xFFFFFFFF);
}

}  // namespace

BOOL AsioComEntry::dllMain(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    EtwRegister(&info_.traceControlGuid, nullptr, nullptr, &traceHandle_);
    ComDllInitClasses(&template_, 1, TRUE);
  } else if (reason == DLL_PROCESS_DETACH) {
    ComDllInitClasses(&template_, 1, FALSE);
    EtwUnregister(traceHandle_);
    traceHandle_ = 0;
  }
  return TRUE;
}

HRESULT AsioComEntry::getClassObject(REFCLSID clsid, REFIID iid, void** object) const {
  return ComDllGetClassObject(&template_, 1, clsid, iid, object);
}

HRESULT AsioComEntry::canUnloadNow() { return ComDllCanUnloadNow(); }

HRESULT AsioComEntry::registerServer() const {
  // The class name serves as both the registry key and the description, and the class is
  // registered for apartment threading.
  return ToHresult(registerDriver(*info_.clsid, info_.moduleName, info_.name, info_.name, u"Apartment"));
}

HRESULT AsioComEntry::unregisterServer() const {
  return ToHresult(unregisterDriver(*info_.clsid, info_.moduleName, info_.name));
}
