// Streaming: device handles, start and stop with their I/O controls, the transfer-count thread, the
// "Pro Audio" stream thread with its duplex and output-only loops, the copies, the buffer switch, the
// overlapped writes, and the error path.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "asio/bulk/blk_driver.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/slot_copy.h"
#include "asio/common/time_stamp.h"
#include "platform/win32/avrt.h"

namespace {

constexpr std::int32_t kCounterSpreadLimit = 8;

// Set on a stream thread whose run a host callback stopped: stop leaves the shared stop flag clear for the
// next run, so this run ends on its own flag once the callback returns.
thread_local bool runStopped = false;

}  // namespace

// Released from inside a callback on one of the object's threads (stream, error, window or settings): the
// stream ends, and that thread ends too and deletes the object once it is out of the callback.
void CZolAsioDriver::FinalRelease() {
  if (!ownThreadRelease_.defer(this)) {
    delete this;
    return;
  }
  stopFlag_ = 1;
  const DWORD self = GetCurrentThreadId();
  if (self == windowThreadId_) PostQuitMessage(0);
  if (self == settingsThreadId_) SetEvent(events_.quitEvent());
}

void CZolAsioDriver::endDriverThread(CZolAsioDriver* driver) {
  if (!driver->ownThreadRelease_.leave()) return;
  // A run the callback started before it released waits for this thread to end: once it waits, that run
  // ends the stream and deletes the object; until then, it is kept from waiting.
  const DWORD self = GetCurrentThreadId();
  if (driver->predecessorId_ == self && driver->streamThread_ != nullptr && driver->streamThreadId_ != self) {
    HANDLE own = driver->predecessor_.exchange(nullptr);
    if (own == nullptr) {
      driver->ownThreadRelease_.handOver(driver->streamThreadId_);
      return;
    }
    CloseHandle(own);
  }
  delete driver;
}

bool CZolAsioDriver::openDeviceHandles() {
  bool any = false;
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    // Slot 0 carries the selected device.
    const BlkDeviceRecord* r = j == 0 ? deviceList_.getCurrent() : deviceList_.getAt(static_cast<int>(j));
    if (r == nullptr) r = deviceList_.getAt(static_cast<int>(j));
    slots_[j].channel = r == nullptr ? INVALID_HANDLE_VALUE
                                     : CreateFileW(r->channelPath, GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_OVERLAPPED, nullptr);
    any = any || slots_[j].channel != INVALID_HANDLE_VALUE;
  }
  return any;
}

void CZolAsioDriver::closeDeviceHandles() {
  ScopedMutex lock(&settingsLock_);
  for (auto& slot : slots_) {
    if (slot.channel != INVALID_HANDLE_VALUE) CloseHandle(slot.channel);
    slot.channel = INVALID_HANDLE_VALUE;
    // The kernel drops a closed handle's reservation.
    slot.reserved = false;
  }
}

bool CZolAsioDriver::setDsdMode(std::uint32_t slot, std::uint16_t mode) {
  DWORD bytes = 0;
  return DeviceIoControl(slots_[slot].channel, IOCTL_BLK_SET_DSD_MODE, &mode, sizeof mode, nullptr, 0, &bytes,
                         nullptr) != FALSE;
}

bool CZolAsioDriver::setDsdModeAll() {
  const std::uint16_t mode = isDsd() ? 1 : 0;
  for (std::uint32_t j = 0; j < slotCount(); ++j)
    if (!setDsdMode(j, mode)) return false;
  return true;
}

ASIOlong CZolAsioDriver::requestReset() {
  resetRequested_ = true;
  ScopedMutex lock(&settingsLock_);
  if (callbacks_ != nullptr && callbacks_->asioMessage != nullptr)
    return callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  return 0;
}

ASIOError CZolAsioDriver::start() { return startStreaming(true); }

