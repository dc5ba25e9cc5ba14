// The IASIO calls that describe and shape the stream: channels, latencies, buffer size and the ladder,
// sample rates, clocks, position, channel information, the I/O format, and buffer creation and disposal.
#include <cstring>
#include <exception>
#include <new>

#include "asio/common/host_callbacks.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/time_stamp.h"
#include "asio/iso/iso_driver.h"
#include "platform/trace/debug_print.h"

namespace {

// How long setSampleRate and createBuffers let waitDeviceReady poll for the device to report power
// on, in 100 ms steps, before they give up with ASE_NotPresent.
constexpr DWORD kDeviceReadyMs = 3000;

// True only for a rate listed in kIsoDsdRates, compared as the host sees it, before setDeviceRate
// divides it by 32.
bool isDsdRate(std::uint32_t rate) {
  for (std::uint32_t r : kIsoDsdRates)
    if (r == rate) return true;
  return false;
}

// ASIOSTDSDInt8NER8 is not one of these, so setDeviceRate refuses it and createBuffers does not
// divide the host size by 32 for it.
bool isDsdType(ASIOSampleType type) { return type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1; }

// A host rate as a whole number of hertz; 0 for anything that is not one.
std::uint32_t wholeRate(ASIOSampleRate rate) {
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // along with values the 32-bit cast could not hold.
  if (!(rate >= 1.0 && rate <= 4294967295.0)) return 0;
  const auto r = static_cast<std::uint32_t>(rate);
  // The round trip refuses fractions: 44100.5 casts to 44100, which compares unequal to 44100.5,
  // so 0 goes on to isSampleRateSupported.
  return static_cast<double>(r) == rate ? r : 0;
}

}  // namespace

// Maps ladder index 0..31 to a frame count of 64 per step, scaled by the rate's multiple of 44100
// or 48000. At 48000 index 7 gives 512, and at 96000 it gives 64*8*2 = 1024. A rate that is a
// multiple of neither, and at least 44100, gives 0 for every index.
std::uint32_t CZolAsioDriver::bufferFramesFromIndex(std::uint32_t i) const {
  if (i >= 32) return 0;
  // In DSD mode the ladder follows the rate divided by 32: 2822400 becomes 88200, so index 0 gives
  // 128 frames.
  const std::uint32_t r = isDsd() ? sampleRate_ / 32 : sampleRate_;
  if (r < 44100) return 64 * (i + 1);
  if (r % 44100 == 0) return 64 * (i + 1) * (r / 44100);
  if (r % 48000 == 0) return 64 * (i + 1) * (r / 48000);
  return 0;
}

std::uint32_t CZolAsioDriver::renderOffsetPercent(std::uint32_t frames) const {
  // Gives 0 at the smallest ladder size and 100 at the largest. At 48000 the span is 2048 - 64 =
  // 1984, so 1024 frames give 96000 / 1984 = 48.
  const std::uint32_t smallest = bufferFramesFromIndex(0), largest = bufferFramesFromIndex(31);
  // A ladder of one size has no span to place the size in.
  const std::uint32_t span = largest - smallest;
  // A size below the smallest returns 0 before the subtraction, which would otherwise wrap around
  // as unsigned.
  return span == 0 || frames < smallest ? 0 : (frames - smallest) * 100 / span;
}

// A result of -1 marks a bit depth with no ASIO type, and init and kAsioSetIoFormat both refuse
// it. Only the 32-bit container maps to a type in DSD mode.
ASIOSampleType CZolAsioDriver::getSampleType() const {
  if (isDsd()) return bitsPerSample_ == 32 ? ASIOSTDSDInt8MSB1 : -1;
  switch (bitsPerSample_) {
    case 16:
      return ASIOSTInt16LSB;
    case 24:
      return ASIOSTInt24LSB;
    case 32:
      return ASIOSTInt32LSB;
    default:
      return -1;
  }
}

