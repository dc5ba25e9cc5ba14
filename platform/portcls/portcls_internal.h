// Port class's private state. Not for drivers.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>
#include <string>
#include <vector>

#include "platform/portcls/portcls.h"

namespace platform::portcls::detail {

// What port class keeps for one adapter device; its address sits at the start of the reserved area of the
// device extension, followed by a guard pattern that tells when a driver wrote into the area.
struct AdapterDevice {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PCPFNSTARTDEVICE startDevice = nullptr;
  ULONG maxObjects = 0;
  struct Subdevice {
    std::u16string name;
    PUNKNOWN port;
    std::vector<std::u16string> links;
  };
  std::mutex lock;
  std::vector<Subdevice> subdevices;
  PADAPTERPOWERMANAGEMENT power = nullptr;
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  bool started = false;
  bool surpriseRemoved = false;
};

// The adapter state of a port class device object; null for any other device (or after the driver
// overwrote the reserved area, which is a verifier stop).
AdapterDevice* AdapterOf(PDEVICE_OBJECT fdo);

// Releases every subdevice of the adapter (interfaces disabled, port references dropped).
void DropSubdevices(AdapterDevice* adapter);
NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN port);

// True (and the status to fail with) when a test armed a failure for the routine.
bool TakeFailure(Routine routine, NTSTATUS* status);
// True (and the byte limit) when a test armed ShortenNextMdl.
bool TakeShorterMdl(ULONG* bytes);

void RecordUnhandled(PIRP irp);

// What every port of ours answers to, so port class can look inside its own ports.
inline constexpr GUID IID_IPortClassPort = {
    0x6B3B1E62, 0x1C0D, 0x4F59, {0x9A, 0x57, 0x2E, 0x41, 0x7D, 0x0C, 0x52, 0x11}};
class PinStream;
struct KsPin;
struct IPortClassPort : IUnknown {
  STDMETHOD_(PUNKNOWN, MiniportUnknown)() PURE;
  STDMETHOD_(const PCFILTER_DESCRIPTOR*, FilterDescriptor)() PURE;
  STDMETHOD_(BOOLEAN, Initialised)() PURE;
  // Drops the port's references to its miniport (and what came with it). A miniport usually holds its
  // port, so this is what breaks the cycle when a subdevice goes away.
  STDMETHOD_(void, ReleaseChildren)() PURE;

  // ---- kernel streaming ----
  STDMETHOD_(PMINIPORT, Miniport)() PURE;
  // The subdevice was unregistered: the children go now, or when the last open filter closes.
  STDMETHOD_(void, Unregister)() PURE;
  // Open filters keep the port's children (and so answer) after the subdevice was unregistered.
  STDMETHOD_(void, FilterOpened)() PURE;
  STDMETHOD_(void, FilterClosed)() PURE;
  // Every request on the port's filters and pins, and power changes of its pins, run under this lock.
  virtual std::recursive_mutex& DispatchLock() = 0;
  // The port's stream for a new pin; STATUS_NOT_SUPPORTED from a port without pins.
  STDMETHOD_(NTSTATUS, NewPinStream)
  (ULONG pinId, BOOLEAN capture, PKSDATAFORMAT format, PinStream** stream) PURE;
  // The live pins of the port's filters (under DispatchLock).
  virtual std::vector<KsPin*>& Pins() = 0;
};

NTSTATUS CreatePortWaveRT(PPORT* port);
NTSTATUS CreatePortMidi(PPORT* port);

}  // namespace platform::portcls::detail
