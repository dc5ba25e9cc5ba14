// The driver object: creation (one per process), init with the device selection, the hidden window with
// its power and end-of-session messages, the settings thread, and destruction.
#include <atomic>
#include <cstring>

#include "asio/bulk/blk_driver.h"
#include "asio/bulk/blk_margins.h"
#include "asio/common/control_panel.h"
#include "asio/common/driver_window.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/settings_lock.h"
#include "include/named_objects.h"
#include "platform/trace/debug_print.h"

namespace {

// Set when CreateInstance makes the object and cleared at the end of its destructor; while it is
// set, CreateInstance refuses to make another.
std::atomic<CUnknown*> liveObject{nullptr};
// The window procedure's driver: one object per process.
std::atomic<CZolAsioDriver*> windowDriver{nullptr};

constexpr char16_t kWindowClassName[] = u"orvane_asio_blk";
// The resume poll timer's id, every 100 ms for at most 10 polls, so onResume waits about one
// second for the devices to power up.
constexpr UINT_PTR kResumeTimer = 1;
constexpr UINT kResumePollMs = 100;
constexpr std::uint32_t kMaxResumePolls = 10;

// Copies at most 128 chars including the terminator; a longer text is cut short.
void SetText(char* target, const char* text) { StringCchCopyA(target, 128, text); }

}  // namespace

CUnknown* CZolAsioDriver::CreateInstance(IUnknown* outer, HRESULT* result) {
  // A second object in the same process is refused with E_OUTOFMEMORY while the first one lives.
  if (liveObject.load() != nullptr) {
    if (result) *result = E_OUTOFMEMORY;
    return nullptr;
  }
  auto* driver = new CZolAsioDriver(outer);
  CUnknown* unknown = driver;
  liveObject = unknown;
  if (result) *result = S_OK;
  return unknown;
}

CZolAsioDriver::CZolAsioDriver(IUnknown* outer) : CUnknown("CZolAsioDriver", outer) {
  // Each array holds two halves of kHalfBytes / 4 words each, and the loop below points half 0 and
  // half 1 of slot 0 into it.
  inputHalves_ = new std::uint32_t[2 * kHalfBytes / 4];
  outputHalves_ = new std::uint32_t[2 * kHalfBytes / 4];
  Slot& slot = slots_[0];
  for (std::uint32_t h = 0; h < 2; ++h) {
    slot.inputHalf[h] = inputHalves_ + h * (kHalfBytes / 4);
    slot.outputHalf[h] = outputHalves_ + h * (kHalfBytes / 4);
    // Write completions get the driver back from hEvent in onWriteComplete, so these OVERLAPPEDs
    // carry the object pointer and no event.
    slot.writeOverlapped[h].hEvent = reinterpret_cast<HANDLE>(this);
  }
  for (OVERLAPPED& o : slot.silentOverlapped) o.hEvent = reinterpret_cast<HANDLE>(this);
}

