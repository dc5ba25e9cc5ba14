/*
 * Implements the adapter object of a MIDI device function as a port-class unknown.
 * NewUSBMidiAdapter allocates it and hands out its IUnknown. Init then stores the device objects,
 * takes ownership of the CUSBAudioCL and starts it, and the destructor deletes it. SetMidiMiniport
 * names the miniport that PowerChangeState forwards device states to.
 */
#include "drivers/bulk/midi_adapter.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/midi_miniport.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

CUSBMidiAdapter::CUSBMidiAdapter(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      physicalDeviceObject(nullptr),
      functionalDeviceObject(nullptr),
      usbDevice(nullptr),
      midiMiniport(nullptr) {}

CUSBMidiAdapter::~CUSBMidiAdapter() {
  // The device is owned from the moment Init stored it, so it is deleted here even if its Start
  // failed.
  delete usbDevice;
  usbDevice = nullptr;
}

LONG CUSBMidiAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBMidiAdapter)) {
    *object = static_cast<IUSBMidiAdapter*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioDevice)) {
    *object = static_cast<IUSBAudioDevice*>(this);
  } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else {
    *object = nullptr;
    // An interface not listed nulls the out pointer and fails with STATUS_INVALID_PARAMETER.
    return STATUS_INVALID_PARAMETER;
  }
  // Each successful query adds one reference.
  AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS NewUSBMidiAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* adapter = new (poolType, kPoolTagAdapter) CUSBMidiAdapter(outerUnknown);
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The caller's reference comes from this query; *unknown stays null if the allocation failed.
  return adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

STDMETHODIMP_(void) CUSBMidiAdapter::SurpriseRemoval() {
  // Only traces; no state changes.
  BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBMidiAdapter::SurpriseRemoval");
}

STDMETHODIMP_(NTSTATUS)
CUSBMidiAdapter::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice, CUSBAudioCL* device) {
  if (device == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBMidiAdapter::Init: no USB device");
    return STATUS_INVALID_PARAMETER;
  }
  physicalDeviceObject = physicalDevice;
  functionalDeviceObject = functionalDevice;
  usbDevice = device;
  const NTSTATUS status = usbDevice->Start();
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBMidiAdapter::Init: USB device start failed 0x%08x", status);
  return status;
}

STDMETHODIMP_(void) CUSBMidiAdapter::SetMidiMiniport(CUSBMidiMiniport* miniport) { midiMiniport = miniport; }

STDMETHODIMP_(CUSBAudioCL*) CUSBMidiAdapter::GetUsbDevice() { return usbDevice; }

STDMETHODIMP_(void) CUSBMidiAdapter::PowerChangeState(POWER_STATE newState) {
  // Power changes that arrive with no miniport set are dropped.
  if (midiMiniport != nullptr) midiMiniport->PowerStateChanged(newState.DeviceState);
}

// Every power change is allowed.
STDMETHODIMP_(NTSTATUS) CUSBMidiAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CUSBMidiAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  // Only SurpriseRemovalOK is set; other capabilities are left as passed.
  if (capabilities != nullptr) capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
