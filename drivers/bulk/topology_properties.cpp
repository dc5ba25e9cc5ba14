// CUSBAudioAdapter: the volume and mute properties of the filter's feature-unit nodes. A node stands for
// one feature unit; KS channel i is the unit's logical channel i + 1 (channel 0 is the master). Levels are
// 1/65536 dB on the KS side and 1/256 dB on the USB side, where 0x8000 means silence.
#include <climits>

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/topology.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

constexpr ULONG kLevelScale = 256;  // 1/65536 dB per 1/256 dB
constexpr SHORT kUsbSilence = static_cast<SHORT>(0x8000);
constexpr LONG kUsbLevelLowest = -32767;  // 0x8000 is silence, not a level
constexpr LONG kUsbLevelHighest = 32767;
constexpr UCHAR kMasterChannel = 0;

// The unit a node stands for, or null.
CUSBAudioFeatureUnit* NodeUnit(CUSBAudioAdapter* adapter, ULONG node) {
  const FilterNodeRecord* record = adapter->GetNodeRecord(node);
  return record != nullptr && record->link.entity != nullptr ? AsFeatureUnit(record->link.entity) : nullptr;
}

// Channels a unit offers on the KS side: its logical channels without the master.
LONG NodeChannels(const CUSBAudioFeatureUnit* unit) {
  const ULONG count = unit->GetChannelCount();
  return count != 0 ? static_cast<LONG>(count - 1) : 0;
}

LONG ReadLong(const PVOID buffer) {
  LONG value = 0;
  RtlCopyMemory(&value, buffer, sizeof(value));
  return value;
}

void WriteLong(PVOID buffer, LONG value) { RtlCopyMemory(buffer, &value, sizeof(value)); }

// Rounds a level to the nearest multiple of `step`, halves away from zero, in 64 bits so that no level
// near the ends of LONG overflows.
LONGLONG RoundToStep(LONGLONG level, LONGLONG step) {
  const LONGLONG half = step / 2;
  return level < 0 ? step * ((level - half) / step) : step * ((level + half) / step);
}

// Members of one channel in a basic-support answer: {step, 0, minimum, maximum}.
using SteppingOf = NTSTATUS (*)(CUSBAudioAdapter* adapter, ULONG node, LONG channel,
                                KSPROPERTY_STEPPING_LONG* out);

NTSTATUS MuteStepping(CUSBAudioAdapter*, ULONG, LONG, KSPROPERTY_STEPPING_LONG* out) {
  out->SteppingDelta = 1;
  out->Reserved = 0;
  out->Bounds.SignedMinimum = 0;
  out->Bounds.SignedMaximum = 1;
  return STATUS_SUCCESS;
}

NTSTATUS VolumeStepping(CUSBAudioAdapter* adapter, ULONG node, LONG channel, KSPROPERTY_STEPPING_LONG* out) {
  LONG minimum = 0;
  LONG maximum = 0;
  ULONG step = 0;
  const NTSTATUS status = adapter->GetNodeVolumeRange(node, channel, &minimum, &maximum, &step);
  if (!NT_SUCCESS(status)) return status;
  out->SteppingDelta = step;
  out->Reserved = 0;
  out->Bounds.SignedMinimum = minimum;
  out->Bounds.SignedMaximum = maximum;
  return STATUS_SUCCESS;
}

