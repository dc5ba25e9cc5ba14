/*
 * Opens one MIDI cable's render and capture pins on a port, writes to the render pin and gathers
 * capture bytes into a buffer that lasts until Close. FindMidiCablePins picks the pins from the
 * port's filter descriptor. Write and ReadAtLeast do nothing until Open has succeeded. Reading
 * polls the capture pin and lets queued DPCs and the clock run between polls.
 */
#include "sim/hosts/midi_client.h"

#include <chrono>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "platform/km/dpc.h"

namespace sim::hosts {

namespace {

// How long a read waits for the device's answer before it gives up.
constexpr auto kReadPatience = std::chrono::seconds(2);

}  // namespace

bool FindMidiCablePins(const PCFILTER_DESCRIPTOR& filter, ULONG cable, ULONG* renderPin, ULONG* capturePin) {
  ULONG seen[2] = {0, 0};
  bool found[2] = {false, false};
  ULONG* out[2] = {renderPin, capturePin};
  for (ULONG p = 0; p < filter.PinCount; ++p) {
    const KSPIN_DESCRIPTOR& pin = PcFilterPin(filter, p)->KsPinDescriptor;
    if (pin.Communication != KSPIN_COMMUNICATION_SINK) continue;
    // Index 1 counts capture pins, whose data flows out of the filter, and index 0 counts render
    // pins.
    const int capture = pin.DataFlow == KSPIN_DATAFLOW_OUT ? 1 : 0;
    // The count is compared before it is incremented, so cable 0 takes the first sink pin of a
    // direction and cable 1 the second; each direction matches at most once.
    if (seen[capture]++ == cable) {
      *out[capture] = p;
      found[capture] = true;
    }
  }
  return found[0] && found[1];
}

NTSTATUS MidiClient::Open(PUNKNOWN port, ULONG cable) {
  // Closing first drops any pins and read bytes left from an earlier Open.
  Close();
  platform::portcls::PortView view{};
  if (!platform::portcls::ViewPort(port, &view) || view.descriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG renderPin = 0;
  ULONG capturePin = 0;
  if (!FindMidiCablePins(*view.descriptor, cable, &renderPin, &capturePin)) return STATUS_NOT_FOUND;
  NTSTATUS status = platform::portcls::OpenMidiPin(port, capturePin, &capture_);
  if (NT_SUCCESS(status)) status = platform::portcls::OpenMidiPin(port, renderPin, &render_);
  // Capture runs first, so nothing the device answers is missed.
  if (NT_SUCCESS(status)) status = platform::portcls::SetMidiPinState(capture_, KSSTATE_RUN);
  if (NT_SUCCESS(status)) status = platform::portcls::SetMidiPinState(render_, KSSTATE_RUN);
  // On any failure, whichever pin was opened is closed again and both pointers end up null.
  if (!NT_SUCCESS(status)) Close();
  return status;
}

void MidiClient::Write(const std::vector<UCHAR>& bytes) {
  if (render_ != nullptr)
    platform::portcls::WriteMidiPin(render_, bytes.data(), static_cast<ULONG>(bytes.size()));
}

// read_ is not cleared here, so count is the total since Open and the result includes bytes
// already returned by earlier calls; a closed client returns at once.
std::vector<UCHAR> MidiClient::ReadAtLeast(size_t count) {
  const auto giveUp = std::chrono::steady_clock::now() + kReadPatience;
  while (capture_ != nullptr && read_.size() < count && std::chrono::steady_clock::now() < giveUp) {
    // Pending DPCs run first, so capture data they deliver is in the pin before it is taken.
    KeFlushQueuedDpcs();
    const std::vector<UCHAR> more = platform::portcls::TakeMidiPinBytes(capture_);
    read_.insert(read_.end(), more.begin(), more.end());
    if (more.empty()) {
      // A kernel wait, so a runner that moves the clock on quiescence sees this reader waiting.
      LARGE_INTEGER interval;
      // A negative interval is relative, so this is a one-millisecond wait.
      interval.QuadPart = -platform::km::clock::kTicksPerMillisecond;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
  return read_;
}

void MidiClient::Close() {
  for (platform::portcls::MidiPin** pin : {&render_, &capture_}) {
    if (*pin != nullptr) platform::portcls::CloseMidiPin(*pin);
    *pin = nullptr;
  }
  read_.clear();
}

}  // namespace sim::hosts
