/*
 * Simulates a USB device for the host-side model. It serves descriptors and strings, answers
 * control requests through injectable faults and handlers, and feeds or queues bulk, interrupt and
 * isochronous traffic per endpoint. Mutable state is guarded by lock_. Callbacks (gate, handlers,
 * sources, sinks, transfer completions) are copied out under the lock and run after it is
 * released, so they can call back into the device. A submitted transfer either runs through its
 * endpoint's source or sink at once or waits in a pending queue until a test completes, fails or
 * aborts it. Unplugging fails everything queued.
 */
#include "sim/devices/sim_usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "platform/km/irql.h"

namespace sim::devices {

SimUsbDevice::SimUsbDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings)
    : descriptors_(std::move(descriptors)), speed_(speed), strings_(std::move(strings)) {}

UsbSpeed SimUsbDevice::Speed() const {
  std::lock_guard guard(lock_);
  return speed_;
}

std::vector<UCHAR> SimUsbDevice::DeviceDescriptor() const {
  std::lock_guard guard(lock_);
  return descriptors_.device;
}

std::vector<UCHAR> SimUsbDevice::ConfigurationDescriptor(UCHAR index) const {
  std::lock_guard guard(lock_);
  // An out-of-range index returns an empty vector instead of failing.
  if (index >= descriptors_.configurations.size()) return {};
  return descriptors_.configurations[index];
}

std::vector<UCHAR> SimUsbDevice::StringDescriptor(UCHAR index, USHORT languageId) const {
  std::lock_guard guard(lock_);
  // Index 0 is the language table. When no languages are declared, it reads as absent, just like
  // an unknown string.
  if (index == 0) {
    if (strings_.languages.empty()) return {};
    return LanguageTableBytes(strings_.languages);
  }
  // Tries the exact (index, language) pair first, then falls back to an entry keyed with language
  // 0.
  auto it = strings_.strings.find({index, languageId});
  if (it == strings_.strings.end()) it = strings_.strings.find({index, 0});
  if (it == strings_.strings.end()) return {};
  return StringDescriptorBytes(it->second);
}

// Returns the first fault whose matcher accepts the setup and whose window covers this occurrence.
// Every match increments seen, even a skipped one. With skip 2 and times 1, the third matching
// request (n = 2) fires, and the fourth (n = 3, 3 - 2 >= 1) passes on to later faults. A times
// value of ~0u never runs out.
std::optional<ControlFault> SimUsbDevice::TakeFault(const SetupPacket& setup) {
  std::lock_guard guard(lock_);
  for (auto& state : faults_) {
    if (!state.fault.match.Matches(setup)) continue;
    const unsigned n = state.seen++;
    if (n < state.fault.skip) continue;
    if (state.fault.times != ~0u && n - state.fault.skip >= state.fault.times) continue;
    return state.fault;
  }
  return std::nullopt;
}

// Blocks the caller until the model clock has advanced by `ticks`. While blocked, the caller is
// counted in delayed_, which DelayedRequests reports.
void SimUsbDevice::WaitOnClock(LONGLONG ticks) {
  {
    std::lock_guard guard(lock_);
    ++delayed_;
  }
  // Outside every lock: the requester blocks as it would on a slow device, the rest of the model answers.
  const LONGLONG due = platform::km::clock::Now() + ticks;
  // At PASSIVE_LEVEL a kernel wait, which a runner moving the clock on quiescence sees as waiting. Until
  // an absolute time: the clock may already have moved since `due` was taken.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL && ticks > 0) {
    LARGE_INTEGER until;
    // Converts `due` from the model clock to the system-time scale by adding the offset SystemTime
    // - Now. A positive value makes KeDelayExecutionThread wait until an absolute time.
    until.QuadPart = platform::km::clock::SystemTime() - platform::km::clock::Now() + due;
    KeDelayExecutionThread(KernelMode, FALSE, &until);
  }
  // This loop guarantees the wait: after the kernel wait, or at raised IRQL where no kernel wait
  // happens, it loops until the model clock reaches `due`. It yields when the clock is manual and
  // sleeps 1 ms otherwise.
  while (platform::km::clock::Now() < due) {
    if (platform::km::clock::IsManual())
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard guard(lock_);
  --delayed_;
}

