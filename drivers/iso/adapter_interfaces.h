// Interfaces the isochronous adapter and the wave miniport reach each other through. Slot order is the
// vtable order. The identifiers are this driver's own: the bulk driver's same-named interfaces (in its own
// namespace) have other identifiers and other slots.
#pragma once

#include "platform/km/unknown.h"
#include "platform/ks/drmk.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/property_request.h"

namespace drivers::iso {

struct IUSBWaveRTMiniport;

inline constexpr GUID IID_IUSBAudioAdapter = {
    0xEBB85FA7, 0x79C7, 0x4837, {0xB1, 0x07, 0xC4, 0xE5, 0x1B, 0x48, 0xBD, 0xAB}};
inline constexpr GUID IID_IUSBAudioDsdMode = {
    0x8270CC53, 0x34DC, 0x4075, {0xBC, 0xCB, 0x28, 0xC3, 0x03, 0x3F, 0xB3, 0x9E}};
inline constexpr GUID IID_IUSBWaveRTMiniport = {
    0x9B0B0557, 0x7885, 0x459F, {0xBD, 0x3D, 0xE2, 0xB9, 0xE2, 0x0F, 0xDE, 0x45}};

// Direction bytes: non-zero capture ('i', data from the device), zero render ('o').
struct IUSBAudioAdapter : IUnknown {
  STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) PURE;  // 3
  STDMETHOD_(NTSTATUS, AcquireStreams)(ULONG capture, ULONG render, ULONG exclusive) PURE;          // 4
  STDMETHOD_(NTSTATUS, ReleaseStreams)(ULONG capture, ULONG render) PURE;                            // 5
  // Null forgets the stored miniport; the miniport is not referenced.
  STDMETHOD_(void, SetWaveMiniport)(IUSBWaveRTMiniport* miniport) PURE;  // 6
  STDMETHOD_(NTSTATUS, GetPinFormatRange)
  (ULONG pin, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
   PULONG maximumRate) PURE;  // 7
  STDMETHOD_(NTSTATUS, GetFormatRange)
  (UCHAR direction, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
   PULONG maximumRate) PURE;  // 8
  STDMETHOD_(NTSTATUS, OpenStream)
  (UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) PURE;  // 9
  STDMETHOD_(NTSTATUS, ReopenStream)
  (UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) PURE;  // 10
  STDMETHOD_(NTSTATUS, CloseStream)(UCHAR direction) PURE;                            // 11
  STDMETHOD_(NTSTATUS, StartStream)(UCHAR direction) PURE;                            // 12
  STDMETHOD_(NTSTATUS, StopStream)(UCHAR direction) PURE;                             // 13
  STDMETHOD_(void, QueueRenderBuffer)(PVOID address, ULONG bytes) PURE;               // 14
  STDMETHOD_(void, QueueCaptureBuffer)(PVOID address, ULONG bytes) PURE;              // 15
  STDMETHOD_(void, FreeRenderBuffers)() PURE;                                         // 16
  STDMETHOD_(void, FreeCaptureBuffers)() PURE;                                        // 17
  STDMETHOD_(void, HandleRemoval)() PURE;                                             // 18
  STDMETHOD_(PPCFILTER_DESCRIPTOR, GetFilterDescriptor)() PURE;                       // 19
  STDMETHOD_(NTSTATUS, HandleVolumeMuteProperty)(PPCPROPERTY_REQUEST request) PURE;   // 20
  STDMETHOD_(NTSTATUS, HandleJackProperty)(PPCPROPERTY_REQUEST request) PURE;         // 21
  STDMETHOD_(NTSTATUS, NarrowPinFormat)
  (ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
   PULONG maximumRate) PURE;                                                            // 22
  STDMETHOD_(NTSTATUS, SetDsdMode)(USHORT mode) PURE;                                  // 23
  // `modes` may be null (count query).
  STDMETHOD_(NTSTATUS, GetSignalProcessingModes)(ULONG pin, GUID* modes, PULONG count) PURE;  // 24
  STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;                                       // 25
  STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate) PURE;                                        // 26
  STDMETHOD_(NTSTATUS, GetRateRange)(PULONG lowestRate, PULONG highestRate) PURE;              // 27
  STDMETHOD_(NTSTATUS, BuildFilterDescriptor)() PURE;                                          // 28
  STDMETHOD_(void, FreeFilterDescriptor)() PURE;                                               // 29
  STDMETHOD_(PPCFILTER_DESCRIPTOR, QueryFilterDescriptor)() PURE;  // 30: the same operation as slot 19
  STDMETHOD_(NTSTATUS, StartRenderSource)(UCHAR direction, ULONG bufferBytes) PURE;           // 31
  STDMETHOD_(void, StopRenderSource)(UCHAR direction) PURE;                                    // 32
  STDMETHOD_(NTSTATUS, GetDrmForward)(UCHAR direction, PDRMFORWARD forward) PURE;             // 33

 protected:
  ~IUSBAudioAdapter() = default;
};
using PUSBAUDIOADAPTER = IUSBAudioAdapter*;

// Answered only by a device with native DSD.
struct IUSBAudioDsdMode : IUnknown {
  // 1 DSD, 0 PCM.
  STDMETHOD_(NTSTATUS, SetDsdMode)(USHORT mode) PURE;
  STDMETHOD_(ULONG, GetDsdFlag)() PURE;

 protected:
  ~IUSBAudioDsdMode() = default;
};

// The wave miniport's main interface: IMiniportWaveRT, then the slots the adapter's engine and its WaveRT
// render source call. Slots 8 to 13 reach the direction's stream only while it exists; 10 to 13 only while
// it runs.
struct IUSBWaveRTMiniport : IMiniportWaveRT {
  STDMETHOD_(void, FillSilence)(UCHAR direction, PVOID address, ULONG bytes) PURE;  // 8
  STDMETHOD_(void, AdvancePosition)(UCHAR direction, ULONG bytes) PURE;             // 9
  STDMETHOD_(BOOLEAN, AcquireRunning)(UCHAR direction) PURE;                        // 10
  STDMETHOD_(void, ReleaseRunning)(UCHAR direction) PURE;                           // 11
  STDMETHOD_(void, QueueBytes)(UCHAR direction, ULONG bytes) PURE;                  // 12
  STDMETHOD_(void, SyncRunning)(UCHAR direction) PURE;                              // 13
  // Unregisters the wave subdevice from `deviceObject` and lets its port go.
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT deviceObject) PURE;  // 14
};
using PUSBWAVERTMINIPORT = IUSBWaveRTMiniport*;

}  // namespace drivers::iso