// DSD mode checks only the DSD list and ignores rateRange_. PCM needs the rate inside the devices'
// common range and also in kCandidateRates.
bool CZolAsioDriver::isSampleRateSupported(std::uint32_t rate) const {
  // A device found gone leaves no channels: no rate is vouched for, whatever range it had.
  if (inputCount_ == 0 && outputCount_ == 0) return false;
  if (isDsd()) return sampleType_ != ASIOSTDSDInt8NER8 && isDsdRate(rate);
  if (rate < rateRange_[0] || rate > rateRange_[1]) return false;
  for (std::uint32_t r : kCandidateRates)
    if (r == rate) return true;
  return false;
}

// Returns 0 on failure. In DSD mode the devices run at 1/32 of the host rate, so 2822400 is set as
// 88200.
int CZolAsioDriver::setDeviceRate(std::uint32_t rate) {
  if (isDsd()) {
    if (!isDsdType(sampleType_)) return 0;
    rate /= 32;
  }
  // checkDevice reopens the device in INITIALIZED. In any later state it asks the host for a reset
  // and returns 0.
  if (!checkDevice()) return 0;
  return devices_.setRateAll(rate);
}

ASIOError CZolAsioDriver::getChannels(ASIOlong* inputs, ASIOlong* outputs) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (inputs == nullptr || outputs == nullptr) return ASE_InvalidParameter;
  // Taken so that the two counts are read together and not midway through a selectDevice on the
  // settings thread.
  ScopedMutex lock(&settingsLock_);
  *inputs = static_cast<ASIOlong>(inputCount_);
  *outputs = static_cast<ASIOlong>(outputCount_);
  // Both counts are written even when both are zero.
  return inputCount_ == 0 && outputCount_ == 0 ? ASE_NotPresent : ASE_OK;
}

ASIOError CZolAsioDriver::getLatencies(ASIOlong* input, ASIOlong* output) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (input == nullptr || output == nullptr) return ASE_InvalidParameter;
  ScopedMutex lock(&settingsLock_);
  // Once buffers exist the latency uses the frames they were made with. Before that it uses the
  // size the current ladder index would give.
  const State s = state_;
  const std::uint32_t frames =
      s == PREPARED || s == RUNNING ? deviceFrames_ : bufferFramesFromIndex(bufferSizeIndex_);
  std::uint32_t in = 0, out = 0;
  if (!devices_.getLatenciesAll(frames, &in, &out, renderOffsetPercent(frames))) return ASE_NotPresent;
  *input = static_cast<ASIOlong>(in);
  *output = static_cast<ASIOlong>(out);
  return ASE_OK;
}

ASIOError CZolAsioDriver::getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred,
                                        ASIOlong* granularity) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (!minSize || !maxSize || !preferred || !granularity) return ASE_InvalidParameter;
  ScopedMutex lock(&settingsLock_);
  // Reports one fixed size as minimum, maximum and preferred, with granularity 0, so the host
  // cannot choose. The size comes from the ladder index in the settings.
  std::uint32_t b = bufferFramesFromIndex(bufferSizeIndex_);
  if (isDsd()) {
    if (sampleType_ == ASIOSTDSDInt8NER8) return ASE_NotPresent;
    // DSD host sizes are 32 times the device frames, so 256 frames are reported as 8192.
    // createBuffers divides them back.
    b *= 32;
  }
  *minSize = *maxSize = *preferred = static_cast<ASIOlong>(b);
  *granularity = 0;
  return ASE_OK;
}

ASIOError CZolAsioDriver::canSampleRate(ASIOSampleRate rate) {
  if (state_ == LOADED) return ASE_NotPresent;
  ScopedMutex lock(&settingsLock_);
  // A fractional or out-of-range rate becomes 0 through wholeRate, and any unsupported rate
  // answers ASE_NoClock.
  return isSampleRateSupported(wholeRate(rate)) ? ASE_OK : ASE_NoClock;
}

ASIOError CZolAsioDriver::getSampleRate(ASIOSampleRate* rate) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (rate == nullptr) return ASE_InvalidParameter;
  ScopedMutex lock(&settingsLock_);
  *rate = pendingRate_ > 0 && pendingRate_ != sampleRate_ ? pendingRate_ : sampleRate_;
  return ASE_OK;
}