unsigned SimUsbDevice::DelayedRequests() const {
  std::lock_guard guard(lock_);
  return delayed_;
}

// The order is: the gate runs first, even when the device is unplugged; then the unplug check;
// then at most one fault; and only then the base model's answer.
ControlResult SimUsbDevice::Control(const SetupPacket& setup, std::span<UCHAR> data) {
  std::function<void(const SetupPacket&)> gate;
  {
    std::lock_guard guard(lock_);
    gate = controlGate_;
  }
  // Called without the lock held, so the gate can block this request or call into the device.
  if (gate) gate(setup);
  {
    std::lock_guard guard(lock_);
    // An unplugged device answers DEVICE_GONE without consuming a fault occurrence.
    if (unplugged_) return {USBD_STATUS_DEVICE_GONE, 0};
  }
  const std::optional<ControlFault> fault = TakeFault(setup);
  if (fault) {
    switch (fault->action) {
      case FaultAction::Stall:
        return ControlResult::Stall();
      case FaultAction::Refuse:
        return {fault->status, 0};
      case FaultAction::Replace: {
        // Copies the shortest of the replacement, the buffer and wLength: a 4-byte replacement for
        // an 18-byte request gives 4 bytes. An OUT request reports the whole buffer as taken,
        // without reading it.
        const size_t n =
            std::min({fault->replacement.size(), data.size(), static_cast<size_t>(setup.wLength)});
        if (setup.IsIn() && n) std::memcpy(data.data(), fault->replacement.data(), n);
        return ControlResult::Ok(static_cast<ULONG>(setup.IsIn() ? n : data.size()));
      }
      case FaultAction::Short: {
        // Runs the normal request, then trims the reported length; bytes past shortLength may
        // already be in the buffer.
        ControlResult r = UsbDeviceModel::Control(setup, data);
        r.length = std::min(r.length, fault->shortLength);
        return r;
      }
      case FaultAction::Delay:
        // Unlike the other actions, Delay waits and then breaks out to the normal answer below.
        WaitOnClock(fault->delay);
        break;
      case FaultAction::AnswerLate: {
        // The answer is computed first, and answerHeld_ runs before the wait, so a test learns
        // that the request was served while its result is still held back.
        const ControlResult r = UsbDeviceModel::Control(setup, data);
        std::function<void()> acted;
        {
          std::lock_guard guard(lock_);
          acted = answerHeld_;
        }
        if (acted) acted();
        WaitOnClock(fault->delay);
        return r;
      }
    }
  }
  return UsbDeviceModel::Control(setup, data);
}

ControlResult SimUsbDevice::ClassRequest(const SetupPacket& setup, std::span<UCHAR> data) {
  ControlHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = classHandler_;
  }
  // With no handler installed, every class request stalls.
  return handler ? handler(setup, data) : ControlResult::Stall();
}

ControlResult SimUsbDevice::VendorRequest(const SetupPacket& setup, std::span<UCHAR> data) {
  ControlHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = vendorHandler_;
  }
  // With no handler installed, every vendor request stalls.
  return handler ? handler(setup, data) : ControlResult::Stall();
}

// Only when the base model accepts the configuration are the alternate settings reset to 0 and
// every halt cleared.
ControlResult SimUsbDevice::SetConfiguration(UCHAR configurationValue) {
  ControlResult r = UsbDeviceModel::SetConfiguration(configurationValue);
  if (USBD_SUCCESS(r.status)) {
    std::lock_guard guard(lock_);
    configuration_ = configurationValue;
    alternateSettings_.clear();
    // Release ordering means a reader that loads the counter with acquire also sees the settings
    // written before it.
    settingsChanges_.fetch_add(1, std::memory_order_release);
    for (auto& [address, ep] : endpoints_) ep.halted = false;
  }
  return r;
}