HRESULT CZolAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The class id also serves as the interface id: a query with it returns the IASIO interface.
  if (IsEqualGUID(iid, CLSID_OrvaneAsioBulk)) return GetInterface(static_cast<IASIO*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void CZolAsioDriver::getDriverName(char* name) { StringCchCopyA(name, 32, "ORVANE ASIO Device (Bulk)"); }
ASIOlong CZolAsioDriver::getDriverVersion() { return 1; }
// The host's buffer is taken to be at least 124 chars, while SetText writes up to 128.
void CZolAsioDriver::getErrorMessage(char* text) { StringCchCopyA(text, 124, errorText_); }

ASIOError CZolAsioDriver::controlPanel() {
  launchControlPanel(0);
  return ASE_OK;
}

ASIOBool CZolAsioDriver::init(void*) {
  // Only a freshly loaded object initializes; a second init call fails and leaves an error text.
  if (state_ != LOADED) {
    SetText(errorText_, "ASIO driver was initialized before this time.\n");
    return ASIOFalse;
  }
  // Any earlier lock handle is dropped before a fresh one is made; closeDeviceHandles,
  // selectDevices and the settings thread all take this lock.
  closeAndClearHandle(settingsLock_);
  settingsLock_ = createSharedMutex(kBulkSettingsLockMutexName, true);
  if (settingsLock_ == nullptr) return ASIOFalse;
  // Manual reset, so the event stays signaled once the window thread sets it and init's wait
  // cannot miss it.
  windowReady_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (windowReady_ == nullptr) {
    SetText(errorText_, "No sufficient system resource\n");
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 1, GetLastError());
    failInit();
    return ASIOFalse;
  }
  hostMutex_ = CreateMutexW(nullptr, TRUE, kBulkAsioHostMutexName);
  // An existing mutex of this name fails init at step 2, so only one driver instance holds the
  // host mutex at a time; failInit closes the handle obtained.
  if (hostMutex_ == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 2, GetLastError());
    failInit();
    return ASIOFalse;
  }
  // Auto-reset and initially signaled. The transfer-count thread and the destructor wait on it
  // only after taking counterPending.
  slots_[0].counterOverlapped.hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (slots_[0].counterOverlapped.hEvent == nullptr) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 3, GetLastError());
    failInit();
    return ASIOFalse;
  }
  windowThread_ = CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::windowThread>, this, 0, &windowThreadId_);
  if (windowThread_ == nullptr) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 4, GetLastError());
    failInit();
    return ASIOFalse;
  }
  // The window thread sets this event either once the window exists or after it gives up with
  // window_ null, so this wait always returns; a null window_ then means failure.
  WaitForSingleObject(windowReady_, INFINITE);
  if (window_ == nullptr) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 5, GetLastError());
    failInit();
    return ASIOFalse;
  }
  pendingRate_ = 0;
  deviceCount_ = 0;
  selectDevices();
  DbgPrint("orvane_asio_blk: %u devices, selected %d\n", deviceList_.count(), deviceList_.currentIndex());
  // Any handles left from earlier are closed so openDeviceHandles starts from empty slots; it
  // succeeds if at least one slot opens.
  closeDeviceHandles();
  if (!openDeviceHandles()) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 6, GetLastError());
    failInit();
    return ASIOFalse;
  }
  readMarginFormulas(kBulkServiceName);
  std::uint32_t speed = 0;
  if (!queryBusSpeed(0, &speed)) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 7, GetLastError());
    failInit();
    return ASIOFalse;
  }
  busSpeed_ = speed;
  // Every further slot must report the same bus speed as slot 0, or init fails at step 8.
  for (std::uint32_t j = 1; j < slotCount(); ++j) {
    std::uint32_t other = 0;
    if (!queryBusSpeed(j, &other) || other != busSpeed_) {
      DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 8, GetLastError());
      failInit();
      return ASIOFalse;
    }
  }
  sampleType_ = getSampleType();
  // A negative sample type means the device's bit depth has no ASIO type.
  if (sampleType_ < 0) {
    SetText(errorText_, "Unsupported bits per sample.\n");
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 9, GetLastError());
    failInit();
    return ASIOFalse;
  }
  // Set so that a stream thread started before startStreaming clears the flag returns at once.
  stopFlag_ = 1;
  stopMutex_ = CreateMutexW(nullptr, FALSE, nullptr);
  if (stopMutex_ == nullptr || !events_.create()) {
    SetText(errorText_, "Memories are not enough.\n");
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 10, GetLastError());
    failInit();
    return ASIOFalse;
  }
  HANDLE listener, changed, quit;
  // Checked here so that init fails before the settings thread starts, rather than that thread
  // ending silently with -1.
  if (!events_.getSettingsHandles(&listener, &changed, &quit)) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 11, GetLastError());
    failInit();
    return ASIOFalse;
  }
  settingsThread_ = CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::settingsWatchThread>, this, 0,
                                 &settingsThreadId_);
  if (settingsThread_ == nullptr) {
    DbgPrint("orvane_asio_blk: init step %d failed, error %lu\n", 12, GetLastError());
    failInit();
    return ASIOFalse;
  }
  state_ = INITIALIZED;
  ioFormat_.FormatType = kASIOPCMFormat;
  // DSD counts as supported when every slot accepted the mode or a slot reported busy;
  // startStreaming then needs setDsdModeAll to succeed.
  dsdModeSupported_ = setDsdModeAll() || GetLastError() == static_cast<DWORD>(ERROR_BUSY);
  return ASIOTrue;
}

