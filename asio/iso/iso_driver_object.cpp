// The driver object: creation (one per process), init with the window thread and the settings-watch
// thread, device selection and opening, the reset request, the informational calls and destruction.
#include <atomic>
#include <cstring>

#include "asio/common/control_panel.h"
#include "asio/common/driver_window.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/settings_lock.h"
#include "asio/iso/iso_driver.h"
#include "include/named_objects.h"
#include "platform/trace/debug_print.h"

namespace {

// The one live driver object. CreateInstance refuses a second while this is set, and the
// destructor clears it.
std::atomic<CUnknown*> liveObject{nullptr};
// The window procedure's driver: one object per process.
std::atomic<CZolAsioDriver*> windowDriver{nullptr};

constexpr char16_t kWindowClassName[] = u"ORVANE_ASIO";
constexpr UINT_PTR kResumeTimer = 1;
constexpr UINT_PTR kSuspendSwitchTimer = 2;
constexpr DWORD kDeviceReadyMs = 3000;

// Writes up to 128 chars into the error text, though getErrorMessage hands back at most 124.
void setText(char* target, const char* text) { StringCchCopyA(target, 128, text); }

// Used by rewriteStoredRate to tell a known PCM rate from any other stored value.
bool isPcmRate(std::uint32_t rate) {
  for (std::uint32_t r : kCandidateRates)
    if (r == rate) return true;
  return false;
}

}  // namespace

CUnknown* CZolAsioDriver::CreateInstance(IUnknown* outer, HRESULT* result) {
  // A second object in the process is refused with E_OUTOFMEMORY.
  if (liveObject.load() != nullptr) {
    if (result) *result = E_OUTOFMEMORY;
    return nullptr;
  }
  CUnknown* unknown = new CZolAsioDriver(outer);
  liveObject = unknown;
  if (result) *result = S_OK;
  return unknown;
}

// Device enumeration looks only for devices of the isoch service name, and PCM is the starting
// format.
CZolAsioDriver::CZolAsioDriver(IUnknown* outer) : CUnknown("CZolAsioDriver", outer) {
  deviceList_.addServiceName(kIsoServiceName);
  ioFormat_.FormatType = kASIOPCMFormat;
}

