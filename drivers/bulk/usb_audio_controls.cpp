// CUSBAudioCL: clock and rate operations, the maker's vendor requests, the class requests of the clock and
// feature-unit controls, the rate queries over the format entries.
#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"

namespace drivers::bulk {

namespace {

// The clock feeding a direction's terminal, capture first: what the device's rate is programmed through.
CUSBAudioClock* DeviceClock(StreamingInterface* capture, StreamingInterface* render) {
  // Capture wins when both directions exist, so a render-only device is programmed through its
  // render terminal's clock; no interface or no terminal gives null.
  StreamingInterface* si = capture != nullptr ? capture : render;
  if (si == nullptr || si->terminal == nullptr) return nullptr;
  return si->terminal->clock;
}

}  // namespace

NTSTATUS CUSBAudioCL::ApplySampleRate(bool force) {
  CUSBAudioClock* clock = DeviceClock(captureInterface, renderInterface);
  // With no clock the rate cannot be programmed; force goes to the clock unchanged.
  if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  return clock->SetFrequency(currentRate, force);
}

NTSTATUS CUSBAudioCL::SelectClockSource(UCHAR clockSourceId, bool force) {
  CUSBAudioClock* clock = DeviceClock(captureInterface, renderInterface);
  // Only a clock selector can switch sources, so the cast below depends on this subtype check.
  if (clock == nullptr || clock->GetSubtype() != uac::kAcClockSelector) return STATUS_UNSUCCESSFUL;
  return static_cast<CUSBAudioClockSelector*>(clock)->SelectSourceById(clockSourceId, force);
}

NTSTATUS CUSBAudioCL::GetRateRange(PULONG minimumRate, PULONG maximumRate) const {
  if (minimumRate == nullptr || maximumRate == nullptr) return STATUS_INVALID_PARAMETER;
  // Unlike DeviceClock, this prefers render.
  const StreamingInterface* si = renderInterface != nullptr ? renderInterface : captureInterface;
  if (si == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Starts inverted so that any entry narrows it; an empty list returns success with 0xFFFFFFFF as
  // minimum and 0 as maximum. Example: entries 44100 to 48000 and 96000 to 192000 give 44100 to
  // 192000.
  ULONG low = 0xFFFFFFFFu;
  ULONG high = 0;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    const KSDATARANGE_AUDIO& record = FormatEntryOf(link)->record;
    if (record.MinimumSampleFrequency < low) low = record.MinimumSampleFrequency;
    if (record.MaximumSampleFrequency > high) high = record.MaximumSampleFrequency;
  }
  *minimumRate = low;
  *maximumRate = high;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetFormatLimitsAtRate(UCHAR direction, ULONG rate, PULONG channels, PULONG bits) const {
  const StreamingInterface* si = GetInterface(direction);
  if (si == nullptr || channels == nullptr || bits == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG mostChannels = 0;
  ULONG mostBits = 0;
  bool found = false;
  for (const LIST_ENTRY* link = si->formatEntries.Flink; link != &si->formatEntries; link = link->Flink) {
    const KSDATARANGE_AUDIO& record = FormatEntryOf(link)->record;
    // An entry counts only if the rate lies within its bounds, inclusive; each limit is the
    // largest across matching entries. Example: at 48000, entries of 2 channels and 24 bits and of
    // 8 channels and 16 bits give 8 and 24.
    if (rate < record.MinimumSampleFrequency || rate > record.MaximumSampleFrequency) continue;
    found = true;
    if (record.MaximumChannels > mostChannels) mostChannels = record.MaximumChannels;
    if (record.MaximumBitsPerSample > mostBits) mostBits = record.MaximumBitsPerSample;
  }
  *channels = mostChannels;
  *bits = mostBits;
  // With no match, both outputs are still written, as zero.
  return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace drivers::bulk