ASIOError CZolAsioDriver::startStreaming(bool resetPosition) {
  if (state_ != PREPARED || callbacks_ == nullptr || buffersStale_ || resetRequested_ ||
      (inputBufferCount_ == 0 && outputBufferCount_ == 0) || (dsdModeSupported_ && !setDsdModeAll()))
    return ASE_NotPresent;
  // A stream thread told to stop from inside its own callback has ended by now, or is about to. A start
  // from inside that callback runs on it: the new run waits for it to end, and its writes still in flight
  // stay counted for it to drain.
  const bool onStreamThread = streamThread_ != nullptr && GetCurrentThreadId() == streamThreadId_;
  if (streamThread_ != nullptr && !onStreamThread) {
    WaitForSingleObject(streamThread_, INFINITE);
    closeAndClearHandle(streamThread_);
  }
  // Nothing is marked running before the thread and the devices are: a start that fails leaves the driver
  // prepared, with no thread, no device started and no request pending.
  stopFlag_ = 0;
  if (!onStreamThread) {
    writeError_ = 0;
    pendingWrites_ = 0;
  }
  DWORD threadId = 0;
  HANDLE thread =
      CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::streamThread>, this, CREATE_SUSPENDED, &threadId);
  if (thread == nullptr) return ASE_NotPresent;
  if (!startDevices()) {
    // The thread sees the stop flag before anything else and ends.
    stopFlag_ = 1;
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    stopFlag_ = 0;
    return ASE_NotPresent;
  }
  if (onStreamThread) {
    predecessorId_ = streamThreadId_;
    predecessor_ = streamThread_;
  }
  streamThread_ = thread;
  streamThreadId_ = threadId;
  stopping_.exchange(0);
  events_.setStreaming(true);
  if (resetPosition) {
    samplePosition_ = 0;
    bufferIndex_ = 0;
  }
  state_ = RUNNING;
  ResumeThread(streamThread_);
  return ASE_OK;
}

bool CZolAsioDriver::startDevices() {
  counterStarted_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (counterStarted_ == nullptr) return false;
  counterThread_ = CreateThread(nullptr, 0, &CZolAsioDriver::transferCountThreadEntry, this, 0, nullptr);
  if (counterThread_ == nullptr) {
    closeAndClearHandle(counterStarted_);
    return false;
  }
  WaitForSingleObject(counterStarted_, INFINITE);
  closeAndClearHandle(counterStarted_);
  bool ok = true;
  OVERLAPPED overlapped[kMaxStreamDevices]{};
  bool pending[kMaxStreamDevices] = {};
  for (std::uint32_t j = 0; j < slotCount() && ok; ++j) {
    overlapped[j].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes = 0;
    if (DeviceIoControl(slots_[j].channel, IOCTL_BLK_START, nullptr, 0, nullptr, 0, &bytes, &overlapped[j])) continue;
    if (GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING))
      pending[j] = true;
    else
      ok = false;
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    DWORD bytes = 0;
    if (pending[j] && !GetOverlappedResult(slots_[j].channel, &overlapped[j], &bytes, TRUE)) ok = false;
    if (overlapped[j].hEvent != nullptr) CloseHandle(overlapped[j].hEvent);
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) __atomic_exchange_n(&slots_[j].counter, 0u, __ATOMIC_SEQ_CST);
  if (!ok) stopDevices();
  return ok;
}

DWORD CZolAsioDriver::transferCountThreadEntry(LPVOID self) {
  auto* driver = static_cast<CZolAsioDriver*>(self);
  return driver->transferCountThread(driver->counterStarted_);
}

DWORD CZolAsioDriver::transferCountThread(HANDLE started) {
  if (started == nullptr) return 0;
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    slots_[j].counterPending = 0;
    __atomic_exchange_n(&slots_[j].counter, 0u, __ATOMIC_SEQ_CST);
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    Slot& slot = slots_[j];
    DWORD bytes = 0;
    if (DeviceIoControl(slot.channel, IOCTL_BLK_WAIT_TRANSFER_COUNT, nullptr, 0, &slot.counter, sizeof slot.counter,
                        &bytes, &slot.counterOverlapped))
      continue;
    if (GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING)) break;
    slot.counterPending = 1;
  }
  SetEvent(started);
  for (std::uint32_t j = 0; j < slotCount(); ++j) waitCounter(slots_[j]);
  return 0;
}

