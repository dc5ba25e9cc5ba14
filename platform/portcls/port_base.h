// What the port class ports share: IPort's registry and property calls, subdevice unregistration, and the
// view port class itself takes of its ports.
#pragma once

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/portcls/portcls_internal.h"

namespace platform::portcls::detail {

// Base of the ports. It answers IPort's device-property and registry calls, unregistration and the
// IPortClassPort view, and owns the miniport reference and descriptor. They are released only when
// the port is unregistered and no filter is open, whichever happens last.
template <class PortInterface>
class CPortBase : public PortInterface, public IUnregisterSubdevice, public IPortClassPort, public CUnknown {
 public:
  CPortBase() : CUnknown(nullptr) {}

  STDMETHODIMP_(NTSTATUS)
  GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                    PULONG ResultLength) override {
    // device_ is set only by CompleteInit, so a port whose Init has not succeeded refuses.
    if (!device_) return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceProperty != DevicePropertyHardwareID) return STATUS_NOT_IMPLEMENTED;
    platform::km::pnp::DeviceInfo info;
    if (!platform::km::pnp::FindDevice(device_, &info)) return STATUS_INVALID_DEVICE_REQUEST;
    // Each hardware ID is followed by a null, and one more null ends the block. For example, IDs A
    // and BC give A\0BC\0\0, which is 6 WCHARs or 12 bytes.
    std::u16string block;
    for (const auto& id : info.hardwareIds) {
      block += id;
      block.push_back(u'\0');
    }
    block.push_back(u'\0');
    auto bytes = static_cast<ULONG>(block.size() * sizeof(WCHAR));
    // The size is written before the buffer check, so a caller with a short buffer still learns
    // the length it needs.
    if (ResultLength) *ResultLength = bytes;
    if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, block.data(), bytes);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                 ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                 PULONG Disposition) override {
    *OutRegistryKey = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS)
  UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN SubdeviceUnknown) override {
    return detail::UnregisterSubdevice(DeviceObject, SubdeviceUnknown);
  }
  STDMETHODIMP_(PUNKNOWN) MiniportUnknown() override { return miniport_; }
  STDMETHODIMP_(const PCFILTER_DESCRIPTOR*) FilterDescriptor() override { return descriptor_; }
  STDMETHODIMP_(BOOLEAN) Initialised() override { return initialised_; }
  STDMETHODIMP_(void) ReleaseChildren() override {
    // The fields are cleared before Release, so a second call finds null and releases nothing. The
    // destructor relies on this when Unregister or FilterClosed already ran it.
    PMINIPORT miniport = miniport_;
    miniport_ = nullptr;
    descriptor_ = nullptr;
    if (miniport) miniport->Release();
  }
  STDMETHODIMP_(PMINIPORT) Miniport() override { return miniport_; }
  STDMETHODIMP_(void) Unregister() override {
    bool now;
    {
      // The decision is made under dispatchLock_, but the release happens outside it. For example,
      // with two filters open, Unregister only sets the flag, and the FilterClosed that brings the
      // count to zero releases.
      std::lock_guard<std::recursive_mutex> g(dispatchLock_);
      unregistered_ = true;
      now = openFilters_ == 0;
    }
    if (now) ReleaseChildren();
  }
  STDMETHODIMP_(void) FilterOpened() override {
    std::lock_guard<std::recursive_mutex> g(dispatchLock_);
    ++openFilters_;
  }
  STDMETHODIMP_(void) FilterClosed() override {
    bool now;
    {
      std::lock_guard<std::recursive_mutex> g(dispatchLock_);
      now = --openFilters_ == 0 && unregistered_;
    }
    if (now) ReleaseChildren();
  }
  std::recursive_mutex& DispatchLock() override { return dispatchLock_; }
  STDMETHODIMP_(NTSTATUS)
  NewPinStream(ULONG pinId, BOOLEAN capture, PKSDATAFORMAT format, PinStream** stream) override {
    *stream = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
  std::vector<KsPin*>& Pins() override { return pins_; }

 protected:
  // The derived part is already destroyed here, so only the base's miniport reference is released.
  virtual ~CPortBase() { CPortBase::ReleaseChildren(); }
  // Answers the port's own interface (`portIid`) and the interfaces every port has.
  LONG QueryPort(REFIID iid, REFIID portIid, PVOID* object) {
    // IUnknown and IPort both resolve to PortInterface's IPort base, so they return the same
    // pointer.
    if (IsEqualGUID(iid, portIid)) {
      *object = static_cast<PortInterface*>(this);
    } else if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort)) {
      *object = static_cast<IPort*>(static_cast<PortInterface*>(this));
    } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
      *object = static_cast<IUnregisterSubdevice*>(this);
    } else if (IsEqualGUID(iid, IID_IPortClassPort)) {
      *object = static_cast<IPortClassPort*>(this);
    } else {
      return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    static_cast<PortInterface*>(this)->AddRef();
    return STATUS_SUCCESS;
  }
  // The common start of Init: the failure knob, a second Init refused, the arguments checked and the
  // miniport's own interface (`miniportIid`) queried into `miniport`, a reference the caller then owns.
  template <class Miniport>
  NTSTATUS BeginInit(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportIid,
                     Miniport** miniport) {
    NTSTATUS status;
    // An injected failure takes precedence over every other check.
    if (TakeFailure(Routine::PortInit, &status)) return status;
    if (initialised_) return STATUS_INVALID_DEVICE_REQUEST;
    if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
    // On success the caller owns the queried reference and must release it if a later Init step
    // fails, as CPortMidi::Init does.
    return UnknownMiniport->QueryInterface(miniportIid, reinterpret_cast<void**>(miniport));
  }
  // The end of a successful Init: the port takes over the miniport's reference and its descriptor.
  void CompleteInit(PDEVICE_OBJECT DeviceObject, PMINIPORT miniport, PPCFILTER_DESCRIPTOR descriptor) {
    // Setting initialised_ here makes BeginInit refuse any later Init.
    device_ = DeviceObject;
    miniport_ = miniport;
    descriptor_ = descriptor;
    initialised_ = true;
  }

  PDEVICE_OBJECT device_ = nullptr;
  PMINIPORT miniport_ = nullptr;  // the miniport's specific interface, held while the port lives
  PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
  bool initialised_ = false;
  std::recursive_mutex dispatchLock_;
  // Guarded by dispatchLock_, together with unregistered_.
  int openFilters_ = 0;
  bool unregistered_ = false;
  std::vector<KsPin*> pins_;
};

// Makes a port and hands out its IPort.
template <class Port>
NTSTATUS CreatePort(PPORT* port) {
  // With nothrow, a failed allocation returns STATUS_INSUFFICIENT_RESOURCES instead of throwing.
  auto* p = new (std::nothrow) Port();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  // The IPort the caller receives comes from the port's own NonDelegatingQueryInterface.
  return p->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<PVOID*>(port));
}

}  // namespace platform::portcls::detail
