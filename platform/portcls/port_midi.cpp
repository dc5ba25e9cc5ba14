// The MIDI port: binds a MIDI miniport, opens one miniport stream per pin instance, steps stream states
// one at a time, hands client bytes to render streams (what a stream cannot take yet is retried from the
// port's DPC) and, when the miniport notifies, reads its running capture streams at DISPATCH_LEVEL.
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/km/dpc.h"
#include "platform/km/irql.h"
#include "platform/km/timer.h"
#include "platform/ks/ksmusic.h"
#include "platform/portcls/ks_objects.h"
#include "platform/portcls/port_base.h"
#include "platform/portcls/portcls_midi.h"

namespace platform::portcls {

class MidiPin {
 public:
  PPORT port = nullptr;  // referenced while the pin is open
  PMINIPORTMIDISTREAM stream = nullptr;
  PSERVICEGROUP group = nullptr;
  bool capture = false;
  std::atomic<KSSTATE> state{KSSTATE_STOP};
  std::mutex bytesLock;
  std::deque<UCHAR> pendingWrite;  // render: bytes the stream has not taken yet
  std::vector<UCHAR> readBytes;    // capture: bytes read and not yet taken by the client
};

}  // namespace platform::portcls

namespace platform::portcls::detail {

namespace {

// Interval of the DPC that retries render bytes a stream could not take.
constexpr LONGLONG kWriteRetryTicks = -10'000;  // 1 ms, relative
constexpr ULONG kReadChunk = 64;

class CPortMidi final : public CPortBase<IPortMidi>, public IServiceSink {
 public:
  CPortMidi() {
    KeInitializeTimer(&retryTimer_);
    KeInitializeDpc(&retryDpc_, RetryDpc, this);
  }
  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    PMINIPORTMIDI miniport = nullptr;
    NTSTATUS s = BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportMidi, &miniport);
    if (!NT_SUCCESS(s)) return s;
    PSERVICEGROUP group = nullptr;
    s = miniport->Init(UnknownAdapter, ResourceList, this, &group);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(s)) s = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(s)) {
      if (group) group->Release();
      miniport->Release();
      return s;
    }
    CompleteInit(DeviceObject, miniport, descriptor);
    midi_ = miniport;
    group_ = group;  // the miniport's reference, now the port's
    if (group_) group_->AddMember(static_cast<IServiceSink*>(this));
    return STATUS_SUCCESS;
  }

  // The miniport asks to be serviced: through its service group when it has one, else directly. Either
  // way the port reads its running capture streams.
  STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
    if (ServiceGroup) {
      ServiceGroup->RequestService();
    } else {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      RequestService();
      KeLowerIrql(old);
    }
  }
  // IServiceSink: the miniport's own Service, then the capture streams.
  STDMETHODIMP_(void) RequestService() override {
    std::lock_guard<std::recursive_mutex> hold(pinsLock_);
    if (midi_) midi_->Service();
    for (MidiPin* pin : pins_) {
      if (!pin->capture || pin->state.load() != KSSTATE_RUN) continue;
      UCHAR chunk[kReadChunk];
      for (;;) {
        ULONG read = 0;
        pin->stream->Read(chunk, sizeof(chunk), &read);
        if (read == 0 || read > sizeof(chunk)) break;
        std::lock_guard<std::mutex> bytes(pin->bytesLock);
        pin->readBytes.insert(pin->readBytes.end(), chunk, chunk + read);
      }
    }
  }
  STDMETHODIMP_(void) ReleaseChildren() override {
    StopRetries();
    {
      std::lock_guard<std::recursive_mutex> hold(pinsLock_);
      midi_ = nullptr;
    }
    PSERVICEGROUP group = group_;
    group_ = nullptr;
    if (group) {
      group->RemoveMember(static_cast<IServiceSink*>(this));
      group->Release();
    }
    CPortBase::ReleaseChildren();
  }
  STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
    if (ServiceGroup) ServiceGroup->AddRef();
    if (registered_) registered_->Release();
    registered_ = ServiceGroup;
  }

  // A pin created through the KS layer: the same miniport stream a machine-side pin has.
  STDMETHODIMP_(NTSTATUS)
  NewPinStream(ULONG pinId, BOOLEAN, PKSDATAFORMAT, PinStream** stream) override;

  NTSTATUS OpenPin(ULONG pinId, MidiPin** out) {
    *out = nullptr;
    if (!midi_ || !descriptor_) return STATUS_INVALID_DEVICE_STATE;
    if (pinId >= descriptor_->PinCount) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* pinDescriptor = PcFilterPin(*descriptor_, pinId);
    const bool capture = pinDescriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    KSDATAFORMAT format{};
    format.FormatSize = sizeof(KSDATAFORMAT);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;

    auto* pin = new (std::nothrow) MidiPin();
    if (!pin) return STATUS_INSUFFICIENT_RESOURCES;
    pin->capture = capture;
    NTSTATUS s = midi_->NewStream(&pin->stream, nullptr, NonPagedPoolNx, pinId, capture ? TRUE : FALSE,
                                  &format, &pin->group);
    if (NT_SUCCESS(s) && !pin->stream) s = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(s)) {
      if (pin->stream) pin->stream->Release();
      if (pin->group) pin->group->Release();
      delete pin;
      return s;
    }
    if (pin->group) pin->group->AddMember(static_cast<IServiceSink*>(this));
    pin->port = this;
    AddRef();
    {
      std::lock_guard<std::recursive_mutex> hold(pinsLock_);
      pins_.push_back(pin);
    }
    *out = pin;
    return STATUS_SUCCESS;
  }

  NTSTATUS SetPinState(MidiPin* pin, KSSTATE target) {
    KSSTATE now = pin->state.load();
    while (now != target) {
      const KSSTATE next = static_cast<KSSTATE>(target > now ? now + 1 : now - 1);
      const NTSTATUS s = pin->stream->SetState(next);
      if (!NT_SUCCESS(s)) return s;
      pin->state.store(next);
      now = next;
    }
    return STATUS_SUCCESS;
  }

  ULONG WritePin(MidiPin* pin, const UCHAR* bytes, ULONG count) {
    ULONG taken = 0;
    {
      std::lock_guard<std::mutex> hold(pin->bytesLock);
      // Bytes still waiting go first, so the stream sees them in the order the client gave them.
      if (pin->pendingWrite.empty()) {
        pin->stream->Write(const_cast<UCHAR*>(bytes), count, &taken);
        if (taken > count) taken = count;
      }
      pin->pendingWrite.insert(pin->pendingWrite.end(), bytes + taken, bytes + count);
    }
    if (taken < count) ArmRetry();
    return taken;
  }

  void ClosePin(MidiPin* pin) {
    SetPinState(pin, KSSTATE_STOP);
    {
      std::lock_guard<std::recursive_mutex> hold(pinsLock_);
      std::erase(pins_, pin);
    }
    if (pin->group) {
      pin->group->RemoveMember(static_cast<IServiceSink*>(this));
      pin->group->Release();
    }
    pin->stream->Release();
    delete pin;
    Release();
  }

 private:
  ~CPortMidi() override {
    StopRetries();
    if (group_) group_->Release();
    if (registered_) registered_->Release();
  }

  void ArmRetry() {
    if (closing_.load()) return;
    LARGE_INTEGER due;
    due.QuadPart = kWriteRetryTicks;
    KeSetTimer(&retryTimer_, due, &retryDpc_);
  }
  void StopRetries() {
    closing_.store(true);
    KeCancelTimer(&retryTimer_);
    KeFlushQueuedDpcs();
  }

  // At DISPATCH_LEVEL: offers each render stream the bytes it has not taken yet.
  static void RetryDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<CPortMidi*>(context);
    bool again = false;
    {
      std::lock_guard<std::recursive_mutex> hold(self->pinsLock_);
      for (MidiPin* pin : self->pins_) {
        std::lock_guard<std::mutex> bytes(pin->bytesLock);
        if (pin->capture || pin->pendingWrite.empty()) continue;
        std::vector<UCHAR> pending(pin->pendingWrite.begin(), pin->pendingWrite.end());
        ULONG taken = 0;
        pin->stream->Write(pending.data(), static_cast<ULONG>(pending.size()), &taken);
        if (taken > pending.size()) taken = static_cast<ULONG>(pending.size());
        pin->pendingWrite.erase(pin->pendingWrite.begin(), pin->pendingWrite.begin() + taken);
        if (!pin->pendingWrite.empty()) again = true;
      }
    }
    if (again) self->ArmRetry();
  }

  PMINIPORTMIDI midi_ = nullptr;  // same reference as miniport_
  PSERVICEGROUP group_ = nullptr;
  PSERVICEGROUP registered_ = nullptr;
  std::recursive_mutex pinsLock_;  // a completion may notify while a write runs on the same thread
  std::vector<MidiPin*> pins_;
  KTIMER retryTimer_;
  KDPC retryDpc_;
  std::atomic<bool> closing_{false};
};