HRESULT CZolAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Only the driver's own CLSID yields the IASIO interface; every other IID goes to the base
  // class.
  if (IsEqualGUID(iid, CLSID_OrvaneAsioIso)) return GetInterface(static_cast<IASIO*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void CZolAsioDriver::getDriverName(char* name) { StringCchCopyA(name, 32, "ORVANE ASIO Device (Isoch)"); }
ASIOlong CZolAsioDriver::getDriverVersion() { return 1; }
void CZolAsioDriver::getErrorMessage(char* text) { StringCchCopyA(text, 124, errorText_); }

ASIOError CZolAsioDriver::controlPanel() { return launchControlPanel(0) ? ASE_OK : ASE_NotPresent; }

// Runs in a fixed order: lock and events, window thread, settings events, device selection, sample
// type, stream lock, then the settings thread. Any failure undoes the steps through failInit and
// leaves the state LOADED.
ASIOBool CZolAsioDriver::init(void*) {
  if (state_ != LOADED) {
    setText(errorText_, "ASIO driver was initialized before this time.\n");
    return ASIOFalse;
  }
  pendingRate_ = 0;
  // The settings lock is a mutex created by name.
  settingsLock_ = createSharedMutex(kSettingsLockMutexName, false);
  if (settingsLock_ != nullptr) {
    streamStarted_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    windowReady_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  if (settingsLock_ == nullptr || streamStarted_ == nullptr || windowReady_ == nullptr) {
    setText(errorText_, "No sufficient system resource\n");
    failInit();
    return ASIOFalse;
  }
  windowThread_ = CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::windowThread>, this, 0, &windowThreadId_);
  if (windowThread_ == nullptr) {
    setText(errorText_, "No sufficient system resource\n");
    failInit();
    return ASIOFalse;
  }
  // The window thread signals this once the window exists, or when it exits. A null window_ tells
  // which of the two happened.
  WaitForSingleObject(windowReady_, INFINITE);
  if (window_ == nullptr) {
    failInit();
    return ASIOFalse;
  }
  if (!settings_.createEvents()) {
    setText(errorText_, "No sufficient system resource\n");
    failInit();
    return ASIOFalse;
  }
  // Fills the channel counts, rate range, rate and bit depth that the following checks read.
  selectDevice();
  if (deviceList_.devices.empty()) {
    setText(errorText_, "No device\n");
    failInit();
    return ASIOFalse;
  }
  if (inputCount_ == 0 && outputCount_ == 0) {
    setText(errorText_, "No channel\n");
    failInit();
    return ASIOFalse;
  }
  sampleType_ = getSampleType();
  if (sampleType_ < 0) {
    setText(errorText_, "Unsupported bits per sample.\n");
    failInit();
    return ASIOFalse;
  }
  // Initialized once. The flag lets the destructor delete the lock only if it was made.
  if (!streamLockReady_) {
    InitializeCriticalSection(&streamLock_);
    streamLockReady_ = true;
  }
  // Gives the settings thread the listener, changed and quit events it waits on.
  if (!settings_.copyHandles(threadEvents_)) {
    failInit();
    return ASIOFalse;
  }
  settingsThread_ = CreateThread(nullptr, 0, &ownThreadEntry<&CZolAsioDriver::settingsWatchThread>, this, 0,
                                 &settingsThreadId_);
  if (settingsThread_ == nullptr) {
    failInit();
    return ASIOFalse;
  }
  state_ = INITIALIZED;
  ioFormat_.FormatType = kASIOPCMFormat;
  // DSD support is probed once here, and kAsioSetIoFormat and kAsioCanDoIoFormat read the stored
  // answer.
  deviceDsdSupported_ = static_cast<std::uint32_t>(devices_.dsdSupportedAll());
  return ASIOTrue;
}

// Undoes what init started; an open device stays open until the object goes.
void CZolAsioDriver::failInit() {
  // Stops the threads before closing the events and the lock they use.
  endWindowThread();
  closeAndClearHandle(streamStarted_);
  closeAndClearHandle(windowReady_);
  endSettingsThread();
  threadEvents_ = SYNCOBJ_ASIO{};
  settings_.closeHandles();
  closeAndClearHandle(settingsLock_);
}

void CZolAsioDriver::endWindowThread() { EndMessageWindowThread(window_.load(), windowThreadId_, windowThread_); }

void CZolAsioDriver::endSettingsThread() {
  if (settingsThread_ == nullptr) return;
  // Wakes the settings thread's wait at index 0, which ends its loop.
  SetEvent(threadEvents_.quitEvent);
  // Released on the settings thread: it ends once this destructor returns.
  if (settingsThreadId_ != GetCurrentThreadId()) WaitForSingleObject(settingsThread_, INFINITE);
  closeAndClearHandle(settingsThread_);
}

void CZolAsioDriver::endOwnThread(CZolAsioDriver* driver) {
  // The object is deleted only when leave() reports this was the last hold.
  if (driver->ownThreadRelease_.leave()) delete driver;
}

DWORD CZolAsioDriver::windowThread() {
  // The host mutex is created already owned. If the name existed before, another host holds it and
  // the driver stays unusable.
  HANDLE hostMutex = CreateMutexW(nullptr, TRUE, kAsioHostMutexName);
  const bool hostOwned = hostMutex != nullptr && GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS);
  AsioSession session;
  if (!hostOwned) {
    setText(errorText_, "Used by another ASIO host\n");
  } else {
    // The callback publishes the window and signals init once it exists, and the message loop then
    // runs until a quit message.
    const bool ran = session.open(kAsioSessionMutexName, kAsioSessionEventName, &settingsLock_) &&
                     RunMessageWindow(kWindowClassName, &CZolAsioDriver::windowProc, this, [this](HWND hwnd) {
                       window_ = hwnd;
                       SetEvent(windowReady_);
                     });
    if (!ran) setText(errorText_, "No sufficient system resource\n");
  }
  session.close(&settingsLock_);
  if (hostOwned) ReleaseMutex(hostMutex);
  if (hostMutex != nullptr) CloseHandle(hostMutex);
  // Cleared and signalled again, so that an init still waiting wakes and sees the failure.
  window_ = nullptr;
  SetEvent(windowReady_);
  return 0;
}