ASIOError CZolAsioDriver::setSampleRate(ASIOSampleRate requested) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (requested == 0) return ASE_InvalidMode;
  if (!waitDeviceReady(kDeviceReadyMs)) return ASE_NotPresent;
  ScopedMutex lock(&settingsLock_);
  const std::uint32_t rate = wholeRate(requested);
  if (!isSampleRateSupported(rate)) return ASE_NoClock;
  // Returns early only when the device rate and the stored rate both already equal the request.
  if (rate == sampleRate_ && sampleRate_ == storedRate_) return ASE_OK;
  // A running stream stores the new rate first, then stops, retunes the device and restarts.
  // pendingRate_ lets getSampleRate report the new rate meanwhile.
  if (state_ == RUNNING) {
    settings_.setSamplingRate(rate);
    storedRate_ = rate;
    pendingRate_ = rate;
    stop();
    if (!setDeviceRate(rate)) {
      // The device refused the rate, so the settings, storedRate_ and pendingRate_ go back to the
      // old rate.
      requestReset(1);
      settings_.setSamplingRate(sampleRate_);
      storedRate_ = sampleRate_;
      pendingRate_ = 0;
      return ASE_NotPresent;
    }
    sampleRate_ = rate;
    // The frame count was fixed on the old rate's ladder. If it falls outside the new one, the
    // stream is not restarted and the host is asked to reset. For example, 64 frames at 44100 is
    // below the 128 smallest at 88200.
    if (deviceFrames_ < bufferFramesFromIndex(0) || deviceFrames_ > bufferFramesFromIndex(31)) {
      requestReset(1);
      return ASE_OK;
    }
    // A stream that does not come back is not a rate change that worked.
    const ASIOError restarted = start();
    if (restarted != ASE_OK) {
      requestReset(1);
      return restarted;
    }
    return ASE_OK;
  }
  // When not running, the device changes first, and the settings and both rate fields are updated
  // only if that succeeds.
  if (!setDeviceRate(rate)) return ASE_HWMalfunction;
  // Prepared buffers were sized for the old rate, so the host is asked to rebuild them.
  if (state_ == PREPARED) requestReset(1);
  settings_.setSamplingRate(rate);
  storedRate_ = sampleRate_ = rate;
  return ASE_OK;
}

ASIOError CZolAsioDriver::getClockSources(ASIOClockSource* clocks, ASIOlong* count) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (clocks == nullptr || count == nullptr) return ASE_InvalidParameter;
  // Only clocks[0] is written and the incoming *count is not read, so the caller's array needs
  // room for at least one entry.
  clocks[0] = ASIOClockSource{};
  clocks[0].index = 0;
  clocks[0].associatedChannel = -1;
  clocks[0].associatedGroup = -1;
  clocks[0].isCurrentSource = ASIOTrue;
  StringCchCopyA(clocks[0].name, 32, "Internal");
  *count = 1;
  return ASE_OK;
}

ASIOError CZolAsioDriver::setClockSource(ASIOlong reference) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (reference != 0) return ASE_NotPresent;
  // The next bufferSwitch in time-info mode consumes this flag and sets kClockSourceChanged.
  clockSourceChanged_ = 1;
  return ASE_OK;
}

ASIOError CZolAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (position == nullptr || stamp == nullptr) return ASE_InvalidParameter;
  const double p = samplePosition_.load();
  // Splits the position into two 32-bit words. For p = 5,000,000,000 the high word is 1 and the
  // low word is 5,000,000,000 - 4,294,967,296 = 705,032,704.
  const double twoTo32 = 4294967296.0;
  position->hi = p >= twoTo32 ? static_cast<ASIOulong>(p / twoTo32) : 0;
  position->lo = static_cast<ASIOulong>(p - static_cast<double>(position->hi) * twoTo32);
  // The time stamp bufferSwitch stored at the last callback. Both values are atomics, so no lock
  // is taken.
  const std::uint64_t time = systemTime_.load();
  stamp->hi = static_cast<ASIOulong>(time >> 32);
  stamp->lo = static_cast<ASIOulong>(time);
  return ASE_OK;
}

