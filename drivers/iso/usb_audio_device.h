// CUSBAudioCL of the isochronous driver: the model of one USB audio device on top of this driver's CUSBCL.
// It walks the configuration descriptor, builds the AudioControl entity graph, records the AudioStreaming
// interfaces with their alternate settings, data and feedback pipes and stream state, selects
// configuration and alternate settings, and sends the clock, feature-unit and vendor requests. Formats
// and selection live in stream_formats.cpp, the kernel-streaming filter and data ranges in
// filter_descriptor.cpp, the isochronous transfers and feedback in usb_audio_transfer.cpp.
#pragma once

// First: the shared headers below open this driver's namespace.
#include "drivers/iso/driver_namespace.h"

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/filter_chain.h"
#include "drivers/common/pipe_slots.h"
#include "drivers/common/streaming_descriptors.h"
#include "drivers/common/usb_audio_calls.h"
#include "drivers/iso/entities.h"
#include "drivers/iso/model_table.h"
#include "drivers/iso/usb_device.h"
#include "platform/ks/drmk.h"
#include "platform/ks/pcfilter.h"

namespace drivers::iso {

// One row of the render pacing table (samples per packet at a rate without feedback); defined with the
// transfers.
struct RatePatternRow;
struct PacketGeometry;

// How the render side is timed and its packets sized: by the capture stream, by the explicit feedback
// endpoint of the selected render setting, or open loop by the rate pattern.
enum class RenderTiming { CaptureClocked, ExplicitFeedback, OpenLoop };

// One AudioStreaming interface with its alternate settings, pipes and stream state.
struct StreamingInterface {
  StreamingInterface* next;
  UCHAR interfaceNumber;
  UCHAR isInput;  // 1: capture ('i', data from the device); 0: render ('o')
  ULONG altCount;
  ULONG currentAlt;  // the alternate setting selected on the device; 0 (zero bandwidth) while idle
  AltSettingDescriptors* alts;
  CUSBAudioTerminal* terminal;  // the terminal alternate setting 1 links to
  // Pipes of the current alternate setting's data and feedback endpoints, or null; read with LoadPipe.
  PUSBD_PIPE_INFORMATION pipe;
  PUSBD_PIPE_INFORMATION feedbackPipe;
  USBD_PIPE_INFORMATION pipeSlots[2];
  ULONG pipeSlot;
  USBD_PIPE_INFORMATION feedbackPipeSlots[2];
  ULONG feedbackPipeSlot;
  ULONG dataRangeCount;
  PKSDATARANGE* dataRanges;  // one block: altCount pointers, then their records
  ULONG rate;                // of the last successful selection
  USHORT mode;               // interface mode last accepted by the device

  // Stream state, set by each selection.
  ULONG frameBytes;          // bytes of one sample frame (channels x container bytes)
  ULONG nominalPacketBytes;  // bytes of a packet at the nominal rate (whole frames)
  ULONG minPacketBytes;      // smallest packet the stream accepts
  ULONG maxPacketBytes;      // largest packet the stream accepts
  bool wholeFramesPerPacket;
  // Samples per packet step, 16.16. feedbackInUse and feedbackLatest only under feedbackLock: the
  // feedback completion writes them at DISPATCH_LEVEL while the render submission reads them.
  ULONG feedbackInUse;
  ULONG feedbackLatest;
  KSPIN_LOCK feedbackLock;
  ULONG lastRawFeedback;   // the last value read from a feedback packet, 16.16
  ULONG feedbackFraction;  // fractional samples carried to the next render transfer (low 16 bits)
  ULONG feedbackPeriod;    // ms between feedback packets, 4 to 1024
};

template <class Audio>
struct UsbAudioSetupOps;

// The entity lookup, clock validity, vendor and class requests, the DRM record and the accessors of the
// interfaces, entities and automation tables come from UsbAudioCalls.
class CUSBAudioCL : public CUSBCL, public UsbAudioCalls<CUSBAudioCL> {
 public:
  CUSBAudioCL();
  ~CUSBAudioCL() override;

  // Refuses a capture transfer whose packet lengths fall outside the capture stream's limits.
  NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context) override;
  virtual NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
  virtual NTSTATUS Start();
  virtual NTSTATUS EnumStreamingInterfaces();
  virtual NTSTATUS ParseStreamingInterface(StreamingInterface* si);

  NTSTATUS BuildEntityGraph(const UCHAR* header);
  bool IsUac2() const { return uac2; }

  // Programs the rate into the clock of each direction's terminal (class 2.0); records it either way.
  NTSTATUS SetClockRate(ULONG rate);
  // Sends every interface's stored mode again (after the device returns to full power).
  NTSTATUS RestoreInterfaceMode();

  // --- isochronous transfers and feedback (usb_audio_transfer.cpp) ---
  // With per-packet headers the bus reads a copy of the audio laid out behind the headers. Given
  // `packedCopy`, the caller takes that copy over: it is stored there before the transfer goes out (so that
  // audio mixed into the transfer later can reach it) and the caller frees it with FreePackedCopy once the
  // transfer has completed; without, the copy goes with the transfer's completion.
  NTSTATUS BuildRenderTransfer(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds,
                               UsbTransferCallback callback, PVOID callbackContext,
                               PVOID volatile* packedCopy = nullptr);
  NTSTATUS BuildRenderTransferAtFrame(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds,
                                      UsbTransferCallback callback, PVOID callbackContext, ULONG startFrame,
                                      PVOID volatile* packedCopy = nullptr);
  static void FreePackedCopy(PVOID copy);
  NTSTATUS RecvFeedback(PVOID buffer, ULONG length, UsbTransferCallback callback, PVOID callbackContext);
  NTSTATUS SubmitCaptureTransfer(PVOID buffer, ULONG length, UsbTransferCallback callback,
                                 PVOID callbackContext, ULONG startFrame);
  ULONG GetRenderTransferBytes(ULONG milliseconds, ULONG feedbackValue);
  ULONG GetFeedbackTransferBytes() const;
  ULONG GetNominalFeedback(UCHAR direction) const;
  // Render packets follow the capture stream: the directions share a clock, or the capture interface's
  // alternate setting 1 is an implicit-feedback data endpoint.
  bool RenderFollowsCapture() const;
  // The render timing of the selected render setting, the one decision the engine and the transfer
  // builders follow: capture-clocked when render follows capture, else explicit feedback when the setting
  // has a feedback pipe, else open loop. A device's settings may differ in their feedback endpoints.
  RenderTiming GetRenderTiming() const;
  // Render packets carry the maker's per-packet header (open loop on the model-table device that takes
  // them): the builder copies the audio behind the headers, into the copy the bus reads.
  bool RenderPacketHeaders() const;