// The driver pointer arrives with WM_CREATE. Messages before that find it null and are ignored.
LRESULT CZolAsioDriver::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
      // The resume timer polls device power after a resume. The suspend-switch timer keeps calling
      // bufferSwitch without output while the stream is suspended.
      if (driver != nullptr && wParam == kResumeTimer) driver->onResume();
      if (driver != nullptr && wParam == kSuspendSwitchTimer) driver->timerBufferSwitch();
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

DWORD CZolAsioDriver::settingsWatchThread() {
  const SYNCOBJ_ASIO& events = threadEvents_;
  if (events.listenerEvent == nullptr || events.changedEvent == nullptr || events.quitEvent == nullptr)
    return 1;
  SetEvent(events.listenerEvent);
  for (;;) {
    HANDLE waits[2] = {events.quitEvent, events.changedEvent};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // Anything other than the changed event, including quit and a failed wait, ends the loop.
    if (w != WAIT_OBJECT_0 + 1) break;
    ScopedMutex lock(&settingsLock_);
    const std::uint32_t index = settings_.getBufferSizeIndex();
    const std::uint32_t rate = settings_.getSamplingRate();
    WCHAR selected[kSelectedIdBufferChars] = {};
    settings_.getSelected(selected, kSelectedIdBufferChars);
    const bool indexChanged = index != bufferSizeIndex_;
    const bool rateChanged = rate != sampleRate_;
    const bool selectedChanged = lstrcmpW(selected, selectedId_) != 0;
    if (!indexChanged && !rateChanged && !selectedChanged) continue;
    // With buffers created, the new index and rate are only recorded and the host is asked to
    // reset, with reason 1 for a rate change and 0 otherwise. Without a host, the device is
    // selected anew at once.
    if (callbacks_.load() != nullptr) {
      if (indexChanged) bufferSizeIndex_ = index;
      if (rateChanged) storedRate_ = rate;
      requestReset(rateChanged ? 1 : 0);
    } else {
      selectDevice();
    }
  }
  // Clears the listener flag that was set at start.
  ResetEvent(events.listenerEvent);
  return 0;
}

void CZolAsioDriver::selectDevice() {
  ScopedMutex lock(&settingsLock_);
  std::memset(selectedId_, 0, sizeof selectedId_);
  settings_.getSelected(selectedId_, kSelectedIdBufferChars);
  devices_.closeAll();
  deviceList_.enumerateDevices();
  if (deviceList_.devices.empty()) {
    // With no device present the driver falls back to ladder index 7, no channels, no rate range
    // and 32-bit samples.
    bufferSizeIndex_ = 7;
    inputCount_ = outputCount_ = 0;
    rateRange_[0] = rateRange_[1] = 0;
    selectedId_[0] = 0;
    bitsPerSample_ = 32;
  } else {
    const bool found = deviceList_.selectByInstanceId(selectedId_);
    // A stored instance id that is no longer present falls back to the first device, and that
    // device's id is written back to the settings.
    if (!found) deviceList_.selectAt(0);
    bufferSizeIndex_ = settings_.getBufferSizeIndex();
    sampleRate_ = storedRate_ = settings_.getSamplingRate();
    openSelectedDevice();
    if (!found) {
      StringCchCopyW(selectedId_, kSelectedIdBufferChars, deviceList_.getCurrent()->instanceId);
      settings_.setSelected(selectedId_);
    }
  }
  // For example, 24 bits become 3 bytes per sample.
  bytesPerSample_ = bitsPerSample_ / 8;
}