ASIOError CZolAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
  if (state_ == LOADED) return ASE_NotPresent;
  ScopedMutex lock(&settingsLock_);
  if (info == nullptr) return ASE_InvalidParameter;
  // A device found gone left no channels: no device, as getChannels says, not a channel out of range.
  if (inputCount_ == 0 && outputCount_ == 0) return ASE_NotPresent;
  const std::uint32_t count = info->isInput ? inputCount_ : outputCount_;
  if (info->channel < 0 || static_cast<std::uint32_t>(info->channel) >= count) return ASE_InvalidParameter;
  const auto channel = static_cast<std::uint32_t>(info->channel);
  info->type = sampleType_;
  info->channelGroup = 0;
  const std::vector<std::uint32_t>& inUse = info->isInput ? inputInUse_ : outputInUse_;
  // Reports inactive before createBuffers, or when the in-use vector is shorter than the channel
  // number (for example after freeHostBuffers). Otherwise it reports the mark createBuffers left.
  info->isActive =
      state_ == INITIALIZED || channel >= inUse.size() ? ASIOFalse : static_cast<ASIOBool>(inUse[channel]);
  try {
    devices_.getChannelName(info->isInput != 0, channel, info->name);
  } catch (const std::exception&) {
    // The stream's failure left no device carrying this channel.
    info->name[0] = 0;
    return ASE_NotPresent;
  }
  return ASE_OK;
}

// Frees both halves of every host buffer and clears the slot lists in the same pass, because those
// lists hold raw pointers into the buffers. Calling it again finds empty vectors and does nothing.
void CZolAsioDriver::freeHostBuffers() {
  for (std::uint32_t h = 0; h < 2; ++h) {
    for (std::uint8_t* b : inputBuffers_[h]) delete[] b;
    for (std::uint8_t* b : outputBuffers_[h]) delete[] b;
    inputBuffers_[h].clear();
    outputBuffers_[h].clear();
    inputSlots_[h].clear();
    outputSlots_[h].clear();
  }
  inputInUse_.clear();
  outputInUse_.clear();
  inputMap_.clear();
  outputMap_.clear();
}

// For each half, builds per-device lists of (local channel, buffer) pairs for the convert loops.
// This relies on the maps and buffer vectors being parallel, since createBuffers pushes once to
// each per accepted entry.
void CZolAsioDriver::buildSlotLists() {
  for (std::uint32_t h = 0; h < 2; ++h) {
    outputSlots_[h].assign(devices_.size(), {});
    inputSlots_[h].assign(devices_.size(), {});
    for (std::size_t k = 0; k < outputMap_.size(); ++k)
      outputSlots_[h][outputMap_[k].device].push_back({outputMap_[k].channel, outputBuffers_[h][k]});
    for (std::size_t k = 0; k < inputMap_.size(); ++k)
      inputSlots_[h][inputMap_[k].device].push_back({inputMap_[k].channel, inputBuffers_[h][k]});
  }
}