  // --- formats and alternate-setting selection (stream_formats.cpp) ---
  NTSTATUS IsRateSupported(ULONG rate);
  NTSTATUS GetRateFormat(UCHAR direction, USHORT formatTag, ULONG rate, PULONG channels,
                         PULONG containerBits);
  NTSTATUS GetFormatSummary(UCHAR direction, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits,
                            PULONG minimumRate, PULONG maximumRate);
  NTSTATUS MatchDataRange(UCHAR direction, ULONG channels, ULONG minimumBits, ULONG maximumBits,
                          PULONG minimumRate, PULONG maximumRate);
  NTSTATUS MatchAlternateSetting(StreamingInterface* si, USHORT formatTag, ULONG channels, ULONG bits,
                                 ULONG rate, PULONG outChannels, PULONG outContainerBits,
                                 PULONG outAlternateSetting);
  // Explicit-feedback form: the largest transfer of `milliseconds`.
  NTSTATUS SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                 ULONG milliseconds, PULONG outChannels, PULONG outContainerBits,
                                 PULONG largestTransferBytes);
  // Implicit-feedback form: also the nominal bytes of one transfer and the frames one transfer may carry
  // below (negative) and above nominal.
  NTSTATUS SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                 ULONG milliseconds, PULONG outChannels, PULONG outContainerBits,
                                 PULONG nominalTransferBytes, LONG* framesBelowNominal,
                                 LONG* framesAboveNominal, PULONG largestTransferBytes);

  // --- kernel-streaming filter and data ranges (filter_descriptor.cpp) ---
  NTSTATUS BuildDataRanges(StreamingInterface* si);
  NTSTATUS BuildFilter(PCFILTER_DESCRIPTOR* filter);
  void FreeFilter(PCFILTER_DESCRIPTOR* filter);
  ULONG CountTerminals() const;
  // The model-table row of this device, or null for a standard device (set by Init).
  const IsoModelRow* GetModel() const { return model; }

  // The rate last given to SetClockRate; 0 while none. Read by the data-range builder.
  ULONG currentRate;
  // Render and capture run on one clock: the render packets follow the captured ones. Set by Init.
  bool implicitMode;
  // Render pacing without feedback: the pattern row of the render rate, the position in it (carried from
  // one transfer to the next) and the render data endpoint's service interval (frames or microframes).
  const RatePatternRow* ratePattern;
  ULONG patternIndex;
  ULONG renderPacketInterval;

 protected:
  template <class Audio>
  friend struct ::UsbAudioOps;
  friend class UsbAudioCalls<CUSBAudioCL>;
  template <class Audio>
  friend struct UsbAudioSetupOps;

  // The render transfer builders' common body; `transferFlags` and `startFrame` are the URB's.
  NTSTATUS BuildRender(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds, UsbTransferCallback callback,
                       PVOID callbackContext, ULONG transferFlags, ULONG startFrame, PVOID volatile* packedCopy);
  NTSTATUS _RecvFeedbackCompletionRoutine(PIRP irp, UsbTransferContext* context);
  static NTSTATUS FeedbackCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  // The selection steps both forms share: match, clock, setting, pipes, endpoint rate, geometry.
  NTSTATUS SelectAndMeasure(StreamingInterface* si, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                            bool lookUpPattern, PULONG outChannels, PULONG outContainerBits,
                            PacketGeometry* geometry);
  // Class 1.0: whether alternate setting `alt` offers `rate` (a capture endpoint without its own rate
  // control is asked which rate it runs at).
  bool IsRateOfferedByClassOneSetting(StreamingInterface* si, ULONG alt, ULONG rate);
  // The clock entity of `si`'s terminal (class 2.0), or null.
  CUSBAudioClock* ClockOf(const StreamingInterface* si) const;

  // Re-binds every interface's data and feedback pipes to its current alternate setting.
  NTSTATUS BindPipes();
  // Selects an alternate setting of one interface, then re-binds the pipes.
  NTSTATUS SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting);
  // Milliseconds between the feedback packets of `si`'s current alternate setting on `pipe`.
  ULONG FeedbackPeriod(const StreamingInterface* si, const USBD_PIPE_INFORMATION* pipe) const;
  DescriptorRange ConfigurationRange() const;
  // Interface class of the audio function: vendor class for the two vendor-class models, else audio.
  UCHAR AudioInterfaceClass() const;

  bool uac2;
  const USB_INTERFACE_DESCRIPTOR* acInterface;
  const UCHAR* acHeader;
  CUSBAudioEntity* entities;
  ULONG streamingInterfaceCount;
  StreamingInterface* streamingInterfaces;
  StreamingInterface* renderInterface;
  StreamingInterface* captureInterface;
  const IsoModelRow* model;
  FilterAutomationTables automation{};
};

}  // namespace drivers::iso