// A failed init leaves nothing running that uses what it closes: the window thread ends first.
void CZolAsioDriver::failInit() {
  endWindowThread();
  closeDeviceHandles();
  events_.close();
  closeAndClearHandle(windowReady_);
  closeAndClearHandle(stopMutex_);
  closeAndClearHandle(hostMutex_);
  closeAndClearHandle(slots_[0].counterOverlapped.hEvent);
  // Closed last, because closeDeviceHandles above still takes this lock.
  closeAndClearHandle(settingsLock_);
}

void CZolAsioDriver::endWindowThread() { EndMessageWindowThread(window_, windowThreadId_, windowThread_); }

bool CZolAsioDriver::selectDevices() {
  ScopedMutex lock(&settingsLock_);
  // The buffer is zeroed and then cut at kSelectedIdMaxChars, so the id stays terminated even when
  // the stored value fills the buffer.
  std::memset(selectedInstanceId_, 0, sizeof selectedInstanceId_);
  settings_.getValue(kSettingSelected, selectedInstanceId_, sizeof selectedInstanceId_);
  selectedInstanceId_[kSelectedIdMaxChars] = 0;
  deviceList_.makeActiveDeviceList();
  // One device slot: only the selected device streams, whatever else is plugged.
  deviceCount_ = deviceList_.count() < kMaxStreamDevices ? deviceList_.count() : kMaxStreamDevices;
  deviceList_.selectByInstanceId(selectedInstanceId_);
  BlkDeviceRecord* current = deviceList_.getCurrent();
  bool writeBack = false;
  // When the stored id matches no present device, the first device is chosen and its id is written
  // back to the settings below.
  if (current == nullptr && deviceList_.count() != 0) {
    deviceList_.selectAt(0);
    current = deviceList_.getAt(0);
    writeBack = true;
  }
  if (current != nullptr) {
    bufferSizeIndex_ = settings_.getBufferSizeIndex();
    const std::uint32_t stored = settings_.getSamplingRate();
    // An unreadable rate leaves the default in place rather than asking the device for 0 Hz.
    sampleRate_ = stored != 0 ? stored : 44100;
    std::uint32_t lookupRate = sampleRate_;
    // DSD sample types look up the device format at a 32nd of the rate, e.g. 2822400 Hz looks up
    // 88200 Hz.
    if (isDsd() && (sampleType_ == ASIOSTDSDInt8LSB1 || sampleType_ == ASIOSTDSDInt8MSB1)) lookupRate /= 32;
    if (setDeviceRate(sampleRate_)) {
      StreamFormatRecord summary{};
      // Channels = device count × the format's maximum channels, capped at kHostChannels; a format
      // the device cannot report gives 0.
      auto channels = [&](std::uint32_t direction) -> std::uint16_t {
        if (!current->getFormatSummary(direction, lookupRate, &summary)) return 0;
        const std::uint32_t n = deviceCount_ * summary.maximumChannels;
        return static_cast<std::uint16_t>(n < kHostChannels ? n : kHostChannels);
      };
      outputChannels_ = channels(0);
      inputChannels_ = channels(1);
      bitsPerSample_ = 32;
    } else {
      inputChannels_ = outputChannels_ = 0;
    }
    if (writeBack) {
      StringCchCopyW(selectedInstanceId_, kSelectedIdBufferChars, current->instanceId);
      settings_.setValue(kSettingSelected, selectedInstanceId_,
                         static_cast<DWORD>(lstrlenW(selectedInstanceId_)) * sizeof(WCHAR));
    }
  } else {
    // No device present: the defaults stand and there are no channels, so openDeviceHandles finds
    // nothing to open.
    bufferSizeIndex_ = 7;
    sampleRate_ = 44100;
    inputChannels_ = outputChannels_ = 0;
    selectedInstanceId_[0] = 0;
    bitsPerSample_ = 32;
  }
  // With 32 bits per sample this gives 4 bytes.
  bytesPerSample_ = bitsPerSample_ / 8;
  return current != nullptr;
}

