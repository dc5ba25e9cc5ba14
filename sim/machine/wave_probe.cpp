/*
 * Offers the port-class layer a WaveRT miniport class whose objects bind to the bulk adapter and
 * log each create, init, unregister and destroy. Provide registers Create as the factory for
 * CLSID_PortWaveRT, and Withdraw removes it. Each probe adds itself to a shared list of live
 * probes, numbered in creation order. Tests can make the next Init or UnregisterSubdevice fail
 * once with a chosen status, read and clear the log, count live probes, and view the filter of the
 * newest bound probe. All shared state sits behind one mutex.
 */
#include "sim/machine/wave_probe.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "drivers/bulk/adapter_interfaces.h"
#include "platform/portcls/miniport_classes.h"
#include "platform/portcls/unknown_base.h"

namespace sim::machine::wave_probe {

namespace {

class Probe;

// Shared by every probe and by the free functions. The two failure fields are one-shot:
// TakeFailure resets them.
struct State {
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<Probe*> alive;
  int nextId = 1;
  NTSTATUS initFailure = STATUS_SUCCESS;
  NTSTATUS unregisterFailure = STATUS_SUCCESS;
};
State& S() {
  // Allocated once and never destroyed, so a probe's destructor can still reach it whenever that
  // destructor runs.
  static auto* s = new State();
  return *s;
}

std::string Hex(NTSTATUS status) {
  char text[16];
  // Prints eight hex digits, so STATUS_INVALID_PARAMETER appears as 0xC000000D; the buffer holds
  // those ten characters plus the terminating null.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

void Note(const std::string& line) {
  std::lock_guard<std::mutex> g(S().lock);
  S().log.push_back(line);
}

// Returns the chosen field's stored status and resets it to success, so a scripted failure affects
// exactly one call.
NTSTATUS TakeFailure(NTSTATUS State::*which) {
  std::lock_guard<std::mutex> g(S().lock);
  const NTSTATUS status = S().*which;
  S().*which = STATUS_SUCCESS;
  return status;
}

class Probe final : public IUSBWaveRTMiniport, public CUnknown {
 public:
  Probe() : CUnknown(nullptr) {
    std::lock_guard<std::mutex> g(S().lock);
    id_ = S().nextId++;
    S().alive.push_back(this);
    S().log.push_back("create " + std::to_string(id_));
  }
  // The probe leaves the live list first, so NewestFilter no longer finds it. It then frees the
  // descriptor, unbinds and releases the adapter; the port is released only if UnregisterSubdevice
  // has not already done so.
  ~Probe() override {
    {
      std::lock_guard<std::mutex> g(S().lock);
      std::erase(S().alive, this);
    }
    if (adapter_ != nullptr) {
      adapter_->FreeFilterDescriptor(&descriptor_);
      adapter_->ForgetWaveMiniport(this);
      adapter_->Release();
    }
    if (port_ != nullptr) port_->Release();
    Note("destroy " + std::to_string(id_));
  }

  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    if (description == nullptr) return STATUS_INVALID_PARAMETER;
    *description = &descriptor_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // As the driver's miniport binds: keep the port, find the adapter, be its miniport, build the filter.
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapterUnknown, PRESOURCELIST, PPORTWAVERT port) override {
    // A pending scripted failure is consumed first; it is then logged and returned without the
    // port or adapter being touched.
    NTSTATUS status = TakeFailure(&State::initFailure);
    if (NT_SUCCESS(status) && (port == nullptr || adapterUnknown == nullptr))
      status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
      status = adapterUnknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter_));
    if (NT_SUCCESS(status)) {
      port->AddRef();
      port_ = port;
      adapter_->SetWaveMiniport(this);
      status = adapter_->BuildFilterDescriptor(&descriptor_);
      // A failed descriptor build undoes the binding and both references and leaves adapter_ null,
      // so View reports no filter and the destructor releases nothing more.
      if (!NT_SUCCESS(status)) {
        adapter_->ForgetWaveMiniport(this);
        adapter_->Release();
        adapter_ = nullptr;
        port_->Release();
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

  STDMETHODIMP_(void) TraceStream(UCHAR) override {}
  STDMETHODIMP_(void) Nop() override {}
  STDMETHODIMP_(void) TraceBufferUse(UCHAR, ULONG, ULONG) override {}
  STDMETHODIMP_(void) ResetRenderClock(ULONG) override {}
  STDMETHODIMP_(void) CheckNotifications(UCHAR) override {}
  STDMETHODIMP_(ULONG) PumpRender(UCHAR) override { return 0; }
  STDMETHODIMP_(void) QueueBytes(UCHAR, ULONG) override {}
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override {
    NTSTATUS status = TakeFailure(&State::unregisterFailure);
    // Without a port, because Init failed or an earlier unregister succeeded, the call fails with
    // device-not-ready.
    if (NT_SUCCESS(status) && port_ == nullptr) status = STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
      PUNREGISTERSUBDEVICE unregister = nullptr;
      status = port_->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
      if (NT_SUCCESS(status)) {
        status = unregister->UnregisterSubdevice(deviceObject, port_);
        unregister->Release();
      }
      // The port reference is dropped only after a successful unregister; on failure it stays for
      // another attempt or for the destructor.
      if (NT_SUCCESS(status)) {
        port_->Release();
        port_ = nullptr;
      }
    }
    Note("unregister " + std::to_string(id_) + ": " + Hex(status));
    return status;
  }

  // Called only from ClearLog, under the state lock.
  void Renumber(int id) { id_ = id; }

  // Copies the descriptor's counts and each pin's communication and data flow. It returns false
  // while the probe is unbound, so callers skip that probe.
  bool View(FilterView* view) const {
    if (adapter_ == nullptr) return false;
    view->pins = descriptor_.PinCount;
    view->nodes = descriptor_.NodeCount;
    view->connections = descriptor_.ConnectionCount;
    view->pinCommunication.clear();
    view->pinDataFlow.clear();
    for (ULONG i = 0; i < descriptor_.PinCount; ++i) {
      const KSPIN_DESCRIPTOR& ks = PcFilterPin(descriptor_, i)->KsPinDescriptor;
      view->pinCommunication.push_back(ks.Communication);
      view->pinDataFlow.push_back(ks.DataFlow);
    }
    return true;
  }

 private:
  int id_ = 0;
  IUSBAudioAdapter* adapter_ = nullptr;
  PPORTWAVERT port_ = nullptr;
  PCFILTER_DESCRIPTOR descriptor_{};
};

LONG Probe::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
      IsEqualGUID(iid, IID_IMiniportWaveRT) || IsEqualGUID(iid, IID_IUSBWaveRTMiniport)) {
    *object = static_cast<IUSBWaveRTMiniport*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS Create(PUNKNOWN* miniport, REFCLSID) {
  // With nothrow new, a failed allocation returns insufficient resources instead of throwing.
  auto* probe = new (std::nothrow) Probe();
  if (probe == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller receives the IUnknown pointer through NonDelegatingQueryInterface, which adds a
  // reference.
  return probe->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(miniport));
}

}  // namespace

void Provide() { platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, &Create); }
// Withdraw passes null as the factory; probes already made stay alive.
void Withdraw() { platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, nullptr); }

std::vector<std::string> Log() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().log;
}

void ClearLog() {
  std::lock_guard<std::mutex> g(S().lock);
  S().log.clear();
  // Numbering starts again with the probes alive now, oldest first.
  int id = 1;
  // The live list is in creation order, so the probes are renumbered from 1 and the next new probe
  // follows them. For example, live probes 2 and 5 become 1 and 2, and the next probe gets 3.
  for (Probe* probe : S().alive) probe->Renumber(id++);
  S().nextId = id;
}

void FailNextInit(NTSTATUS status) {
  std::lock_guard<std::mutex> g(S().lock);
  S().initFailure = status;
}

void FailNextUnregister(NTSTATUS status) {
  std::lock_guard<std::mutex> g(S().lock);
  S().unregisterFailure = status;
}

size_t Alive() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().alive.size();
}

bool NewestFilter(FilterView* view) {
  std::lock_guard<std::mutex> g(S().lock);
  // Searches newest first and skips unbound probes, so the filter shown is that of the newest
  // bound probe.
  for (auto it = S().alive.rbegin(); it != S().alive.rend(); ++it)
    if ((*it)->View(view)) return true;
  return false;
}

}  // namespace sim::machine::wave_probe
