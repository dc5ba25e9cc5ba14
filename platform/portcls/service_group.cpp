// Service groups: a miniport hands one to its port with each stream; a request for service reaches every
// member sink at DISPATCH_LEVEL, as port class's service DPC would run them.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/km/irql.h"
#include "platform/portcls/portcls_midi.h"

namespace {

// Holds one counted reference per member sink in members_, guarded by lock_; calls into sinks
// never run while lock_ is held.
class CServiceGroup final : public IServiceGroup, public CUnknown {
 public:
  explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {}
  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(void) RequestService() override {
    // Members are copied and referenced under the lock, then serviced after it is dropped. A sink
    // that adds or removes members from its own RequestService therefore does not lock lock_ a
    // second time. A sink removed meanwhile stays alive until the loop below releases it.
    std::vector<PSERVICESINK> members;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (PSERVICESINK sink : members_) {
        sink->AddRef();
        members.push_back(sink);
      }
    }
    KIRQL old;
    // Sinks run at DISPATCH_LEVEL, and the old level is restored before their references are
    // dropped.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PSERVICESINK sink : members) sink->RequestService();
    KeLowerIrql(old);
    for (PSERVICESINK sink : members) sink->Release();
  }
  STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    // Adding a sink that is already present succeeds without taking a second reference, so one
    // RemoveMember undoes any number of adds.
    if (std::find(members_.begin(), members_.end(), sink) != members_.end()) return STATUS_SUCCESS;
    sink->AddRef();
    members_.push_back(sink);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
    PSERVICESINK removed = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = std::find(members_.begin(), members_.end(), sink);
      // A sink that is not in the group is ignored.
      if (it == members_.end()) return;
      removed = *it;
      members_.erase(it);
    }
    // Released after the lock is dropped, so a last release that destroys the sink runs outside
    // lock_.
    removed->Release();
  }
  STDMETHODIMP_(void) SupportDelayedService() override {}
  // Delayed service is served at once: nothing in this machine depends on the delay.
  STDMETHODIMP_(void) RequestDelayedService(ULONGLONG) override { RequestService(); }
  STDMETHODIMP_(void) CancelDelayedService() override {}

 private:
  // Drops the reference AddMember took for each sink still in the group; this runs from the last
  // NonDelegatingRelease.
  ~CServiceGroup() override {
    for (PSERVICESINK sink : members_) sink->Release();
  }

  std::mutex lock_;
  std::vector<PSERVICESINK> members_;
};

LONG CServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // IID_IUnknown, IID_IServiceGroup and IID_IServiceSink all get the IServiceGroup pointer, whose
  // AddRef and Release go to the outer unknown. Any other interface gets a null pointer and
  // STATUS_INVALID_PARAMETER.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceGroup) ||
      IsEqualGUID(iid, IID_IServiceSink)) {
    *object = static_cast<IServiceGroup*>(this);
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
  if (OutServiceGroup == nullptr) return STATUS_INVALID_PARAMETER;
  *OutServiceGroup = nullptr;
  // A new group starts with a reference count of 0; the query below takes the one reference handed
  // to the caller.
  auto* group = new (std::nothrow) CServiceGroup(OuterUnknown);
  if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return group->NonDelegatingQueryInterface(IID_IServiceGroup, reinterpret_cast<PVOID*>(OutServiceGroup));
}
