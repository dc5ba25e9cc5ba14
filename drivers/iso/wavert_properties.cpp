// CUSBWaveRTMiniport of the isochronous driver: the wave filter's own properties (component id, the jack
// descriptions of its pins) and the volume and mute properties of its nodes, with the automation tables
// that carry them. The adapter answers jacks, volume and mute; the miniport finds the adapter of the
// filter a request is for.
#include "drivers/common/driver_trace.h"
#include "drivers/common/wavert_parts.h"
#include "drivers/iso/wavert_miniport.h"

namespace drivers::iso {

namespace {

constexpr ULONG kGetAndSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kNodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

constexpr GUID kPropertySetJack = {0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
constexpr ULONG kJackDescription = 1;
constexpr ULONG kJackDescription2 = 2;

constexpr GUID kComponentProduct = {0xC90AC911, 0x8844, 0x4784, {0xAE, 0x15, 0xC7, 0xFF, 0x60, 0xB6, 0x3B, 0x51}};
constexpr GUID kComponentName = {0xA3A219D0, 0xB650, 0x43FF, {0xA1, 0x45, 0x7B, 0xA9, 0xE0, 0x2F, 0x9E, 0x1F}};

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kGetAndSupport, CUSBWaveRTMiniport::ComponentIdProperty},
    {&kPropertySetJack, kJackDescription, kGetAndSupport, CUSBWaveRTMiniport::JackProperty},
    {&kPropertySetJack, kJackDescription2, kGetAndSupport, CUSBWaveRTMiniport::JackProperty},
};
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kNodeAccess, CUSBWaveRTMiniport::NodeProperty},
};
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kNodeAccess, CUSBWaveRTMiniport::NodeProperty},
};

using RequestAdapter = RequestMiniport<IUSBWaveRTMiniport, CUSBWaveRTMiniport, IID_IUSBWaveRTMiniport>;

}  // namespace

const PCAUTOMATION_TABLE kWaveFilterAutomation = PropertyTable(kFilterProperties);
const PCAUTOMATION_TABLE kMuteNodeAutomation = PropertyTable(kMuteProperties);
const PCAUTOMATION_TABLE kVolumeNodeAutomation = PropertyTable(kVolumeProperties);

NTSTATUS CUSBWaveRTMiniport::ComponentIdProperty(PPCPROPERTY_REQUEST request) {
  return AnswerComponentId(request, kComponentProduct, kComponentName);
}

NTSTATUS CUSBWaveRTMiniport::JackProperty(PPCPROPERTY_REQUEST request) {
  RequestAdapter miniport(request);
  if (miniport.Adapter() == nullptr) return STATUS_INVALID_PARAMETER;
  return miniport.Adapter()->HandleJackProperty(request);
}

NTSTATUS CUSBWaveRTMiniport::NodeProperty(PPCPROPERTY_REQUEST request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  RequestAdapter miniport(request);
  if (miniport.Adapter() == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = miniport.Adapter()->HandleVolumeMuteProperty(request);
  if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_WARNING, "NodeProperty: node %u 0x%08x", request->Node, status);
  return status;
}

}  // namespace drivers::iso
