// CZolAsioDriver: the ASIO driver object for devices of the isochronous kernel driver. It streams through
// one long-lived overlapped handle on the selected device's private "\asio" channel (CAsioDeviceSet) and
// shares its settings, settings lock and settings events with the control panel. One object per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "asio/common/own_thread_release.h"
#include "asio/common/settings_events.h"
#include "asio/common/sample_interleave.h"
#include "asio/devinfo/dev_info_list.h"
#include "asio/iso/device_set.h"
#include "include/settings_table.h"
#include "platform/asio/asio.h"
#include "platform/com/com_base.h"
#include "platform/win32/windows.h"

// {F19E88C7-0921-43FB-AC0E-ED52444FD0A5}
inline constexpr GUID CLSID_OrvaneAsioIso = {
    0xF19E88C7, 0x0921, 0x43FB, {0xAC, 0x0E, 0xED, 0x52, 0x44, 0x4F, 0xD0, 0xA5}};

inline constexpr std::uint32_t kIsoDsdRates[] = {2822400, 5644800, 11289600, 22579200};

class CZolAsioDriver : public IASIO, public CUnknown {
 public:
  enum State : std::uint32_t { LOADED = 0, INITIALIZED = 1, PREPARED = 2, RUNNING = 3, SUSPENDED = 4 };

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
  ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred,
                          ASIOlong* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate rate) override;
  ASIOError getSampleRate(ASIOSampleRate* rate) override;
  ASIOError setSampleRate(ASIOSampleRate rate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* count) override;
  ASIOError setClockSource(ASIOlong reference) override;
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(ASIOlong selector, void* argument) override;
  ASIOError outputReady() override;

  // Read by tests.
  State state() const { return state_.load(); }
  std::uint32_t resetReason() const { return resetReason_; }
  std::uint32_t deviceFrames() const { return deviceFrames_; }
  HWND window() const { return window_; }

  // The ladder: device frames per half for index i at the driver's rate and format; 0 beyond it.
  std::uint32_t bufferFramesFromIndex(std::uint32_t i) const;
  // Where `frames` lies between the ladder's smallest and largest sizes, 0 to 100.
  std::uint32_t renderOffsetPercent(std::uint32_t frames) const;
  ASIOSampleType getSampleType() const;
  bool isSampleRateSupported(std::uint32_t rate) const;

 protected:
  void FinalRelease() override;

 private:
  struct Mapping {
    std::uint32_t device;
    std::uint32_t channel;
  };

  // Object.
  void failInit();
  void endWindowThread();
  void endSettingsThread();
  DWORD windowThread();
  static LRESULT windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  // The window and settings threads: each deletes the object when it was released in a reset request it
  // sent.
  static void endOwnThread(CZolAsioDriver* driver);
  template <DWORD (CZolAsioDriver::*run)()>
  static DWORD ownThreadEntry(LPVOID self) {
    return OwnThreadRelease::threadEntry<CZolAsioDriver, run, &CZolAsioDriver::endOwnThread>(self);
  }
  DWORD settingsWatchThread();
  void selectDevice();
  int openSelectedDevice();
  int checkDevice();
  ASIOlong requestReset(std::uint32_t reason);
  int waitDeviceReady(DWORD milliseconds);
  void rewriteStoredRate();

  // Configuration.
  bool isDsd() const { return ioFormat_.FormatType == kASIODSDFormat; }
  int setDeviceRate(std::uint32_t rate);
  void freeHostBuffers();
  void buildSlotLists();
  std::uint8_t idleByte() const { return isDsd() ? kDsdIdleByte : kPcmIdleByte; }

  // Streaming.
  ASIOError startStreaming(bool resetPosition);
  ASIOError stopStreaming(bool waitForDevice);
  void joinStreamThread();
  static DWORD streamThreadEntry(LPVOID self);
  DWORD streamThread();
  int outputOnlyLoop();
  int duplexLoop();
  void failureExit(bool lockHeld);
  bool bufferSwitch(bool noOutput);
  void writeOutputHalf(std::uint32_t half);
  void convertInput(std::uint32_t half);
  void convertOutput(std::uint32_t half);
  void onSuspend();
  void onResume();
  void timerBufferSwitch();

  // Object.
  std::uint32_t deviceDsdSupported_ = 0;
  ASIOIoFormat ioFormat_{};
  CDevInfoList deviceList_;
  std::uint32_t bufferSizeIndex_ = 7;
  std::uint32_t sampleRate_ = 44100;
  std::uint32_t storedRate_ = 44100;
  WCHAR selectedId_[kSelectedIdBufferChars] = {};
  CRegUtil2 settings_;
  HANDLE settingsLock_ = nullptr;
  std::uint32_t inputCount_ = 0, outputCount_ = 0;
  std::uint32_t bitsPerSample_ = 32, bytesPerSample_ = 4;
  ASIOSampleType sampleType_ = ASIOSTInt32LSB;
  std::uint32_t rateRange_[2] = {};
  std::uint32_t deviceFrames_ = 0;
  std::uint32_t hostFrames_ = 0;
  std::vector<std::uint32_t> inputInUse_, outputInUse_;
  std::vector<Mapping> inputMap_, outputMap_;
  std::atomic<std::uint32_t> bufferIndex_{0};
  std::atomic<State> state_{LOADED};
  std::atomic<std::uint32_t> resetReason_{0};
  std::atomic<ASIOCallbacks*> callbacks_{nullptr};
  char errorText_[128] = {};
  std::uint32_t timeInfoMode_ = 0;
  std::uint32_t timeCodeRead_ = 0;
  std::atomic<double> samplePosition_{0};
  // {hi, lo} of the last switch's time stamp in one word: getSamplePosition reads it from any thread.
  std::atomic<std::uint64_t> systemTime_{0};
  // Set by setClockSource on the host's thread, reported and cleared by the next switch.
  std::atomic<std::uint32_t> clockSourceChanged_{0};
  ASIOTime asioTime_{};
  CRITICAL_SECTION streamLock_{};
  bool streamLockReady_ = false;
  SYNCOBJ_ASIO threadEvents_;
  HANDLE settingsThread_ = nullptr;
  DWORD settingsThreadId_ = 0;
  double pendingRate_ = 0;
  CAsioDeviceSet devices_;
  HANDLE windowThread_ = nullptr;
  DWORD windowThreadId_ = 0;
  HANDLE windowReady_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  std::uint32_t resumePolls_ = 0;
  std::vector<std::uint8_t*> outputBuffers_[2], inputBuffers_[2];
  // Per half and per device, the host channels that device carries, so that each half is copied in one
  // pass over all its channels. Built with the buffers; the stream allocates nothing.
  std::vector<std::vector<SampleWriter>> outputSlots_[2];
  std::vector<std::vector<SampleReader>> inputSlots_[2];

  // Every stream run gets its own quit event, so a stop and start inside the callback can never leave a
  // second thread running on a shared signal.
  HANDLE streamQuit_ = nullptr;
  HANDLE streamStarted_ = nullptr;
  HANDLE streamThread_ = nullptr;
  std::atomic<DWORD> streamThreadId_{0};
  std::atomic<std::uint32_t> stopRequested_{1};
  std::atomic<std::uint32_t> outputReadyMode_{0};
  std::atomic<std::uint32_t> outputWritten_{0};
  std::atomic<std::uint32_t> streamError_{0};
  // The half handed to the host at the current callback; outputReady writes this one.
  std::atomic<std::uint32_t> hostHalf_{0};
  // A failure exit that found a stop waiting for it: the stop asks the host for the reset.
  std::atomic<std::uint32_t> deadStream_{0};
  struct RetiredRun {
    HANDLE thread;
    HANDLE quit;
    DWORD id;
  };
  std::vector<RetiredRun> retired_;
  OwnThreadRelease ownThreadRelease_;
};