DWORD CZolAsioDriver::windowThread() {
  AsioSession session;
  if (!session.open(kBulkAsioSessionMutexName, kBulkAsioSessionEventName, &settingsLock_)) {
    SetText(errorText_, "No sufficient system resource\n");
  } else {
    // Once the window exists, the callback publishes its handle and wakes init; the message loop
    // then runs until the thread is ended.
    RunMessageWindow(kWindowClassName, &CZolAsioDriver::windowProc, this, [this](HWND hwnd) {
      window_ = hwnd;
      SetEvent(windowReady_);
    });
  }
  session.close(&settingsLock_);
  // Cleared and signaled on every exit path, so init never waits forever even when the session
  // fails to open.
  window_ = nullptr;
  SetEvent(windowReady_);
  return 0;
}

LRESULT CZolAsioDriver::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Read before the switch; it stays null until WM_CREATE stores the pointer passed as the create
  // parameter.
  CZolAsioDriver* driver = windowDriver.load();
  switch (message) {
    case WM_CREATE:
      windowDriver = static_cast<CZolAsioDriver*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      return 0;
    case WM_POWERBROADCAST:
      if (driver != nullptr && wParam == PBT_APMSUSPEND) driver->onSuspend();
      if (driver != nullptr && wParam == PBT_APMRESUMEAUTOMATIC) driver->onResume();
      return 0;
    case WM_TIMER:
      // The resume timer brings the poll back into onResume until the devices are powered or the
      // poll limit is reached.
      if (driver != nullptr && wParam == kResumeTimer) driver->onResume();
      return 0;
    case WM_QUERYENDSESSION: return 0;
    case WM_ENDSESSION:
      // A session that ends stops a running stream from the window thread.
      if (driver != nullptr) driver->stop();
      return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void CZolAsioDriver::onSuspend() {
  // The state is recorded on every suspend, but only a running stream is stopped and gets its poll
  // count reset.
  stateAtSuspend_ = state_;
  if (state_ == RUNNING) {
    resumePolls_ = 0;
    stop();
  }
}

void CZolAsioDriver::onResume() {
  if (stateAtSuspend_ != RUNNING || resumePolls_ >= kMaxResumePolls) return;
  ++resumePolls_;
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    BOOL on = FALSE;
    // A slot whose power state cannot be read, or that is still off, arms the timer again and ends
    // this poll.
    if (!GetDevicePowerState(slots_[j].channel, &on) || !on) {
      SetTimer(window_, kResumeTimer, kResumePollMs, nullptr);
      return;
    }
  }
  KillTimer(window_, kResumeTimer);
  // Restarted once: a later resume event finds nothing to do.
  stateAtSuspend_ = state_;
  // false keeps the sample position and buffer index, so the host's timeline continues; if the
  // restart fails, the host is asked to reset.
  if (startStreaming(false) != ASE_OK) requestReset();
}