ASIOError CZolAsioDriver::createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong bufferSize,
                                        ASIOCallbacks* callbacks) {
  if (state_ != INITIALIZED) return ASE_NotPresent;
  if (!waitDeviceReady(kDeviceReadyMs)) return ASE_NotPresent;
  ScopedMutex lock(&settingsLock_);
  if (!checkDevice()) return ASE_NotPresent;
  // The count check only bounds the total. Channels used twice are caught per entry below.
  if (infos == nullptr || !HostCanSwitch(callbacks) || count <= 0 ||
      static_cast<std::uint32_t>(count) > inputCount_ + outputCount_)
    return ASE_InvalidParameter;
  // A reset requested and not yet cleared by disposeBuffers refuses new buffers.
  if (resetReason_ != 0) return ASE_InvalidParameter;
  // When the settings thread recorded a different stored rate, setSampleRate re-applies
  // sampleRate_ and writes it back as the stored rate, so the two agree again.
  if (sampleRate_ == storedRate_) {
    if (!setDeviceRate(sampleRate_)) return ASE_NoClock;
  } else {
    const ASIOError r = setSampleRate(sampleRate_);
    if (r != ASE_OK) return r;
  }
  if (bufferSize <= 0) return ASE_InvalidMode;
  std::uint32_t frames = static_cast<std::uint32_t>(bufferSize);
  if (isDsdType(sampleType_)) {
    // A DSD host size must be a multiple of 32: 8192 becomes 256 frames, and 8200 is refused.
    if (frames % 32 != 0) return ASE_InvalidParameter;
    frames /= 32;
  }
  const std::uint32_t smallest = bufferFramesFromIndex(0), largest = bufferFramesFromIndex(31);
  // Any size inside the ladder's range is accepted, not only the steps themselves: at 48000, 100
  // frames passes.
  if (frames < smallest || frames > largest) return ASE_InvalidMode;
  // The undivided host size is kept, because bufferSwitch advances the sample position by it.
  hostFrames_ = static_cast<std::uint32_t>(bufferSize);
  pendingRate_ = 0;
  deviceFrames_ = frames;

  ASIOError result = ASE_OK;
  try {
    freeHostBuffers();
    inputInUse_.assign(inputCount_, 0);
    outputInUse_.assign(outputCount_, 0);
    // Each channel buffer is rounded up to a multiple of 4 bytes: 65 frames of 3 bytes is 195,
    // which becomes 196.
    const std::uint32_t bytes = (deviceFrames_ * bytesPerSample_ + 3) & ~3u;
    for (ASIOlong k = 0; k < count && result == ASE_OK; ++k) {
      ASIOBufferInfo& info = infos[k];
      const bool input = info.isInput != 0;
      std::vector<std::uint32_t>& inUse = input ? inputInUse_ : outputInUse_;
      if (info.channelNum < 0 || static_cast<std::uint32_t>(info.channelNum) >= inUse.size()) {
        DbgPrint("orvane_asio_iso: Channel number is out of range\n");
        result = ASE_InvalidParameter;
        break;
      }
      const auto channel = static_cast<std::uint32_t>(info.channelNum);
      // The same channel listed twice in one direction.
      if (inUse[channel]) {
        DbgPrint("orvane_asio_iso: Channel is overlapped\n");
        result = ASE_InvalidParameter;
        break;
      }
      inUse[channel] = 1;
      // Turns the driver-wide channel number into a device and its local channel. A throw here
      // ends in ASE_InvalidParameter below.
      const auto [device, local] = devices_.locateChannel(input, channel);
      (input ? inputMap_ : outputMap_).push_back({device, local});
      for (std::uint32_t h = 0; h < 2; ++h) {
        auto* buffer = new std::uint8_t[bytes];
        // Filled with idleByte() so that a half the host never writes still holds the idle value.
        std::memset(buffer, idleByte(), bytes);
        (input ? inputBuffers_ : outputBuffers_)[h].push_back(buffer);
        info.buffers[h] = buffer;
      }
    }
  } catch (const std::bad_alloc&) {
    result = ASE_NoMemory;
  } catch (const std::exception&) {
    result = ASE_InvalidParameter;
  }
  if (result != ASE_OK) {
    // Partial allocations from the failed entry and those before it are released.
    freeHostBuffers();
    return result;
  }
  if (!devices_.prepareAll(deviceFrames_, bytesPerSample_, inputCount_ > 0, outputCount_ > 0,
                           renderOffsetPercent(deviceFrames_),
                           isDsd() ? 1 : 0)) {
    freeHostBuffers();
    return ASE_HWMalfunction;
  }
  try {
    buildSlotLists();
  } catch (const std::bad_alloc&) {
    // The devices prepared above are undone before the buffers they were prepared for are freed.
    devices_.unprepareAll();
    freeHostBuffers();
    return ASE_NoMemory;
  }
  // Set only after everything succeeded, so requestReset and the settings thread treat the host as
  // absent until now.
  callbacks_ = callbacks;
  if (callbacks->asioMessage != nullptr) {
    // An engine version below 2 makes bufferSwitch write the next half itself instead of waiting
    // for outputReady.
    if (callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2) outputReadyMode_ = 0;
    timeInfoMode_ = HostSwitchesWithTimeInfo(
                        *callbacks, callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0)
                        ? 1
                        : 0;
  } else {
    outputReadyMode_ = 0;
    timeInfoMode_ = HostSwitchesWithTimeInfo(*callbacks, false) ? 1 : 0;
  }
  // Time-info hosts get asioTime_ seeded for the current rate before the first callback.
  if (timeInfoMode_) asioTime_ = startingAsioTime(sampleRate_);
  state_ = PREPARED;
  return ASE_OK;
}

