// Interface identifiers of the adapter objects and the interfaces the audio adapter and the wave
// miniport reach each other through. Slot order is the vtable order; only slot 3 of IUSBAudioDevice is
// common to both adapters (the driver entry calls it at surprise removal), the audio adapter adds its
// frame arithmetic after it.
#pragma once

#include "drivers/bulk/stream_formats.h"
#include "platform/km/unknown.h"
#include "platform/ks/drmk.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/property_request.h"

namespace drivers::bulk {

class CUSBAudioCL;
struct AsioClientContext;
struct IUSBWaveRTMiniport;

inline constexpr GUID IID_IUSBAudioDevice = {
    0x7D5C5EFF, 0xDD6A, 0x49B9, {0x83, 0xC6, 0x91, 0x73, 0x93, 0xD3, 0x36, 0xD6}};
inline constexpr GUID IID_IUSBAudioAdapter = {
    0x874A24E4, 0x3EDD, 0x4986, {0xA3, 0x47, 0x40, 0x72, 0xF2, 0xDD, 0x75, 0x1C}};
inline constexpr GUID IID_IUSBMidiAdapter = {
    0x4618B09C, 0xB765, 0x4B0E, {0xB5, 0x83, 0x86, 0xF3, 0x80, 0x7E, 0x2C, 0x7C}};
inline constexpr GUID IID_IUSBAudioDsdMode = {
    0xF94C128E, 0x1F21, 0x423B, {0x94, 0xBA, 0xAC, 0xDF, 0x57, 0xEA, 0xAE, 0x8C}};
inline constexpr GUID IID_IUSBAudioAsio = {
    0x37CB5F75, 0x9689, 0x4379, {0x90, 0xC8, 0xDF, 0x30, 0xF2, 0x24, 0xAE, 0x02}};
inline constexpr GUID IID_IUSBAudioTransferMode = {
    0x09DECB92, 0x48CC, 0x4EDA, {0xB2, 0x29, 0x8B, 0x11, 0x35, 0x80, 0x41, 0xF1}};
inline constexpr GUID IID_IUSBWaveRTMiniport = {
    0xBE2EA427, 0xAC90, 0x43EB, {0xB1, 0xA0, 0xE4, 0xE1, 0x4E, 0x40, 0xA9, 0xA6}};

struct IUSBAudioDevice : IUnknown {
  STDMETHOD_(void, SurpriseRemoval)() PURE;

 protected:
  ~IUSBAudioDevice() = default;
};
using PUSBAUDIODEVICE = IUSBAudioDevice*;

// What IID_IUSBAudioDevice gives on the audio adapter: slot 3, then the frame arithmetic the engine uses.
// Direction bytes: non-zero capture, zero render.
struct IUSBAudioFrames : IUSBAudioDevice {
  STDMETHOD_(ULONG, GetFrameBytes)(UCHAR direction) PURE;
  STDMETHOD_(ULONG, BytesToFrames)(UCHAR direction, ULONG bytes) PURE;

 protected:
  ~IUSBAudioFrames() = default;
};

struct IUSBAudioAdapter : IUnknown {
  STDMETHOD_(NTSTATUS, Init)
  (PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject, CUSBAudioCL* usbDevice) PURE;
  // A null miniport leaves the stored one as it is; a miniport going away calls ForgetWaveMiniport.
  STDMETHOD_(void, SetWaveMiniport)(IUSBWaveRTMiniport* miniport) PURE;
  STDMETHOD_(NTSTATUS, GetPinFormatRange)(ULONG pin, PULONG channels, PULONG bits, PULONG rate) PURE;
  STDMETHOD_(NTSTATUS, OpenStream)
  (UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) PURE;
  STDMETHOD_(NTSTATUS, ReopenStream)
  (UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) PURE;
  STDMETHOD_(NTSTATUS, CloseStream)(UCHAR direction) PURE;
  STDMETHOD_(NTSTATUS, StartStream)(UCHAR direction) PURE;
  STDMETHOD_(NTSTATUS, StopStream)(UCHAR direction) PURE;
  STDMETHOD_(NTSTATUS, ApplyWdmMargin)(UCHAR direction) PURE;
  STDMETHOD_(NTSTATUS, ClearWdmRunning)(UCHAR direction) PURE;
  STDMETHOD_(void, QueueRenderBuffer)(PVOID buffer, ULONG bytes) PURE;
  STDMETHOD_(void, QueueCaptureBuffer)(PVOID buffer, ULONG bytes) PURE;
  STDMETHOD_(NTSTATUS, HandleVolumeMuteProperty)(PPCPROPERTY_REQUEST request) PURE;
  STDMETHOD_(NTSTATUS, GetFormatRange)
  (ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
   PULONG maximumRate) PURE;
  // `modes` may be null (count query).
  STDMETHOD_(NTSTATUS, GetSignalProcessingModes)(ULONG pin, GUID* modes, PULONG count) PURE;
  STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
  STDMETHOD_(NTSTATUS, RequestSampleRate)(ULONG rate, ULONG force) PURE;
  STDMETHOD_(NTSTATUS, GetSubdeviceRate)(PULONG rate) PURE;
  STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate, ULONG force) PURE;
  STDMETHOD_(NTSTATUS, GetRateRange)(PULONG lowestRate, PULONG highestRate) PURE;
  STDMETHOD_(void, NotifyPowerState)(DEVICE_POWER_STATE state) PURE;
  STDMETHOD_(NTSTATUS, BuildFilterDescriptor)(PPCFILTER_DESCRIPTOR descriptor) PURE;
  STDMETHOD_(void, FreeFilterDescriptor)(PPCFILTER_DESCRIPTOR descriptor) PURE;
  STDMETHOD_(NTSTATUS, GetDeviceString)(USHORT languageId, PVOID buffer, ULONG size) PURE;
  STDMETHOD_(ULONG, GetTransferBytes)(UCHAR direction) PURE;
  STDMETHOD_(ULONGLONG, GetStreamPosition)(UCHAR direction) PURE;
  // `formats` null: count receives the number of records.
  STDMETHOD_(NTSTATUS, GetStreamFormats)(UCHAR direction, StreamFormatRecord* formats, PULONG count) PURE;
  STDMETHOD_(NTSTATUS, GetDrmForward)(UCHAR direction, PDRMFORWARD forward) PURE;
  STDMETHOD_(NTSTATUS, AcquireStreams)(ULONG capture, ULONG render, ULONG exclusive) PURE;
  STDMETHOD_(NTSTATUS, ReleaseStreams)(ULONG capture, ULONG render) PURE;
  // A miniport that goes away: the adapter forgets it when it is still the one stored, and no engine DPC
  // uses it any more once this returns.
  STDMETHOD_(void, ForgetWaveMiniport)(IUSBWaveRTMiniport* miniport) PURE;

