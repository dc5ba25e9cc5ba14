// The WaveRT port: its miniport's streams behind KS pins, and the DRM path (forwards are recorded).
#include "platform/portcls/port_base.h"
#include "platform/portcls/port_wavert_stream.h"

namespace platform::portcls {

namespace {
// The forwarded-content records and the mutex that every read and write of them takes.
struct Forwards {
  std::mutex lock;
  std::vector<DrmForwardRecord> records;
};
Forwards& DrmLog() {
  // The heap object is never destroyed, so calls made during static destruction still find a live
  // log.
  static auto* f = new Forwards();
  return *f;
}
}  // namespace

std::vector<DrmForwardRecord> DrmForwards() {
  // Returns a copy taken under the lock, so a caller can walk it while ports keep appending.
  std::lock_guard<std::mutex> g(DrmLog().lock);
  return DrmLog().records;
}

void ClearDrmForwards() {
  std::lock_guard<std::mutex> g(DrmLog().lock);
  DrmLog().records.clear();
}

}  // namespace platform::portcls

namespace platform::portcls::detail {

namespace {

class CPortWaveRT final : public CPortBase<IPortWaveRT>, public IDrmPort2 {
 public:
  DECLARE_STD_UNKNOWN()

  // Queries the miniport's WaveRT interface, initialises it with this port, and takes its filter
  // descriptor; any failure leaves the port uninitialised and holding nothing.
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
       PRESOURCELIST ResourceList) override {
    PMINIPORTWAVERT miniport = nullptr;
    NTSTATUS s = BeginInit(DeviceObject, UnknownMiniport, IID_IMiniportWaveRT, &miniport);
    if (!NT_SUCCESS(s)) return s;
    // GetDescription runs only after the miniport's Init succeeds. Either failure releases the
    // interface BeginInit handed back and leaves wavert_ null.
    s = miniport->Init(UnknownAdapter, ResourceList, this);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(s)) s = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(s)) {
      miniport->Release();
      return s;
    }
    CompleteInit(DeviceObject, miniport, descriptor);
    // No extra reference is taken, because wavert_ aliases the interface handed to CompleteInit.
    wavert_ = miniport;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) ReleaseChildren() override {
    // Cleared before the base releases the miniport, so a later NewPinStream fails with
    // STATUS_DEVICE_NOT_CONNECTED. Without this it would call a released interface.
    wavert_ = nullptr;
    CPortBase::ReleaseChildren();
  }

  // A pin's stream: the port's IPortWaveRTStream, then the miniport's NewStream with it.
  STDMETHODIMP_(NTSTATUS)
  NewPinStream(ULONG pinId, BOOLEAN capture, PKSDATAFORMAT format, PinStream** stream) override {
    *stream = nullptr;
    if (!wavert_) return STATUS_DEVICE_NOT_CONNECTED;
    auto* portStream = new (std::nothrow) CPortWaveRTStream();
    if (!portStream) return STATUS_INSUFFICIENT_RESOURCES;
    // This reference passes to CWaveRTPin on success, whose destructor releases it; on failure it
    // is released just below.
    portStream->AddRef();
    PMINIPORTWAVERTSTREAM miniportStream = nullptr;
    NTSTATUS s = wavert_->NewStream(&miniportStream, portStream, pinId, capture, format);
    // A success status with no stream is treated as a failure.
    if (NT_SUCCESS(s) && !miniportStream) s = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(s)) {
      if (miniportStream) miniportStream->Release();
      portStream->Release();
      return s;
    }
    *stream = new CWaveRTPin(miniportStream, portStream);
    return STATUS_SUCCESS;
  }

  // ---- IDrmPort2: content ids are not tracked; forwards are recorded for tests ----
  STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) override {
    if (!pMixedContentId) return STATUS_INVALID_PARAMETER;
    *pMixedContentId = cContentId && paContentId ? paContentId[0] : 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) ForwardContentToFileObject(ULONG, PFILE_OBJECT) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG, PDRMRIGHTS DrmRights) override {
    if (!DrmRights) return STATUS_INVALID_PARAMETER;
    *DrmRights = DRMRIGHTS{};
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) AddContentHandlers(ULONG, PVOID*, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS)
  ForwardContentToDeviceObject(ULONG ContentId, PVOID, PCDRMFORWARD DrmForward) override {
    if (!DrmForward) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(DrmLog().lock);
    // Appends a copy of the caller's DRMFORWARD, in call order.
    DrmLog().records.push_back({ContentId, *DrmForward});
    return STATUS_SUCCESS;
  }

 private:
  PMINIPORTWAVERT wavert_ = nullptr;  // same reference as miniport_
};

LONG CPortWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Both DRM ids answer with the IDrmPort2 pointer, which also serves as an IDrmPort because
  // IDrmPort2 derives from it.
  if (IsEqualGUID(iid, IID_IDrmPort) || IsEqualGUID(iid, IID_IDrmPort2)) {
    *object = static_cast<IDrmPort2*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  // Every other id goes to QueryPort together with this port's own IID_IPortWaveRT.
  return QueryPort(iid, IID_IPortWaveRT, object);
}

}  // namespace

NTSTATUS CreatePortWaveRT(PPORT* port) { return CreatePort<CPortWaveRT>(port); }

}  // namespace platform::portcls::detail
