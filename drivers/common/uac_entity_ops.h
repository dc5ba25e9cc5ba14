// The parts of the AudioControl entity classes that both drivers share line for line, as templates over
// each driver's own classes (which keep their names and layouts): class requests on an entity's own
// controls, the checked conversions by subtype, the matchers' walk, the terminal connector, the
// feature-unit request, the clock selector's answers that forward to its inputs, and the clock source's
// rate check and range walk.
#pragma once

#include <concepts>
#include <cstdio>

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/twin_contract.h"
#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/common/uac_entity_table.h"
#include "drivers/common/uac_range.h"

namespace uac_entity {

// What these templates read of an entity: its descriptor, owner, list link, id and subtype.
template <class E>
concept AudioEntity = requires(E& e) {
  { e.descriptor[0] } -> std::convertible_to<UCHAR>;
  e.owner;
  e.next;
  { e.GetId() } -> std::convertible_to<UCHAR>;
  { e.GetSubtype() } -> std::convertible_to<UCHAR>;
  { e.IsUac2() } -> std::same_as<bool>;
};

template <AudioEntity E>
void DumpDescriptor(const E& e) {
  DriverTrace(TRACE_LEVEL_VERBOSE,
              "entity: bLength %u bDescriptorType 0x%02x bDescriptorSubtype 0x%02x id %u", e.descriptor[0],
              e.descriptor[1], e.descriptor[2], e.descriptor[3]);
}

// Writes "Kind(id)" into `buffer`, bounded by `size`.
inline void FormatName(char* buffer, SIZE_T size, const char* kind, UCHAR id) {
  std::snprintf(buffer, size, "%s(%ld)", kind, static_cast<long>(id));
}

// Class requests to control `control` of entity `e` on `channel`. A get fails unless the device answered
// all `length` bytes.
template <AudioEntity E>
NTSTATUS ReadControl(E& e, UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length,
                     PULONG received) {
  return e.owner->SendClassRequest(uac::kGetInterface, request, control, channel, e.GetId(), length, data,
                                   received);
}
template <AudioEntity E>
NTSTATUS GetControl(E& e, UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  ULONG received = 0;
  NTSTATUS status = ReadControl(e, request, control, channel, data, length, &received);
  if (NT_SUCCESS(status) && received < length) status = STATUS_UNSUCCESSFUL;  // a short answer is no value
  return status;
}
template <AudioEntity E>
NTSTATUS SetControl(E& e, UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length) {
  return e.owner->SendClassRequest(uac::kSetInterface, request, control, channel, e.GetId(), length, data);
}

// `entity` as a T when its subtype is one of T's (and, for clocks, the device is class 2.0), else null.
template <class T, AudioEntity E>
T* AsClock(E* entity) {
  if (entity == nullptr || !entity->IsUac2()) return nullptr;
  const UCHAR subtype = entity->GetSubtype();
  return (subtype == uac::kAcClockSource || subtype == uac::kAcClockSelector) ? static_cast<T*>(entity)
                                                                              : nullptr;
}
template <class T, AudioEntity E>
T* AsTerminal(E* entity) {
  if (entity == nullptr) return nullptr;
  const UCHAR subtype = entity->GetSubtype();
  return (subtype == uac::kAcInputTerminal || subtype == uac::kAcOutputTerminal) ? static_cast<T*>(entity)
                                                                                 : nullptr;
}
template <class T, AudioEntity E>
T* AsSubtype(E* entity, UCHAR subtype) {
  return (entity != nullptr && entity->GetSubtype() == subtype) ? static_cast<T*>(entity) : nullptr;
}

// The matchers' walk: from `current`, the first entity `matches` accepts; current moves past it.
template <AudioEntity E, class Matches>
E* NextMatch(E*& current, Matches matches) {
  while (current != nullptr) {
    E* candidate = current;
    const bool hit = matches();
    current = candidate->next;
    if (hit) return candidate;
  }
  return nullptr;
}

// Units: everything but terminals, and on class 2.0 devices everything but clock entities too.
inline bool IsUnitSubtype(UCHAR subtype, bool isTerminal, bool uac2) {
  if (isTerminal) return false;
  return !(uac2 && subtype >= uac::kAcClockSource && subtype <= uac::kAcClockMultiplier);
}

// 1 connected, 0 not connected, kNoEntity when the terminal has no connector control or it fails.
template <class T>
ULONG ConnectorState(T& terminal) {
  if (!terminal.HasTerminalControl(uac_fields::kConnectorControlIndex)) return kNoEntity;
  UCHAR cluster[uac_fields::kConnectorAnswerBytes] = {};
  ULONG received = 0;
  const NTSTATUS status = ReadControl(terminal, uac::kRequestCur, uac::kTerminalConnectorControl, 0, cluster,
                                      uac_fields::kConnectorAnswerBytes, &received);
  if (!NT_SUCCESS(status) || received < 1) return kNoEntity;
  return cluster[0] != 0 ? 1 : 0;
}

// A feature-unit request, refused unless the control takes it and the channel has it.
template <class F>
NTSTATUS FeatureRequest(F& unit, UCHAR channel, ULONG controlIndex, UCHAR direction, UCHAR request,
                        PVOID data, USHORT length) {
  const bool get = direction == uac::kDirectionGet;
  if (!unit.IsRequestValid(controlIndex, request, length) ||
      !unit.HasControl(channel, controlIndex, get ? 1 : 2))
    return STATUS_NOT_SUPPORTED;
  const UCHAR bRequest = unit.IsUac2() ? request : static_cast<UCHAR>(direction | request);
  const auto control = static_cast<UCHAR>(controlIndex + 1);
  return get ? GetControl(unit, bRequest, control, channel, data, length)
             : SetControl(unit, bRequest, control, channel, data, length);
}

}  // namespace uac_entity