ControlResult SimUsbDevice::SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  ControlResult r = UsbDeviceModel::SetInterface(interfaceNumber, alternateSetting);
  if (USBD_SUCCESS(r.status)) {
    std::lock_guard guard(lock_);
    // Interfaces that were never selected need no entry, because AlternateSetting reads a missing
    // entry as 0.
    alternateSettings_[interfaceNumber] = alternateSetting;
    settingsChanges_.fetch_add(1, std::memory_order_release);
  }
  return r;
}

ControlResult SimUsbDevice::SetEndpointHalt(UCHAR endpoint, bool halted) {
  std::lock_guard guard(lock_);
  // operator[] creates the endpoint entry if it is new, so a halt can be set on any address.
  endpoints_[endpoint].halted = halted;
  return ControlResult::Ok();
}

// Decides under the lock and completes outside it. The priority is: unplugged, then halted, then a
// source for IN or a sink for OUT. With none of these, the transfer is queued for a test to
// complete.
void SimUsbDevice::Submit(std::shared_ptr<Transfer> transfer) {
  const UCHAR address = transfer->Endpoint();
  USBD_STATUS failure = USBD_STATUS_SUCCESS;
  InSource source;
  OutSink sink;
  {
    std::lock_guard guard(lock_);
    Endpoint& ep = endpoints_[address];
    if (unplugged_) {
      failure = USBD_STATUS_DEVICE_GONE;
    } else if (ep.halted) {
      failure = USBD_STATUS_STALL_PID;
    } else if (transfer->IsIn() && ep.source) {
      source = ep.source;
    } else if (!transfer->IsIn() && ep.sink) {
      sink = ep.sink;
    } else {
      // A queued transfer stays until PopPending, Abort, StallEndpoint or Unplugged removes it.
      ep.pending.push_back(std::move(transfer));
      return;
    }
  }
  // Completed outside the lock: the completion may resubmit into this model.
  if (!USBD_SUCCESS(failure)) {
    transfer->Fail(failure);
  } else if (source) {
    transfer->CompleteIn(source(transfer->Length()));
  } else if (auto out = transfer->OutData()) {
    // The sink receives the data before the transfer reports its full size as sent.
    sink(*out);
    transfer->CompleteOut(static_cast<ULONG>(out->size()));
  }
}

void SimUsbDevice::Abort(UCHAR endpoint) {
  std::lock_guard guard(lock_);
  auto it = endpoints_.find(endpoint);
  // Only forgets the queued transfers; it neither completes nor fails them.
  if (it != endpoints_.end()) it->second.pending.clear();
}

USBD_STATUS SimUsbDevice::IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) {
  IsoOutSink sink;
  {
    std::lock_guard guard(lock_);
    // Isochronous traffic on an unplugged device reports DEV_NOT_RESPONDING. With no sink, the
    // packet is accepted and discarded.
    if (unplugged_) return USBD_STATUS_DEV_NOT_RESPONDING;
    sink = endpoints_[packet.endpoint].isoSink;
  }
  return sink ? sink(packet, data) : USBD_STATUS_SUCCESS;
}

platform::usb::IsoInAnswer SimUsbDevice::IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) {
  IsoInSource source;
  {
    std::lock_guard guard(lock_);
    if (unplugged_) return {0, USBD_STATUS_DEV_NOT_RESPONDING};
    source = endpoints_[packet.endpoint].isoSource;
  }
  // With no source, a default IsoInAnswer is returned.
  return source ? source(packet, buffer) : platform::usb::IsoInAnswer{};
}

LONGLONG SimUsbDevice::IsoCompletionDelay(UCHAR endpoint) {
  std::lock_guard guard(lock_);
  return endpoints_[endpoint].isoDelay;
}

void SimUsbDevice::SetIsoInSource(UCHAR endpoint, IsoInSource source) {
  std::lock_guard guard(lock_);
  endpoints_[endpoint].isoSource = std::move(source);
}

void SimUsbDevice::SetIsoOutSink(UCHAR endpoint, IsoOutSink sink) {
  std::lock_guard guard(lock_);
  endpoints_[endpoint].isoSink = std::move(sink);
}

