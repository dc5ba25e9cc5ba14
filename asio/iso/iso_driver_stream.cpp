// The running stream: start and stop, the stream thread's duplex and output-only loops, the buffer switch
// and outputReady, recovery after the kernel aborted its queue, the failure exit, suspend and resume.
#include <cstring>

#include "asio/common/sample_interleave.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/time_stamp.h"
#include "asio/iso/iso_driver.h"
#include "platform/trace/debug_print.h"
#include "platform/win32/avrt.h"

namespace {

constexpr DWORD kDeviceReadyMs = 3000;
constexpr DWORD kStreamJoinMs = 10000;
constexpr UINT_PTR kResumeTimer = 1;
constexpr UINT_PTR kSuspendSwitchTimer = 2;
constexpr UINT kResumePollMs = 100;
constexpr std::uint32_t kMaxResumePolls = 10;

// What one stream thread runs with: its own quit signal, so a later run never shares it.
struct StreamRun {
  CZolAsioDriver* driver;
  HANDLE quit;
  // A run started from inside the callback of the one before: that thread is left first, so the host never
  // sees two threads' callbacks at once.
  HANDLE predecessor;
};
thread_local HANDLE currentRunQuit = nullptr;

bool runQuitSet() {
  return currentRunQuit != nullptr && WaitForSingleObject(currentRunQuit, 0) == WAIT_OBJECT_0;
}

}  // namespace

// Released from inside a callback on one of the object's threads (a buffer switch or the reset request of
// the stream's failure exit, or a reset request of the window or settings thread): the run ends, and that
// thread ends too and deletes the object once it is out of the callback.
void CZolAsioDriver::FinalRelease() {
  if (!ownThreadRelease_.defer(this)) {
    delete this;
    return;
  }
  stopRequested_ = 1;
  if (currentRunQuit != nullptr) SetEvent(currentRunQuit);
  const DWORD self = GetCurrentThreadId();
  if (self == windowThreadId_) PostQuitMessage(0);
  if (self == settingsThreadId_) SetEvent(threadEvents_.quitEvent);
}

ASIOError CZolAsioDriver::start() {
  if (state_ == LOADED) return ASE_NotPresent;
  if (!waitDeviceReady(kDeviceReadyMs)) return ASE_NotPresent;
  ScopedCriticalSection guard(&streamLock_);
  return startStreaming(true);
}

ASIOError CZolAsioDriver::startStreaming(bool resetPosition) {
  const State s = state_;
  if ((s != PREPARED && s != SUSPENDED) || callbacks_.load() == nullptr || resetReason_ != 0 ||
      (inputMap_.empty() && outputMap_.empty()))
    return ASE_NotPresent;
  if (resetPosition) {
    samplePosition_ = 0;
    bufferIndex_ = 0;
  }
  joinStreamThread();
  deadStream_ = 0;
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE predecessor = nullptr;
  for (const RetiredRun& r : retired_)
    if (r.id == GetCurrentThreadId())
      DuplicateHandle(GetCurrentProcess(), r.thread, GetCurrentProcess(), &predecessor, SYNCHRONIZE, FALSE,
                      0);
  auto* run = quit != nullptr ? new StreamRun{this, quit, predecessor} : nullptr;
  DWORD id = 0;
  HANDLE thread = run != nullptr ? CreateThread(nullptr, 0, &CZolAsioDriver::streamThreadEntry, run,
                                                CREATE_SUSPENDED, &id)
                                 : nullptr;
  if (thread == nullptr) {
    if (predecessor != nullptr) CloseHandle(predecessor);
    delete run;
    closeAndClearHandle(quit);
    return ASE_NotPresent;
  }
  if (!devices_.startAll()) {
    // The thread never ran: let it see its quit signal at once and end.
    SetEvent(quit);
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(quit);
    return ASE_HWMalfunction;
  }
  state_ = RUNNING;
  stopRequested_ = 0;
  ResetEvent(streamStarted_);
  streamQuit_ = quit;
  streamThread_ = thread;
  streamThreadId_ = id;
  ResumeThread(thread);
  return ASE_OK;
}

ASIOError CZolAsioDriver::stop() {
  if (state_ == LOADED) return ASE_NotPresent;
  stopRequested_ = 1;
  const HWND hwnd = window_.load();
  if (hwnd != nullptr) {
    KillTimer(hwnd, kResumeTimer);
    KillTimer(hwnd, kSuspendSwitchTimer);
  }
  ScopedCriticalSection guard(&streamLock_);
  return stopStreaming(true);
}

