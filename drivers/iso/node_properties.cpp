// CUSBAudioAdapter: the wave filter's node properties (volume and mute of the feature units, the common
// handlers of both drivers), the jack description of its pins and their signal-processing modes. Pin and
// node records are found in the adapter's own filter descriptor.
#include "drivers/common/node_property_ops.h"
#include "drivers/iso/adapter.h"

namespace drivers::iso {

namespace {

using NodeOps = NodePropertyOps<CUSBAudioAdapter>;

constexpr ULONG kJackAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET;
constexpr ULONG kJackDescription = 1;
constexpr ULONG kJackDescription2 = 2;
// A jack description answer: one KSMULTIPLE_ITEM and one record.
constexpr ULONG kJackDescriptionBytes = 36;
constexpr ULONG kJackDescription2Bytes = 16;
constexpr ULONG kFrontLeftRight = 3;
constexpr ULONG kGeoLocationFront = 2;
constexpr ULONG kPresenceDetectCapability = 1;

struct JackDescriptionAnswer {
  ULONG size;
  ULONG count;
  ULONG channelMapping;
  ULONG color;
  ULONG connectionType;
  ULONG geoLocation;
  ULONG genLocation;
  ULONG portConnection;
  ULONG isConnected;
};
static_assert(sizeof(JackDescriptionAnswer) == kJackDescriptionBytes);

struct JackDescription2Answer {
  ULONG size;
  ULONG count;
  ULONG deviceStateInfo;
  ULONG jackCapabilities;
};
static_assert(sizeof(JackDescription2Answer) == kJackDescription2Bytes);

}  // namespace

CUSBAudioFeatureUnit* CUSBAudioAdapter::NodeUnit(ULONG node) { return NodeFeatureUnit(this, node); }

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::HandleVolumeMuteProperty(PPCPROPERTY_REQUEST request) {
  return NodeOps::Handle(this, request);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSignalProcessingModes(ULONG pin, GUID* modes, PULONG count) {
  const FilterPinRecord* record = GetPinRecord(pin);
  return PinSignalProcessingModes(record != nullptr ? &record->pin : nullptr, modes, count);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::HandleJackProperty(PPCPROPERTY_REQUEST request) {
  if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG id = request->PropertyItem->Id;
  if (id != kJackDescription && id != kJackDescription2) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->InstanceSize <= 3 || request->Instance == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG pin = 0;
  RtlCopyMemory(&pin, request->Instance, sizeof(pin));
  const FilterPinRecord* record = GetPinRecord(pin);
  if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0)
    return PropertyBasicSupport(request, kJackAccess, kNoPropertyType);
  const ULONG communication = record->pin.KsPinDescriptor.Communication;
  // Only a plain or a bridge pin has a jack; nothing is ever set on one. Either answers "not supported"
  // with no value, so a caller never reads a buffer the handler did not fill as an answer.
  if ((request->Verb & KSPROPERTY_TYPE_GET) == 0 ||
      (communication != KSPIN_COMMUNICATION_NONE && communication != KSPIN_COMMUNICATION_BRIDGE)) {
    request->ValueSize = 0;
    return STATUS_NOT_SUPPORTED;
  }
  const NTSTATUS status =
      ValidatePropertySizes(request, id == kJackDescription ? kJackDescriptionBytes : kJackDescription2Bytes, 0);
  if (!NT_SUCCESS(status)) return status;
  CUSBAudioTerminal* terminal = record->link.entity != nullptr ? AsTerminal(record->link.entity) : nullptr;
  const ULONG connector = terminal != nullptr ? terminal->GetConnectorState() : kNoEntity;
  if (id == kJackDescription) {
    JackDescriptionAnswer answer{};
    answer.size = kJackDescriptionBytes;
    answer.count = 1;
    answer.channelMapping = kFrontLeftRight;
    answer.geoLocation = kGeoLocationFront;
    answer.isConnected = connector != 0 ? 1 : 0;
    RtlCopyMemory(request->Value, &answer, sizeof(answer));
  } else {
    JackDescription2Answer answer{};
    answer.size = kJackDescription2Bytes;
    answer.count = 1;
    answer.jackCapabilities = connector != kNoEntity ? kPresenceDetectCapability : 0;
    RtlCopyMemory(request->Value, &answer, sizeof(answer));
  }
  return STATUS_SUCCESS;
}

}  // namespace drivers::iso