// The KS pin's view of a MIDI pin: its state steps reach the miniport stream; closing the pin closes it.
class MidiPinStream final : public PinStream {
 public:
  MidiPinStream(CPortMidi* port, MidiPin* pin) : port_(port), pin_(pin) {}
  ~MidiPinStream() override { port_->ClosePin(pin_); }
  NTSTATUS SetState(KSSTATE state) override { return port_->SetPinState(pin_, state); }
  bool Property(KsPropertyCall&, NTSTATUS*) override { return false; }
  PVOID MinorTarget() override { return pin_->stream; }
  void PowerChangeNotify(POWER_STATE) override {}

 private:
  CPortMidi* port_;
  MidiPin* pin_;
};

NTSTATUS CPortMidi::NewPinStream(ULONG pinId, BOOLEAN, PKSDATAFORMAT, PinStream** stream) {
  *stream = nullptr;
  MidiPin* pin = nullptr;
  NTSTATUS status = OpenPin(pinId, &pin);
  if (!NT_SUCCESS(status)) return status;
  *stream = new (std::nothrow) MidiPinStream(this, pin);
  if (*stream == nullptr) {
    ClosePin(pin);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

LONG CPortMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IServiceSink)) {
    *object = static_cast<IServiceSink*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return QueryPort(iid, IID_IPortMidi, object);
}

