// CUSBWaveRTMiniport: the wave filter's own properties (component id, the private device-control set for
// the sample rate and the DSD mode) and the volume and mute properties of its nodes, with the automation
// tables that carry them.
#include "drivers/bulk/topology.h"
#include "drivers/common/wavert_parts.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/wavert_miniport.h"
#include "include/device_control.h"

namespace drivers::bulk {

namespace {

// The access flags here are also the ones DsdModeProperty reports in its basic-support answer.
constexpr ULONG kComponentIdAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kDsdModeAccess = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
// A SET with a mode at or above this count is traced and ignored rather than passed to the device.
constexpr USHORT kDsdModeCount = 2;  // 0 PCM, 1 native DSD

constexpr GUID kComponentProduct = {0x9FFE2D0D, 0x9C8A, 0x47DC, {0xA9, 0x69, 0x91, 0xCE, 0x6B, 0xC0, 0xEC, 0x78}};
constexpr GUID kComponentName = {0x8E133795, 0x1482, 0x4CC8, {0xAB, 0x60, 0x68, 0x4B, 0x95, 0x7E, 0x7C, 0x68}};

// The rate and DSD mode items share DeviceControlProperty, which picks the handler by the item's
// id.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, kComponentIdAccess,
     CUSBWaveRTMiniport::ComponentIdProperty},
    {&KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, kDsdModeAccess,
     CUSBWaveRTMiniport::DeviceControlProperty},
    {&KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
     CUSBWaveRTMiniport::DeviceControlProperty},
};
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kNodePropertyAccess, CUSBWaveRTMiniport::NodeProperty},
};
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kNodePropertyAccess, CUSBWaveRTMiniport::NodeProperty},
};

using RequestAdapter = RequestMiniport<IUSBWaveRTMiniport, CUSBWaveRTMiniport, IID_IUSBWaveRTMiniport>;

// The adapter's DSD interface, released with the holder; absent for a device without native DSD.
class DsdMode {
 public:
  // A null adapter gives STATUS_DEVICE_NOT_READY without a query, so Status() always says whether
  // the interface is held.
  explicit DsdMode(IUSBAudioAdapter* adapter)
      : status_(adapter != nullptr
                    ? adapter->QueryInterface(IID_IUSBAudioDsdMode, reinterpret_cast<void**>(&dsd_))
                    : STATUS_DEVICE_NOT_READY) {
    // On a failed query dsd_ is cleared, so the destructor releases nothing and callers must check
    // Status() before using operator->.
    if (!NT_SUCCESS(status_)) dsd_ = nullptr;
  }
  ~DsdMode() {
    if (dsd_ != nullptr) dsd_->Release();
  }
  // Copies are deleted so that the one reference taken by QueryInterface is released exactly once.
  DsdMode(const DsdMode&) = delete;
  DsdMode& operator=(const DsdMode&) = delete;

  IUSBAudioDsdMode* operator->() const { return dsd_; }
  NTSTATUS Status() const { return status_; }

 private:
  IUSBAudioDsdMode* dsd_ = nullptr;
  NTSTATUS status_;
};

// True when any bit of `verb` is set in the request's verb, so a request carrying several verbs
// matches each of them.
bool Is(const PPCPROPERTY_REQUEST request, ULONG verb) { return (request->Verb & verb) != 0; }

}  // namespace

const PCAUTOMATION_TABLE kWaveFilterAutomation = PropertyTable(kFilterProperties);
const PCAUTOMATION_TABLE kMuteNodeAutomation = PropertyTable(kMuteProperties);
const PCAUTOMATION_TABLE kVolumeNodeAutomation = PropertyTable(kVolumeProperties);

// Volume and mute requests of either node are answered by the adapter; a failure is traced with
// the node and returned unchanged.
NTSTATUS CUSBWaveRTMiniport::NodeProperty(PPCPROPERTY_REQUEST request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  RequestAdapter miniport(request);
  // The handler fails when no adapter can be reached from the request.
  if (miniport.Adapter() == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = miniport.Adapter()->HandleVolumeMuteProperty(request);
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_WARNING, "NodeProperty: node %u 0x%08x", request->Node, status);
  return status;
}

