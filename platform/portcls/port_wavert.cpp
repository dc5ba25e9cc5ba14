// The WaveRT port.
#include <new>

#include "platform/portcls/port_base.h"

namespace platform::portcls::detail {

namespace {

class CPortWaveRT final : public CPortBase<IPortWaveRT> {
 public:
  DECLARE_STD_UNKNOWN()

  // Queries the miniport's WaveRT interface, initialises it with this port, and takes its filter
  // descriptor; any failure leaves the port uninitialised and holding nothing.
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    NTSTATUS s;
    if (!BeginInit(&s)) return s;
    if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
    PMINIPORTWAVERT miniport = nullptr;
    s = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&miniport));
    if (!NT_SUCCESS(s)) return s;
    s = miniport->Init(UnknownAdapter, ResourceList, this);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(s)) s = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(s)) {
      miniport->Release();
      return s;
    }
    device_ = DeviceObject;
    miniport_ = miniport;
    descriptor_ = descriptor;
    initialised_ = true;
    return STATUS_SUCCESS;
  }
};

LONG CPortWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IPortWaveRT)) {
    *object = static_cast<IPortWaveRT*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return QueryCommon(iid, object);
}

}  // namespace

NTSTATUS CreatePortWaveRT(PPORT* port) {
  auto* p = new (std::nothrow) CPortWaveRT();
  if (!p) return STATUS_INSUFFICIENT_RESOURCES;
  return p->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<PVOID*>(port));
}

}  // namespace platform::portcls::detail
