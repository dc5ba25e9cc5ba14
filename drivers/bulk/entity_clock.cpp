// Class 2.0 clock entities: sampling frequency, its ranges and validity on clock sources, and the clock
// selector that forwards all of these to the source on its selected input.
#include <cstdio>

#include "drivers/bulk/driver.h"
#include "drivers/bulk/entities.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/uac_entity_ops.h"

namespace drivers::bulk {

namespace {

// Byte offset of bmControls in the clock source descriptor; IsValid reads it.
constexpr ULONG kClockSourceControls = 5;
// The CUR value of the frequency control is a 4-byte little-endian number.
constexpr USHORT kFrequencyBytes = 4;
constexpr USHORT kRangeCountRequestBytes = 16;  // the first RANGE request only reads the count

}  // namespace

// A frequency of 0 means no value is known yet, so the first GetFrequency asks the device.
CUSBAudioClock::CUSBAudioClock(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioEntity(descriptor, owner), frequency(0) {}

// --- clock source ---

CUSBAudioClockSource::CUSBAudioClockSource(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioClock(descriptor, owner) {}

// Clock entities exist only in class 2.0, so Link fails on any other device.
NTSTATUS CUSBAudioClockSource::Link() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

void CUSBAudioClockSource::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "ClockSource(%ld)", static_cast<long>(GetId()));
}

// A clock source has no inputs, so every index gives kNoEntity.
ULONG CUSBAudioClockSource::GetSourceId(ULONG) { return kNoEntity; }

// Once a nonzero value is cached, it is returned without a request.
NTSTATUS CUSBAudioClockSource::GetFrequency(PULONG out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  if (frequency != 0) {
    *out = frequency;
    return STATUS_SUCCESS;
  }
  UCHAR answer[kFrequencyBytes] = {};
  const NTSTATUS status =
      GetControl(uac::kRequestCur, uac::kClockFrequencyControl, 0, answer, kFrequencyBytes);
  if (!NT_SUCCESS(status)) return status;
  // If the device answers 0, the cache stays empty and the next call asks the device again.
  frequency = ReadLe32(answer);
  *out = frequency;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::SetFrequency(ULONG rate, bool force) {
  // The request is skipped when the rate already matches the cache and `force` is false. The cache
  // changes only on success, so a failed set keeps the earlier value.
  if (rate == frequency && !force) return STATUS_SUCCESS;
  // The rate is sent little-endian: 48000 (0x0000BB80) goes out as the bytes 80 BB 00 00.
  UCHAR value[kFrequencyBytes] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                  static_cast<UCHAR>(rate >> 16), static_cast<UCHAR>(rate >> 24)};
  const NTSTATUS status =
      SetControl(uac::kRequestCur, uac::kClockFrequencyControl, 0, value, kFrequencyBytes);
  if (NT_SUCCESS(status)) frequency = rate;
  return status;
}

// Asks for RangeBytes(count) bytes, 2 + 12 x count, which is 38 for a count of 3. An answer
// shorter than the header or longer than what was asked for fails. Otherwise `usable` can be below
// `count` when the device answered short.
NTSTATUS CUSBAudioClockSource::ReadRange(UCHAR* answer, ULONG count, PULONG usable) {
  *usable = 0;
  const ULONG length = RangeBytes(count);
  ULONG received = 0;
  const NTSTATUS status = ReadControl(uac::kRequestRange, uac::kClockFrequencyControl, 0, answer,
                                      static_cast<USHORT>(length), &received);
  if (!NT_SUCCESS(status)) return status;
  if (received < uac::kRangeHeaderBytes || received > length) return STATUS_UNSUCCESSFUL;
  *usable = UsableSubranges(answer, received, count);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::ReadRangeCount(PULONG count) {
  *count = 0;
  UCHAR head[kRangeCountRequestBytes] = {};
  ULONG received = 0;
  const NTSTATUS status = ReadControl(uac::kRequestRange, uac::kClockFrequencyControl, 0, head,
                                      kRangeCountRequestBytes, &received);
  if (!NT_SUCCESS(status)) return status;
  // The 2-byte subrange count is read only when the answer holds the whole header.
  if (received < uac::kRangeHeaderBytes) return STATUS_UNSUCCESSFUL;
  *count = ReadLe16(head);
  return STATUS_SUCCESS;
}

// Any failure reads as zero subranges.
ULONG CUSBAudioClockSource::GetSubrangeCount() {
  ULONG count = 0;
  return NT_SUCCESS(ReadRangeCount(&count)) ? count : 0;
}

NTSTATUS CUSBAudioClockSource::QueryRange(UCHAR** answer, PULONG subrangeCount) {
  *answer = nullptr;
  *subrangeCount = 0;
  ULONG count = 0;
  NTSTATUS status = ReadRangeCount(&count);
  if (!NT_SUCCESS(status)) return status;
  // A count above kMaxSubranges is refused before allocating, which bounds the buffer's size. The
  // buffer is the caller's only on success; on failure both outputs stay null and 0.
  if (count > uac::kMaxSubranges) return STATUS_UNSUCCESSFUL;

  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(gPoolType, RangeBytes(count), kPoolTagDriver));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ReadRange(buffer, count, subrangeCount);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(buffer, kPoolTagDriver);
    *subrangeCount = 0;
    return status;
  }
  *answer = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetSubranges(UacSubrange* subranges, ULONG count, PULONG returned) {
  if (returned != nullptr) *returned = 0;
  // Reads exactly `count` subranges whatever the device holds. A count of 0 asks only for the
  // header and returns none.
  if (count > uac::kMaxSubranges) return STATUS_UNSUCCESSFUL;
  if (count != 0 && subranges == nullptr) return STATUS_INVALID_PARAMETER;
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(gPoolType, RangeBytes(count), kPoolTagDriver));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG usable = 0;
  const NTSTATUS status = ReadRange(buffer, count, &usable);
  if (NT_SUCCESS(status)) {
    // Only usable entries are written; the rest of the caller's array is left as it was.
    for (ULONG i = 0; i < usable; ++i) subranges[i] = SubrangeAt(buffer, i);
    if (returned != nullptr) *returned = usable;
  }
  ExFreePoolWithTag(buffer, kPoolTagDriver);
  return status;
}

