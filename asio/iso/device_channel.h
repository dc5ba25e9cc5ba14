// One open private channel of an isochronous device: the long-lived overlapped handle, what the device
// reported at open, the four stream halves and one wrapper per I/O control. Wrappers return nonzero for
// success; every failure is traced with the request's error.
#pragma once

#include <cstdint>
#include <vector>

#include "include/iso_channel.h"
#include "platform/win32/windows.h"

inline constexpr std::uint32_t kCandidateRates[] = {32000,  44100,  48000,  88200,  96000, 176400,
                                                    192000, 352800, 384000, 705600, 768000};
inline constexpr std::uint8_t kPcmIdleByte = 0x00;
inline constexpr std::uint8_t kDsdIdleByte = 0x96;
// What a wait returns when a completion routine ran during it.
inline constexpr int kWaitCompletionRan = static_cast<int>(WAIT_IO_COMPLETION);

struct StreamHalf {
  std::uint32_t bytes = 0;
  std::uint8_t* buffer = nullptr;
  OVERLAPPED overlapped{};  // hEvent: `event`, or null for a write that completes through its routine
  // Manual reset, created signalled: what reads and output-only writes complete through; in a duplex
  // stream also the writes of threads other than the stream thread.
  HANDLE event = nullptr;
  std::uint32_t bytesTransferred = 0;
  // A write completed through its routine reports its failure here (the routine has no other way back).
  DWORD completionError = 0;
  // The last request went to the kernel and completes through the OVERLAPPED (one refused at once never
  // does: the OVERLAPPED keeps its pending mark).
  bool issued = false;
};

class CAsioDeviceChannel {
 public:
  CAsioDeviceChannel();
  ~CAsioDeviceChannel();
  CAsioDeviceChannel(const CAsioDeviceChannel&) = delete;
  CAsioDeviceChannel& operator=(const CAsioDeviceChannel&) = delete;

  int open(const WCHAR* path, const WCHAR* instanceIdText, const WCHAR* descriptionText);
  void close();
  bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }

  int acquire();
  int release();
  int ping();
  int prepare(std::uint32_t frames, std::uint32_t bytesPerSample, std::uint32_t capture,
              std::uint32_t playback, std::uint32_t percent, std::uint16_t format);
  int unprepare();
  int start();
  int stop();
  int setRingReady();
  int setRate(std::uint32_t rate);
  int getRate(std::uint32_t* rate);
  int getRateRange(std::uint32_t range[2]);
  int getRateFormat(std::uint32_t rate, RateFormatRecord* record);
  int getDsdSupport(std::uint32_t* supported);
  int getLatencyMs(std::uint32_t* ms);
  int getAborted(std::uint32_t* aborted);
  int getPosition(std::uint32_t* frames);
  int alignPosition(std::uint32_t frames);

  // Overlapped transfers of one half; FALSE with the request's error as the last error (ERROR_IO_PENDING
  // when it is still in flight). A duplex write completes through a routine only when issued on the
  // stream thread (`onStreamThread`): a routine runs at the issuing thread's next alertable wait, however
  // late, and only the stream thread's waits end with the stream. Any other thread's write completes
  // through the half's event, which the stop waits for.
  BOOL readHalf(std::uint32_t i);
  BOOL writeHalf(std::uint32_t i, bool onStreamThread);
  // 1 quit, 0 the half completed, -1 failure, kWaitCompletionRan when a completion routine woke the wait.
  int waitHalf(std::uint32_t i, HANDLE quitEvent);
  // Waits until every half's request has completed. A cancelled request may still be completing on the
  // kernel's side: its half's OVERLAPPED and buffer are used again only after that, or the late completion
  // would land on the next request, or the next run would refill a buffer the kernel still reads.
  void waitHalvesIdle();
  void fillSilence();
  // Nonzero when a write that completed through its routine failed since the last call; clears it.
  DWORD takeWriteError();
  BOOL getPowerState(BOOL* on);
  // This thread's requests only.
  BOOL cancelIo();
  // Every thread's requests: for a stream thread that no longer answers its quit signal.
  BOOL cancelIoEveryThread();

  // Throws std::out_of_range for an index beyond the direction's channels, std::invalid_argument without a
  // buffer. The name always fits its 32 bytes, terminated.
  void getChannelName(bool isInput, std::uint32_t index, char* name) const;
  // `percent` is the render offset's place between its bounds that the prepare gives the kernel.
  int getLatencies(std::uint32_t frames, std::uint32_t* inputOut, std::uint32_t* outputOut,
                   std::uint32_t percent = 0) const;
  void applyRate();

  HANDLE handle = INVALID_HANDLE_VALUE;
  CRITICAL_SECTION lock{};
  bool lockInitialised = false;
  OVERLAPPED controlOverlapped{};
  StreamHalf inputHalves[2];
  StreamHalf outputHalves[2];
  std::uint32_t captureEnabled = 0;
  std::uint32_t sampleRate = 44100;
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;
  std::uint32_t bitsPerSample = 32;
  std::uint16_t sampleFormat = 0;
  WCHAR instanceId[260] = {};
  WCHAR description[128] = {};
  std::uint32_t rateRange[2] = {};
  std::vector<RateFormatRecord> rates;
  std::uint32_t dsdSupported = 0;
  std::uint32_t latencyMs = 0;

 private:
  // Sends one control with controlOverlapped under the lock. A request that does not succeed at once, the
  // pending indication included, is a failure: the kernel completes every control before returning.
  BOOL control(DWORD code, void* input, DWORD inputBytes, void* output, DWORD outputBytes, DWORD* returned);
  int simpleControl(DWORD code);
  int u32Query(DWORD code, std::uint32_t* value);
  bool setUpHalves(std::uint32_t frames, std::uint32_t bytesPerSample, std::uint32_t capture,
                   std::uint32_t playback);
  void freeHalves();
  int capabilitySequence();
  std::uint8_t idleByte() const { return sampleFormat == 1 ? kDsdIdleByte : kPcmIdleByte; }
};

// Wide text to 8-bit: ASCII kept, anything else '?'; at most `limit` characters, always terminated.
void narrowText(const WCHAR* text, char* out, std::size_t limit);