ASIOError CZolAsioDriver::stopStreaming(bool waitForDevice) {
  stopRequested_ = 1;
  const State s = state_;
  if (s == SUSPENDED) {
    state_ = PREPARED;
    return ASE_OK;
  }
  if (s != RUNNING) return ASE_OK;
  // The thread ends first, whatever the device's power: its wait holds the channel set, which the power
  // query needs. Only the device's own stop request waits for the device.
  state_ = PREPARED;
  if (streamQuit_ != nullptr) SetEvent(streamQuit_);
  joinStreamThread();
  // Writes that outputReady issued on the host's threads are still queued: none may outlive the stream,
  // whose halves they point into.
  devices_.cancelIoEveryThreadAll();
  // What the kernel had already taken completes on its side: the next run refills no half before.
  devices_.waitHalvesIdleAll();
  if (waitForDevice && !waitDeviceReady(kDeviceReadyMs)) return ASE_NotPresent;
  devices_.stopAll();
  return ASE_OK;
}

// Ends the current stream thread unless the caller is that thread (a stop from inside the callback):
// then it ends on its own quit signal and a later start or stop joins it. A stream that died while a stop
// waited for it is reported to the host here.
void CZolAsioDriver::joinStreamThread() {
  const DWORD self = GetCurrentThreadId();
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->id == self) {
      ++it;
      continue;
    }
    WaitForSingleObject(it->thread, INFINITE);
    CloseHandle(it->thread);
    CloseHandle(it->quit);
    it = retired_.erase(it);
  }
  if (streamThread_ == nullptr) return;
  if (streamThreadId_.load() == self) {
    retired_.push_back({streamThread_, streamQuit_, self});
  } else {
    if (WaitForSingleObject(streamThread_, kStreamJoinMs) != WAIT_OBJECT_0) {
      // Stuck in a request: cancel every thread's I/O on the channels, then it ends.
      DbgPrint("orvane_asio_iso: stream thread does not end, cancelling its requests\n");
      devices_.cancelIoEveryThreadAll();
      requestReset(1);
      WaitForSingleObject(streamThread_, INFINITE);
    }
    CloseHandle(streamThread_);
    CloseHandle(streamQuit_);
    if (deadStream_.exchange(0) != 0) requestReset(1);
  }
  streamThread_ = nullptr;
  streamQuit_ = nullptr;
  streamThreadId_ = 0;
}

DWORD CZolAsioDriver::streamThreadEntry(LPVOID parameter) {
  StreamRun run = *static_cast<StreamRun*>(parameter);
  delete static_cast<StreamRun*>(parameter);
  currentRunQuit = run.quit;
  CZolAsioDriver* driver = run.driver;
  OwnThreadRelease::enter(driver);
  // Quit before it ran (a refused start): the predecessor may be the very thread waiting for this one.
  const bool quitAtOnce = WaitForSingleObject(run.quit, 0) == WAIT_OBJECT_0;
  if (run.predecessor != nullptr) {
    if (!quitAtOnce) WaitForSingleObject(run.predecessor, INFINITE);
    CloseHandle(run.predecessor);
  }
  const DWORD result = quitAtOnce ? 0 : driver->streamThread();
  if (!driver->ownThreadRelease_.leave()) return result;
  // A run the callback started before it released may be waiting for this thread to end: that run is
  // told to quit, and it deletes the object as it ends.
  const DWORD self = GetCurrentThreadId();
  if (driver->streamThread_ != nullptr && driver->streamThreadId_.load() != self) {
    HANDLE quit = driver->streamQuit_;
    driver->ownThreadRelease_.handOver(driver->streamThreadId_.load());
    SetEvent(quit);
    return result;
  }
  delete driver;
  return result;
}

DWORD CZolAsioDriver::streamThread() {
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
  // Refused by the scheduler: run anyway, at the best priority the thread can get.
  if (task == nullptr || !AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL))
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  const int result = inputCount_ > 0 ? duplexLoop() : outputOnlyLoop();
  if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  return static_cast<DWORD>(result);
}

int CZolAsioDriver::outputOnlyLoop() {
  HANDLE quit = currentRunQuit;
  for (int primed = 0; primed < 2; ++primed)
    if (!bufferSwitch(false) && streamError_ && !stopRequested_ && !runQuitSet()) {
      SetEvent(streamStarted_);
      failureExit(false);
      return 1;
    }
  SetEvent(streamStarted_);
  for (;;) {
    const int w = devices_.waitHalfAll(bufferIndex_, quit);
    if (w == 1) {
      devices_.cancelIoAll();
      return 0;
    }
    if (w != 0) break;
    if (!bufferSwitch(false) && streamError_ && !stopRequested_ && !runQuitSet()) break;
  }
  failureExit(false);
  return 1;
}

