// The render sources that fill isochronous render transfers: the ASIO source reads the private channel's
// render ring, the WaveRT source the Windows stream's queued buffers. A source that was ready when it
// started runs capture-driven: it reads its data as capture data arrives and mixes it, at an offset, into
// render transfers already in flight. Any other source mixes into each transfer as the engine builds it.
#pragma once

#include "drivers/iso/mixer_table.h"
#include "drivers/iso/stream_record.h"
#include "platform/km/kernel.h"

namespace drivers::iso {

class CAsioBuffers;
struct IsoActiveFormat;
struct IsoFormat;

class CRenderEndpoint {
 public:
  CRenderEndpoint() = default;
  CRenderEndpoint(const CRenderEndpoint&) = delete;
  CRenderEndpoint& operator=(const CRenderEndpoint&) = delete;
  virtual ~CRenderEndpoint();

  virtual bool HasCapture() = 0;
  virtual bool IsSourceReady() = 0;
  virtual LIST_ENTRY* EntryOf(StreamTransferRecord* record) = 0;
  virtual StreamTransferRecord* RecordOf(LIST_ENTRY* links) = 0;
  // Up to `frames` frames of source data into `destination`; the frames delivered.
  virtual ULONG ReadSource(ULONG frames, PUCHAR destination) = 0;
  virtual USHORT GetSampleFormat() = 0;
  virtual ULONG GetSourceBits() = 0;
  virtual ULONG GetSourceChannels() = 0;
  virtual void Notify() {}

  // `engine` gives the device formats, the tuning and the device's directions.
  void Connect(IsoStreamEngine* owner);
  NTSTATUS Start();
  void Stop();
  void ResetOffset();
  LONG ComputeRenderOffset(ULONG milliseconds);
  void SetPercent(ULONG value) { percent = value > 100 ? 100 : value; }
  // The engine's calls, in the order a transfer meets them.
  void BuildTimeMix(StreamTransferRecord* record);
  void RecordInFlight(StreamTransferRecord* record);
  // The transfer just recorded did not go out after all.
  void WithdrawInFlight(StreamTransferRecord* record);
  // `record` completed. Transfers complete in the order they went out, except where the bus turns one away
  // at once (a late start frame, a refused submission) while older ones are still on it: the record that
  // completed is the one that leaves the list, never an older one still on the bus, which would otherwise
  // stay unlisted while the completed record stayed listed and was listed again when it next went out.
  void Retire(StreamTransferRecord* record, ULONG bytesSent, ULONG endFrame);
  // The render thread is about to free its records: none of them stays listed as in flight.
  void ForgetInFlight();
  void CaptureTimedMix(ULONG captureBytes, ULONG endFrame);

  // State for tests and the engine.
  // Set under `lock` and read by the render DPC without it.
  bool CaptureDriven() const {
    return InterlockedCompareExchange(const_cast<LONG volatile*>(&captureDriven), 0, 0) != 0;
  }
  bool Armed() const { return armed != 0; }
  LONG Offset() const { return offset; }
  // Times the offset was brought back after the device's clocks drifted apart.
  ULONG Corrections() const { return corrections; }
  bool Started() const { return mixer != nullptr; }
  ULONG InFlightCount();

 protected:
  void MixIntoInFlight(const UCHAR* source, ULONG frames);
  // Capture-driven: the capture frames delivered against the render frames sent, both counted up to the
  // same bus frame, so that when the completions run moves neither. The offset follows that balance; when
  // the device's capture clock leaves its render clock the balance moves and the offset is brought back.
  void CountCapture(ULONG frames, ULONG endFrame);
  void CountRender(ULONG frames, ULONG endFrame);
  void Balance(LONGLONG captured, LONGLONG sent);
  void ForgetBalance();
  void MixPiece(PUCHAR destination, const UCHAR* source, ULONG frames);
  // `frames` frames of `source` into the transfer's audio from byte `at` on, wherever the bus reads it.
  void MixIntoRecord(StreamTransferRecord* record, ULONG at, const UCHAR* source, ULONG frames);
  const IsoActiveFormat& RenderFormat() const;
  const IsoActiveFormat& CaptureFormat() const;

  IsoStreamEngine* engine = nullptr;
  KSPIN_LOCK lock = 0;
  LIST_ENTRY inFlight{};
  LONG volatile captureDriven = 0;
  ULONG armed = 0;
  ULONG mark = 0;
  ULONG measured = 0;
  ULONG percent = 0;
  SaturatingMixer mixer = nullptr;
  PUCHAR work = nullptr;
  ULONG workBytes = 0;
  ULONG workFrames = 0;
  LONG offset = 0;

  // Capture frames counted up to each of the last capture transfers' end frames.
  static constexpr ULONG kCaptureMarks = 64;
  struct CaptureMark {
    ULONG endFrame;
    LONGLONG count;
  };
  CaptureMark captureMarks[kCaptureMarks]{};
  ULONG captureMarkCount = 0;
  LONGLONG captureCount = 0;
  ULONG lastCaptureEnd = 0;
  LONGLONG renderCount = 0;
  ULONG lastRenderEnd = 0;
  ULONG renderCounted = 0;
  // The render end frame whose capture count has not come yet, and the render count there.
  ULONG pendingEnd = 0;
  LONGLONG pendingSent = 0;
  ULONG pending = 0;
  // The first balance seen, and the frames since left idle (+) or left out (-) to keep to it.
  ULONG based = 0;
  LONGLONG base = 0;
  LONGLONG corrected = 0;
  // Source frames still to leave out.
  ULONG dropFrames = 0;
  ULONG corrections = 0;
};

class CAsioRenderEndpoint : public CRenderEndpoint {
 public:
  ~CAsioRenderEndpoint() override;
  void Bind(CAsioBuffers* buffersIn) { buffers = buffersIn; }
  bool HasCapture() override;
  bool IsSourceReady() override;
  LIST_ENTRY* EntryOf(StreamTransferRecord* record) override { return &record->asioLinks; }
  StreamTransferRecord* RecordOf(LIST_ENTRY* links) override {
    return CONTAINING_RECORD(links, StreamTransferRecord, asioLinks);
  }
  ULONG ReadSource(ULONG frames, PUCHAR destination) override;
  USHORT GetSampleFormat() override;
  ULONG GetSourceBits() override;
  ULONG GetSourceChannels() override;
  void Notify() override;

 private:
  CAsioBuffers* buffers = nullptr;
};

class CWaveRTRenderEndpoint : public CRenderEndpoint {
 public:
  ~CWaveRTRenderEndpoint() override;
  bool HasCapture() override;
  bool IsSourceReady() override { return CaptureDriven(); }
  LIST_ENTRY* EntryOf(StreamTransferRecord* record) override { return &record->waveRtLinks; }
  StreamTransferRecord* RecordOf(LIST_ENTRY* links) override {
    return CONTAINING_RECORD(links, StreamTransferRecord, waveRtLinks);
  }
  ULONG ReadSource(ULONG frames, PUCHAR destination) override;
  USHORT GetSampleFormat() override { return 0; }
  ULONG GetSourceBits() override;
  ULONG GetSourceChannels() override;
};

}  // namespace drivers::iso
