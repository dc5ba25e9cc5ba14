// The MIDI port.
#include "platform/portcls/port_base.h"

namespace platform::portcls::detail {

namespace {

class CPortMidi final : public CPortBase<IPortMidi> {
 public:
  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    PMINIPORTMIDI miniport = nullptr;
    NTSTATUS s = BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportMidi, &miniport);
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
    CompleteInit(DeviceObject, miniport, descriptor);
    midi_ = miniport;
    group_ = group;  // the miniport's reference, now the port's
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
  return QueryPort(iid, IID_IPortMidi, object);
}

}  // namespace

NTSTATUS CreatePortMidi(PPORT* port) { return CreatePort<CPortMidi>(port); }

}  // namespace platform::portcls::detail
