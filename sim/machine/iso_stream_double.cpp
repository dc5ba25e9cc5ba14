/*
 * Implements a WaveRT miniport that port class builds through a registered factory, binds to the
 * isochronous driver's adapter, and serves that adapter's engine slots from two in-memory ring
 * buffers. Every instance registers itself in one process-wide State, guarded by a recursive
 * mutex, which also holds an ordered event log and one-shot failures for Init and
 * UnregisterSubdevice. The free functions act on the most recently created live instance: Run
 * sizes and starts a direction's ring, QueueBytes hands ring pieces to the adapter (tagging render
 * frames first), and AdvancePosition counts delivered bytes and copies capture bytes out.
 * Direction 0 is render; any other value is capture.
 */
#include "sim/machine/iso_stream_double.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "drivers/iso/adapter_interfaces.h"
#include "platform/portcls/miniport_classes.h"
#include "platform/portcls/unknown_base.h"
#include "sim/devices/streaming/sample_tags.h"

namespace sim::machine::iso_double {

namespace {

using drivers::iso::IID_IUSBAudioAdapter;
using drivers::iso::IID_IUSBWaveRTMiniport;
using drivers::iso::IUSBAudioAdapter;
using drivers::iso::IUSBWaveRTMiniport;

// Copies of the isochronous identifiers with this file's own linkage: the bulk driver's headers name other
// identifiers alike, and a program may hold both.
constexpr GUID kAdapterIid = IID_IUSBAudioAdapter;
constexpr GUID kMiniportIid = IID_IUSBWaveRTMiniport;

class Double;

// Per-direction ring state: bytes is the ring, queuedOffset is where the next QueueBytes starts,
// collectedOffset where the next captured byte is read, framesWritten numbers the next tagged
// render frame, advanced totals engine-reported bytes, and runUses counts successful
// AcquireRunning calls not yet released.
struct Stream {
  bool running = false;
  ULONG channels = 0;
  ULONG bytesPerSample = 0;
  ULONG blockAlign = 0;
  std::vector<UCHAR> bytes;
  ULONG queuedOffset = 0;
  ULONG collectedOffset = 0;
  ULONGLONG framesWritten = 0;
  ULONGLONG advanced = 0;
  ULONG runUses = 0;
};

struct State {
  // Recursive because the EngineCalls wrappers hold it while calling slots that lock it again, and
  // SyncRunning locks again through AcquireRunning and ReleaseRunning.
  std::recursive_mutex lock;
  std::vector<std::string> log;
  std::vector<Double*> alive;
  int nextId = 1;
  NTSTATUS initFailure = STATUS_SUCCESS;
  NTSTATUS unregisterFailure = STATUS_SUCCESS;
};
// Allocated once and never deleted, so the state is never destroyed and a double's destructor
// running during program exit still finds it.
State& S() {
  static auto* s = new State();
  return *s;
}

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Reads and clears one injected failure in a single locked step, so a status set by FailNextInit
// or FailNextUnregister fails exactly one call, whichever double makes it.
NTSTATUS TakeFailure(NTSTATUS State::*which) {
  std::lock_guard g(S().lock);
  const NTSTATUS status = S().*which;
  S().*which = STATUS_SUCCESS;
  return status;
}

class Double final : public IUSBWaveRTMiniport, public CUnknown {
 public:
  Double() : CUnknown(nullptr) {
    std::lock_guard g(S().lock);
    id_ = S().nextId++;
    S().alive.push_back(this);
    S().log.push_back("create " + std::to_string(id_));
  }
  // Unhooks itself from the adapter before dropping the reference Init took through
  // QueryInterface, so the adapter keeps no pointer to a destroyed miniport.
  ~Double() override {
    std::lock_guard g(S().lock);
    std::erase(S().alive, this);
    if (adapter_ != nullptr) {
      adapter_->SetWaveMiniport(nullptr);
      adapter_->Release();
    }
    S().log.push_back("destroy " + std::to_string(id_));
  }

  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    if (description == nullptr || adapter_ == nullptr) return STATUS_INVALID_PARAMETER;
    *description = adapter_->GetFilterDescriptor();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // As the driver's miniport binds: keep the port, find the adapter, be its miniport, build the filter.
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapterUnknown, PRESOURCELIST, PPORTWAVERT port) override {
    // An injected failure skips binding entirely; adapter_ and port_ stay null, so GetDescription,
    // View and QueueBytes refuse to act.
    NTSTATUS status = TakeFailure(&State::initFailure);
    if (NT_SUCCESS(status) && (port == nullptr || adapterUnknown == nullptr)) status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
      status = adapterUnknown->QueryInterface(kAdapterIid, reinterpret_cast<void**>(&adapter_));
    if (NT_SUCCESS(status)) {
      // Not counted: the port holds this miniport, so the miniport never outlives it, and a counted
      // reference would keep both alive when port class lets the port go.
      port_ = port;
      adapter_->SetWaveMiniport(this);
      status = adapter_->BuildFilterDescriptor();
      // Unwinds the whole binding, so a failed filter build leaves the double as unbound as a
      // failed argument check does.
      if (!NT_SUCCESS(status)) {
        adapter_->SetWaveMiniport(nullptr);
        adapter_->Release();
        adapter_ = nullptr;
        port_ = nullptr;
      }
    }
    Note("init " + std::to_string(id_) + ": " + Hex(status));
    return status;
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }

  // --- the engine's slots ---
  STDMETHODIMP_(void) FillSilence(UCHAR, PVOID address, ULONG bytes) override {
    if (address != nullptr) std::fill_n(static_cast<UCHAR*>(address), bytes, UCHAR{0});
  }
  STDMETHODIMP_(void) AdvancePosition(UCHAR direction, ULONG bytes) override {
    std::lock_guard g(S().lock);
    Stream& stream = Of(direction);
    stream.advanced += bytes;
    // Render bytes are only counted. For capture the loop copies at most one ring's length from
    // collectedOffset, wrapping: with a 19200-byte ring, collectedOffset 19100 and 300 bytes, it
    // takes 19100..19199 then 0..199 and leaves collectedOffset at 200.
    if (direction == 0 || stream.bytes.empty()) return;
    // The engine filled these bytes of the capture buffer: the audio engine reads them.
    const ULONG size = static_cast<ULONG>(stream.bytes.size());
    for (ULONG i = 0; i < bytes && i < size; ++i) {
      captured_.push_back(stream.bytes[stream.collectedOffset]);
      stream.collectedOffset = (stream.collectedOffset + 1) % size;
    }
  }
  STDMETHODIMP_(BOOLEAN) AcquireRunning(UCHAR direction) override {
    std::lock_guard g(S().lock);
    Stream& stream = Of(direction);
    // Slots count as running only between Run and Halt; ReleaseRunning never takes runUses below
    // zero.
    if (!stream.running) return FALSE;
    ++stream.runUses;
    return TRUE;
  }
  STDMETHODIMP_(void) ReleaseRunning(UCHAR direction) override {
    std::lock_guard g(S().lock);
    Stream& stream = Of(direction);
    if (stream.runUses != 0) --stream.runUses;
  }
  STDMETHODIMP_(void) QueueBytes(UCHAR direction, ULONG bytes) override {
    std::lock_guard g(S().lock);
    Stream& stream = Of(direction);
    if (!stream.running || stream.bytes.empty() || adapter_ == nullptr) return;
    const ULONG size = static_cast<ULONG>(stream.bytes.size());
    if (bytes > size) bytes = size;
    UCHAR* base = stream.bytes.data();
    if (direction == 0) {
      // The audio engine writes the frames just before the stream hands them on.
      for (ULONG at = 0; at + stream.blockAlign <= bytes; at += stream.blockAlign) {
        const ULONG offset = (stream.queuedOffset + at) % size;
        sim::streaming::WriteTaggedFrames({base + offset, stream.blockAlign}, stream.channels, stream.bytesPerSample,
                                          stream.framesWritten++, 1);
      }
    }
    // A request running past the ring's end goes to the adapter as two pieces: with a 19200-byte
    // ring, queuedOffset 19000 and 400 bytes, first is 200, so it queues 19000..19199 then 0..199
    // and queuedOffset becomes 200.
    const ULONG first = bytes < size - stream.queuedOffset ? bytes : size - stream.queuedOffset;
    for (auto [offset, length] : {std::pair{stream.queuedOffset, first}, std::pair{0u, bytes - first}}) {
      if (length == 0) continue;
      if (direction)
        adapter_->QueueCaptureBuffer(base + offset, length);
      else
        adapter_->QueueRenderBuffer(base + offset, length);
    }
    stream.queuedOffset = (stream.queuedOffset + bytes) % size;
  }
  STDMETHODIMP_(void) SyncRunning(UCHAR direction) override {
    if (AcquireRunning(direction)) ReleaseRunning(direction);
  }
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override {
    NTSTATUS status = TakeFailure(&State::unregisterFailure);
    // An unbound double reports STATUS_DEVICE_NOT_READY; otherwise the port's IUnregisterSubdevice
    // does the work with the port itself as the subdevice, and the reference from QueryInterface
    // is released after the call.
    if (NT_SUCCESS(status) && port_ == nullptr) status = STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
      PUNREGISTERSUBDEVICE unregister = nullptr;
      status = port_->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
      if (NT_SUCCESS(status)) {
        status = unregister->UnregisterSubdevice(deviceObject, port_);
        unregister->Release();
      }
    }
    Note("unregister " + std::to_string(id_) + ": " + Hex(status));
    return status;
  }