NTSTATUS CUSBAudioClockSource::IsRateSupported(ULONG rate) {
  return ClockSourceOps<CUSBAudioClockSource>::IsRateSupported(*this, rate);
}

// For example, with limits 44100..96000 and subranges [8000, 48000] and [44100, 192000], the
// minimum 8000 and the maximum 192000 fall outside the limits, so the result is 44100..48000. The
// fold starts the low end at 0xFFFFFFFF, so any in-limit minimum replaces it.
NTSTATUS CUSBAudioClockSource::GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit,
                                                 ULONG highLimit) {
  // Only a subrange's end within the limits counts.
  auto take = [=](const UacSubrange& range, PULONG low, PULONG high) {
    if (range.dMIN >= lowLimit && range.dMIN < *low) *low = range.dMIN;
    if (range.dMAX <= highLimit && range.dMAX > *high) *high = range.dMAX;
  };
  return ClockSourceOps<CUSBAudioClockSource>::FoldFrequencyRange(*this, minimum, maximum, 0xFFFFFFFFu, take);
}

bool CUSBAudioClockSource::IsValid() {
  // If bmControls shows that validity is not readable, the clock is taken as valid. Otherwise a
  // failed read counts as invalid.
  if ((DescByte(descriptor, kClockSourceControls) & uac::kClockValidityReadable) == 0) return true;
  UCHAR valid = 0;
  return NT_SUCCESS(GetControl(uac::kRequestCur, uac::kClockValidityControl, 0, &valid, 1)) && valid != 0;
}

// --- clock selector ---

CUSBAudioClockSelector::CUSBAudioClockSelector(const UCHAR* descriptor, CUSBAudioCL* owner)
    : CUSBAudioClock(descriptor, owner), selectedPin(0), busy(false) {}

NTSTATUS CUSBAudioClockSelector::Link() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

void CUSBAudioClockSelector::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "ClockSelector(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioClockSelector::GetPinCount() const { return SelectorPinCount(descriptor); }

ULONG CUSBAudioClockSelector::GetSourceId(ULONG index) {
  return ClockSelectorOps<CUSBAudioClockSelector>::GetSourceId(*this, index);
}

CUSBAudioClock* CUSBAudioClockSelector::GetSource(ULONG pin) {
  // Pins are 1-based; pin 0 or a pin above the count gives null. The descriptor byte for the pin
  // holds a clock id, which is looked up through the owner and AsClock.
  if (pin < 1 || pin > GetPinCount()) return nullptr;
  return AsClock(owner->FindEntity(descriptor[kSelectorSources + pin - 1]));
}