int CZolAsioDriver::openSelectedDevice() {
  ScopedMutex lock(&settingsLock_);
  devices_.closeAll();
  // Every failure closes the devices and zeroes both counts, which getChannels then reports as
  // ASE_NotPresent.
  auto fail = [&] {
    devices_.closeAll();
    inputCount_ = outputCount_ = 0;
    return 0;
  };
  CDevInfo* current = deviceList_.getCurrent();
  if (current == nullptr) return fail();
  if (!devices_.openDevice(current->path, current->instanceId, current->description)) return fail();
  const auto [lowest, highest] = devices_.commonRange();
  rateRange_[0] = lowest;
  rateRange_[1] = highest;
  // A zero bound means the opened devices share no usable rate range.
  if (lowest == 0 || highest == 0) return fail();
  std::uint32_t divisor = 1;
  if (isDsd()) {
    if (sampleType_ != ASIOSTDSDInt8LSB1 && sampleType_ != ASIOSTDSDInt8MSB1) return fail();
    divisor = 32;
  }
  // The stored rate is clamped into the common range. With a range of 44100..96000, 192000 becomes
  // 96000. A DSD rate is clamped at 1/32 and multiplied back afterwards.
  std::uint32_t rate = sampleRate_ / divisor;
  if (rate < lowest) rate = lowest;
  if (rate > highest) rate = highest;
  if (!devices_.setRateAll(rate)) return fail();
  sampleRate_ = divisor * rate;
  inputCount_ = devices_.totalInputChannels();
  outputCount_ = devices_.totalOutputChannels();
  // Takes the lowest bit depth any opened device reports.
  bitsPerSample_ = devices_.minBits();
  if (!devices_.acquireAll()) return fail();
  return 1;
}

int CZolAsioDriver::checkDevice() {
  if (state_ == LOADED) return 0;
  if (devices_.pingAll()) return 1;
  // If the device does not answer before buffers exist, it is reopened. Once buffers exist, the
  // host is asked for a reset instead.
  if (state_ == INITIALIZED) return openSelectedDevice();
  requestReset(1);
  return 0;
}

ASIOlong CZolAsioDriver::requestReset(std::uint32_t reason) {
  ScopedMutex lock(&settingsLock_);
  ASIOCallbacks* callbacks = callbacks_.load();
  // Returns 0 and records no reason when no host callback can receive the request.
  if (callbacks == nullptr || callbacks->asioMessage == nullptr) return 0;
  resetReason_ = reason;
  return callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

int CZolAsioDriver::waitDeviceReady(DWORD milliseconds) {
  // GetTickCount64 keeps the deadline free of 32-bit wrap. With 3000 ms that allows about 30
  // polls.
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (;;) {
    BOOL on = FALSE;
    if (!devices_.getPowerStateAll(&on)) return 0;
    if (on) return 1;
    if (GetTickCount64() >= end) return 0;
    Sleep(100);
  }
}

// A DSD rate or one no device offers must not be what the next session opens with.
void CZolAsioDriver::rewriteStoredRate() {
  if (settingsLock_ == nullptr) return;
  ScopedMutex lock(&settingsLock_);
  const std::uint32_t stored = settings_.getSamplingRate();
  std::uint32_t replaced = stored;
  bool dsd = false;
  // A stored DSD rate is divided by 32, so 5644800 becomes 176400. Any other rate missing from
  // kCandidateRates becomes 44100.
  for (std::uint32_t r : kIsoDsdRates) dsd = dsd || r == stored;
  if (dsd)
    replaced = stored / 32;
  else if (!isPcmRate(stored))
    replaced = 44100;
  if (replaced == stored) return;
  settings_.setSamplingRate(replaced);
  sampleRate_ = storedRate_ = replaced;
}

CZolAsioDriver::~CZolAsioDriver() {
  // The stream is stopped and the buffers disposed first, so the threads and devices closed below
  // are idle.
  if (state_ == RUNNING || state_ == SUSPENDED) stop();
  if (state_ == PREPARED) disposeBuffers();
  // Runs while the settings lock still exists, because it returns at once without it.
  rewriteStoredRate();
  endWindowThread();
  joinStreamThread();
  // Released on its own stream thread: only that run is left, and it ends once this returns.
  for (const RetiredRun& r : retired_) {
    CloseHandle(r.thread);
    CloseHandle(r.quit);
  }
  retired_.clear();
  closeAndClearHandle(streamStarted_);
  closeAndClearHandle(windowReady_);
  endSettingsThread();
  settings_.closeHandles();
  closeAndClearHandle(settingsLock_);
  freeHostBuffers();
  devices_.closeAll();
  if (streamLockReady_) DeleteCriticalSection(&streamLock_);
  // Clearing both globals last lets a later CreateInstance succeed, and the window procedure stops
  // reaching this object.
  windowDriver = nullptr;
  liveObject = nullptr;
}
