// The WaveRT port.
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
    PMINIPORTWAVERT miniport = nullptr;
    NTSTATUS s = BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportWaveRT, &miniport);
    if (!NT_SUCCESS(s)) return s;
    s = miniport->Init(UnknownAdapter, ResourceList, this);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(s)) s = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(s)) {
      miniport->Release();
      return s;
    }
    CompleteInit(DeviceObject, miniport, descriptor);
    return STATUS_SUCCESS;
  }
};

LONG CPortWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return QueryPort(iid, IID_IPortWaveRT, object);
}

}  // namespace

NTSTATUS CreatePortWaveRT(PPORT* port) { return CreatePort<CPortWaveRT>(port); }

}  // namespace platform::portcls::detail