NTSTATUS CUSBWaveRTMiniport::ComponentIdProperty(PPCPROPERTY_REQUEST request) {
  return AnswerComponentId(request, kComponentProduct, kComponentName);
}

NTSTATUS CUSBWaveRTMiniport::DeviceControlProperty(PPCPROPERTY_REQUEST request) {
  // Both items of the device-control set arrive here, so the item must be present before its id
  // can choose the handler.
  if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
  switch (request->PropertyItem->Id) {
    case KSPROPERTY_DEVICECONTROL_RATE:
      return RateInfoProperty(request);
    case KSPROPERTY_DEVICECONTROL_DSD_MODE:
      return DsdModeProperty(request);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS CUSBWaveRTMiniport::RateInfoProperty(PPCPROPERTY_REQUEST request) {
  RequestAdapter miniport(request);
  IUSBAudioAdapter* adapter = miniport.Adapter();
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  // GET is tested before SET, so a request carrying both verbs is answered as a GET.
  if (Is(request, KSPROPERTY_TYPE_GET)) {
    if (request->ValueSize < sizeof(DeviceControlRateInfo) || request->Value == nullptr)
      return STATUS_INVALID_PARAMETER;
    DeviceControlRateInfo info{};
    NTSTATUS status = adapter->GetSubdeviceRate(&info.currentRate);
    // The range is read only after the current rate succeeded; the first failure is returned and
    // nothing is copied to Value.
    if (NT_SUCCESS(status)) status = adapter->GetRateRange(&info.lowestRate, &info.highestRate);
    if (!NT_SUCCESS(status)) return status;
    DsdMode dsd(adapter);
    // A device without the DSD interface reports 0 here instead of failing the whole request.
    info.dsd = NT_SUCCESS(dsd.Status()) && dsd->GetDsdFlag() != 0 ? 1 : 0;
    RtlCopyMemory(request->Value, &info, sizeof(info));
    return STATUS_SUCCESS;
  }
  // The new rate is taken from the instance data, not from Value; RtlCopyMemory reads it without
  // assuming alignment.
  if (Is(request, KSPROPERTY_TYPE_SET) && request->InstanceSize >= sizeof(ULONG) &&
      request->Instance != nullptr) {
    ULONG rate = 0;
    RtlCopyMemory(&rate, request->Instance, sizeof(rate));
    return adapter->SetSampleRate(rate, 0);
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CUSBWaveRTMiniport::DsdModeProperty(PPCPROPERTY_REQUEST request) {
  RequestAdapter miniport(request);
  IUSBAudioAdapter* adapter = miniport.Adapter();
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  DsdMode dsd(adapter);
  // Basic support is answered before any size check; a device without the DSD interface answers
  // STATUS_NOT_IMPLEMENTED.
  if (Is(request, KSPROPERTY_TYPE_BASICSUPPORT))
    return NT_SUCCESS(dsd.Status()) ? PropertyBasicSupport(request, kDsdModeAccess, kNoPropertyType)
                                    : STATUS_NOT_IMPLEMENTED;
  // The sizes are checked against a USHORT value before either verb reads or writes Value.
  if (!NT_SUCCESS(ValidatePropertySizes(request, sizeof(USHORT), 0))) return STATUS_INVALID_PARAMETER;
  USHORT mode = 0;
  if (Is(request, KSPROPERTY_TYPE_SET)) {
    RtlCopyMemory(&mode, request->Value, sizeof(mode));
    // For example, a SET of mode 2 fails this test against the count of 2: it is traced, success
    // is returned, and the device keeps its mode.
    if (mode >= kDsdModeCount) {
      BlkTrace(TRACE_LEVEL_ERROR, "DsdModeProperty: mode %u is no mode; ignored", mode);
      return STATUS_SUCCESS;
    }
    // Without the DSD interface, a SET returns the status of the failed query.
    return NT_SUCCESS(dsd.Status()) ? dsd->SetDsdMode(mode) : dsd.Status();
  }
  // A GET answers the mode the device last accepted; it never claims success without one.
  if (!Is(request, KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(dsd.Status())) return dsd.Status();
  const NTSTATUS status = dsd->GetDsdMode(&mode);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(request->Value, &mode, sizeof(mode));
  // ValueSize is set to the bytes actually written, one USHORT.
  request->ValueSize = sizeof(mode);
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
