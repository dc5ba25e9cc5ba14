// The one InstallSubdevice of both drivers: port, miniport, port Init, registration.
#include "drivers/common/install_subdevice.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"

// Each step runs only while status is still a success, so the first failure skips every later step
// and falls through to the trace and the releases. Either way, the routine drops the references
// that PcNewPort and the miniport creation gave it.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          PFNCREATEMINIPORT createMiniport, PUNKNOWN adapterUnknown,
                          PRESOURCELIST resourceList, PUNKNOWN* outPortUnknown,
                          PUNKNOWN* outMiniportUnknown) {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, portClassId);
  if (!NT_SUCCESS(status)) return status;
  if (port == nullptr) return STATUS_UNSUCCESSFUL;  // success without a port is no success

  PUNKNOWN miniport = nullptr;
  if (createMiniport != nullptr)
    status = createMiniport(&miniport, portClassId, nullptr, gPoolType);
  else
    status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), portClassId);
  // A create routine that reports success but hands back no miniport counts as a failure, so
  // port->Init never receives a null miniport.
  if (NT_SUCCESS(status) && miniport == nullptr) status = STATUS_UNSUCCESSFUL;

  if (NT_SUCCESS(status)) status = port->Init(deviceObject, irp, miniport, adapterUnknown, resourceList);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(name), port);
  // The references handed back come from QueryInterface and are separate from the two this routine
  // releases below.
  if (NT_SUCCESS(status) && outPortUnknown != nullptr)
    status = port->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(outPortUnknown));
  if (NT_SUCCESS(status) && outMiniportUnknown != nullptr)
    status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(outMiniportUnknown));
  if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_ERROR, "InstallSubdevice: failed 0x%08x", status);

  // The miniport is null here only when its creation failed; the port is never null past the check
  // above.
  if (miniport != nullptr) miniport->Release();
  port->Release();
  return status;
}