// Marks a clock selector as answering for the length of one operation; a selector met again on its own
// path (a loop in the clock graph) is refused instead of recursing without end.
template <class Selector>
class SelectorVisit {
 public:
  explicit SelectorVisit(Selector& selector) : selector(selector), entered(!selector.busy) {
    selector.busy = true;
  }
  ~SelectorVisit() {
    if (entered) selector.busy = false;
  }
  SelectorVisit(const SelectorVisit&) = delete;
  SelectorVisit& operator=(const SelectorVisit&) = delete;
  bool Refused() const { return !entered; }

 private:
  Selector& selector;
  bool entered;
};

// The clock selector's answers that only forward to its inputs (1-based pins), the same in both drivers.
template <class Selector>
struct ClockSelectorOps {
  static ULONG GetSourceId(Selector& s, ULONG index) {
    return index < s.GetPinCount() ? s.descriptor[kSelectorSources + index] : kNoEntity;
  }

  // Success as soon as one input supports the rate; a missing input ends it.
  static NTSTATUS IsRateSupported(Selector& s, ULONG rate) {
    SelectorVisit visit(s);
    if (visit.Refused()) return STATUS_NOT_SUPPORTED;
    const ULONG pins = s.GetPinCount();
    for (ULONG pin = 1; pin <= pins; ++pin) {
      auto* source = s.GetSource(pin);
      if (source == nullptr) return STATUS_NOT_SUPPORTED;
      if (NT_SUCCESS(source->IsRateSupported(rate))) return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
  }

  // The selected input's validity; any failure counts as not valid.
  static bool IsValid(Selector& s) {
    SelectorVisit visit(s);
    if (visit.Refused()) return false;
    UCHAR pin = 0;
    if (!NT_SUCCESS(s.GetSelectedPin(&pin))) return false;
    auto* source = s.GetSource(pin);
    return source != nullptr && source->IsValid();
  }

  // The widest range over the inputs in pin order; the last input's status.
  static NTSTATUS GetFrequencyRange(Selector& s, PULONG minimum, PULONG maximum, ULONG lowLimit,
                                    ULONG highLimit) {
    if (minimum == nullptr || maximum == nullptr) return STATUS_INVALID_PARAMETER;
    *minimum = 0;
    *maximum = 0;
    SelectorVisit visit(s);
    if (visit.Refused()) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    const ULONG pins = s.GetPinCount();
    for (ULONG pin = 1; pin <= pins; ++pin) {
      auto* source = s.GetSource(pin);
      if (source == nullptr) return STATUS_NOT_SUPPORTED;
      ULONG low = 0;
      ULONG high = 0;
      status = source->GetFrequencyRange(&low, &high, lowLimit, highLimit);
      if (*minimum == 0 || low < *minimum) *minimum = low;
      if (*maximum == 0 || high > *maximum) *maximum = high;
    }
    return status;
  }
};

// The clock source's answers that both drivers give alike from its RANGE answer. `Source` has
// QueryRange(UCHAR** answer, PULONG subranges): the answer in driver pool, which the caller frees.
template <class Source>
struct ClockSourceOps {
  TWIN_CALL(Source, NTSTATUS, QueryRange(answer, subranges), UCHAR** answer, PULONG subranges);

  // Success when a subrange the device really sent holds the rate.
  static NTSTATUS IsRateSupported(Source& s, ULONG rate) {
    UCHAR* answer = nullptr;
    ULONG count = 0;
    const NTSTATUS status = s.QueryRange(&answer, &count);
    if (!NT_SUCCESS(status)) return status;
    NTSTATUS result = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < count && result == STATUS_NOT_SUPPORTED; ++i)
      if (SubrangeHolds(SubrangeAt(answer, i), rate)) result = STATUS_SUCCESS;
    ExFreePoolWithTag(answer, kPoolTagDriver);
    return result;
  }

  // The frequency range from the subranges the device really sent: `*minimum` starts at `firstMinimum` and
  // `*maximum` at 0, and `take(range, minimum, maximum)` folds each subrange in by the driver's own rule.
  // The status of the RANGE query.
  template <class Take>
  static NTSTATUS FoldFrequencyRange(Source& s, PULONG minimum, PULONG maximum, ULONG firstMinimum,
                                     Take take) {
    if (minimum == nullptr || maximum == nullptr) return STATUS_INVALID_PARAMETER;
    *minimum = firstMinimum;
    *maximum = 0;
    UCHAR* answer = nullptr;
    ULONG count = 0;
    const NTSTATUS status = s.QueryRange(&answer, &count);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count; ++i) take(SubrangeAt(answer, i), minimum, maximum);
    ExFreePoolWithTag(answer, kPoolTagDriver);
    return status;
  }
};