// Whoever takes the pending flag waits; the auto-reset event is never waited for twice.
void CZolAsioDriver::waitCounter(Slot& slot) {
  if (slot.counterPending.exchange(0) != 0) WaitForSingleObject(slot.counterOverlapped.hEvent, INFINITE);
}

ASIOError CZolAsioDriver::stop() {
  stopping_.exchange(1);
  ScopedMutex lock(&stopMutex_);
  if (state_ != RUNNING) return ASE_NotPresent;
  state_ = PREPARED;
  Sleep(stopDrainMilliseconds(sampleRate_));
  stopFlag_ = 1;
  if (streamThread_ != nullptr) {
    if (GetCurrentThreadId() != streamThreadId_) {
      WaitForSingleObject(streamThread_, INFINITE);
      closeAndClearHandle(streamThread_);
    } else {
      runStopped = true;
    }
  }
  joinPredecessor();
  stopDevices();
  events_.setStreaming(false);
  stopFlag_ = 0;
  return ASE_OK;
}

// A predecessor its successor did not wait for (stopped before its loop began) ends here; a stop on that
// very thread only lets the handle go, its run ends once the callback returns.
void CZolAsioDriver::joinPredecessor() {
  HANDLE predecessor = predecessor_.exchange(nullptr);
  if (predecessor == nullptr) return;
  if (predecessorId_ != GetCurrentThreadId()) WaitForSingleObject(predecessor, INFINITE);
  CloseHandle(predecessor);
}

void CZolAsioDriver::stopDevices() {
  OVERLAPPED overlapped[kMaxStreamDevices]{};
  bool pending[kMaxStreamDevices] = {};
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    overlapped[j].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes = 0;
    if (!DeviceIoControl(slots_[j].channel, IOCTL_BLK_STOP, nullptr, 0, nullptr, 0, &bytes, &overlapped[j]) &&
        GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING))
      pending[j] = true;
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    DWORD bytes = 0;
    if (pending[j]) GetOverlappedResult(slots_[j].channel, &overlapped[j], &bytes, TRUE);
    if (overlapped[j].hEvent != nullptr) CloseHandle(overlapped[j].hEvent);
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) waitCounter(slots_[j]);
  if (counterThread_ != nullptr) {
    WaitForSingleObject(counterThread_, INFINITE);
    closeAndClearHandle(counterThread_);
  }
}

DWORD CZolAsioDriver::streamThread() {
  // A start refused before the thread ran leaves no predecessor to wait for.
  if (stopFlag_) return 0;
  if (HANDLE predecessor = predecessor_.exchange(nullptr)) {
    // The run stopped inside its callback ends first: the two never share the device halves.
    WaitForSingleObject(predecessor, INFINITE);
    CloseHandle(predecessor);
    writeError_ = 0;
  }
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
  if (task == nullptr) return 0;
  if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
    AvRevertMmThreadCharacteristics(task);
    return 0;
  }
  const int result = runStreamLoop();
  AvRevertMmThreadCharacteristics(task);
  // A released object has no host left to ask for a reset: its teardown stops and disposes.
  if (result != kStopped && !ownThreadRelease_.deferred()) handleStreamError();
  return 0;
}

int CZolAsioDriver::runStreamLoop() { return inputChannels_ > 0 ? duplexLoop() : outputOnlyLoop(); }

bool CZolAsioDriver::issueReads(std::uint32_t half, HANDLE events[][2], std::vector<HANDLE>* waitList) {
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    OVERLAPPED& o = slots_[j].readOverlapped[half];
    const HANDLE event = events[j][half];
    o = OVERLAPPED{};
    o.hEvent = event;
    slots_[j].readPending[half] = false;
    if (ReadFile(slots_[j].channel, slots_[j].inputHalf[half], deviceFrames_ * kFrameBytes, nullptr, &o)) continue;
    if (GetLastError() != static_cast<DWORD>(ERROR_IO_PENDING)) return false;
    slots_[j].readPending[half] = true;
    waitList->push_back(event);
  }
  return true;
}