int CZolAsioDriver::duplexLoop() {
  HANDLE quit = currentRunQuit;
  for (;;) {
    bool failed = false;
    const std::uint32_t first = bufferIndex_;
    if (!devices_.readHalfAll(first) || !devices_.readHalfAll(first ^ 1u) || !devices_.setRingReadyAll()) {
      SetEvent(streamStarted_);
      failed = true;
    }
    SetEvent(streamStarted_);
    bool aligned = false;
    while (!failed) {
      const int w = devices_.waitHalfAll(bufferIndex_, quit);
      if (w == 1) {
        devices_.cancelIoAll();
        return 0;
      }
      if (w != 0) break;
      // A write that failed in its routine ends the steady state like a failed read.
      if (devices_.takeWriteErrorAll()) break;
      if (!aligned) {
        devices_.alignPositions();
        aligned = true;
      }
      const std::uint32_t half = bufferIndex_;
      convertInput(half);
      if (!devices_.readHalfAll(half)) break;
      if (!bufferSwitch(false) && streamError_ && !stopRequested_ && !runQuitSet()) break;
    }
    // Recovery: only when the kernel aborted its queue, and never waiting for a stop in progress.
    if (stopRequested_ || runQuitSet() || !TryEnterCriticalSection(&streamLock_)) break;
    bool restarted = false;
    if (devices_.getAbortedAll()) {
      devices_.cancelIoAll();
      // The kernel may still be completing what it aborted: no half is refilled or issued before that.
      devices_.waitHalvesIdleAll();
      devices_.fillSilenceAll();
      devices_.stopAll();
      restarted = devices_.startAll() != 0;
    }
    LeaveCriticalSection(&streamLock_);
    if (!restarted) break;
    DbgPrint("orvane_asio_iso: stream restarted after the kernel aborted its requests\n");
  }
  if (stopRequested_ || runQuitSet()) {
    devices_.cancelIoAll();
    return 0;
  }
  failureExit(false);
  return 1;
}

// The stream is dead: its requests are cancelled and the device stopped, and the host is asked for a
// reset. Buffers, maps and channels stay for the host's disposeBuffers or Release, so outputReady and
// getChannelInfo never reach freed memory, and no lock is waited for that a stopping thread may hold.
void CZolAsioDriver::failureExit(bool) {
  devices_.cancelIoAll();
  devices_.stopAll();
  streamError_ = 1;
  HANDLE quit = currentRunQuit;
  HANDLE waits[2] = {quit, settingsLock_};
  const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0 + 1 || w == WAIT_ABANDONED_0 + 1) {
    requestReset(1);
    ReleaseMutex(settingsLock_);
  } else {
    // A stop holds the settings lock while it waits for this thread: it learns of the failure instead.
    deadStream_ = 1;
  }
}

bool CZolAsioDriver::bufferSwitch(bool noOutput) {
  ASIOTimeStamp now{};
  getSystemTimeStamp(&now);
  systemTime_ = std::uint64_t{now.hi} << 32 | now.lo;
  outputWritten_ = 0;
  streamError_ = 0;
  samplePosition_ = samplePosition_.load() + hostFrames_;
  if (stopRequested_) {
    streamError_ = 1;
    return false;
  }
  ASIOCallbacks* callbacks = callbacks_.load();
  const std::uint32_t half = bufferIndex_;
  hostHalf_ = half;
  if (timeInfoMode_) {
    getSamplePosition(&asioTime_.timeInfo.samplePosition, &asioTime_.timeInfo.systemTime);
    if (clockSourceChanged_.exchange(0) != 0) asioTime_.timeInfo.flags |= kClockSourceChanged;
    if (timeCodeRead_) {
      const auto samples =
          static_cast<std::uint64_t>(static_cast<double>(sampleRate_) * 600.0 + samplePosition_.load());
      asioTime_.timeCode.timeCodeSamples.hi = static_cast<ASIOulong>(samples >> 32);
      asioTime_.timeCode.timeCodeSamples.lo = static_cast<ASIOulong>(samples);
    }
    callbacks->bufferSwitchTimeInfo(&asioTime_, static_cast<ASIOlong>(half), ASIOTrue);
    asioTime_.timeInfo.flags &= ~static_cast<ASIOulong>(kSampleRateChanged | kClockSourceChanged);
  } else {
    callbacks->bufferSwitch(static_cast<ASIOlong>(half), ASIOTrue);
  }
  // Stopped from inside the callback: this run is over, the next one owns the halves.
  if (runQuitSet() || stopRequested_) return false;
  if (!outputMap_.empty() && !noOutput) {
    if (!outputReadyMode_) {
      bufferIndex_ = half ^ 1u;
      writeOutputHalf(half ^ 1u);
    } else {
      if (outputWritten_.exchange(1) == 0) writeOutputHalf(half);
      bufferIndex_ = half ^ 1u;
    }
  } else {
    bufferIndex_ = half ^ 1u;
  }
  return streamError_ == 0;
}

