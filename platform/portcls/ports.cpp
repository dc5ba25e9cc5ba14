// Port and miniport creation by class identifier.
#include "platform/portcls/miniport_classes.h"
#include "platform/portcls/portcls_internal.h"

namespace {
struct PortClass {
  const GUID* clsid;
  NTSTATUS (*create)(PPORT* port);
};
constexpr PortClass kPorts[] = {
    {&CLSID_PortWaveRT, platform::portcls::detail::CreatePortWaveRT},
    {&CLSID_PortMidi, platform::portcls::detail::CreatePortMidi},
};
}  // namespace

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
  *OutPort = nullptr;
  NTSTATUS failure;
  if (platform::portcls::detail::TakeFailure(platform::portcls::Routine::NewPort, &failure)) return failure;
  for (const auto& p : kPorts)
    if (*p.clsid == ClassId) return p.create(OutPort);
  return STATUS_INVALID_PARAMETER;
}

// The package's drivers bring their own miniports; port class's built-in ones (UART, FM synthesis) are
// not part of this machine, so a class is refused as unknown unless the machine provides it.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId) {
  *OutMiniPort = nullptr;
  NTSTATUS status;
  if (platform::portcls::detail::CreateProvidedMiniport(ClassId, OutMiniPort, &status)) return status;
  return STATUS_INVALID_PARAMETER;
}
