// Property requests on filters and pins: what the port answers itself, and PCPROPERTY_REQUESTs through the
// miniport's filter, pin and node automation tables.
//
// The rule for a verb an item's flags do not name: the item's handler never sees it. A GET or SET is
// refused with STATUS_INVALID_DEVICE_REQUEST; a BASICSUPPORT is answered by the port from the flags alone
// (a ULONG value gets the item's GET/SET bits, a KSPROPERTY_DESCRIPTION gets them without members lists).
#include <cstring>

#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

namespace {

constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Picks the reply shape from the buffer size. A zero-length buffer or one of at least a
// KSPROPERTY_DESCRIPTION gets the description (zero length only learns its size through
// ReturnValue), a smaller buffer gets just the ULONG of access bits; for example a 4-byte buffer
// on a GET-only item receives KSPROPERTY_TYPE_GET, and a 2-byte one fails in ReturnValue with
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS BasicSupportFromFlags(KsPropertyCall& call, ULONG flags) {
  const ULONG access = flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
  if (call.valueLength >= sizeof(KSPROPERTY_DESCRIPTION) || call.valueLength == 0) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = access;
    d.DescriptionSize = sizeof d;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    return ReturnValue(call, &d, sizeof d);
  }
  return ReturnValue(call, &access, sizeof access);
}

const PCPROPERTY_ITEM* ItemAt(const PCAUTOMATION_TABLE& table, ULONG i) {
  // A PropertyItemSize of 0 means plain PCPROPERTY_ITEMs; a larger size lets items carry extra
  // bytes, so stepping goes by the declared size, e.g. with size 32 item 2 starts 64 bytes into
  // Properties.
  const ULONG size = table.PropertyItemSize ? table.PropertyItemSize : sizeof(PCPROPERTY_ITEM);
  return reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(table.Properties) +
                                                  static_cast<SIZE_T>(i) * size);
}

// Reads the node id from the KSNODEPROPERTY header; a missing descriptor or an id at or past
// NodeCount gives null, which the callers turn into STATUS_NOT_FOUND.
const PCNODE_DESCRIPTOR* NodeOf(const PCFILTER_DESCRIPTOR* d, const KsPropertyCall& call, ULONG* node) {
  *node = call.InputAs<KSNODEPROPERTY>()->NodeId;
  return d && *node < d->NodeCount ? PcFilterNode(*d, *node) : nullptr;
}

// KSPROPSETID_Connection on a pin: the state ladder and the format the pin was made with.
bool ConnectionProperty(KsPin* pin, KsPropertyCall& call, NTSTATUS* status) {
  // Returning false hands the request on to the stream and then to the pin's automation table.
  if (!(call.Property().Set == KSPROPSETID_Connection)) return false;
  switch (call.Property().Id) {
    case KSPROPERTY_CONNECTION_STATE:
      if (call.verb == KSPROPERTY_TYPE_GET) {
        *status = ReturnValue(call, &pin->state, sizeof pin->state);
      } else if (call.verb == KSPROPERTY_TYPE_SET) {
        // A missing value is refused as too small and a state above RUN as invalid; any other
        // target is left to StepTo.
        const KSSTATE* target = call.ValueAs<KSSTATE>();
        *status = !target                    ? STATUS_BUFFER_TOO_SMALL
                  : *target > KSSTATE_RUN ? STATUS_INVALID_PARAMETER
                                          : pin->StepTo(*target);
      } else {
        *status = STATUS_INVALID_DEVICE_REQUEST;
      }
      return true;
    // The format can only be read; SET and BASICSUPPORT are refused, and the size comes from the
    // format's own FormatSize.
    case KSPROPERTY_CONNECTION_DATAFORMAT:
      *status = call.verb == KSPROPERTY_TYPE_GET ? ReturnValue(call, pin->Format(), pin->Format()->FormatSize)
                                                 : STATUS_INVALID_DEVICE_REQUEST;
      return true;
    default:
      return false;
  }
}

}  // namespace

