// CZolAsioDriver: the ASIO driver object for devices of the bulk kernel driver. It talks to the device
// only through its private "\asio" channel: I/O controls to configure, start and stop, overlapped reads
// and writes of 128-byte frames for the samples. One object per process.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/bulk/blk_dev_info.h"
#include "asio/bulk/blk_layout.h"
#include "asio/bulk/blk_settings.h"
#include "asio/common/own_thread_release.h"
#include "include/settings_table.h"
#include "platform/asio/asio.h"
#include "platform/com/com_base.h"
#include "platform/win32/windows.h"

// {EE03B23B-570C-4A07-9153-B59DE081A87A}
inline constexpr GUID CLSID_OrvaneAsioBulk = {
    0xEE03B23B, 0x570C, 0x4A07, {0x91, 0x53, 0xB5, 0x9D, 0xE0, 0x81, 0xA8, 0x7A}};

class CZolAsioDriver : public IASIO, public CUnknown {
 public:
  enum State : std::uint32_t { LOADED = 0, INITIALIZED = 1, PREPARED = 2, RUNNING = 3 };
  // Stream loop results.
  enum LoopResult : int { kStopped = 0, kNoEvents = 1, kReadFailed = 2, kWriteFailed = 3, kCountersDrifted = 4 };

  explicit CZolAsioDriver(IUnknown* outer);
  ~CZolAsioDriver() override;
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  ASIOlong getDriverVersion() override;
  void getErrorMessage(char* text) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(ASIOlong* inputs, ASIOlong* outputs) override;
  ASIOError getLatencies(ASIOlong* input, ASIOlong* output) override;
  ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred, ASIOlong* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate rate) override;
  ASIOError getSampleRate(ASIOSampleRate* rate) override;
  ASIOError setSampleRate(ASIOSampleRate rate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* count) override;
  ASIOError setClockSource(ASIOlong reference) override;
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong bufferSize, ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(ASIOlong selector, void* argument) override;
  ASIOError outputReady() override;
  virtual ASIOlong getOutputLatencyBase();

  // Read by tests and the window procedure.
  State state() const { return state_.load(); }
  bool resetRequested() const { return resetRequested_.load(); }
  std::uint32_t sampleRate() const { return sampleRate_; }
  HWND window() const { return window_; }

 protected:
  void FinalRelease() override;

 private:
  struct Slot {
    HANDLE channel = INVALID_HANDLE_VALUE;
    TransferTickCounter counter = 0;
    std::atomic<int> counterPending{0};
    OVERLAPPED counterOverlapped{};
    OVERLAPPED writeOverlapped[2]{};
    // WRITEs of silence sent in place of a half still busy (event field: the driver object).
    OVERLAPPED silentOverlapped[kSilentWrites]{};
    std::uint32_t* inputHalf[2] = {};
    std::uint32_t* outputHalf[2] = {};
    OVERLAPPED readOverlapped[2]{};
    bool readPending[2] = {};
    bool reserved = false;
    ReserveRecord reservation{};
  };

  // Object (init, window, destruction).
  bool selectDevices();
  void failInit();
  void endWindowThread();
  DWORD windowThread();
  static LRESULT windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onSuspend();
  void onResume();

  // Settings.
  DWORD settingsWatchThread();

  // Configuration.
  ASIOSampleType getSampleType() const;
  bool isDsd() const { return ioFormat_.FormatType == kASIODSDFormat; }
  std::uint32_t deviceRate() const { return isDsd() ? sampleRate_ / kDsdBitsPerSlot : sampleRate_; }
  std::uint32_t bufferFramesFromIndexAt(std::uint32_t index, std::uint32_t rate) const;
  bool isSampleRateSupported(std::uint32_t rate);
  ASIOError changeSampleRate(std::uint32_t rate);
  bool frameCountChanged(std::uint32_t rate) const;
  bool setDeviceRate(std::uint32_t rate);
  bool buildChannelList(std::uint32_t direction);
  // Bytes of the capture frame the kernel driver streams at the current rate (0: unknown).
  std::uint32_t captureFrameBytes();
  void noteCaptureFrameBytes(const std::vector<StreamFormatRecord>& records);
  std::uint32_t getChannelBase(std::uint32_t slot, std::uint32_t direction) const;
  void releaseBuffers();
  bool queryBusSpeed(std::uint32_t slot, std::uint32_t* speed);
  bool queryStreamFormats(std::uint32_t slot, std::uint32_t direction, std::vector<StreamFormatRecord>* records);
  bool setBufferFrames();
  bool reserveStreams(std::uint32_t slot, const ReserveRecord& record);
  void releaseStreams(std::uint32_t slot);
  bool deviceIoControlWaited(HANDLE handle, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes);

  // Streaming.
  ASIOError startStreaming(bool resetPosition);
  bool openDeviceHandles();
  void closeDeviceHandles();
  bool startDevices();
  void stopDevices();
  void joinPredecessor();
  bool setDsdModeAll();
  bool setDsdMode(std::uint32_t slot, std::uint16_t mode);
  ASIOlong requestReset();
  static DWORD transferCountThreadEntry(LPVOID self);
  DWORD transferCountThread(HANDLE started);
  void waitCounter(Slot& slot);
  DWORD streamThread();
  int runStreamLoop();
  int duplexLoop();
  int outputOnlyLoop();
  bool issueReads(std::uint32_t half, HANDLE events[][2], std::vector<HANDLE>* waitList);
  int transferCountCheck();
  void handleStreamError();
  DWORD errorThread();
  // Deletes the object when it was released on the calling thread, which is about to end.
  static void endDriverThread(CZolAsioDriver* driver);
  // The stream, error, window and settings threads: each deletes the object when it was released there.
  template <DWORD (CZolAsioDriver::*run)()>
  static DWORD ownThreadEntry(LPVOID self) {
    return OwnThreadRelease::threadEntry<CZolAsioDriver, run, &CZolAsioDriver::endDriverThread>(self);
  }
  // The host buffers (at the current buffer index) of device slot `slot` in one direction and the frame
  // slots they map to; returns how many.
  std::uint32_t slotChannels(bool input, std::uint32_t slot, std::uint32_t* frameSlots,
                             std::uint32_t** hostBuffers) const;
  void deinterleaveInputs(std::uint32_t half);
  void interleaveOutputs();
  void bufferSwitch();
  void callBufferSwitchTimeInfo();
  void writeOutputHalf();
  // A WRITE issued from that output half has not completed yet.
  bool outputHalfBusy(std::uint32_t half) const;
  void writeSilentHalf();
  static void onWriteComplete(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
  void setWriteError() { writeError_ = 1; }
  std::uint32_t slotCount() const { return deviceCount_ < kMaxStreamDevices ? deviceCount_ : kMaxStreamDevices; }

  // State.
  std::atomic<State> state_{LOADED};
  State stateAtSuspend_ = LOADED;
  std::uint32_t resumePolls_ = 0;
  std::atomic<bool> resetRequested_{false};
  bool buffersStale_ = false;
  char errorText_[128] = {};

  // Format.
  ASIOIoFormat ioFormat_{};
  bool dsdModeSupported_ = false;
  std::uint16_t inputChannels_ = 2, outputChannels_ = 2;
  std::uint16_t bitsPerSample_ = 32, bytesPerSample_ = 4;
  ASIOSampleType sampleType_ = ASIOSTInt32LSB;

  // Settings.
  std::uint32_t bufferSizeIndex_ = 7;
  std::uint32_t sampleRate_ = 0;
  std::uint32_t pendingRate_ = 0;
  WCHAR selectedInstanceId_[kSelectedIdBufferChars] = {};
  CBlkRegUtil settings_;

  // Devices.
  CBlkDevInfo deviceList_;
  std::uint32_t deviceCount_ = 0;
  std::uint32_t busSpeed_ = 0;
  // Bytes of the capture frame the kernel driver streams at captureFrameBytesRate_ (0: unknown), for the
  // capture transfer's share of the output latency.
  std::uint32_t captureFrameBytes_ = 0;
  std::uint32_t captureFrameBytesRate_ = 0;
  Slot slots_[kMaxStreamDevices];

  // Buffers: the device halves are members, so creating buffers allocates only the host blocks.
  std::uint32_t* inputHalves_ = nullptr;   // 2 halves of kHalfBytes
  std::uint32_t* outputHalves_ = nullptr;  // 2 halves of kHalfBytes
  std::uint8_t* silentHalf_ = nullptr;     // one half of idle bytes, deviceFrames_ frames (createBuffers)
  std::uint32_t hostBufferSize_ = 0;
  std::uint32_t deviceFrames_ = 32;
  std::uint32_t inputBufferCount_ = 0, outputBufferCount_ = 0;
  std::uint32_t inputChannelOf_[kHostChannels] = {}, outputChannelOf_[kHostChannels] = {};
  std::uint32_t* inputBuffers_[kHostChannels] = {};
  std::uint32_t* outputBuffers_[kHostChannels] = {};
  std::uint32_t inputDeviceOf_[kHostChannels] = {}, outputDeviceOf_[kHostChannels] = {};
  std::uint32_t channelBase_[kMaxStreamDevices][2] = {};
  std::uint32_t* inputChannelUsed_ = nullptr;
  std::uint32_t* outputChannelUsed_ = nullptr;

  // Streaming.
  ASIOCallbacks* callbacks_ = nullptr;
  std::uint32_t bufferIndex_ = 0;
  double samplePosition_ = 0;
  ASIOTimeStamp systemTime_{};
  ASIOTime asioTime_{};
  bool timeInfoMode_ = false, timeCodeRead_ = false;
  std::atomic<bool> outputReadyMode_{false}, outputReadyCalled_{false};
  std::atomic<int> stopping_{0};
  // Set by stop and by write completions, read by the stream thread between waits: atomic, as the
  // volatile flags of the original compiler's memory model are.
  std::atomic<std::int32_t> stopFlag_{0};
  std::atomic<std::int32_t> writeError_{0};
  std::atomic<int> pendingWrites_{0};

  // Threads and objects.
  HANDLE windowThread_ = nullptr;
  DWORD windowThreadId_ = 0;
  HWND window_ = nullptr;
  HANDLE windowReady_ = nullptr;
  HANDLE settingsThread_ = nullptr;
  DWORD settingsThreadId_ = 0;
  HANDLE streamThread_ = nullptr;
  // The run a host callback stopped and restarted from: the new stream thread waits for it to end, or,
  // when that thread never ran its loop, the next stop or the destructor does.
  std::atomic<HANDLE> predecessor_{nullptr};
  DWORD predecessorId_ = 0;
  DWORD streamThreadId_ = 0;
  HANDLE counterThread_ = nullptr;
  HANDLE counterStarted_ = nullptr;
  HANDLE errorThread_ = nullptr;
  DWORD errorThreadId_ = 0;
  OwnThreadRelease ownThreadRelease_;
  HANDLE settingsLock_ = nullptr;
  HANDLE hostMutex_ = nullptr;
  BlkEventSet events_;
  HANDLE stopMutex_ = nullptr;
};
