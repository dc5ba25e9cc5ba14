// Port class's kernel-streaming objects: the filter a create on a subdevice opens, the pins created on it,
// and what a port supplies for each pin. Their file objects carry a KsObject in FsContext2.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/portcls/portcls_internal.h"
#include "platform/portcls/property_request.h"

namespace platform::portcls::detail {

// An IOCTL_KS_PROPERTY as the port reads it.
struct KsPropertyCall {
  PIRP irp;
  const UCHAR* input;  // the property record (8-byte aligned copy), at least a KSPROPERTY
  ULONG inputLength;
  PVOID value;  // the caller's value buffer; null with valueLength 0
  ULONG valueLength;
  ULONG verb;     // the request's flags without KSPROPERTY_TYPE_TOPOLOGY
  bool topology;  // the record is a KSNODEPROPERTY
  ULONG_PTR information = 0;  // bytes written, or needed when a size query is answered

  const KSPROPERTY& Property() const { return *reinterpret_cast<const KSPROPERTY*>(input); }
  template <class T>
  const T* InputAs() const {
    return inputLength >= sizeof(T) ? reinterpret_cast<const T*>(input) : nullptr;
  }
  template <class T>
  T* ValueAs() const {
    return valueLength >= sizeof(T) ? static_cast<T*>(value) : nullptr;
  }
};

// The stream behind one pin, made by the pin's port. Destroying it frees what the pin allocated and
// releases the miniport's stream.
class PinStream {
 public:
  virtual ~PinStream() = default;
  // One step of the state ladder (the pin never asks for more).
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  // Pin properties the port answers itself; false when `call` is not one of them.
  virtual bool Property(KsPropertyCall& call, NTSTATUS* status) = 0;
  // The miniport's stream: the minor target of the pin's property requests.
  virtual PVOID MinorTarget() = 0;
  virtual void PowerChangeNotify(POWER_STATE state) = 0;
};

inline constexpr ULONG kKsObjectTag = 0x734B6350;  // "PcKs"

struct KsFilter;

struct KsObject {
  ULONG tag = kKsObjectTag;
  bool isPin = false;
};

struct KsPin : KsObject {
  KsFilter* filter = nullptr;  // holds a reference on it
  ULONG pinId = 0;
  KSSTATE state = KSSTATE_STOP;
  KSSTATE stateBeforePower = KSSTATE_STOP;  // what a power change stepped the pin down from
  std::vector<ULONGLONG> format;  // the data format the pin was created with, 8-byte aligned
  std::unique_ptr<PinStream> stream;

  PKSDATAFORMAT Format() { return reinterpret_cast<PKSDATAFORMAT>(format.data()); }
  // Walks the state ladder one step at a time towards `target`; stops at the first refused step.
  NTSTATUS StepTo(KSSTATE target);
};

struct KsFilter : KsObject {
  IPortClassPort* port = nullptr;  // a reference
  PMINIPORT miniport = nullptr;
  const PCFILTER_DESCRIPTOR* descriptor = nullptr;
  std::atomic<LONG> references{1};  // the file's, plus one per pin
};

// The live port class object a file object carries in FsContext2, or null (another owner's context).
KsObject* KsObjectOf(PFILE_OBJECT file);
void RegisterKsObject(KsObject* object);
void ForgetKsObject(KsObject* object);

// The KS side of PcDispatchIrp: create, close, cleanup and device control for the adapter's subdevices.
NTSTATUS DispatchKsCreate(AdapterDevice* adapter, PIRP irp);
// Requests on a file object that carries a KsObject.
NTSTATUS DispatchKsFile(KsObject* object, PIRP irp);

// The pin create half of DispatchKsCreate, for any port that makes pin streams.
NTSTATUS CreatePin(AdapterDevice* adapter, KsFilter* filter, PFILE_OBJECT file, const UCHAR* parameters,
                   ULONG length);
void ClosePin(KsPin* pin);
void ReleaseFilter(KsFilter* filter);

// Property dispatch.
NTSTATUS HandleFilterProperty(KsFilter* filter, KsPropertyCall& call);
NTSTATUS HandlePinProperty(KsPin* pin, KsPropertyCall& call);
// KSPROPSETID_Pin, answered by the port for every pin factory.
NTSTATUS HandlePinSet(KsFilter* filter, KsPropertyCall& call);
// A PCPROPERTY_REQUEST through an automation table. STATUS_NOT_FOUND (no such property in the table),
// STATUS_PROPSET_NOT_FOUND (no such set) when the table has no item.
NTSTATUS HandleAutomation(const PCAUTOMATION_TABLE* table, PUNKNOWN majorTarget, PVOID minorTarget,
                          ULONG node, KsPropertyCall& call);

// Writes a value the port answers itself: a size query (no buffer) gets the size and STATUS_BUFFER_OVERFLOW,
// a short buffer STATUS_BUFFER_TOO_SMALL.
NTSTATUS ReturnValue(KsPropertyCall& call, const void* value, ULONG size);

// Power: the ports' pins and miniports around the adapter's power change.
void PowerDown(AdapterDevice* adapter, POWER_STATE state);
void PowerUp(AdapterDevice* adapter, POWER_STATE state);

}  // namespace platform::portcls::detail
