// A small in-process ASIO driver for tests of registration, COM activation and the simulated hosts. It
// registers itself with the shared registration code, holds a machine-wide host lock like the real
// drivers, and streams in loopback: the inputs of each buffer switch carry what the host wrote to the
// outputs one switch before. Its stream thread is paced by the machine clock.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "asio/common/control_panel.h"
#include "asio/common/registration.h"
#include "asio/common/time_stamp.h"
#include "platform/asio/asio.h"
#include "platform/com/com_base.h"
#include <thread>

#include "platform/km/clock.h"
#include "platform/win32/windows.h"
#include "tests/asio/common/fake_driver_ids.h"

namespace {

constexpr ASIOlong kInputs = 2;
constexpr ASIOlong kOutputs = 2;
constexpr ASIOlong kMinSize = 32;
constexpr ASIOlong kMaxSize = 4096;
constexpr ASIOlong kPreferredSize = 256;
constexpr ASIOlong kGranularity = 16;
constexpr double kRates[] = {44100.0, 48000.0, 88200.0, 96000.0};

enum class State { Loaded, Initialized, Prepared, Running };

class FakeAsioDriver : public IASIO, public CUnknown {
 public:
  explicit FakeAsioDriver(IUnknown* outer) : CUnknown("FakeAsioDriver", outer) {}
  ~FakeAsioDriver() override {
    // A host may release without stopping or disposing.
    if (state_ == State::Running) stop();
    if (state_ == State::Prepared) disposeBuffers();
    joinStream();
    closeAndClear(hostLock_);
  }