ASIOError CZolAsioDriver::disposeBuffers() {
  if (state_ == LOADED) return ASE_NotPresent;
  ScopedMutex lock(&settingsLock_);
  // A running stream must be stopped first, and disposing then returns ASE_NotPresent.
  if (state_ != PREPARED) return ASE_NotPresent;
  // Cleared first so that reset requests and the settings thread treat the host as gone while
  // buffers are freed.
  callbacks_ = nullptr;
  freeHostBuffers();
  bufferIndex_ = 0;
  asioTime_ = ASIOTime{};
  // Cleared so that the next createBuffers is not refused.
  resetReason_ = 0;
  // An unprepare failure is only logged, and the driver still returns to INITIALIZED.
  if (!devices_.unprepareAll()) DbgPrint("orvane_asio_iso: unprepare failed\n");
  state_ = INITIALIZED;
  return ASE_OK;
}

ASIOError CZolAsioDriver::future(ASIOlong selector, void* parameter) {
  if (state_ == LOADED) return ASE_NotPresent;
  switch (selector) {
    case kAsioEnableTimeCodeRead:
      // Makes bufferSwitch fill the time code fields from the sample position.
      timeCodeRead_ = 1;
      return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
      timeCodeRead_ = 0;
      return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
      // Answered as supported without any further action.
      return ASE_SUCCESS;
    case kAsioSetIoFormat: {
      if (parameter == nullptr) return ASE_InvalidParameter;
      ScopedMutex lock(&settingsLock_);
      const auto* format = static_cast<const ASIOIoFormat*>(parameter);
      // DSD is accepted only if the devices reported support for it during init.
      const bool accepted = format->FormatType == kASIOPCMFormat ||
                            (format->FormatType == kASIODSDFormat && deviceDsdSupported_ != 0);
      if (!accepted) return ASE_InvalidParameter;
      const ASIOIoFormatType old = ioFormat_.FormatType;
      std::memcpy(&ioFormat_, format, sizeof ioFormat_);
      // The sample type is recomputed from the newly copied format.
      sampleType_ = getSampleType();
      if (sampleType_ < 0) return ASE_InvalidParameter;
      // Buffers made for one format never start in the other, whether they wait or already stream.
      if ((state_ == PREPARED || state_ == RUNNING) && old != ioFormat_.FormatType) requestReset(1);
      return ASE_SUCCESS;
    }
    case kAsioGetIoFormat: {
      if (parameter == nullptr) return ASE_InvalidParameter;
      ScopedMutex lock(&settingsLock_);
      std::memcpy(parameter, &ioFormat_, sizeof ioFormat_);
      return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat: {
      // A query only: unlike kAsioSetIoFormat it takes no lock and changes nothing.
      if (parameter == nullptr) return ASE_InvalidParameter;
      const ASIOIoFormatType type = static_cast<const ASIOIoFormat*>(parameter)->FormatType;
      if (type == kASIOPCMFormat) return ASE_SUCCESS;
      if (type == kASIODSDFormat && deviceDsdSupported_ != 0) return ASE_SUCCESS;
      return ASE_InvalidParameter;
    }
    default:
      return ASE_InvalidParameter;
  }
}