void SimUsbDevice::SetIsoCompletionDelay(UCHAR endpoint, LONGLONG ticks) {
  std::lock_guard guard(lock_);
  endpoints_[endpoint].isoDelay = ticks;
}

// Starts a fresh attach: clears unplugged_ so requests are served again, returns to configuration
// 0 with every alternate setting at 0, and clears halts. Queued transfers, faults and handlers are
// kept.
void SimUsbDevice::Plugged() {
  std::lock_guard guard(lock_);
  plugged_ = true;
  unplugged_ = false;
  configuration_ = 0;
  alternateSettings_.clear();
  settingsChanges_.fetch_add(1, std::memory_order_release);
  for (auto& [address, ep] : endpoints_) ep.halted = false;
}

// Gathers every queued transfer under the lock and fails them with DEVICE_GONE after releasing it.
// Because unplugged_ is already set, a completion that resubmits fails at once in Submit.
void SimUsbDevice::Unplugged() {
  std::vector<std::shared_ptr<Transfer>> held;
  {
    std::lock_guard guard(lock_);
    plugged_ = false;
    unplugged_ = true;
    for (auto& [address, ep] : endpoints_) {
      held.insert(held.end(), ep.pending.begin(), ep.pending.end());
      ep.pending.clear();
    }
  }
  for (auto& t : held) t->Fail(USBD_STATUS_DEVICE_GONE);
}

void SimUsbDevice::SetSpeed(UsbSpeed speed) {
  std::lock_guard guard(lock_);
  speed_ = speed;
  // Increments the same counter as configuration changes, so a speed change shows up in it too.
  settingsChanges_.fetch_add(1, std::memory_order_release);
}

void SimUsbDevice::SetDescriptors(DeviceDescriptorSet descriptors) {
  std::lock_guard guard(lock_);
  descriptors_ = std::move(descriptors);
}

void SimUsbDevice::SetIds(USHORT vendorId, USHORT productId) {
  std::lock_guard guard(lock_);
  std::vector<UCHAR>& d = descriptors_.device;
  // Bytes 8 to 11 are idVendor and idProduct, little-endian. A descriptor shorter than 12 bytes is
  // left unchanged.
  if (d.size() < 12) return;
  d[8] = static_cast<UCHAR>(vendorId & 0xFF);
  d[9] = static_cast<UCHAR>(vendorId >> 8);
  d[10] = static_cast<UCHAR>(productId & 0xFF);
  d[11] = static_cast<UCHAR>(productId >> 8);
}

void SimUsbDevice::SetStrings(StringTable strings) {
  std::lock_guard guard(lock_);
  strings_ = std::move(strings);
}

void SimUsbDevice::SetClassHandler(ControlHandler handler) {
  std::lock_guard guard(lock_);
  classHandler_ = std::move(handler);
}

void SimUsbDevice::SetVendorHandler(ControlHandler handler) {
  std::lock_guard guard(lock_);
  vendorHandler_ = std::move(handler);
}

UCHAR SimUsbDevice::Configuration() const {
  std::lock_guard guard(lock_);
  return configuration_;
}

UCHAR SimUsbDevice::AlternateSetting(UCHAR interfaceNumber) const {
  std::lock_guard guard(lock_);
  auto it = alternateSettings_.find(interfaceNumber);
  // An interface that was never set reads as alternate setting 0.
  return it == alternateSettings_.end() ? 0 : it->second;
}

bool SimUsbDevice::IsPlugged() const {
  std::lock_guard guard(lock_);
  return plugged_;
}

void SimUsbDevice::SetControlGate(std::function<void(const SetupPacket&)> gate) {
  std::lock_guard guard(lock_);
  controlGate_ = std::move(gate);
}

void SimUsbDevice::SetAnswerHeld(std::function<void()> acted) {
  std::lock_guard guard(lock_);
  answerHeld_ = std::move(acted);
}

void SimUsbDevice::AddFault(ControlFault fault) {
  std::lock_guard guard(lock_);
  faults_.push_back({std::move(fault)});
}