NTSTATUS CUSBAudioClockSelector::GetSelectedPin(PUCHAR pin) {
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  if (selectedPin != 0) {
    *pin = selectedPin;
    return STATUS_SUCCESS;
  }
  const ULONG pins = GetPinCount();
  if (pins == 0) return STATUS_UNSUCCESSFUL;
  // A selector with a single input is on pin 1 without any request; otherwise CUR is read. An
  // answer of 0 leaves the cache empty.
  if (pins == 1) {
    selectedPin = 1;
    *pin = 1;
    return STATUS_SUCCESS;
  }
  UCHAR current = 0;
  const NTSTATUS status = GetControl(uac::kRequestCur, uac::kClockSelectorControl, 0, &current, 1);
  if (!NT_SUCCESS(status)) return status;
  selectedPin = current;
  *pin = current;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::SelectPin(UCHAR pin, bool force) {
  // Like SetFrequency on a source, the request is skipped when the pin is unchanged and not
  // forced, and the cache changes only on success.
  if (pin == selectedPin && !force) return STATUS_SUCCESS;
  UCHAR value = pin;
  const NTSTATUS status = SetControl(uac::kRequestCur, uac::kClockSelectorControl, 0, &value, 1);
  if (NT_SUCCESS(status)) selectedPin = pin;
  return status;
}

NTSTATUS CUSBAudioClockSelector::SelectSourceById(UCHAR clockId, bool force) {
  const ULONG pins = GetPinCount();
  // Selects the first input whose id matches; with no match, no request is sent.
  for (ULONG pin = 1; pin <= pins; ++pin)
    if (descriptor[kSelectorSources + pin - 1] == clockId) return SelectPin(static_cast<UCHAR>(pin), force);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioClockSelector::GetFrequency(PULONG out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  // A selector reached again through a loop is refused here, so the recursion through sources
  // ends.
  SelectorVisit visit(*this);
  if (visit.Refused()) return STATUS_NOT_SUPPORTED;
  UCHAR pin = 0;
  NTSTATUS status = GetSelectedPin(&pin);
  if (!NT_SUCCESS(status)) return status;
  CUSBAudioClock* source = GetSource(pin);
  if (source == nullptr) return STATUS_NOT_SUPPORTED;
  ULONG value = 0;
  status = source->GetFrequency(&value);
  if (!NT_SUCCESS(status)) return status;
  frequency = value;
  *out = value;
  return STATUS_SUCCESS;
}

// Inputs are tried in order, and the first one where the rate is supported, the source accepts it
// and the pin is selected wins. For example, if pin 1 rejects 96000 and pin 2 accepts it, pin 2 is
// selected. An input with no clock ends the search with STATUS_NOT_SUPPORTED; otherwise the last
// failure is returned.
NTSTATUS CUSBAudioClockSelector::SetFrequency(ULONG rate, bool force) {
  SelectorVisit visit(*this);
  if (visit.Refused()) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  const ULONG pins = GetPinCount();
  for (ULONG pin = 1; pin <= pins; ++pin) {
    CUSBAudioClock* source = GetSource(pin);
    if (source == nullptr) return STATUS_NOT_SUPPORTED;
    status = source->IsRateSupported(rate);
    if (!NT_SUCCESS(status)) continue;
    status = source->SetFrequency(rate, force);
    if (!NT_SUCCESS(status)) continue;
    status = SelectPin(static_cast<UCHAR>(pin), force);
    if (NT_SUCCESS(status)) {
      frequency = rate;
      return status;
    }
  }
  return status;
}

NTSTATUS CUSBAudioClockSelector::IsRateSupported(ULONG rate) {
  return ClockSelectorOps<CUSBAudioClockSelector>::IsRateSupported(*this, rate);
}

bool CUSBAudioClockSelector::IsValid() { return ClockSelectorOps<CUSBAudioClockSelector>::IsValid(*this); }

NTSTATUS CUSBAudioClockSelector::GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit,
                                                   ULONG highLimit) {
  return ClockSelectorOps<CUSBAudioClockSelector>::GetFrequencyRange(*this, minimum, maximum, lowLimit,
                                                                     highLimit);
}

// Sums the inputs' counts up to the first input with no clock; a refused visit gives 0.
ULONG CUSBAudioClockSelector::GetSubrangeCount() {
  SelectorVisit visit(*this);
  if (visit.Refused()) return 0;
  ULONG total = 0;
  const ULONG pins = GetPinCount();
  for (ULONG pin = 1; pin <= pins; ++pin) {
    CUSBAudioClock* source = GetSource(pin);
    if (source == nullptr) break;
    total += source->GetSubrangeCount();
  }
  return total;
}

NTSTATUS CUSBAudioClockSelector::GetSubranges(UacSubrange* subranges, ULONG count, PULONG returned) {
  if (returned != nullptr) *returned = 0;
  SelectorVisit visit(*this);
  if (visit.Refused()) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG filled = 0;
  const ULONG pins = GetPinCount();
  for (ULONG pin = 1; pin <= pins; ++pin) {
    CUSBAudioClock* source = GetSource(pin);
    if (source == nullptr) {
      status = STATUS_NOT_SUPPORTED;
      break;
    }
    ULONG got = 0;
    // Each source fills the slice after what is already filled, with the remaining room as its
    // limit.
    status = source->GetSubranges(subranges != nullptr ? subranges + filled : nullptr, count - filled, &got);
    filled += got;
  }
  // What was filled is reported even when the status, which is the last source's, is a failure.
  if (returned != nullptr) *returned = filled;
  return status;
}

}  // namespace drivers::bulk
