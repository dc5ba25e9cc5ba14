/*
 * Hosts a driver inside a simulated process. Every driver call the host makes is queued through
 * Run to one control thread started by the constructor, while the driver's callbacks arrive on the
 * driver's own thread through static functions that find the host by the current process in a
 * global map. Open must come before Start, and Stop or Close after it. OpenOnControlThread records
 * what the driver reports in report_ and lays out channels_, followers_ and inputOrder_;
 * BufferSwitch then uses them under lock_ to write the counting pattern to the outputs, follow it
 * on the inputs and time each switch. WaitForCallbacks blocks on progress_, which buffer switches,
 * Stop, Kill and reset requests notify.
 */
#include "sim/hosts/asio_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/com/com_runtime.h"
#include "platform/com/guid_text.h"
#include "platform/km/clock.h"
#include "platform/win32/signal.h"
#include "platform/win32/windows.h"
#include "sim/hosts/asio_driver_lookup.h"

namespace sim::hosts {

namespace {

// One host per simulated process, as hosts built on the common host library hold one driver at a time.
std::mutex g_hostsLock;
// Allocated once and never deleted, so the map outlives static destruction and a late callback's
// lookup still has a live map.
std::map<const platform::win32::Process*, AsioHost*>& Hosts() {
  static auto* hosts = new std::map<const platform::win32::Process*, AsioHost*>;
  return *hosts;
}

// Only this many wrong samples are described in report_.wrongSamples; later ones are only counted.
constexpr size_t kWrongSamplesTold = 8;

// The text is cut at 159 characters by snprintf; afterSilence adds a suffix when the follower was
// in silence as the wrong sample came.
std::string DescribeWrong(size_t input, std::uint64_t switchNumber, ASIOlong sample, std::int32_t value,
                          std::int64_t expected, bool afterSilence) {
  char text[160];
  std::snprintf(text, sizeof text,
                "input %zu, switch %llu, sample %ld: 0x%08x (frame %u) where frame %lld was due%s", input,
                static_cast<unsigned long long>(switchNumber), static_cast<long>(sample),
                static_cast<unsigned>(value), PatternFrame(value), static_cast<long long>(expected),
                afterSilence ? ", after silence" : "");
  return text;
}

}  // namespace

// Holds the signal that wakes the control thread, kept behind the untyped queueEvent_ pointer.
struct ControlQueue {
  platform::win32::WaitableSignal ready{false, false};
};

// The host is registered before the control thread starts, so a callback from this process can
// find it as soon as a driver exists.
AsioHost::AsioHost(std::shared_ptr<platform::win32::Process> process, AsioHostOptions options)
    : process_(std::move(process)), options_(options), traits_(TraitsOf(options.profile)) {
  {
    std::lock_guard guard(g_hostsLock);
    Hosts()[process_.get()] = this;
  }
  queueEvent_ = new ControlQueue;
  controlThread_ = process_->StartThread([this] {
    ControlLoop();
    return DWORD{0};
  });
}

// Unless killed, an open driver is closed first, and quit_ is set by a queued task so the loop
// sees it on its next check and ends; the wait then lets the thread finish before the queue is
// deleted.
AsioHost::~AsioHost() {
  if (!killed_) {
    if (driver_ != nullptr) Close();
    Run([this] { quit_ = true; });
    KeWaitForSingleObject(controlThread_->WaitObject(), UserRequest, UserMode, FALSE, nullptr);
  }
  {
    std::lock_guard guard(g_hostsLock);
    Hosts().erase(process_.get());
  }
  // A killed host's control thread stopped where it stood and never touches the queue again.
  delete static_cast<ControlQueue*>(queueEvent_);
}

// After each wake it drains the whole queue, so several tasks pushed before one wake all run; each
// task runs outside queueLock_ so Run can queue more while it runs.
void AsioHost::ControlLoop() {
  auto* queue = static_cast<ControlQueue*>(queueEvent_);
  while (!quit_) {
    void* object = &queue->ready.event;
    platform::win32::WaitDispatcherObjects(1, &object, false, INFINITE, false);
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard guard(queueLock_);
        // An empty queue returns to the wait.
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }
}

// Blocks until `fn` has run on the control thread; `fn` and `done` are captured by reference,
// which holds only because this call waits. It must not be called from the control thread, whose
// loop would never reach the task.
void AsioHost::Run(const std::function<void()>& fn) {
  // A kernel event, not a condition variable: the caller blocks in a kernel wait, as a runner that moves
  // the clock only when every thread waits must see it.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  {
    std::lock_guard guard(queueLock_);
    queue_.push_back([&] {
      fn();
      KeSetEvent(&done, 0, FALSE);
    });
  }
  // Signalled after the push, so the woken loop finds the task.
  static_cast<ControlQueue*>(queueEvent_)->ready.Set();
  KeWaitForSingleObject(&done, UserRequest, UserMode, FALSE, nullptr);
}