// The basic-support answer of a volume or mute node: by the value's size, the access flags, the
// description alone, or the description with one stepped range per channel.
NTSTATUS NodeBasicSupport(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request, ULONG valueType,
                          SteppingOf steppingOf) {
  CUSBAudioFeatureUnit* unit = NodeUnit(adapter, request->Node);
  if (unit == nullptr) return STATUS_UNSUCCESSFUL;
  const LONG channels = NodeChannels(unit);
  const ULONG descriptionSize = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                                sizeof(KSPROPERTY_STEPPING_LONG) * static_cast<ULONG>(channels);
  // Without room for a description, or without a buffer, it is the answer of a property without members.
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION) || request->Value == nullptr)
    return PropertyBasicSupport(request, kNodePropertyAccess, valueType);
  KSPROPERTY_DESCRIPTION description;
  RtlZeroMemory(&description, sizeof(description));
  description.AccessFlags = kNodePropertyAccess;
  description.DescriptionSize = descriptionSize;
  description.PropTypeSet.Set = KSPROPTYPESETID_General;
  description.PropTypeSet.Id = valueType;
  description.MembersListCount = 1;
  auto* out = static_cast<UCHAR*>(request->Value);
  RtlCopyMemory(out, &description, sizeof(description));
  if (request->ValueSize < descriptionSize) {
    request->ValueSize = sizeof(description);
    return STATUS_SUCCESS;
  }
  const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG),
                                           static_cast<ULONG>(channels),
                                           KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
  out += sizeof(description);
  RtlCopyMemory(out, &header, sizeof(header));
  out += sizeof(header);
  for (LONG channel = 0; channel < channels; ++channel) {
    KSPROPERTY_STEPPING_LONG stepping;
    const NTSTATUS status = steppingOf(adapter, request->Node, channel, &stepping);
    if (!NT_SUCCESS(status)) {
      request->ValueSize = 0;
      return status;
    }
    RtlCopyMemory(out, &stepping, sizeof(stepping));
    out += sizeof(stepping);
  }
  request->ValueSize = descriptionSize;
  return STATUS_SUCCESS;
}

}  // namespace

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::HandleVolumeMuteProperty(PPCPROPERTY_REQUEST request) {
  if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->Node == kNoNode) return STATUS_UNSUCCESSFUL;
  switch (request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
      return HandleVolumeProperty(this, request);
    case KSPROPERTY_AUDIO_MUTE:
      return HandleMuteProperty(this, request);
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS CUSBAudioAdapter::HandleMuteProperty(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request) {
  if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) return MuteBasicSupport(adapter, request);
  NTSTATUS status = ValidatePropertySizes(request, sizeof(LONG), sizeof(LONG));
  if (!NT_SUCCESS(status)) return status;
  const LONG channel = ReadLong(request->Instance);
  if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
    UCHAR muted = 0;
    status = adapter->GetNodeMute(request->Node, channel, &muted);
    if (NT_SUCCESS(status)) WriteLong(request->Value, muted != 0 ? 1 : 0);
    request->ValueSize = sizeof(LONG);
    return status;
  }
  if ((request->Verb & KSPROPERTY_TYPE_SET) != 0)
    return adapter->SetNodeMute(request->Node, channel, ReadLong(request->Value) != 0 ? 1 : 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CUSBAudioAdapter::HandleVolumeProperty(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request) {
  if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) return VolumeBasicSupport(adapter, request);
  NTSTATUS status = ValidatePropertySizes(request, sizeof(LONG), sizeof(LONG));
  if (!NT_SUCCESS(status)) return status;
  const LONG channel = ReadLong(request->Instance);
  LONG minimum = 0;
  LONG maximum = 0;
  ULONG step = 0;
  status = adapter->GetNodeVolumeRange(request->Node, channel, &minimum, &maximum, &step);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "HandleVolumeProperty: node %u channel %d range 0x%08x", request->Node,
             channel, status);
    return status;
  }
  if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
    LONG level = 0;
    status = adapter->GetNodeVolume(request->Node, channel, &level);
    WriteLong(request->Value, level);
    request->ValueSize = sizeof(LONG);
    if (NT_SUCCESS(status) &&
        (level < minimum || level > maximum || step == 0 || level % static_cast<LONG>(step) != 0))
      BlkTrace(TRACE_LEVEL_INFORMATION, "HandleVolumeProperty: level %d off the range %d to %d step %u",
               level, minimum, maximum, step);
    return status;
  }
  if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) return STATUS_INVALID_DEVICE_REQUEST;

  LONGLONG level = ReadLong(request->Value);
  if (level != KSAUDIO_VOLUME_SILENCE) {
    if (step == 0) {
      BlkTrace(TRACE_LEVEL_WARNING, "HandleVolumeProperty: node %u has no step; level set to its minimum",
               request->Node);
      level = KSAUDIO_VOLUME_SILENCE;
    } else if (level % step != 0) {
      level = RoundToStep(level, step);
    }
  }
  if (level < minimum) level = minimum;
  if (level > maximum) level = maximum;
  return adapter->SetNodeVolume(request->Node, channel, static_cast<LONG>(level));
}

