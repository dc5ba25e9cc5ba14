// CUSBAudioCL: the driver's model of one USB audio device. On top of CUSBCL it walks the configuration
// descriptor, builds the AudioControl entity graph, records every AudioStreaming interface with its
// alternate settings, selects configuration and alternate settings, sends the clock, feature-unit and
// vendor requests, and submits the bulk streaming transfers. Its format side lives in stream_formats.cpp,
// its kernel-streaming filter in filter_descriptor.cpp.
#pragma once

// First: the shared headers below open this driver's namespace.
#include "drivers/bulk/driver_namespace.h"

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/filter_chain.h"
#include "drivers/common/pipe_slots.h"
#include "drivers/common/streaming_descriptors.h"
#include "drivers/common/usb_audio_calls.h"
#include "drivers/bulk/entities.h"
#include "drivers/bulk/model_table.h"
#include "drivers/bulk/stream_formats.h"
#include "drivers/bulk/usb_device.h"
#include "platform/ks/drmk.h"
#include "platform/ks/pcfilter.h"

namespace drivers::bulk {

// One AudioStreaming interface with its alternate settings, pipe and formats.
struct StreamingInterface {
  StreamingInterface* next;
  UCHAR interfaceNumber;
  UCHAR isInput;  // 1: capture ('i', data from the device); 0: render ('o')
  ULONG altCount;
  ULONG currentAlt;  // the alternate setting selected on the device; 0 (zero bandwidth) while idle
  AltSettingDescriptors* alts;
  CUSBAudioTerminal* terminal;  // the terminal alternate setting 1 links to
  // Pipe of the current alternate setting's data endpoint, or null. Read by the streaming paths at up to
  // DISPATCH_LEVEL while selections run at PASSIVE_LEVEL: use LoadPipe/PublishPipe. It points at one of
  // pipeSlots, this interface's own copies of the bus's pipe record, so a new selection (which frees the
  // bus's old record) never leaves it dangling.
  PUSBD_PIPE_INFORMATION pipe;
  USBD_PIPE_INFORMATION pipeSlots[2];
  ULONG pipeSlot;
  ULONG dataRangeCount;
  PKSDATARANGE* dataRanges;  // what the filter's streaming pin is built from
  ULONG rate;                // of the last successful SelectStreamingFormat
  USHORT mode;               // interface mode last accepted by the device
  LIST_ENTRY formatEntries;
  LIST_ENTRY dataRangeEntries;
  ULONG formatEntryCount;
  ULONG dataRangeEntryCount;
};

inline PUSBD_PIPE_INFORMATION LoadPipe(const StreamingInterface* si) { return LoadPipe(si->pipe); }
inline void PublishPipe(StreamingInterface* si, PUSBD_PIPE_INFORMATION pipe) { PublishPipe(si->pipe, pipe); }

template <class Audio>
struct UsbAudioSetupOps;

// The entity lookup, clock validity, vendor and class requests, the DRM record and the accessors of the
// interfaces, entities and automation tables come from UsbAudioCalls.
class CUSBAudioCL : public CUSBCL, public UsbAudioCalls<CUSBAudioCL> {
 public:
  CUSBAudioCL();
  ~CUSBAudioCL() override;

  NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context) override;
  // `midiFunction` receives 1 when the device carries a usable MIDI function.
  virtual NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount, PULONG midiFunction);
  virtual NTSTATUS Start();
  virtual NTSTATUS EnumStreamingInterfaces();
  virtual NTSTATUS ParseStreamingInterface(StreamingInterface* si);
  // Channel slots of one device-side frame for `alternateSetting`.
  virtual ULONG GetFrameChannels(StreamingInterface* si, UCHAR alternateSetting);

  NTSTATUS BuildEntityGraph(const UCHAR* header);
  bool IsUac2() const { return uac2; }
  // Follows the bus speed, not the endpoint's wMaxPacketSize.
  USHORT GetBulkMaxPacketSize() const;
  NTSTATUS GetRateRange(PULONG minimumRate, PULONG maximumRate) const;
  NTSTATUS GetFormatLimitsAtRate(UCHAR direction, ULONG rate, PULONG channels, PULONG bits) const;

  NTSTATUS ApplySampleRate(bool force);
  NTSTATUS SelectClockSource(UCHAR clockSourceId, bool force);

  NTSTATUS SubmitCaptureTransfer(PVOID buffer, ULONG length, UsbTransferCallback callback,
                                 PVOID callbackContext);
  NTSTATUS SubmitRenderTransfer(PVOID buffer, PMDL mdl, ULONG length, UsbTransferCallback callback,
                                PVOID callbackContext);

  // --- formats and alternate-setting selection (stream_formats.cpp) ---
  NTSTATUS BuildFormatList(StreamingInterface* si);
  NTSTATUS BuildDataRangeList(StreamingInterface* si);
  void FreeFormatList(StreamingInterface* si);
  void FreeDataRanges(StreamingInterface* si);
  void GetStreamFormats(UCHAR direction, StreamFormatRecord* formats, PULONG count) const;
  NTSTATUS IsRateSupported(UCHAR direction, ULONG rate) const;
  NTSTATUS MatchDataRange(UCHAR direction, PULONG channels, PULONG minimumBits, PULONG maximumBits,
                          PULONG minimumRate, PULONG maximumRate) const;
  NTSTATUS MatchAlternateSetting(StreamingInterface* si, USHORT formatTag, ULONG channels, ULONG bits,
                                 ULONG rate, PULONG outChannels, PULONG outContainerBits,
                                 PULONG outAlternateSetting);
  NTSTATUS SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                 ULONG packetMultiple, PULONG frameChannels, PULONG containerBits,
                                 PULONG transferBytes);

  // --- kernel-streaming filter (filter_descriptor.cpp) ---
  NTSTATUS BuildFilter(PCFILTER_DESCRIPTOR* filter);
  void FreeFilter(PCFILTER_DESCRIPTOR* filter);
  ULONG CountTerminals() const;

  // --- the MIDI function (midi_probe.cpp); all null or 0 when the device has none ---
  const USB_INTERFACE_DESCRIPTOR* GetMidiInterface() const { return midiInterface; }
  const USB_ENDPOINT_DESCRIPTOR* GetMidiInEndpoint() const { return midiInEndpoint; }
  const USB_ENDPOINT_DESCRIPTOR* GetMidiOutEndpoint() const { return midiOutEndpoint; }
  ULONG GetCaptureCableCount() const { return captureCableCount; }
  ULONG GetRenderCableCount() const { return renderCableCount; }

  // The device's rate as the adapter last decided it; 0 while none is set. Written by the adapter only.
  ULONG currentRate;

 protected:
  template <class Audio>
  friend struct ::UsbAudioOps;
  friend class UsbAudioCalls<CUSBAudioCL>;
  template <class Audio>
  friend struct UsbAudioSetupOps;
  // The MIDI streaming probe; fills midiInterface, its endpoints and cable counts when the configuration
  // carries a usable MIDI function.
  NTSTATUS ParseMidiInterface();
  // One alternate setting of the MIDI streaming interface: its jacks and endpoints.
  NTSTATUS ParseMidiAlternate(const DescriptorRange& configuration, const USB_INTERFACE_DESCRIPTOR* alt);
  // Re-binds every interface's pipe to its current alternate setting's data endpoint.
  NTSTATUS BindPipes();
  // Selects an alternate setting of one interface, then re-binds the pipes.
  NTSTATUS SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting);
  // The format entries' channel rule: the input terminal behind alternate setting `alt`'s terminal link.
  CUSBAudioInputTerminal* FindChannelTerminal(const StreamingInterface* si, ULONG alt) const;
  DescriptorRange ConfigurationRange() const;
  // Class 1.0 capture with a rate list: asks the data endpoint which rate the setting runs at.
  bool ConfirmEndpointRate(StreamingInterface* si, ULONG alt, ULONG rate);
  // The class 1.0 sampling-frequency control of a data endpoint (3-byte rate).
  NTSTATUS GetEndpointRate(UCHAR endpointAddress, PULONG rate);
  NTSTATUS SetEndpointRate(UCHAR endpointAddress, ULONG rate);
  // Class 1.0: sets a selected setting's data endpoint to the rate when it has its own control.
  NTSTATUS ApplyEndpointRate(StreamingInterface* si, ULONG alt, ULONG rate);
  bool IsRateOfferedByClassOneSetting(StreamingInterface* si, ULONG alt, ULONG rate);
  FormatAdd AddFormatEntry(StreamingInterface* si, const KSDATARANGE_AUDIO& record);
  void BuildClassTwoFormats(StreamingInterface* si, ULONG alt, NTSTATUS* status);
  // False when the build must end here (class 1.0 continuous range out of pool).
  bool BuildClassOneFormats(StreamingInterface* si, ULONG alt);
  bool FormatBudgetLeft(StreamingInterface* si);

  bool uac2;
  const USB_INTERFACE_DESCRIPTOR* acInterface;
  const UCHAR* acHeader;
  CUSBAudioEntity* entities;
  ULONG streamingInterfaceCount;
  StreamingInterface* streamingInterfaces;
  StreamingInterface* renderInterface;
  StreamingInterface* captureInterface;
  const USB_INTERFACE_DESCRIPTOR* midiInterface;
  const USB_ENDPOINT_DESCRIPTOR* midiInEndpoint;
  const USB_ENDPOINT_DESCRIPTOR* midiOutEndpoint;
  ULONG captureCableCount;  // embedded MIDI OUT jacks: device to host
  ULONG renderCableCount;   // embedded MIDI IN jacks: host to device
  NPAGED_LOOKASIDE_LIST formatEntryPool;
  FilterAutomationTables automation;
  // Candidates considered by the running format-list build of one interface (bounds the work a
  // hostile clock answer can cause).
  ULONG formatCandidates;
};

// Per-model variants: they differ from CUSBAudioCL only in the device-side frame's channel slots.
class CUSBModelAudioCL : public CUSBAudioCL {
 public:
  explicit CUSBModelAudioCL(UsbAudioModel model);
  ULONG GetFrameChannels(StreamingInterface* si, UCHAR alternateSetting) override;

  UsbAudioModel GetModel() const { return model; }

 private:
  UsbAudioModel model;
};

// The device object for a model-table row: a CUSBModelAudioCL for models A to D, the plain CUSBAudioCL
// otherwise. From pool (tag 'USBA'); null when the pool is exhausted.
CUSBAudioCL* NewUsbAudioDevice(UsbAudioModel model);

}  // namespace drivers::bulk