// Null when no host is registered for the calling process, as after the destructor erased it;
// every callback then does nothing.
AsioHost* AsioHost::ForCurrentProcess() {
  std::lock_guard guard(g_hostsLock);
  auto it = Hosts().find(&platform::win32::Process::Current());
  return it == Hosts().end() ? nullptr : it->second;
}

// The value handed to init, chosen by the profile; Module gives the process's own executable
// module handle.
void* AsioHost::SysHandle() const {
  switch (traits_.sysHandle) {
    case SysHandleKind::Null:
      return nullptr;
    case SysHandleKind::Window:
      return reinterpret_cast<void*>(std::uintptr_t{0x00010010});
    case SysHandleKind::Module:
      return GetModuleHandleW(nullptr);
    case SysHandleKind::Garbage:
      return reinterpret_cast<void*>(std::uintptr_t{0xCDCDCDCDCDCDCDCDull});
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

bool AsioHost::Open() {
  bool ok = false;
  Run([&] { ok = OpenOnControlThread(); });
  return ok;
}

// Creates the driver, inits it and runs the profile's queries before createBuffers; each early
// failure stores the partial report so Report shows how far it got.
bool AsioHost::OpenOnControlThread() {
  AsioHostReport r;
  // A null CLSID is looked up by driver name; when none is found it stays null and creation below
  // fails.
  if (IsEqualGUID(options_.clsid, GUID{})) FindAsioDriver(options_.driverName, &options_.clsid);
  r.clsid = options_.clsid;
  if (traits_.viaCom) {
    comInitialized_ = SUCCEEDED(CoInitialize(nullptr));
    // The CLSID doubles as the interface ID, as ASIO drivers expect.
    CoCreateInstance(options_.clsid, nullptr, CLSCTX_INPROC_SERVER, options_.clsid,
                     reinterpret_cast<void**>(&driver_));
  } else {
    // Straight to the library, as hosts that skip COM do.
    WCHAR clsidText[40];
    // 40 WCHARs hold the 38-character braced GUID text and its terminator.
    StringFromGUID2(options_.clsid, clsidText, 40);
    std::u16string key = u"CLSID\\" + std::u16string(clsidText) + u"\\InprocServer32";
    WCHAR path[MAX_PATH] = {};
    // RegGetValueW takes the buffer size in bytes, not characters.
    DWORD bytes = sizeof path;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &bytes) ==
        ERROR_SUCCESS) {
      HMODULE module = LoadLibraryW(path);
      // Kept even when no driver comes from it, so Close still frees it.
      library_ = module;
      auto getClassObject =
          reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
      IClassFactory* factory = nullptr;
      if (getClassObject &&
          SUCCEEDED(getClassObject(options_.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        factory->CreateInstance(nullptr, options_.clsid, reinterpret_cast<void**>(&driver_));
        factory->Release();
      }
    }
  }
  r.created = driver_ != nullptr;
  if (!driver_) {
    std::lock_guard guard(lock_);
    report_ = r;
    return false;
  }
  if (options_.callsBeforeInit) {
    ASIOlong in = 0, out = 0;
    // Results in call order: getChannels, stop, disposeBuffers.
    r.beforeInitResults = {driver_->getChannels(&in, &out), driver_->stop(), driver_->disposeBuffers()};
  }
  ASIOBool init = driver_->init(SysHandle());
  // With initMustBeOne a driver that returns 2 fails; otherwise any nonzero value succeeds.
  r.initialized = traits_.initMustBeOne ? init == ASIOTrue : init != ASIOFalse;
  if (!r.initialized) {
    char text[124] = {};
    driver_->getErrorMessage(text);
    // strnlen keeps a message that fills all 124 bytes without a terminator to 124 characters.
    r.errorMessage = std::string(text, ::strnlen(text, sizeof text));
    std::lock_guard guard(lock_);
    report_ = r;
    return false;
  }
  char name[32] = {};
  driver_->getDriverName(name);
  r.driverName = std::string(name, ::strnlen(name, sizeof name));
  r.driverVersion = driver_->getDriverVersion();
  driver_->getChannels(&r.inputs, &r.outputs);
  driver_->getBufferSize(&r.minSize, &r.maxSize, &r.preferredSize, &r.granularity);
  if (traits_.latenciesBeforeBuffers) driver_->getLatencies(&r.inputLatency, &r.outputLatency);
  if (traits_.probeOutputReadyBeforeBuffers) r.outputReadySupported = driver_->outputReady() == ASE_OK;
  for (double rate : traits_.probeRates) {
    ASIOError e = driver_->canSampleRate(rate);
    if (e == ASE_OK) r.supportedRates.push_back(rate);
    // With probeRates {44100, 48000}, a NoClock or NotPresent answer for 44100 goes on to 48000;
    // ASE_OK or any other answer ends the probe there.
    if (traits_.stopAtFirstAnswer && e != ASE_NoClock && e != ASE_NotPresent) break;
  }
  // Types are stored inputs first, so output c sits at index inputs + c; the buffer layout below
  // reads them that way.
  for (int side = 0; side < 2; ++side) {
    ASIOlong count = side == 0 ? r.inputs : r.outputs;
    for (ASIOlong c = 0; c < count; ++c) {
      ASIOChannelInfo info{};
      info.channel = c;
      info.isInput = side == 0 ? ASIOTrue : ASIOFalse;
      driver_->getChannelInfo(&info);
      r.channelTypes.push_back(info.type);
    }
  }
  // The stream rate must be accepted; it is set only when the current rate differs, and a failed
  // getSampleRate leaves ok true without setting it.
  bool ok = driver_->canSampleRate(options_.sampleRate) == ASE_OK;
  ASIOSampleRate current = 0;
  if (ok && driver_->getSampleRate(&current) == ASE_OK && current != options_.sampleRate)
    ok = driver_->setSampleRate(options_.sampleRate) == ASE_OK;
  if (ok && traits_.disposeBeforeCreate) driver_->disposeBuffers();

  std::vector<ASIOBufferInfo> infos;
  // Pass 0 lists inputs when inputsFirst holds, outputs otherwise.
  for (int pass = 0; pass < 2; ++pass) {
    bool inputs = (pass == 0) == traits_.inputsFirst;
    ASIOlong count = inputs ? r.inputs : r.outputs;
    for (ASIOlong c = 0; c < count; ++c)
      infos.push_back(ASIOBufferInfo{inputs ? ASIOTrue : ASIOFalse, c, {}});
  }
  callbacks_ =
      ASIOCallbacks{&AsioHost::OnBufferSwitch, &AsioHost::OnSampleRateDidChange, &AsioHost::OnAsioMessage,
                    traits_.nullTimeInfoCallback ? nullptr : &AsioHost::OnBufferSwitchTimeInfo};
  r.bufferSize = options_.bufferSize ? options_.bufferSize : r.preferredSize;
  {
    std::lock_guard guard(lock_);
    // Stored before createBuffers because the driver may call asioMessage or sampleRateDidChange
    // during it, which write report_ under lock_; afterwards only bufferSize and prepared are
    // copied from r, so those entries stay.
    report_ = r;  // messages during createBuffers land in the report
  }
  if (ok) {
    ASIOError e =
        driver_->createBuffers(infos.data(), static_cast<ASIOlong>(infos.size()), r.bufferSize, &callbacks_);
    // One retry at the preferred size when a requested size failed.
    if (e != ASE_OK && r.bufferSize != r.preferredSize) {
      r.bufferSize = r.preferredSize;
      e = driver_->createBuffers(infos.data(), static_cast<ASIOlong>(infos.size()), r.bufferSize,
                                 &callbacks_);
    }
    ok = e == ASE_OK;
  }
  std::lock_guard guard(lock_);
  report_.bufferSize = r.bufferSize;
  report_.prepared = ok;
  // On failure channels_ and followers_ keep whatever an earlier open left.
  if (!ok) return false;
  channels_.clear();
  followers_.clear();
  // Each buffer holds samples of its channel's type, as getChannelInfo told it.
  for (auto& info : infos) {
    // Index into channelTypes: output channel 1 with 2 inputs gives 3.
    const size_t type = static_cast<size_t>(info.isInput != 0 ? 0 : r.inputs) + static_cast<size_t>(info.channelNum);
    // A channel without a reported type is taken as Int32LSB.
    const unsigned bytes = PatternSampleBytes(type < r.channelTypes.size() ? r.channelTypes[type] : ASIOSTInt32LSB);
    channels_.push_back(Channel{info.isInput != 0,
                                info.channelNum,
                                {static_cast<std::uint8_t*>(info.buffers[0]), static_cast<std::uint8_t*>(info.buffers[1])},
                                bytes});
    // One follower per entry of channels_, outputs included, so followers_[i] pairs with
    // channels_[i]; only input followers are fed.
    followers_.emplace_back(PatternFrameBits(bytes));
  }
  inputOrder_.clear();
  for (size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].isInput) inputOrder_.push_back(i);
  // Sorted by channel number, so the interleaved frames follow channel order whichever side
  // createBuffers listed first.
  std::sort(inputOrder_.begin(), inputOrder_.end(),
            [&](size_t a, size_t b) { return channels_[a].number < channels_[b].number; });
  deviceFrames_.reset();
  report_.deviceFrames.reset();
  // The tag check needs inputs and takes its sample width from the lowest-numbered input.
  if (options_.deviceTags.channels != 0 && !inputOrder_.empty()) {
    sim::streaming::TagCheckOptions check;
    check.channels = static_cast<unsigned>(inputOrder_.size());
    check.bytes = channels_[inputOrder_.front()].sampleBytes;
    check.tags = options_.deviceTags;
    deviceFrames_.emplace(check);
  }
  if (!traits_.probeOutputReadyBeforeBuffers) report_.outputReadySupported = driver_->outputReady() == ASE_OK;
  driver_->getLatencies(&report_.inputLatency, &report_.outputLatency);
  if (traits_.zeroOutputsBeforeStart)
    for (auto& ch : channels_)
      if (!ch.isInput)
        for (auto* half : ch.halves) std::fill(half, half + static_cast<size_t>(r.bufferSize) * ch.sampleBytes, 0);
  written_ = 1;  // frame 0 would look like silence
  return true;
}

// running_ is set before start() because a driver may switch buffers at once; a switch seen with
// running_ false counts only as one after stop.
bool AsioHost::Start() {
  bool ok = false;
  Run([&] {
    {
      std::lock_guard guard(lock_);
      stopRequested_ = false;
      lastSwitch_ = -1;
      positionSeen_ = false;
      running_ = true;
    }
    ok = driver_ && driver_->start() == ASE_OK;
    if (!ok) {
      std::lock_guard guard(lock_);
      running_ = false;
    }
  });
  return ok;
}

// Returns false when Stop, an in-callback stop or Kill woke it before `count` switches.
bool AsioHost::WaitForCallbacks(std::uint64_t count) {
  std::unique_lock lk(lock_);
  progress_.wait(lk, [&] { return report_.callbacks >= count || stopRequested_ || killed_; });
  return report_.callbacks >= count;
}

// stopRequested_ is set before the driver call, so switches during stop already skip outputReady
// when skipOutputReadyOnLast is on.
bool AsioHost::Stop() {
  bool ok = false;
  {
    std::lock_guard guard(lock_);
    stopRequested_ = true;
  }
  Run([&] { ok = driver_ && driver_->stop() == ASE_OK; });
  std::lock_guard guard(lock_);
  running_ = false;  // from here on every buffer switch is one too many
  // Wakes WaitForCallbacks so it returns false when the count was not reached.
  progress_.notify_all();
  return ok;
}

void AsioHost::Close() {
  Run([this] { CloseOnControlThread(); });
}

// running_ goes false before disposeBuffers, so a late switch is only counted instead of touching
// freed buffers; Release comes before FreeLibrary since the driver's code lives in that library,
// and CoUninitialize comes last.
void AsioHost::CloseOnControlThread() {
  if (driver_) {
    if (traits_.stopBeforeDispose) driver_->stop();
    {
      std::lock_guard guard(lock_);
      running_ = false;
    }
    driver_->disposeBuffers();
    driver_->Release();
    driver_ = nullptr;
  }
  if (library_) {
    FreeLibrary(static_cast<HMODULE>(library_));
    library_ = nullptr;
  }
  if (comInitialized_) {
    CoUninitialize();
    comInitialized_ = false;
  }
}

// killed_ makes the destructor skip Close and the thread wait, and wakes any waiter; the process
// then ends with the driver still held.
void AsioHost::Kill() {
  {
    std::lock_guard guard(lock_);
    killed_ = true;
    progress_.notify_all();
  }
  process_->Terminate(1);
}

AsioHostReport AsioHost::Report() const {
  std::lock_guard guard(lock_);
  return report_;
}

// Empty input gives zeros; {10, 20, 30} gives mean 20, min 10, max 30.
void AsioHost::IntervalStats(const std::vector<std::int64_t>& intervals, double* mean, std::int64_t* min,
                             std::int64_t* max) {
  *mean = 0;
  *min = *max = 0;
  if (intervals.empty()) return;
  std::int64_t sum = 0;
  *min = *max = intervals[0];
  for (auto v : intervals) {
    sum += v;
    *min = std::min(*min, v);
    *max = std::max(*max, v);
  }
  *mean = static_cast<double>(sum) / static_cast<double>(intervals.size());
}

// Reported 512 against an expected 256 gives lead 256: the first lead sets the baseline, each
// later different lead counts a shift, and every nonzero lead counts an error.
void AsioHost::NotePosition(std::uint64_t reported, std::uint64_t expected) {
  const std::int64_t lead = static_cast<std::int64_t>(reported) - static_cast<std::int64_t>(expected);
  if (!positionSeen_) report_.positionLead = lead;
  else if (lead != report_.positionLead) ++report_.positionShifts;
  positionSeen_ = true;
  if (lead != 0) ++report_.positionErrors;
}

// Checks the inputs, feeds the tag check, writes the outputs and counts positions under lock_,
// then makes driver calls after releasing it.
void AsioHost::BufferSwitch(ASIOlong index, ASIOTime* time) {
  bool readPosition = false, callOutputReady = false, stopNow = false;
  std::uint64_t expectedPosition = 0;
  ASIOlong size = 0;
  {
    std::lock_guard guard(lock_);
    // A switch while not running touches no buffer.
    if (!running_) {
      ++report_.callbacksAfterStop;
      return;
    }
    size = report_.bufferSize;
    std::int64_t now = platform::km::clock::Now();
    if (lastSwitch_ >= 0) report_.intervals.push_back(now - lastSwitch_);
    lastSwitch_ = now;
    // Frames before this switch: the third switch (callbacks 2) at size 256 expects 512.
    expectedPosition = report_.callbacks * static_cast<std::uint64_t>(size);
    // Inputs: the counting pattern must continue sample by sample once it arrives.
    for (size_t i = 0; i < channels_.size(); ++i) {
      // An index other than 0 or 1 names no half, so no buffer is read.
      if (!channels_[i].isInput || (index != 0 && index != 1)) continue;
      const std::uint8_t* data = channels_[i].halves[index];
      const unsigned bytes = channels_[i].sampleBytes;
      PatternFollower& follower = followers_[i];
      for (ASIOlong n = 0; n < size; ++n) {
        const std::int32_t v = ReadPatternSample(data + static_cast<size_t>(n) * bytes, bytes);
        // Output frame k went out at output stream position k - 1 (the pattern starts at 1).
        if (!follower.Arrived() && v != 0 && report_.roundTripFrames < 0)
          report_.roundTripFrames = static_cast<std::int64_t>(report_.callbacks) * size + n -
                                    (static_cast<std::int64_t>(PatternFrame(v)) - 1);
        const std::int64_t due = follower.Due();
        const bool silent = follower.Silent();
        // The host's own count: the frame written a round trip before this sample.
        const std::int64_t inTime = report_.roundTripFrames < 0 ? -1
                                    : static_cast<std::int64_t>(report_.callbacks) * size + n -
                                          report_.roundTripFrames + 1;
        const PatternFollower::Seen seen = follower.See(v, inTime);
        // Samples before the pattern arrives are not counted as checked.
        if (seen == PatternFollower::Seen::kWaiting) continue;
        ++report_.samplesChecked;
        if (seen == PatternFollower::Seen::kWrong && report_.wrongSamples.size() < kWrongSamplesTold)
          report_.wrongSamples.push_back(DescribeWrong(i, report_.callbacks, n, v, due, silent));
      }
    }
    if (deviceFrames_ && (index == 0 || index == 1)) {
      // Interleaved as the device sent them, each input at its own sample width cut to the first's.
      const unsigned bytes = channels_[inputOrder_.front()].sampleBytes;
      // Each frame holds one slot of the first input's width for every input: size × inputs ×
      // bytes.
      interleaved_.resize(static_cast<size_t>(size) * inputOrder_.size() * bytes);
      std::uint8_t* to = interleaved_.data();
      for (ASIOlong n = 0; n < size; ++n)
        for (size_t k : inputOrder_) {
          const Channel& ch = channels_[k];
          const std::uint8_t* from = ch.halves[index] + static_cast<size_t>(n) * ch.sampleBytes;
          // Copies the trailing bytes of each sample, so a wider input is cut to the first input's
          // width.
          std::memcpy(to, from + (ch.sampleBytes - std::min(bytes, ch.sampleBytes)), std::min(bytes, ch.sampleBytes));
          to += bytes;
        }
      deviceFrames_->Feed(interleaved_);
      report_.deviceFrames = deviceFrames_->Report();
    }
    // Totals are rebuilt from the followers at each switch, not added up across switches.
    report_.dataErrors = report_.gaps = report_.gapSamples = report_.skippedFrames = report_.wrongData = 0;
    for (const PatternFollower& f : followers_) {
      report_.dataErrors += f.breaks;
      report_.gaps += f.gaps;
      report_.gapSamples += f.gapSamples;
      report_.skippedFrames += f.skippedFrames;
      report_.wrongData += f.wrong;
    }
    // Outputs: the next stretch of the pattern.
    for (auto& ch : channels_) {
      if (ch.isInput || (index != 0 && index != 1)) continue;
      // Frame numbers continue from written_, which starts at 1, and each channel's sample also
      // depends on its number.
      for (ASIOlong n = 0; n < size; ++n)
        WritePatternSample(ch.halves[index] + static_cast<size_t>(n) * ch.sampleBytes, ch.sampleBytes,
                           PatternSample(written_ + static_cast<std::uint64_t>(n), ch.number));
    }
    written_ += static_cast<std::uint64_t>(size);
    if (time != nullptr) {
      ++report_.timeInfoCallbacks;
      NotePosition(AsioValue(time->timeInfo.samplePosition), expectedPosition);
    }
    // Only when the driver gave no time info.
    readPosition = traits_.readsPositionInCallback && time == nullptr;
    ++report_.callbacks;
    // Stops at the switch whose count equals the option; 0 never stops here.
    stopNow = options_.stopInsideCallbackAfter != 0 && report_.callbacks == options_.stopInsideCallbackAfter;
    if (stopNow) stopRequested_ = true;
    callOutputReady = CallsOutputReady(traits_, report_.outputReadySupported) &&
                      !(options_.skipOutputReadyOnLast && stopRequested_);
  }
  // Driver calls go outside the host's lock, as a host's callback makes them.
  if (readPosition) {
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    const bool ok = driver_->getSamplePosition(&position, &stamp) == ASE_OK;
    std::lock_guard guard(lock_);
    if (ok) NotePosition(AsioValue(position), expectedPosition);
    else ++report_.positionErrors;
  }
  if (callOutputReady) driver_->outputReady();
  // running_ goes false only after stop() returns, so later switches count as after stop.
  if (stopNow) {
    driver_->stop();
    std::lock_guard guard(lock_);
    running_ = false;
  }
  // Every switch wakes WaitForCallbacks to test its count.
  progress_.notify_all();
}

ASIOlong AsioHost::Message(ASIOlong selector, ASIOlong value) {
  std::lock_guard guard(lock_);
  report_.messages.push_back(selector);
  switch (selector) {
    // Answers 1 only when the queried selector is in the profile's list.
    case kAsioSelectorSupported:
      return std::find(traits_.selectorsSupported.begin(), traits_.selectorsSupported.end(), value) !=
                     traits_.selectorsSupported.end()
                 ? 1
                 : 0;
    case kAsioEngineVersion:
      return traits_.engineVersion;
    case kAsioSupportsTimeInfo:
      return traits_.offersTimeInfo ? 1 : 0;
    case kAsioResetRequest:
      ++report_.resetRequests;
      progress_.notify_all();
      return traits_.resetAnswer;
    default:
      return 0;
  }
}

// Called on the driver's thread; it finds the host by the calling process, since the callback has
// no context pointer.
void AsioHost::OnBufferSwitch(ASIOlong index, ASIOBool) {
  if (AsioHost* host = ForCurrentProcess()) host->BufferSwitch(index, nullptr);
}

void AsioHost::OnSampleRateDidChange(ASIOSampleRate rate) {
  if (AsioHost* host = ForCurrentProcess()) {
    std::lock_guard guard(host->lock_);
    host->report_.rateChanges.push_back(rate);
  }
}

ASIOlong AsioHost::OnAsioMessage(ASIOlong selector, ASIOlong value, void*, double*) {
  AsioHost* host = ForCurrentProcess();
  return host ? host->Message(selector, value) : 0;
}

// Always answers null to the driver.
ASIOTime* AsioHost::OnBufferSwitchTimeInfo(ASIOTime* time, ASIOlong index, ASIOBool) {
  if (AsioHost* host = ForCurrentProcess()) host->BufferSwitch(index, time);
  return nullptr;
}

}  // namespace sim::hosts