  // --- control ---
  void Run(UCHAR direction, const StreamFormat& format) {
    Stream& stream = Of(direction);
    // Resetting to a fresh Stream drops the old ring, offsets, frame counter, advanced total and
    // runUses; a new capture run also discards bytes collected before.
    stream = {};
    stream.channels = format.channels;
    stream.bytesPerSample = format.bytesPerSample;
    stream.blockAlign = format.channels * format.bytesPerSample;
    // Sized in whole frames: StreamFormat's defaults give 4800 frames * 2 channels * 2 bytes =
    // 19200 bytes.
    stream.bytes.assign(static_cast<size_t>(format.bufferFrames) * stream.blockAlign, 0);
    stream.running = true;
    if (direction) captured_.clear();
  }
  // Only stops the slots; the ring and counters stay readable through AdvancedBytes and Captured.
  void Halt(UCHAR direction) { Of(direction).running = false; }
  // Takes no lock of its own; its callers hold S().lock.
  Stream& Of(UCHAR direction) { return direction ? capture_ : render_; }
  const std::vector<UCHAR>& CapturedBytes() const { return captured_; }
  bool View(FilterView* view) const {
    if (adapter_ == nullptr) return false;
    const PCFILTER_DESCRIPTOR* descriptor = adapter_->GetFilterDescriptor();
    view->pins = descriptor->PinCount;
    view->nodes = descriptor->NodeCount;
    return true;
  }

 private:
  void Note(const std::string& line) {
    std::lock_guard g(S().lock);
    S().log.push_back(line);
  }

  int id_ = 0;
  IUSBAudioAdapter* adapter_ = nullptr;
  PPORTWAVERT port_ = nullptr;  // not counted
  Stream render_;
  Stream capture_;
  std::vector<UCHAR> captured_;
};

// The same pointer answers IUnknown, both port class miniport interfaces and the isochronous
// driver's miniport IID, each with a new reference; any other IID clears the out pointer and
// fails.
LONG Double::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
      IsEqualGUID(iid, kMiniportIid)) {
    *object = static_cast<IUSBWaveRTMiniport*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS Create(PUNKNOWN* miniport, REFCLSID) {
  auto* created = new (std::nothrow) Double();
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller receives the object through QueryInterface, which takes its reference with AddRef.
  return created->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(miniport));
}

// The double most recently constructed and still alive; callers hold S().lock.
Double* Newest() { return S().alive.empty() ? nullptr : S().alive.back(); }

}  // namespace

void Provide() { platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, &Create); }
void Withdraw() { platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, nullptr); }

std::vector<std::string> Log() {
  std::lock_guard g(S().lock);
  return S().log;
}

void ClearLog() {
  std::lock_guard g(S().lock);
  S().log.clear();
}

size_t Alive() {
  std::lock_guard g(S().lock);
  return S().alive.size();
}

void FailNextInit(NTSTATUS status) {
  std::lock_guard g(S().lock);
  S().initFailure = status;
}

void FailNextUnregister(NTSTATUS status) {
  std::lock_guard g(S().lock);
  S().unregisterFailure = status;
}

bool Run(UCHAR direction, const StreamFormat& format) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  if (d != nullptr) d->Run(direction, format);
  return d != nullptr;
}

bool Stop(UCHAR direction) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  if (d != nullptr) d->Halt(direction);
  return d != nullptr;
}

ULONGLONG AdvancedBytes(UCHAR direction) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  return d != nullptr ? d->Of(direction).advanced : 0;
}

std::vector<UCHAR> Captured() {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  return d != nullptr ? d->CapturedBytes() : std::vector<UCHAR>{};
}

sim::streaming::TagCheckReport CheckCaptured(sim::streaming::TagCheckOptions options) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  if (d == nullptr) return {};
  // The capture stream's own format replaces whatever channels and sample width the caller set.
  options.channels = d->Of(1).channels;
  options.bytes = d->Of(1).bytesPerSample;
  return sim::streaming::CheckTaggedFrames(d->CapturedBytes(), options);
}

bool NewestFilter(FilterView* view) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  return d != nullptr && d->View(view);
}

// Holds the lock across the slot call and does nothing when no double is alive; AcquireRunning is
// written out because it returns a value.
#define ISO_DOUBLE_CALL(body)          \
  std::lock_guard g(S().lock);         \
  Double* d = Newest();                \
  if (d != nullptr) body;

bool EngineCalls::AcquireRunning(UCHAR direction) {
  std::lock_guard g(S().lock);
  Double* d = Newest();
  return d != nullptr && d->AcquireRunning(direction);
}
void EngineCalls::ReleaseRunning(UCHAR direction) { ISO_DOUBLE_CALL(d->ReleaseRunning(direction)) }
void EngineCalls::QueueBytes(UCHAR direction, ULONG bytes) { ISO_DOUBLE_CALL(d->QueueBytes(direction, bytes)) }
void EngineCalls::AdvancePosition(UCHAR direction, ULONG bytes) {
  ISO_DOUBLE_CALL(d->AdvancePosition(direction, bytes))
}
void EngineCalls::FillSilence(UCHAR direction, void* address, ULONG bytes) {
  ISO_DOUBLE_CALL(d->FillSilence(direction, address, bytes))
}
void EngineCalls::SyncRunning(UCHAR direction) { ISO_DOUBLE_CALL(d->SyncRunning(direction)) }

}  // namespace sim::machine::iso_double