int CZolAsioDriver::transferCountCheck() {
  std::int32_t largest = INT_MIN, smallest = INT_MAX;
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    const auto v = static_cast<std::int32_t>(__atomic_exchange_n(&slots_[j].counter, 0u, __ATOMIC_SEQ_CST));
    largest = std::max(largest, v);
    smallest = std::min(smallest, v);
  }
  return largest - smallest > kCounterSpreadLimit ? kCountersDrifted : kStopped;
}

int CZolAsioDriver::duplexLoop() {
  HANDLE events[kMaxStreamDevices][2] = {};
  int result = kStopped;
  for (std::uint32_t j = 0; j < slotCount() && result == kStopped; ++j)
    for (std::uint32_t h = 0; h < 2; ++h)
      if ((events[j][h] = CreateEventW(nullptr, TRUE, TRUE, nullptr)) == nullptr) result = kNoEvents;
  std::vector<HANDLE> waitList[2];
  waitList[0].reserve(kMaxStreamDevices);
  waitList[1].reserve(kMaxStreamDevices);
  if (result == kStopped)
    for (std::uint32_t h = 0; h < 2 && result == kStopped; ++h)
      if (!issueReads(h, events, &waitList[h])) result = kReadFailed;
  std::uint32_t h = 0;
  while (result == kStopped) {
    if (stopFlag_ || runStopped) break;
    if (writeError_) {
      result = kWriteFailed;
      break;
    }
    if (!waitList[h].empty()) {
      const DWORD w = WaitForMultipleObjectsEx(static_cast<DWORD>(waitList[h].size()), waitList[h].data(), TRUE,
                                               INFINITE, TRUE);
      if (w == WAIT_IO_COMPLETION) continue;
    }
    for (std::uint32_t j = 0; j < slotCount(); ++j) {
      DWORD bytes = 0;
      if (slots_[j].readPending[h] &&
          !GetOverlappedResult(slots_[j].channel, &slots_[j].readOverlapped[h], &bytes, TRUE))
        result = kReadFailed;
    }
    if (result != kStopped) break;
    deinterleaveInputs(h);
    waitList[h].clear();
    if (!issueReads(h, events, &waitList[h])) result = kReadFailed;
    bufferSwitch();
    if (result == kStopped) result = transferCountCheck();
    h = 1 - h;
  }
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    for (std::uint32_t half = 0; half < 2; ++half) {
      if (events[j][half] == nullptr) continue;
      if (slots_[j].readPending[half]) {
        // The device still streams until stop sends its stop request: the read completes.
        WaitForSingleObject(events[j][half], INFINITE);
        slots_[j].readPending[half] = false;
      }
      CloseHandle(events[j][half]);
    }
  }
  // Writes still in flight complete as APCs of this thread.
  while (pendingWrites_ != 0) SleepEx(10, TRUE);
  return result;
}

int CZolAsioDriver::outputOnlyLoop() {
  bufferSwitch();
  int result = kStopped;
  for (;;) {
    if (stopFlag_ || runStopped) break;
    if (writeError_) {
      result = kWriteFailed;
      break;
    }
    if (SleepEx(100, TRUE) == WAIT_IO_COMPLETION) bufferSwitch();
    if ((result = transferCountCheck()) != kStopped) break;
  }
  while (pendingWrites_ != 0) SleepEx(10, TRUE);
  return result;
}

// The stream thread never waits for the stop mutex or the settings lock (a thread holding the lock may be
// waiting in stop for this thread): the reset request, stop, dispose and close run on a thread of their own.
void CZolAsioDriver::handleStreamError() {
  if (errorThread_ != nullptr) return;
  errorThread_ =
      CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::errorThread>, this, 0, &errorThreadId_);
}