// A zero-length value buffer is a size query: it gets the size in information and
// STATUS_BUFFER_OVERFLOW, e.g. 4 for a KSSTATE. A shorter nonzero buffer fails with nothing
// copied.
NTSTATUS ReturnValue(KsPropertyCall& call, const void* value, ULONG size) {
  if (call.valueLength == 0) {
    call.information = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (call.valueLength < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(call.value, value, size);
  call.information = size;
  return STATUS_SUCCESS;
}

NTSTATUS HandleAutomation(const PCAUTOMATION_TABLE* table, PUNKNOWN majorTarget, PVOID minorTarget,
                          ULONG node, KsPropertyCall& call) {
  const KSPROPERTY& p = call.Property();
  const PCPROPERTY_ITEM* item = nullptr;
  bool setKnown = false;
  // The whole table is scanned: setKnown tells an unknown set (STATUS_PROPSET_NOT_FOUND) from an
  // unknown id in a known set (STATUS_NOT_FOUND); of two items with the same set and id the later
  // one wins.
  for (ULONG i = 0; table && table->Properties && i < table->PropertyCount; ++i) {
    const PCPROPERTY_ITEM* candidate = ItemAt(*table, i);
    if (!candidate->Set || !(*candidate->Set == p.Set)) continue;
    setKnown = true;
    if (candidate->Id == p.Id) item = candidate;
  }
  // SETSUPPORT only asks whether the set exists, so it is answered before any verb or item check.
  if (call.verb == KSPROPERTY_TYPE_SETSUPPORT) return setKnown ? STATUS_SUCCESS : STATUS_PROPSET_NOT_FOUND;
  if (!item) return setKnown ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND;
  // Exactly one of the three verbs must be set: GET|SET together, 0, or any other bit is refused.
  if ((call.verb & ~kVerbs) != 0 || __builtin_popcount(call.verb) != 1) return STATUS_INVALID_PARAMETER;
  if (!(item->Flags & call.verb)) {
    return call.verb == KSPROPERTY_TYPE_BASICSUPPORT ? BasicSupportFromFlags(call, item->Flags)
                                                     : STATUS_INVALID_DEVICE_REQUEST;
  }
  // An item that lists the verb but has no handler is refused like an unlisted verb.
  if (!item->Handler) return STATUS_INVALID_DEVICE_REQUEST;
  // Instance data follows the request header, which is longer for a node request.
  const ULONG header = call.topology ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
  PCPROPERTY_REQUEST request{};
  request.MajorTarget = majorTarget;
  request.MinorTarget = minorTarget;
  request.Node = node;
  request.PropertyItem = item;
  request.Verb = call.Property().Flags;
  // For example inputLength 40 on a KSPROPERTY (24 bytes) gives a 16-byte instance starting 24
  // bytes into the input; input no longer than the header gives no instance at all.
  request.InstanceSize = call.inputLength > header ? call.inputLength - header : 0;
  request.Instance = request.InstanceSize ? const_cast<UCHAR*>(call.input) + header : nullptr;
  request.ValueSize = call.valueLength;
  request.Value = call.value;
  request.Irp = call.irp;
  NTSTATUS s = item->Handler(&request);
  // Requests complete when the handler returns: this machine's port class has no pending property requests.
  if (s == STATUS_PENDING) return STATUS_NOT_SUPPORTED;
  // The handler reports its byte count in ValueSize; it is kept on success and on
  // STATUS_BUFFER_OVERFLOW, where it answers a size query.
  if (NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW) call.information = request.ValueSize;
  return s;
}

// Node requests go to the node's table with no minor target, KSPROPSETID_Pin goes to HandlePinSet
// ahead of the filter table, and the rest to the filter table with Node ULONG(-1).
NTSTATUS HandleFilterProperty(KsFilter* filter, KsPropertyCall& call) {
  PUNKNOWN major = filter->miniport;
  if (call.topology) {
    ULONG node;
    const PCNODE_DESCRIPTOR* n = NodeOf(filter->descriptor, call, &node);
    return n ? HandleAutomation(n->AutomationTable, major, nullptr, node, call) : STATUS_NOT_FOUND;
  }
  if (call.Property().Set == KSPROPSETID_Pin) return HandlePinSet(filter, call);
  return HandleAutomation(filter->descriptor ? filter->descriptor->AutomationTable : nullptr, major, nullptr,
                          ULONG(-1), call);
}

NTSTATUS HandlePinProperty(KsPin* pin, KsPropertyCall& call) {
  KsFilter* filter = pin->filter;
  PUNKNOWN major = filter->miniport;
  PVOID minor = pin->stream->MinorTarget();
  if (call.topology) {
    ULONG node;
    const PCNODE_DESCRIPTOR* n = NodeOf(filter->descriptor, call, &node);
    return n ? HandleAutomation(n->AutomationTable, major, minor, node, call) : STATUS_NOT_FOUND;
  }
  NTSTATUS s;
  // The port answers connection state and format first, then the stream gets its chance, and only
  // then the pin's table, so a driver item for those two connection properties is never reached.
  if (ConnectionProperty(pin, call, &s) || pin->stream->Property(call, &s)) return s;
  const PCPIN_DESCRIPTOR* d = PcFilterPin(*filter->descriptor, pin->pinId);
  return HandleAutomation(d->AutomationTable, major, minor, ULONG(-1), call);
}

}  // namespace platform::portcls::detail
