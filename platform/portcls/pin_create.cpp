// Pins: creation on an open filter (the same for every port; the port makes the stream), the state ladder,
// and the close that takes a pin down to STOP and lets its stream go.
#include <algorithm>
#include <cstring>

#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

namespace {

// An interface or medium the pin offers; a pin that lists none offers the standard one of `standardSet`.
bool Offers(const KSIDENTIFIER* list, ULONG count, const KSIDENTIFIER& asked, const GUID& standardSet,
            ULONG standardId) {
  if (count == 0 || !list) return asked.Set == standardSet && asked.Id == standardId;
  for (ULONG i = 0; i < count; ++i)
    if (list[i].Set == asked.Set && list[i].Id == asked.Id) return true;
  return false;
}

ULONG CountPins(const std::vector<KsPin*>& pins, ULONG pinId, const KsFilter* filter) {
  return static_cast<ULONG>(std::count_if(pins.begin(), pins.end(), [&](const KsPin* p) {
    return p->pinId == pinId && (!filter || p->filter == filter);
  }));
}

}  // namespace

NTSTATUS KsPin::StepTo(KSSTATE target) {
  while (state != target) {
    auto next = static_cast<KSSTATE>(state < target ? state + 1 : state - 1);
    NTSTATUS s = stream->SetState(next);
    if (!NT_SUCCESS(s)) {
      // A miniport may take the refused state all the same (some record RUN or ACQUIRE even on failure):
      // it is told the state the pin keeps, so the two never differ. One that stayed there hears its own
      // state, which changes nothing.
      stream->SetState(state);
      return s;
    }
    state = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreatePin(AdapterDevice* adapter, KsFilter* filter, PFILE_OBJECT file, const UCHAR* parameters,
                   ULONG length) {
  if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  KSPIN_CONNECT connect;
  std::memcpy(&connect, parameters, sizeof connect);
  ULONG formatSize;
  std::memcpy(&formatSize, parameters + sizeof connect, sizeof formatSize);
  const ULONG formatBytes = length - static_cast<ULONG>(sizeof connect);
  if (formatSize < sizeof(KSDATAFORMAT) || formatSize > formatBytes) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> g(adapter->lock);
    // Streams are made only on a powered device.
    if (adapter->devicePower != PowerDeviceD0) return STATUS_DEVICE_NOT_READY;
  }

  std::lock_guard<std::recursive_mutex> g(filter->port->DispatchLock());
  const PCFILTER_DESCRIPTOR* d = filter->descriptor;
  if (!d || connect.PinId >= d->PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR* pin = PcFilterPin(*d, connect.PinId);
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  if (ks.Communication == KSPIN_COMMUNICATION_NONE || ks.Communication == KSPIN_COMMUNICATION_BRIDGE)
    return STATUS_INVALID_DEVICE_REQUEST;
  if (!Offers(ks.Interfaces, ks.InterfacesCount, connect.Interface, KSINTERFACESETID_Standard,
              KSINTERFACE_STANDARD_STREAMING) ||
      !Offers(ks.Mediums, ks.MediumsCount, connect.Medium, KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE))
    return STATUS_NO_MATCH;
  std::vector<KsPin*>& pins = filter->port->Pins();
  if (CountPins(pins, connect.PinId, filter) >= pin->MaxFilterInstanceCount ||
      CountPins(pins, connect.PinId, nullptr) >= pin->MaxGlobalInstanceCount)
    return STATUS_INSUFFICIENT_RESOURCES;

  auto* created = new KsPin();
  created->isPin = true;
  created->pinId = connect.PinId;
  // The format and whatever follows it (an attribute list) stay with the pin, aligned.
  created->format.resize((formatBytes + 7) / 8);
  std::memcpy(created->format.data(), parameters + sizeof connect, formatBytes);
  PinStream* stream = nullptr;
  const BOOLEAN capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
  NTSTATUS s = filter->port->NewPinStream(connect.PinId, capture, created->Format(), &stream);
  if (!NT_SUCCESS(s)) {
    delete created;
    return s;
  }
  created->stream.reset(stream);
  created->filter = filter;
  ++filter->references;
  pins.push_back(created);
  RegisterKsObject(created);
  file->FsContext2 = created;
  return STATUS_SUCCESS;
}

void ClosePin(KsPin* pin) {
  KsFilter* filter = pin->filter;
  {
    std::lock_guard<std::recursive_mutex> g(filter->port->DispatchLock());
    // Down to STOP one step at a time; a step the stream refuses does not keep a closing pin up.
    while (pin->state != KSSTATE_STOP) {
      pin->stream->SetState(static_cast<KSSTATE>(pin->state - 1));
      pin->state = static_cast<KSSTATE>(pin->state - 1);
    }
    std::erase(filter->port->Pins(), pin);
    pin->stream.reset();
  }
  delete pin;
  ReleaseFilter(filter);
}

void ReleaseFilter(KsFilter* filter) {
  if (--filter->references > 0) return;
  IPortClassPort* port = filter->port;
  delete filter;
  port->FilterClosed();
  port->Release();
}

}  // namespace platform::portcls::detail