NTSTATUS CUSBAudioAdapter::VolumeBasicSupport(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request) {
  return NodeBasicSupport(adapter, request, VT_I4, VolumeStepping);
}

NTSTATUS CUSBAudioAdapter::MuteBasicSupport(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request) {
  return NodeBasicSupport(adapter, request, VT_BOOL, MuteStepping);
}

NTSTATUS CUSBAudioAdapter::GetNodeMute(ULONG node, LONG channel, PUCHAR muted) {
  CUSBAudioFeatureUnit* unit = NodeUnit(this, node);
  if (unit == nullptr || channel < -1 || channel >= NodeChannels(unit)) return STATUS_INVALID_PARAMETER;
  // Mute lives on the master channel, whichever channel was named.
  return usbDevice->GetMute(unit, kMasterChannel, muted);
}

NTSTATUS CUSBAudioAdapter::SetNodeMute(ULONG node, LONG channel, UCHAR muted) {
  CUSBAudioFeatureUnit* unit = NodeUnit(this, node);
  if (unit == nullptr || channel < -1 || channel >= NodeChannels(unit)) return STATUS_INVALID_PARAMETER;
  return usbDevice->SetMute(unit, kMasterChannel, muted);
}

NTSTATUS CUSBAudioAdapter::GetNodeVolume(ULONG node, LONG channel, LONG* volume) {
  CUSBAudioFeatureUnit* unit = NodeUnit(this, node);
  if (unit == nullptr || volume == nullptr || channel < 0 || channel >= NodeChannels(unit))
    return STATUS_INVALID_PARAMETER;
  SHORT level = 0;
  const NTSTATUS status = usbDevice->GetVolume(unit, static_cast<UCHAR>(channel + 1), &level);
  if (!NT_SUCCESS(status)) return status;
  *volume = level == kUsbSilence ? KSAUDIO_VOLUME_SILENCE
                                 : static_cast<LONG>(level) * static_cast<LONG>(kLevelScale);
  return status;
}

NTSTATUS CUSBAudioAdapter::GetNodeVolumeRange(ULONG node, LONG channel, LONG* minimum, LONG* maximum,
                                              ULONG* step) {
  CUSBAudioFeatureUnit* unit = NodeUnit(this, node);
  if (unit == nullptr || minimum == nullptr || maximum == nullptr || step == nullptr || channel < 0 ||
      channel >= NodeChannels(unit))
    return STATUS_INVALID_PARAMETER;
  SHORT low = 0;
  SHORT high = 0;
  USHORT resolution = 0;
  const NTSTATUS status =
      usbDevice->GetVolumeRange(unit, static_cast<UCHAR>(channel + 1), &low, &high, &resolution);
  if (!NT_SUCCESS(status)) return status;
  *minimum = static_cast<LONG>(low) * static_cast<LONG>(kLevelScale);
  *maximum = static_cast<LONG>(high) * static_cast<LONG>(kLevelScale);
  *step = static_cast<ULONG>(resolution) * kLevelScale;
  return status;
}

NTSTATUS CUSBAudioAdapter::SetNodeVolume(ULONG node, LONG channel, LONG volume) {
  CUSBAudioFeatureUnit* unit = NodeUnit(this, node);
  if (unit == nullptr) return STATUS_INVALID_PARAMETER;
  SHORT level = kUsbSilence;
  if (volume != KSAUDIO_VOLUME_SILENCE) {
    LONG usb = volume / static_cast<LONG>(kLevelScale);
    if (usb < kUsbLevelLowest) usb = kUsbLevelLowest;
    if (usb > kUsbLevelHighest) usb = kUsbLevelHighest;
    level = static_cast<SHORT>(usb);
  }
  const LONG channels = NodeChannels(unit);
  if (channel == -1) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (LONG c = 1; c <= channels; ++c) {
      status = usbDevice->SetVolume(unit, static_cast<UCHAR>(c), level);
      if (!NT_SUCCESS(status)) break;
    }
    return status;
  }
  if (channel < 0 || channel >= channels) return STATUS_INVALID_PARAMETER;
  return usbDevice->SetVolume(unit, static_cast<UCHAR>(channel + 1), level);
}

}  // namespace drivers::bulk
