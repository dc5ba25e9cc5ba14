// CUSBMidiAdapter: the adapter object of a MIDI-only device function. It owns the USB audio device, starts
// it, carries the surprise-removal slot every adapter has and passes power changes to the MIDI miniport,
// which finds the device through it. No streaming engine, rates or private channel.
#pragma once

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/usb_audio_device.h"
#include "platform/km/device_capabilities.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::bulk {

class CUSBMidiMiniport;

struct IUSBMidiAdapter : IUnknown {
  STDMETHOD_(NTSTATUS, Init)
  (PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject, CUSBAudioCL* usbDevice) PURE;
  // The miniport that receives power changes; null when it goes away.
  STDMETHOD_(void, SetMidiMiniport)(CUSBMidiMiniport* miniport) PURE;
  STDMETHOD_(CUSBAudioCL*, GetUsbDevice)() PURE;

 protected:
  ~IUSBMidiAdapter() = default;
};
using PUSBMIDIADAPTER = IUSBMidiAdapter*;

class CUSBMidiAdapter : public IUSBAudioDevice,
                        public IUSBMidiAdapter,
                        public IAdapterPowerManagement,
                        public CUnknown {
 public:
  explicit CUSBMidiAdapter(PUNKNOWN outerUnknown);
  ~CUSBMidiAdapter() override;

  DECLARE_STD_UNKNOWN()

  // --- IUSBAudioDevice ---
  STDMETHODIMP_(void) SurpriseRemoval() override;

  // --- IUSBMidiAdapter ---
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject,
       CUSBAudioCL* usbDevice) override;
  STDMETHODIMP_(void) SetMidiMiniport(CUSBMidiMiniport* miniport) override;
  STDMETHODIMP_(CUSBAudioCL*) GetUsbDevice() override;

  // --- IAdapterPowerManagement ---
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

 private:
  PDEVICE_OBJECT physicalDeviceObject;
  PDEVICE_OBJECT functionalDeviceObject;
  CUSBAudioCL* usbDevice;
  CUSBMidiMiniport* midiMiniport;
};

// Makes a MIDI adapter (tag 'PcCr') and hands out its IUnknown with one reference.
NTSTATUS NewUSBMidiAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace drivers::bulk
