// The MIDI port.
#include <new>

#include "platform/portcls/port_base.h"

namespace platform::portcls::detail {

namespace {

class CPortMidi final : public CPortBase<IPortMidi> {
 public:
  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    NTSTATUS s;
    if (!BeginInit(&s)) return s;
    if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
    PMINIPORTMIDI miniport = nullptr;
    s = UnknownMiniport->QueryInterface(IID_IMiniportMidi, reinterpret_cast<void**>(&miniport));
    if (!NT_SUCCESS(s)) return s;
    PSERVICEGROUP group = nullptr;
    s = miniport->Init(UnknownAdapter, ResourceList, this, &group);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(s)) s = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(s)) {
      if (group) group->Release();
      miniport->Release();
      return s;
    }
    device_ = DeviceObject;
    miniport_ = miniport;
    midi_ = miniport;
    descriptor_ = descriptor;
    group_ = group;  // the miniport's reference, now the port's
    initialised_ = true;
    return STATUS_SUCCESS;
  }

  // The miniport asks to be serviced: through its service group when it has one, else directly.
  STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
    if (ServiceGroup) {
      ServiceGroup->RequestService();
    } else if (midi_) {
      midi_->Service();
    }
  }
  STDMETHODIMP_(void) ReleaseChildren() override {
    midi_ = nullptr;
    PSERVICEGROUP group = group_;
    group_ = nullptr;
    if (group) group->Release();
    CPortBase::ReleaseChildren();
  }
  STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
    if (ServiceGroup) ServiceGroup->AddRef();
    if (registered_) registered_->Release();
    registered_ = ServiceGroup;
  }

 private:
  ~CPortMidi() override {
    if (group_) group_->Release();
    if (registered_) registered_->Release();
  }

  PMINIPORTMIDI midi_ = nullptr;  // same reference as miniport_
  PSERVICEGROUP group_ = nullptr;
  PSERVICEGROUP registered_ = nullptr;
};

LONG CPortMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IPortMidi)) {
    *object = static_cast<IPortMidi*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return QueryCommon(iid, object);
}

}  // namespace

NTSTATUS CreatePortMidi(PPORT* port) {
  auto* p = new (std::nothrow) CPortMidi();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  return p->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<PVOID*>(port));
}

}  // namespace platform::portcls::detail