DWORD CZolAsioDriver::errorThread() {
  requestReset();
  stop();
  disposeBuffers();
  closeDeviceHandles();
  return 0;
}

std::uint32_t CZolAsioDriver::slotChannels(bool input, std::uint32_t slot, std::uint32_t* frameSlots,
                                           std::uint32_t** hostBuffers) const {
  const std::uint32_t bufferCount = input ? inputBufferCount_ : outputBufferCount_;
  const std::uint32_t* channelOf = input ? inputChannelOf_ : outputChannelOf_;
  std::uint32_t* const* buffers = input ? inputBuffers_ : outputBuffers_;
  const std::uint32_t* deviceOf = input ? inputDeviceOf_ : outputDeviceOf_;
  const std::uint32_t base = getChannelBase(slot, input ? 1 : 0);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < bufferCount && i < kHostChannels; ++i) {
    const std::uint32_t ch = channelOf[i];
    if (ch >= kHostChannels || buffers[i] == nullptr || deviceOf[ch] != slot || ch < base) continue;
    if (ch - base >= kFrameSlots) continue;
    frameSlots[count] = ch - base;
    hostBuffers[count++] = buffers[i] + (bufferIndex_ == 1 ? deviceFrames_ : 0);
  }
  return count;
}

// Every host channel of a device slot in one pass over that slot's half.
void CZolAsioDriver::deinterleaveInputs(std::uint32_t half) {
  for (std::uint32_t slot = 0; slot < kMaxStreamDevices; ++slot) {
    std::uint32_t frameSlots[kHostChannels];
    std::uint32_t* hostBuffers[kHostChannels];
    SlotReader channels[kHostChannels];
    const std::uint32_t count = slotChannels(true, slot, frameSlots, hostBuffers);
    for (std::uint32_t i = 0; i < count; ++i) channels[i] = {frameSlots[i], hostBuffers[i]};
    deinterleaveSlots(slots_[slot].inputHalf[half], kFrameSlots, deviceFrames_, channels, count);
  }
}

void CZolAsioDriver::interleaveOutputs() {
  for (std::uint32_t slot = 0; slot < kMaxStreamDevices; ++slot) {
    std::uint32_t frameSlots[kHostChannels];
    std::uint32_t* hostBuffers[kHostChannels];
    SlotWriter channels[kHostChannels];
    const std::uint32_t count = slotChannels(false, slot, frameSlots, hostBuffers);
    for (std::uint32_t i = 0; i < count; ++i) channels[i] = {frameSlots[i], hostBuffers[i]};
    interleaveSlots(channels, count, deviceFrames_, kFrameSlots, slots_[slot].outputHalf[bufferIndex_]);
  }
}

void CZolAsioDriver::bufferSwitch() {
  if (state_ != RUNNING || stopping_.load() == 1) return;
  getSystemTimeStamp(&systemTime_);
  outputReadyCalled_ = false;
  samplePosition_ += hostBufferSize_;
  if (timeInfoMode_)
    callBufferSwitchTimeInfo();
  else
    callbacks_->bufferSwitch(static_cast<ASIOlong>(bufferIndex_), ASIOTrue);
  // Stopped from inside the callback: the device is stopped and the buffers may be gone.
  if (runStopped) return;
  if (outputReadyMode_) {
    // The host has filled this half (it said so, or will before the device needs it): send it now.
    writeOutputHalf();
    bufferIndex_ = 1 - bufferIndex_;
  } else {
    bufferIndex_ = 1 - bufferIndex_;
    writeOutputHalf();
  }
}

