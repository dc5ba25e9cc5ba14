// Class 2.0 clock entities of the isochronous driver. Nothing is remembered: every question and every
// setting reaches the device, so a clock the device changed by itself is always seen.
#include <cstdio>

#include "drivers/common/driver_pool.h"
#include "drivers/common/uac_entity_fields.h"
#include "drivers/common/uac_entity_ops.h"
#include "drivers/iso/entities.h"
#include "drivers/iso/usb_audio_device.h"

namespace drivers::iso {

namespace {

// The frequency control value is four little-endian bytes, both read (ReadLe32) and written.
constexpr USHORT kFrequencyBytes = 4;
constexpr USHORT kRangeCountRequestBytes = 16;  // the first RANGE request only reads the count

}  // namespace

// --- clock source ---

NTSTATUS CUSBAudioClockSource::Link() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

void CUSBAudioClockSource::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "ClockSource(%ld)", static_cast<long>(GetId()));
}

// A clock source has no clock inputs, so every index answers kNoEntity.
ULONG CUSBAudioClockSource::GetSourceId(ULONG) { return kNoEntity; }

// `out` is written only when the request succeeds; on failure it keeps its old value.
NTSTATUS CUSBAudioClockSource::GetFrequency(PULONG out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR answer[kFrequencyBytes] = {};
  const NTSTATUS status =
      GetControl(uac::kRequestCur, uac::kClockFrequencyControl, 0, answer, kFrequencyBytes);
  if (NT_SUCCESS(status)) *out = ReadLe32(answer);
  return status;
}

NTSTATUS CUSBAudioClockSource::SetFrequency(ULONG rate) {
  // Packed low byte first: 48000 = 0x0000BB80 goes out as 80 BB 00 00.
  UCHAR value[kFrequencyBytes] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                  static_cast<UCHAR>(rate >> 16), static_cast<UCHAR>(rate >> 24)};
  return SetControl(uac::kRequestCur, uac::kClockFrequencyControl, 0, value, kFrequencyBytes);
}

// Two requests: the first reads at most 16 bytes to learn the subrange count, and the second reads
// the whole answer into a buffer sized by RangeBytes(count). On every failure `*answer` stays null
// and `*usable` stays 0. On success the caller owns the buffer and frees it with kPoolTagDriver.
NTSTATUS CUSBAudioClockSource::QueryRange(UCHAR** answer, PULONG usable) {
  *answer = nullptr;
  *usable = 0;
  UCHAR head[kRangeCountRequestBytes] = {};
  ULONG received = 0;
  NTSTATUS status = ReadControl(uac::kRequestRange, uac::kClockFrequencyControl, 0, head,
                                kRangeCountRequestBytes, &received);
  if (!NT_SUCCESS(status)) return status;
  // A reply shorter than the header cannot hold the count.
  if (received < uac::kRangeHeaderBytes) return STATUS_UNSUCCESSFUL;
  const ULONG count = ReadLe16(head);
  // The count is bounded before it sizes the allocation and the USHORT length of the second
  // request.
  if (count > uac::kMaxSubranges) return STATUS_UNSUCCESSFUL;

  const ULONG length = RangeBytes(count);
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(gPoolType, length, kPoolTagDriver));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ReadControl(uac::kRequestRange, uac::kClockFrequencyControl, 0, buffer,
                       static_cast<USHORT>(length), &received);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(buffer, kPoolTagDriver);
    return status;
  }
  // Only the subranges both counts name and the device really sent.
  *usable = UsableSubranges(buffer, received, count);
  *answer = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::IsRateSupported(ULONG rate) {
  return ClockSourceOps<CUSBAudioClockSource>::IsRateSupported(*this, rate);
}

NTSTATUS CUSBAudioClockSource::GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit,
                                                 ULONG highLimit) {
  // The first subrange sets both ends; a later one moves an end only within the limits.
  auto take = [=](const UacSubrange& range, PULONG low, PULONG high) {
    // With limits 44100 and 96000 and subranges [48000,48000] then [32000,192000]: the first sets
    // low and high to 48000, the second's 32000 is below lowLimit and 192000 above highLimit, so
    // both ends stay at 48000. An end still at 0 counts as unset.
    if (*low == 0 || (range.dMIN < *low && range.dMIN >= lowLimit)) *low = range.dMIN;
    if (*high == 0 || (range.dMAX > *high && range.dMAX <= highLimit)) *high = range.dMAX;
  };
  return ClockSourceOps<CUSBAudioClockSource>::FoldFrequencyRange(*this, minimum, maximum, 0, take);
}

