/*
 * Keeps one process-wide table of miniport class IDs and their factories, guarded by one mutex.
 * ProvideMiniportClass adds, replaces or withdraws an entry. CreateProvidedMiniport finds the
 * factory under the lock, calls it outside the lock, and turns the IUnknown it returns into the
 * IMiniport the caller receives.
 */
#include "platform/portcls/miniport_classes.h"

#include <mutex>
#include <vector>

namespace platform::portcls {

namespace {
struct ProvidedClass {
  GUID classId;
  MiniportFactory factory;
};
struct Classes {
  std::mutex lock;
  std::vector<ProvidedClass> classes;
};
Classes& C() {
  // Allocated on first use and never freed, so no destructor ever runs on the table.
  static auto* c = new Classes();
  return *c;
}
}  // namespace

void ProvideMiniportClass(REFCLSID classId, MiniportFactory factory) {
  std::lock_guard<std::mutex> g(C().lock);
  auto& classes = C().classes;
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    // A class ID is listed at most once: a match is replaced, or erased for a null factory, and
    // the return follows at once, so the erased iterator is never advanced.
    if (!(it->classId == classId)) continue;
    if (factory != nullptr)
      it->factory = factory;
    else
      classes.erase(it);
    return;
  }
  if (factory != nullptr) classes.push_back({classId, factory});
}

namespace detail {

bool CreateProvidedMiniport(REFCLSID classId, PMINIPORT* miniport, NTSTATUS* status) {
  MiniportFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> g(C().lock);
    for (const ProvidedClass& c : C().classes)
      if (c.classId == classId) factory = c.factory;
  }
  if (factory == nullptr) return false;
  PUNKNOWN unknown = nullptr;
  *status = factory(&unknown, classId);
  // True means the class was found; the factory's failure travels in *status.
  if (!NT_SUCCESS(*status)) return true;
  if (unknown == nullptr) {
    *status = STATUS_UNSUCCESSFUL;
    return true;
  }
  // The caller gets the miniport's IMiniport, as from a built-in class.
  *status = unknown->QueryInterface(IID_IMiniport, reinterpret_cast<void**>(miniport));
  unknown->Release();
  return true;
}

}  // namespace detail

}  // namespace platform::portcls