void SimUsbDevice::ClearFaults() {
  std::lock_guard guard(lock_);
  faults_.clear();
}

// Sets the halt first, then fails everything already queued with STALL_PID outside the lock. While
// the halt lasts, later submissions fail in Submit.
void SimUsbDevice::StallEndpoint(UCHAR endpoint) {
  std::vector<std::shared_ptr<Transfer>> held;
  {
    std::lock_guard guard(lock_);
    Endpoint& ep = endpoints_[endpoint];
    ep.halted = true;
    held.assign(ep.pending.begin(), ep.pending.end());
    ep.pending.clear();
  }
  for (auto& t : held) t->Fail(USBD_STATUS_STALL_PID);
}

bool SimUsbDevice::EndpointHalted(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  auto it = endpoints_.find(endpoint);
  return it != endpoints_.end() && it->second.halted;
}

size_t SimUsbDevice::PendingCount(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return 0;
  // Counts only transfers still pending; transfers no longer pending stay queued until PopPending
  // skips them.
  return std::count_if(it->second.pending.begin(), it->second.pending.end(),
                       [](const auto& t) { return t->IsPending(); });
}

std::vector<ULONG> SimUsbDevice::PendingLengths(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  std::vector<ULONG> lengths;
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return lengths;
  for (const auto& t : it->second.pending)
    if (t->IsPending()) lengths.push_back(t->Length());
  return lengths;
}

// Removes and returns the oldest transfer that is still pending, or null. It never creates an
// endpoint entry.
std::shared_ptr<Transfer> SimUsbDevice::PopPending(UCHAR endpoint) {
  std::lock_guard guard(lock_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return nullptr;
  auto& queue = it->second.pending;
  // Transfers the bus took back (cancelled IRPs) are dropped on the way.
  while (!queue.empty()) {
    std::shared_ptr<Transfer> t = std::move(queue.front());
    queue.pop_front();
    if (t->IsPending()) return t;
  }
  return nullptr;
}

bool SimUsbDevice::CompleteIn(UCHAR endpoint, std::span<const UCHAR> data, USBD_STATUS status) {
  for (auto t = PopPending(endpoint); t; t = PopPending(endpoint))
    if (t->CompleteIn(data, status)) return true;
  return false;
}

std::optional<std::vector<UCHAR>> SimUsbDevice::CompleteOut(UCHAR endpoint, std::optional<ULONG> actual,
                                                            USBD_STATUS status) {
  for (auto t = PopPending(endpoint); t; t = PopPending(endpoint)) {
    std::optional<std::vector<UCHAR>> data = t->OutData();
    // A transfer without OutData is dropped, and the next one is tried.
    if (!data) continue;
    // `actual` defaults to the full length and is capped at it. With Length 512, an actual of 600
    // gives 512 and 100 gives 100. The returned data is cut to match.
    const ULONG taken = std::min<ULONG>(actual.value_or(t->Length()), t->Length());
    data->resize(taken);
    if (t->CompleteOut(taken, status)) return data;
  }
  return std::nullopt;
}

bool SimUsbDevice::FailNext(UCHAR endpoint, USBD_STATUS status) {
  if (status == USBD_STATUS_STALL_PID) {
    // A stall halts the endpoint until the host clears it.
    std::lock_guard guard(lock_);
    endpoints_[endpoint].halted = true;
  }
  // The halt is set before any transfer fails, so a completion that resubmits finds the endpoint
  // halted.
  for (auto t = PopPending(endpoint); t; t = PopPending(endpoint))
    if (t->Fail(status)) return true;
  return false;
}

void SimUsbDevice::SetInSource(UCHAR endpoint, InSource source) {
  std::lock_guard guard(lock_);
  // Once a source is set, later IN submissions complete at once instead of queuing; transfers
  // already queued are unaffected.
  endpoints_[endpoint].source = std::move(source);
}

void SimUsbDevice::SetOutSink(UCHAR endpoint, OutSink sink) {
  std::lock_guard guard(lock_);
  endpoints_[endpoint].sink = std::move(sink);
}

}  // namespace sim::devices