  DECLARE_IUNKNOWN

  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, CLSID_FakeAsio)) return GetInterface(static_cast<IASIO*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }

  ASIOBool init(void*) override {
    if (state_ != State::Loaded) {
      setError("ASIO driver was initialized before this time.\n");
      return ASIOFalse;
    }
    hostLock_ = CreateMutexW(nullptr, TRUE, kFakeHostLockName);
    if (hostLock_ == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      closeAndClear(hostLock_);
      setError("Used by another ASIO host\n");
      return ASIOFalse;
    }
    sampleBytes_ = readSampleBytes();
    state_ = State::Initialized;
    return ASIOTrue;
  }
  void getDriverName(char* name) override { StringCchCopyA(name, 32, "ORVANE Fake ASIO"); }
  ASIOlong getDriverVersion() override { return 1; }
  void getErrorMessage(char* text) override { StringCchCopyA(text, 124, error_); }

  ASIOError start() override {
    if (state_ != State::Prepared) return ASE_InvalidMode;
    position_ = 0;
    index_ = 0;
    switches_ = 0;
    readFault();
    joinStream();
    begin_ = platform::km::clock::Now();  // the schedule starts now, however late the thread runs
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state_ = State::Running;
    stream_ = CreateThread(nullptr, 0, &FakeAsioDriver::streamThread, this, 0, &streamThreadId_);
    return stream_ ? ASE_OK : ASE_HWMalfunction;
  }

  ASIOError stop() override {
    if (state_ != State::Running) return ASE_OK;
    state_ = State::Prepared;
    SetEvent(stopEvent_);
    // Called from inside a buffer switch, the thread ends on its own once the callback returns, still
    // using its stop event; whoever comes next (dispose, a new start, release) joins it.
    if (GetCurrentThreadId() != streamThreadId_) joinStream();
    return ASE_OK;
  }

  // The stream thread runs this library's code: it must be gone before the library can be unloaded.
  void joinStream() {
    if (stream_ != nullptr && GetCurrentThreadId() != streamThreadId_) WaitForSingleObject(stream_, INFINITE);
    closeAndClear(stream_);
    closeAndClear(stopEvent_);
  }

  ASIOError getChannels(ASIOlong* inputs, ASIOlong* outputs) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    if (inputs) *inputs = kInputs;
    if (outputs) *outputs = kOutputs;
    return ASE_OK;
  }
  ASIOError getLatencies(ASIOlong* input, ASIOlong* output) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    ASIOlong size = size_ ? size_ : kPreferredSize;
    if (input) *input = size;
    if (output) *output = 2 * size;
    return ASE_OK;
  }
  ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred,
                          ASIOlong* granularity) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    *minSize = kMinSize;
    *maxSize = kMaxSize;
    *preferred = kPreferredSize;
    *granularity = kGranularity;
    return ASE_OK;
  }
  ASIOError canSampleRate(ASIOSampleRate rate) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    for (double r : kRates)
      if (r == rate) return ASE_OK;
    return ASE_NoClock;
  }
  ASIOError getSampleRate(ASIOSampleRate* rate) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    *rate = rate_;
    return ASE_OK;
  }
  ASIOError setSampleRate(ASIOSampleRate rate) override {
    if (ASIOError e = canSampleRate(rate); e != ASE_OK) return e;
    rate_ = rate;
    return ASE_OK;
  }
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* count) override {
    if (clocks == nullptr || count == nullptr || *count < 1) return ASE_InvalidParameter;
    clocks[0] = ASIOClockSource{0, -1, 0, ASIOTrue, "Internal"};
    *count = 1;
    return ASE_OK;
  }
  ASIOError setClockSource(ASIOlong reference) override {
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
  }
  ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) override {
    if (state_ != State::Running) return ASE_SPNotAdvancing;
    std::uint64_t p = position_.load();
    *position = ASIOSamples{static_cast<ASIOulong>(p >> 32), static_cast<ASIOulong>(p)};
    *stamp = stamp_;
    return ASE_OK;
  }
  ASIOError getChannelInfo(ASIOChannelInfo* info) override {
    if (state_ == State::Loaded) return ASE_NotPresent;
    if (info == nullptr || info->channel < 0 || info->channel >= (info->isInput ? kInputs : kOutputs))
      return ASE_InvalidParameter;
    info->isActive = ASIOFalse;
    for (auto& b : buffers_)
      if (b.isInput == info->isInput && b.channelNum == info->channel) info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = sampleBytes_ == 2 ? ASIOSTInt16LSB : sampleBytes_ == 3 ? ASIOSTInt24LSB : ASIOSTInt32LSB;
    StringCchPrintfA(info->name, 32, "%s %d", info->isInput ? "In" : "Out", info->channel + 1);
    return ASE_OK;
  }

  ASIOError createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong size,
                          ASIOCallbacks* callbacks) override {
    if (state_ == State::Loaded || state_ == State::Running) return ASE_InvalidMode;
    if (state_ == State::Prepared) disposeBuffers();
    if (size < kMinSize || size > kMaxSize || size % kGranularity != 0) return ASE_InvalidMode;
    if (infos == nullptr || count <= 0 || callbacks == nullptr || callbacks->bufferSwitch == nullptr)
      return ASE_InvalidParameter;
    for (ASIOlong i = 0; i < count; ++i) {
      ASIOlong limit = infos[i].isInput ? kInputs : kOutputs;
      if (infos[i].channelNum < 0 || infos[i].channelNum >= limit) return ASE_InvalidMode;
    }
    size_ = size;
    callbacks_ = callbacks;
    for (ASIOlong i = 0; i < count; ++i) {
      Buffer b{infos[i].isInput, infos[i].channelNum,
               std::vector<std::uint8_t>(2 * static_cast<size_t>(size) * sampleBytes_, 0)};
      buffers_.push_back(std::move(b));
    }
    for (ASIOlong i = 0; i < count; ++i) {
      infos[i].buffers[0] = buffers_[i].samples.data();
      infos[i].buffers[1] = buffers_[i].samples.data() + static_cast<size_t>(size) * sampleBytes_;
    }
    // Asked on the host's thread before createBuffers returns, as drivers do.
    timeInfo_ =
        callbacks->asioMessage &&
        callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
        callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1 &&
        callbacks->bufferSwitchTimeInfo != nullptr;
    state_ = State::Prepared;
    return ASE_OK;
  }
  ASIOError disposeBuffers() override {
    if (state_ == State::Running) stop();
    if (state_ != State::Prepared) return ASE_InvalidMode;
    joinStream();
    buffers_.clear();
    callbacks_ = nullptr;
    size_ = 0;
    state_ = State::Initialized;
    return ASE_OK;
  }
  ASIOError controlPanel() override { return launchControlPanel(0) ? ASE_OK : ASE_NotPresent; }
  ASIOError future(ASIOlong selector, void*) override {
    return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
  }
  ASIOError outputReady() override {
    ++outputReadyCalls_;
    return ASE_OK;
  }

 private:
  struct Buffer {
    ASIOBool isInput;
    ASIOlong channelNum;
    std::vector<std::uint8_t> samples;  // both halves, samples of sampleBytes_
  };

  static DWORD streamThread(LPVOID self) { return static_cast<FakeAsioDriver*>(self)->stream(); }

  // False once stop is signalled. A relative time-out would race a test that advances a manual clock
  // between our reading of the time and the start of the wait, so a manual clock is polled instead.
  bool waitUntil(LONGLONG due) {
    if (platform::km::clock::IsManual()) {
      while (platform::km::clock::Now() < due) {
        if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return false;
        std::this_thread::yield();
      }
      return WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0;
    }
    LONGLONG left = due - platform::km::clock::Now();
    DWORD ms = left <= 0 ? 0
                         : static_cast<DWORD>((left + platform::km::clock::kTicksPerMillisecond - 1) /
                                              platform::km::clock::kTicksPerMillisecond);
    return WaitForSingleObject(stopEvent_, ms) != WAIT_OBJECT_0;
  }

  // One switch per buffer period of the machine clock, scheduled from the start so waits do not drift.
  DWORD stream() {
    const LONGLONG period =
        static_cast<LONGLONG>(size_) * platform::km::clock::kTicksPerSecond / static_cast<LONGLONG>(rate_);
    for (std::uint64_t k = 1;; ++k) {
      LONGLONG due = begin_ + static_cast<LONGLONG>(k) * period;
      if (!waitUntil(due)) break;
      loopBack();
      getSystemTimeStamp(&stamp_);
      if (timeInfo_) {
        ASIOTime t{};
        std::uint64_t p = position_.load();
        t.timeInfo.samplePosition = ASIOSamples{static_cast<ASIOulong>(p >> 32), static_cast<ASIOulong>(p)};
        t.timeInfo.systemTime = stamp_;
        t.timeInfo.sampleRate = rate_;
        t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        callbacks_->bufferSwitchTimeInfo(&t, index_, ASIOFalse);
      } else {
        callbacks_->bufferSwitch(index_, ASIOFalse);
      }
      if (state_ != State::Running) break;  // stopped from inside the callback
      position_ += static_cast<std::uint64_t>(size_);
      index_ ^= 1;
      ++switches_;
    }
    return 0;
  }

  // The inputs of this switch get what the host wrote to the outputs of the previous one.
  void loopBack() {
    const size_t half = static_cast<size_t>(size_) * sampleBytes_;  // bytes
    const size_t frames = static_cast<size_t>(size_);
    std::vector<const std::uint8_t*> outs;
    for (auto& b : buffers_)
      if (!b.isInput) outs.push_back(b.samples.data() + (index_ ^ 1) * half);
    size_t n = 0;
    for (auto& b : buffers_) {
      if (!b.isInput) continue;
      std::uint8_t* in = b.samples.data() + index_ * half;
      if (outs.empty() || switches_ == 0 || (silenceAt_ != 0 && switches_ == silenceAt_)) {
        std::memset(in, 0, half * sizeof *in);
      } else {
        const std::uint8_t* from = outs[n++ % outs.size()];
        // A dropped buffer: the half written two switches ago comes back instead.
        if (dropAt_ != 0 && switches_ == dropAt_)
          from += (index_ == 0 ? -1 : 1) * static_cast<std::ptrdiff_t>(half);
        std::memcpy(in, from, half * sizeof *in);
        // Frames lost on the way in (a capture FIFO that overflowed): the first half of the buffer is gone,
        // the rest comes early, and silence fills up to the next buffer.
        if (loseAt_ != 0 && switches_ == loseAt_) {
          const size_t lost = frames / 2 * sampleBytes_;
          std::memmove(in, from + lost, half - lost);
          std::memset(in + (half - lost), 0, lost);
        }
      }
    }
  }

  // A REG_DWORD under the driver's key; 0 when there is none.
  static std::uint64_t readKnob(const char16_t* name) {
    const std::u16string key = u"SOFTWARE\\ORVANE\\" + std::u16string(kFakeDescription);
    DWORD value = 0, bytes = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) ==
                   ERROR_SUCCESS
               ? value
               : 0;
  }

  // Tests give the samples 2 or 3 bytes (16- or 24-bit integers) with "SampleBytes"; anything else is 4
  // (32-bit integers).
  static unsigned readSampleBytes() {
    const std::uint64_t bytes = readKnob(u"SampleBytes");
    return bytes == 2 || bytes == 3 ? static_cast<unsigned>(bytes) : 4;
  }

  // Tests make the loopback drop one buffer with "DropSwitch" (REG_DWORD) under the driver's key, bring
  // silence instead of it with "SilenceSwitch", or lose half of it with "LoseSwitch".
  void readFault() {
    dropAt_ = readKnob(u"DropSwitch");
    silenceAt_ = readKnob(u"SilenceSwitch");
    loseAt_ = readKnob(u"LoseSwitch");
  }

  void setError(const char* text) { StringCchCopyA(error_, sizeof error_, text); }
  static void closeAndClear(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
  }

  std::atomic<State> state_{State::Loaded};
  char error_[128] = "";
  HANDLE hostLock_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  HANDLE stream_ = nullptr;
  DWORD streamThreadId_ = 0;
  double rate_ = 48000.0;
  ASIOlong size_ = 0;
  unsigned sampleBytes_ = 4;
  ASIOCallbacks* callbacks_ = nullptr;
  bool timeInfo_ = false;
  std::vector<Buffer> buffers_;
  std::atomic<std::uint64_t> position_{0};
  ASIOTimeStamp stamp_{};
  ASIOlong index_ = 0;
  std::uint64_t switches_ = 0;
  std::uint64_t dropAt_ = 0;
  std::uint64_t silenceAt_ = 0;
  std::uint64_t loseAt_ = 0;
  LONGLONG begin_ = 0;
  std::atomic<int> outputReadyCalls_{0};
};

CUnknown* CreateInstance(IUnknown* outer, HRESULT*) { return new FakeAsioDriver(outer); }

const CFactoryTemplate kTemplates[] = {{u"ORVANE Fake ASIO", &CLSID_FakeAsio, CreateInstance, nullptr}};

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return ComDllGetClassObject(kTemplates, 1, clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return ComDllCanUnloadNow(); }
extern "C" HRESULT DllRegisterServer() {
  return registerDriver(CLSID_FakeAsio, kFakeModuleName, kFakeDescription, kFakeDescription, u"Apartment") ==
                 0
             ? S_OK
             : static_cast<HRESULT>(-1);
}
extern "C" HRESULT DllUnregisterServer() {
  return unregisterDriver(CLSID_FakeAsio, kFakeModuleName, kFakeDescription) == 0 ? S_OK
                                                                                  : static_cast<HRESULT>(-1);
}