 protected:
  ~IUSBAudioAdapter() = default;
};
using PUSBAUDIOADAPTER = IUSBAudioAdapter*;

// Answered only by a device with native DSD.
struct IUSBAudioDsdMode : IUnknown {
  // 0 PCM, 1 native DSD; anything else is refused.
  STDMETHOD_(NTSTATUS, SetDsdMode)(USHORT mode) PURE;
  STDMETHOD_(ULONG, GetDsdFlag)() PURE;
  // The interface mode the device last accepted.
  STDMETHOD_(NTSTATUS, GetDsdMode)(USHORT* mode) PURE;

 protected:
  ~IUSBAudioDsdMode() = default;
};

// The private channel's view of the adapter. CancelClientIrps flags: which queues to empty.
inline constexpr ULONG kCancelReadQueue = 1;
inline constexpr ULONG kCancelWriteQueue = 2;

struct IUSBAudioAsio : IUnknown {
  STDMETHOD_(void, RegisterClient)(AsioClientContext* context) PURE;
  STDMETHOD_(void, UnregisterClient)(AsioClientContext* context) PURE;
  // `irp` carries the client its dispatch found (SetRequestClient).
  STDMETHOD_(NTSTATUS, WriteClientIrp)(PIRP irp) PURE;
  // A null file object means every client.
  STDMETHOD_(void, CancelClientIrps)(PFILE_OBJECT fileObject, ULONG flags) PURE;
  STDMETHOD_(NTSTATUS, StartAsio)() PURE;
  STDMETHOD_(NTSTATUS, StopAsio)() PURE;
  STDMETHOD_(NTSTATUS, SetBufferFrames)(ULONG frames) PURE;
  STDMETHOD_(NTSTATUS, SetDeviceMode)(ULONG mode, ULONG force) PURE;
  // 3 super speed, 2 high speed, 0 any other.
  STDMETHOD_(NTSTATUS, GetBusSpeed)(PULONG speed) PURE;
  STDMETHOD_(NTSTATUS, TakeCounter)(PULONG counter) PURE;
  STDMETHOD_(NTSTATUS, GetMargin)(PULONG frames) PURE;
  STDMETHOD_(NTSTATUS, SetMargin)(ULONG frames) PURE;
  STDMETHOD_(void, IsAnyClientStreaming)() PURE;
  STDMETHOD_(NTSTATUS, ReserveStreams)(ULONG capture, ULONG playback, USHORT sampleFormat) PURE;
  STDMETHOD_(NTSTATUS, ReleaseReservedStreams)(ULONG capture, ULONG playback) PURE;

 protected:
  ~IUSBAudioAsio() = default;
};

struct IUSBAudioTransferMode : IUnknown {
  STDMETHOD_(NTSTATUS, SetTransferMode)(ULONG mode) PURE;

 protected:
  ~IUSBAudioTransferMode() = default;
};

// The wave miniport's main interface: IMiniportWaveRT, then the slots the adapter's engine and its rate
// change call.
struct IUSBWaveRTMiniport : IMiniportWaveRT {
  STDMETHOD_(void, TraceStream)(UCHAR direction) PURE;
  STDMETHOD_(void, Nop)() PURE;
  STDMETHOD_(void, TraceBufferUse)(UCHAR direction, ULONG first, ULONG second) PURE;
  STDMETHOD_(void, ResetRenderClock)(ULONG value) PURE;
  STDMETHOD_(void, CheckNotifications)(UCHAR direction) PURE;
  // Bytes of Windows render data queued through QueueRenderBuffer.
  STDMETHOD_(ULONG, PumpRender)(UCHAR direction) PURE;
  STDMETHOD_(void, QueueBytes)(UCHAR direction, ULONG bytes) PURE;
  // Unregisters the wave subdevice from `deviceObject` and lets its port go.
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT deviceObject) PURE;
};
using PUSBWAVERTMINIPORT = IUSBWaveRTMiniport*;

}  // namespace drivers::bulk