DWORD CZolAsioDriver::settingsWatchThread() {
  HANDLE listener, changed, quit;
  if (!events_.getSettingsHandles(&listener, &changed, &quit)) return static_cast<DWORD>(-1);
  // Signaled while the thread watches and reset when it leaves.
  SetEvent(listener);
  DWORD result = 0;
  for (;;) {
    // quit comes first, so when both events are set the wait reports quit and the loop ends.
    HANDLE waits[2] = {quit, changed};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_OBJECT_0 + 1) {
      result = static_cast<DWORD>(-2);
      continue;
    }
    ScopedMutex lock(&settingsLock_);
    const bool indexChanged = settings_.getBufferSizeIndex() != bufferSizeIndex_;
    const std::uint32_t rate = sampleRate_;
    // A result above zero is taken to mean that the stored value differs from the one in use.
    const bool rateChanged = settings_.compareValue(kSettingSamplingRate, &rate, sizeof rate) > 0;
    const bool selectedChanged =
        settings_.compareValue(kSettingSelected, selectedInstanceId_,
                               static_cast<DWORD>(lstrlenW(selectedInstanceId_)) * sizeof(WCHAR)) > 0;
    if (!indexChanged && !rateChanged && !selectedChanged) continue;
    // With host callbacks set, a new rate goes through setSampleRate; a new buffer size only asks
    // the host to reset, and the rate and selection steps below are skipped for that event.
    if (callbacks_ != nullptr) {
      const std::uint32_t stored = settings_.getSamplingRate();
      if (rateChanged && stored != 0 && stored != sampleRate_) setSampleRate(stored);
      if (indexChanged) {
        if (state_ == PREPARED || state_ == RUNNING) requestReset();
        continue;
      }
    } else if (indexChanged) {
      // Without a host, the new values are just taken over for the next selection.
      bufferSizeIndex_ = settings_.getBufferSizeIndex();
    }
    if (rateChanged) {
      const std::uint32_t stored = settings_.getSamplingRate();
      if (stored != 0) sampleRate_ = stored;
    }
    if (selectedChanged) {
      settings_.getValue(kSettingSelected, selectedInstanceId_, sizeof selectedInstanceId_);
      selectedInstanceId_[kSelectedIdMaxChars] = 0;
      // Only the selection changes here; the open device handles keep the device chosen at init.
      deviceList_.selectByInstanceId(selectedInstanceId_);
    }
  }
  ResetEvent(listener);
  return result;
}

CZolAsioDriver::~CZolAsioDriver() {
  // The window thread calls stop and start on this object: it ends before anything it uses goes. Any of
  // the object's threads may be the one running this destructor (the host released the object on it).
  endWindowThread();
  // Every join below is skipped when the destructor runs on the thread it would wait for.
  const DWORD self = GetCurrentThreadId();
  if (errorThread_ != nullptr) {
    if (self != errorThreadId_) WaitForSingleObject(errorThread_, INFINITE);
    closeAndClearHandle(errorThread_);
  }
  // A running stream is stopped first, then its prepared buffers are disposed.
  if (state_ == RUNNING) stop();
  if (state_ == PREPARED) disposeBuffers();
  if (settingsThread_ != nullptr) {
    // The quit event ends the settings thread's wait loop.
    SetEvent(events_.quitEvent());
    if (self != settingsThreadId_) WaitForSingleObject(settingsThread_, INFINITE);
    closeAndClearHandle(settingsThread_);
  }
  if (streamThread_ != nullptr) {
    // Setting the flag makes a stream thread still alive leave its loop before the join.
    stopFlag_ = 1;
    if (self != streamThreadId_) WaitForSingleObject(streamThread_, INFINITE);
    closeAndClearHandle(streamThread_);
  }
  joinPredecessor();
  // The devices are put back into PCM mode before their handles close.
  if (isDsd()) {
    ioFormat_.FormatType = kASIOPCMFormat;
    setDsdModeAll();
  }
  if (settingsLock_ != nullptr) {
    ScopedMutex lock(&settingsLock_);
    const std::uint32_t stored = settings_.getSamplingRate();
    // A stored DSD rate is kept as a 32nd of itself, e.g. 2822400 becomes 88200, so the next load
    // starts from a PCM rate.
    if (stored >= kDsdRates[0]) {
      settings_.setSamplingRate(stored >> 5);
      sampleRate_ = stored >> 5;
    }
  }
  events_.close();
  closeAndClearHandle(stopMutex_);
  closeDeviceHandles();
  closeAndClearHandle(windowReady_);
  // A transfer-count request still pending is waited out before its event is closed and the slot
  // memory goes.
  if (slots_[0].counterPending.exchange(0) != 0) WaitForSingleObject(slots_[0].counterOverlapped.hEvent, INFINITE);
  closeAndClearHandle(slots_[0].counterOverlapped.hEvent);
  closeAndClearHandle(hostMutex_);
  closeAndClearHandle(settingsLock_);
  windowDriver = nullptr;
  // Cleared only after all teardown, so a new object can be created only once this one is gone.
  liveObject = nullptr;
  // Freed last, after the device handles are closed and the stream thread has ended.
  delete[] inputHalves_;
  delete[] outputHalves_;
}