void CZolAsioDriver::callBufferSwitchTimeInfo() {
  getSamplePosition(&asioTime_.timeInfo.samplePosition, &asioTime_.timeInfo.systemTime);
  if (timeCodeRead_) {
    asioTime_.timeCode.timeCodeSamples.hi = 0;
    // Kept to the field's 32 bits by integer arithmetic: the sum passes 2^32 at DSD rates (and after a day
    // at 48 kHz), where a conversion from floating point would be undefined.
    asioTime_.timeCode.timeCodeSamples.lo = static_cast<ASIOulong>(
        std::uint64_t{sampleRate_} * 600 + asioTime_.timeInfo.samplePosition.lo);
  }
  callbacks_->bufferSwitchTimeInfo(&asioTime_, static_cast<ASIOlong>(bufferIndex_), ASIOTrue);
  asioTime_.timeInfo.flags &= ~static_cast<ASIOulong>(kSampleRateChanged | kClockSourceChanged);
}

bool CZolAsioDriver::outputHalfBusy(std::uint32_t half) const {
  for (std::uint32_t j = 0; j < slotCount(); ++j)
    if (!HasOverlappedIoCompleted(&slots_[j].writeOverlapped[half])) return true;
  return false;
}

void CZolAsioDriver::writeOutputHalf() {
  // A device without render has nothing to be written to; it refuses every WRITE.
  if (writeError_ || outputChannels_ == 0) return;
  // The kernel driver copies a WRITE's data when its render pass takes the request, so a half whose WRITE
  // of two switches ago is still pending is still being read: refilling it would send a buffer torn between
  // two switches. Completions queued for this thread run first; a half still busy after that is not sent
  // this time: idle bytes take its place.
  if (outputHalfBusy(bufferIndex_)) {
    SleepEx(0, TRUE);
    if (outputHalfBusy(bufferIndex_)) {
      writeSilentHalf();
      return;
    }
  }
  interleaveOutputs();
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    ++pendingWrites_;
    OVERLAPPED& o = slots_[j].writeOverlapped[bufferIndex_];
    o.Internal = o.InternalHigh = 0;
    o.hEvent = reinterpret_cast<HANDLE>(this);
    if (!WriteFileEx(slots_[j].channel, slots_[j].outputHalf[bufferIndex_], deviceFrames_ * kFrameBytes, &o,
                     &CZolAsioDriver::onWriteComplete)) {
      --pendingWrites_;
      setWriteError();
    }
  }
}

// The kernel places each WRITE right after the one before, not at a time of its own: a half not sent
// would move every later half one half earlier. A WRITE of idle bytes keeps its place instead.
void CZolAsioDriver::writeSilentHalf() {
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    OVERLAPPED* free = nullptr;
    while (free == nullptr) {
      for (OVERLAPPED& o : slots_[j].silentOverlapped)
        if (HasOverlappedIoCompleted(&o)) {
          free = &o;
          break;
        }
      if (free != nullptr) break;
      // Every one still in the kernel: the oldest completes when the render pass runs again.
      if (stopFlag_ || writeError_) return;
      SleepEx(1, TRUE);
    }
    ++pendingWrites_;
    free->Internal = free->InternalHigh = 0;
    free->hEvent = reinterpret_cast<HANDLE>(this);
    if (!WriteFileEx(slots_[j].channel, silentHalf_, deviceFrames_ * kFrameBytes, free,
                     &CZolAsioDriver::onWriteComplete)) {
      --pendingWrites_;
      setWriteError();
    }
  }
}

void CZolAsioDriver::onWriteComplete(DWORD error, DWORD, LPOVERLAPPED overlapped) {
  auto* driver = reinterpret_cast<CZolAsioDriver*>(overlapped->hEvent);
  if (error != 0) driver->setWriteError();
  --driver->pendingWrites_;
}

ASIOError CZolAsioDriver::outputReady() {
  // Only marks the half: the stream thread issues every write, so a write never races the host's copy.
  outputReadyMode_ = true;
  outputReadyCalled_ = true;
  return ASE_OK;
}

ASIOError CZolAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (stamp != nullptr) *stamp = systemTime_;
  if (position != nullptr) {
    const double two32 = 4294967296.0;
    position->hi = samplePosition_ >= two32 ? static_cast<ASIOulong>(std::floor(samplePosition_ / two32)) : 0;
    position->lo = static_cast<ASIOulong>(samplePosition_ - position->hi * two32);
  }
  return ASE_OK;
}