void CZolAsioDriver::writeOutputHalf(std::uint32_t half) {
  convertOutput(half);
  if (!devices_.writeHalfAll(half, GetCurrentThreadId() == streamThreadId_.load()) &&
      GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING))
    streamError_ = 1;
}

ASIOError CZolAsioDriver::outputReady() {
  if (state_ != RUNNING) return ASE_OK;
  outputReadyMode_ = 1;
  // Once per callback: the half handed to the host then, whichever thread calls.
  if (outputWritten_.exchange(1) == 0) writeOutputHalf(hostHalf_);
  return ASE_OK;
}

void CZolAsioDriver::convertOutput(std::uint32_t half) {
  for (std::size_t d = 0; d < outputSlots_[half].size(); ++d) {
    CAsioDeviceChannel& device = devices_.at(d);
    const auto& channels = outputSlots_[half][d];
    if (channels.empty() || device.outputHalves[half].buffer == nullptr) continue;
    interleaveSampleChannels(channels.data(), static_cast<std::uint32_t>(channels.size()), deviceFrames_,
                             device.outputChannels, bytesPerSample_, device.outputHalves[half].buffer);
  }
}

void CZolAsioDriver::convertInput(std::uint32_t half) {
  for (std::size_t d = 0; d < inputSlots_[half].size(); ++d) {
    CAsioDeviceChannel& device = devices_.at(d);
    const auto& channels = inputSlots_[half][d];
    if (channels.empty() || device.inputHalves[half].buffer == nullptr) continue;
    deinterleaveSampleChannels(device.inputHalves[half].buffer, device.inputChannels, bytesPerSample_,
                               deviceFrames_, channels.data(), static_cast<std::uint32_t>(channels.size()));
  }
}

void CZolAsioDriver::onSuspend() {
  const HWND hwnd = window_.load();
  if (resumePolls_ > 0) KillTimer(hwnd, kResumeTimer);
  ScopedCriticalSection guard(&streamLock_);
  resumePolls_ = 0;
  if (state_ != RUNNING) return;
  stopStreaming(false);
  state_ = SUSPENDED;
  if (sampleRate_ != 0 && hostFrames_ != 0)
    SetTimer(hwnd, kSuspendSwitchTimer,
             static_cast<UINT>((std::uint64_t{hostFrames_} * 1000 + sampleRate_ - 1) / sampleRate_), nullptr);
  else
    DbgPrint("orvane_asio_iso: suspended without a buffer period\n");
}

void CZolAsioDriver::timerBufferSwitch() { bufferSwitch(true); }

void CZolAsioDriver::onResume() {
  const HWND hwnd = window_.load();
  ScopedCriticalSection guard(&streamLock_);
  if (state_ != SUSPENDED) {
    KillTimer(hwnd, kResumeTimer);
    KillTimer(hwnd, kSuspendSwitchTimer);
    resumePolls_ = 0;
    return;
  }
  if (resumePolls_ > 0) KillTimer(hwnd, kResumeTimer);
  BOOL on = FALSE;
  if (!devices_.getPowerStateAll(&on)) {
    KillTimer(hwnd, kSuspendSwitchTimer);
    requestReset(1);
    resumePolls_ = 0;
    return;
  }
  if (on) {
    KillTimer(hwnd, kSuspendSwitchTimer);
    if (startStreaming(false) != ASE_OK) requestReset(1);
    resumePolls_ = 0;
    return;
  }
  if (++resumePolls_ >= kMaxResumePolls) {
    KillTimer(hwnd, kSuspendSwitchTimer);
    requestReset(1);
    resumePolls_ = 0;
    return;
  }
  SetTimer(hwnd, kResumeTimer, kResumePollMs, nullptr);
}