bool CUSBAudioClockSource::IsValid() {
  // If the descriptor does not mark validity as readable, the clock is taken as valid without
  // asking the device.
  if ((DescByte(descriptor, uac_fields::kClockSourceControls) & uac::kClockValidityReadable) == 0)
    return true;
  UCHAR valid = 0;
  // Otherwise a failed read or a zero byte means invalid.
  return NT_SUCCESS(GetControl(uac::kRequestCur, uac::kClockValidityControl, 0, &valid, 1)) && valid != 0;
}

// --- clock selector ---

NTSTATUS CUSBAudioClockSelector::Link() { return IsUac2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

void CUSBAudioClockSelector::GetName(char* buffer, SIZE_T size) {
  std::snprintf(buffer, size, "ClockSelector(%ld)", static_cast<long>(GetId()));
}

ULONG CUSBAudioClockSelector::GetSourceId(ULONG index) {
  return ClockSelectorOps<CUSBAudioClockSelector>::GetSourceId(*this, index);
}

CUSBAudioClock* CUSBAudioClockSelector::GetSource(ULONG pin) {
  // Pins are numbered from 1; pin 0 or one past the count has no source.
  if (pin < 1 || pin > GetPinCount()) return nullptr;
  // Only a clock source or selector answers for an input; a placeholder under that id is no clock.
  return AsClock(owner->FindEntity(descriptor[kSelectorSources + pin - 1]));
}

NTSTATUS CUSBAudioClockSelector::GetSelectedPin(PUCHAR pin) {
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG pins = GetPinCount();
  if (pins == 0) return STATUS_UNSUCCESSFUL;
  // A single-input selector is not asked; its only pin is reported as selected.
  if (pins == 1) {
    *pin = 1;
    return STATUS_SUCCESS;
  }
  return GetControl(uac::kRequestCur, uac::kClockSelectorControl, 0, pin, 1);
}

NTSTATUS CUSBAudioClockSelector::SelectPin(UCHAR pin) {
  UCHAR value = pin;
  return SetControl(uac::kRequestCur, uac::kClockSelectorControl, 0, &value, 1);
}

// Follows the input the device currently selects to its clock and asks that clock, which may be
// another selector.
NTSTATUS CUSBAudioClockSelector::GetFrequency(PULONG out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  SelectorVisit visit(*this);
  if (visit.Refused()) return STATUS_NOT_SUPPORTED;
  UCHAR pin = 0;
  const NTSTATUS status = GetSelectedPin(&pin);
  if (!NT_SUCCESS(status)) return status;
  CUSBAudioClock* source = GetSource(pin);
  return source != nullptr ? source->GetFrequency(out) : STATUS_NOT_SUPPORTED;
}

// Tries the inputs in order from 1, and the first whose clock supports the rate, takes it and then
// accepts the selection wins. The clock is set before the selector switches to it. With no inputs
// the result is STATUS_NOT_SUPPORTED; otherwise it is the last input's failure.
NTSTATUS CUSBAudioClockSelector::SetFrequency(ULONG rate) {
  SelectorVisit visit(*this);
  if (visit.Refused()) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  const ULONG pins = GetPinCount();
  for (ULONG pin = 1; pin <= pins; ++pin) {
    CUSBAudioClock* source = GetSource(pin);
    // One input without a clock ends the whole search, even if a later input could take the rate.
    if (source == nullptr) return STATUS_NOT_SUPPORTED;
    status = source->IsRateSupported(rate);
    if (NT_SUCCESS(status)) status = source->SetFrequency(rate);
    if (NT_SUCCESS(status)) status = SelectPin(static_cast<UCHAR>(pin));
    if (NT_SUCCESS(status)) return status;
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

}  // namespace drivers::iso