CPortMidi* AsMidiPort(PUNKNOWN port) {
  if (!port) return nullptr;
  IPortMidi* midi = nullptr;
  if (!NT_SUCCESS(port->QueryInterface(IID_IPortMidi, reinterpret_cast<void**>(&midi))) || !midi)
    return nullptr;
  midi->Release();  // the caller's reference keeps the port
  return static_cast<CPortMidi*>(midi);
}

}  // namespace

NTSTATUS CreatePortMidi(PPORT* port) { return CreatePort<CPortMidi>(port); }

}  // namespace platform::portcls::detail

namespace platform::portcls {

using detail::AsMidiPort;
using detail::CPortMidi;

NTSTATUS OpenMidiPin(PUNKNOWN port, ULONG pinId, MidiPin** pin) {
  if (!pin) return STATUS_INVALID_PARAMETER;
  *pin = nullptr;
  CPortMidi* midi = AsMidiPort(port);
  if (!midi) return STATUS_INVALID_PARAMETER;
  return midi->OpenPin(pinId, pin);
}

NTSTATUS SetMidiPinState(MidiPin* pin, KSSTATE state) {
  return pin ? static_cast<CPortMidi*>(static_cast<IPortMidi*>(pin->port))->SetPinState(pin, state)
             : STATUS_INVALID_PARAMETER;
}

KSSTATE MidiPinState(MidiPin* pin) { return pin ? pin->state.load() : KSSTATE_STOP; }

ULONG WriteMidiPin(MidiPin* pin, const UCHAR* bytes, ULONG count) {
  if (!pin || pin->capture || !bytes) return 0;
  return static_cast<CPortMidi*>(static_cast<IPortMidi*>(pin->port))->WritePin(pin, bytes, count);
}

ULONG MidiPinPendingWrite(MidiPin* pin) {
  if (!pin) return 0;
  std::lock_guard<std::mutex> hold(pin->bytesLock);
  return static_cast<ULONG>(pin->pendingWrite.size());
}

std::vector<UCHAR> TakeMidiPinBytes(MidiPin* pin) {
  if (!pin) return {};
  std::lock_guard<std::mutex> hold(pin->bytesLock);
  std::vector<UCHAR> bytes;
  bytes.swap(pin->readBytes);
  return bytes;
}

void CloseMidiPin(MidiPin* pin) {
  if (pin) static_cast<CPortMidi*>(static_cast<IPortMidi*>(pin->port))->ClosePin(pin);
}

}  // namespace platform::portcls
