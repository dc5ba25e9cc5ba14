// The IASIO methods that describe and configure the stream, buffer creation and disposal, and the I/O
// controls they send.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/bulk/blk_driver.h"
#include "asio/bulk/blk_margins.h"
#include "asio/common/host_callbacks.h"
#include "asio/common/scoped_mutex.h"
#include "asio/common/time_stamp.h"

// Derived from the current I/O format type and bit depth; kAsioSetIoFormat stores the result in
// sampleType_ and treats a negative value as an unsupported format.
ASIOSampleType CZolAsioDriver::getSampleType() const {
  return sampleTypeFor(ioFormat_.FormatType, bitsPerSample_);
}

// Whether the DSD form of the table applies follows from the current I/O format, not from the
// sample type.
std::uint32_t CZolAsioDriver::bufferFramesFromIndexAt(std::uint32_t index, std::uint32_t rate) const {
  return bufferFramesFromIndex(index, rate, isDsd());
}

ASIOError CZolAsioDriver::getChannels(ASIOlong* inputs, ASIOlong* outputs) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED) return ASE_NotPresent;
  if (inputs) *inputs = inputChannels_;
  if (outputs) *outputs = outputChannels_;
  // The counts are written even when both are zero, but the driver then reports itself as not
  // present.
  return inputChannels_ == 0 && outputChannels_ == 0 ? ASE_NotPresent : ASE_OK;
}

// The base latency in device slots from bus speed and device rate. In DSD the device rate is
// sampleRate_ divided by kDsdBitsPerSlot.
ASIOlong CZolAsioDriver::getOutputLatencyBase() {
  return static_cast<ASIOlong>(outputLatencyBase(busSpeed_, deviceRate()));
}

ASIOError CZolAsioDriver::getLatencies(ASIOlong* input, ASIOlong* output) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED) return ASE_NotPresent;
  // The device counts 32-bit slots; in DSD each carries 32 host frames.
  const std::uint32_t scale = isDsd() ? kDsdBitsPerSlot : 1;
  // The margin the kernel driver places output by: it evaluates the high-speed table at every speed but
  // super speed, full speed too.
  const std::uint32_t margin = computeMargin(
      busSpeed_ == kBulkBusSpeedSuper ? kBulkBusSpeedSuper : kBulkBusSpeedHigh, deviceRate(), deviceFrames_);
  const std::uint32_t wait = BulkCaptureTransferWait(
      BulkCaptureTransferFrames(busSpeed_, deviceRate(), captureFrameBytes()), deviceFrames_, margin);
  // Input latency is one device buffer: 256 PCM frames report 256, and 64 DSD slots report 64
  // times kDsdBitsPerSlot.
  if (input) *input = static_cast<ASIOlong>(deviceFrames_ * scale);
  // Output adds the base latency, the placement margin and the capture transfer wait, all in
  // device slots, then scales to host frames. captureFrameBytes may query the device here, under
  // the settings lock.
  if (output)
    *output =
        static_cast<ASIOlong>((static_cast<std::uint32_t>(getOutputLatencyBase()) + margin + wait) * scale);
  return ASE_OK;
}

ASIOError CZolAsioDriver::getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferred,
                                        ASIOlong* granularity) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED || !minSize || !maxSize || !preferred || !granularity) return ASE_NotPresent;
  // Only one size is offered: minimum, maximum and preferred are equal and granularity is 0, taken
  // from bufferSizeIndex_ at the current rate.
  std::uint32_t frames = bufferFramesFromIndexAt(bufferSizeIndex_, sampleRate_);
  ASIOError result = ASE_OK;
  if (isDsd()) {
    // The values are still filled for this DSD type, but the call reports ASE_NotPresent.
    if (sampleType_ == ASIOSTDSDInt8NER8) result = ASE_NotPresent;
    frames *= kDsdBitsPerSlot;
  }
  *minSize = *maxSize = *preferred = static_cast<ASIOlong>(frames);
  *granularity = 0;
  return result;
}

bool CZolAsioDriver::isSampleRateSupported(std::uint32_t rate) {
  if (inputChannels_ == 0 && outputChannels_ == 0) return false;
  std::vector<StreamFormatRecord> records;
  // Slot 0 is asked for capture formats when there are inputs and playback formats otherwise. The
  // query must succeed even in DSD, where its records go unused.
  if (!queryStreamFormats(0, inputChannels_ > 0 ? 1 : 0, &records)) return false;
  if (isDsd()) {
    if (sampleType_ == ASIOSTDSDInt8NER8) return false;
    // DSD rates are checked only against the fixed kDsdRates list, not against the device's
    // ranges.
    return std::find(std::begin(kDsdRates), std::end(kDsdRates), rate) != std::end(kDsdRates);
  }
  for (const auto& r : records)
    if (double(r.minimumSampleFrequency) <= rate && rate <= double(r.maximumSampleFrequency)) return true;
  return false;
}

ASIOError CZolAsioDriver::canSampleRate(ASIOSampleRate rate) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED) return ASE_NotPresent;
  // Written so that NaN fails too: no comparison holds for it, and it must never reach the cast.
  if (!(rate > 0 && rate <= 0xFFFFFFFFu)) return ASE_NoClock;
  return isSampleRateSupported(static_cast<std::uint32_t>(rate)) ? ASE_OK : ASE_NoClock;
}

ASIOError CZolAsioDriver::getSampleRate(ASIOSampleRate* rate) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED) return ASE_NotPresent;
  // While a running stream is between stop and restart in changeSampleRate, the rate being applied
  // is reported instead of the old one.
  if (rate) *rate = pendingRate_ > 0 && pendingRate_ != sampleRate_ ? pendingRate_ : sampleRate_;
  return ASE_OK;
}

ASIOError CZolAsioDriver::setSampleRate(ASIOSampleRate rate) {
  ScopedMutex lock(&settingsLock_);
  // Zero, negative, NaN and too-large rates become 0, which changeSampleRate refuses. A rate equal
  // to the current one returns ASE_OK before any state check.
  const std::uint32_t r = rate > 0 && rate <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(rate) : 0;
  if (r != 0 && r == sampleRate_) return ASE_OK;
  return changeSampleRate(r);
}

bool CZolAsioDriver::frameCountChanged(std::uint32_t rate) const {
  // Compares the frame count of the same buffer index at the current and the new rate; when it
  // differs, the host's buffers no longer match the device.
  return bufferFramesFromIndexAt(bufferSizeIndex_, sampleRate_) != bufferFramesFromIndexAt(bufferSizeIndex_, rate);
}

// The checks run in order: state, zero rate, support, unchanged rate. Only then does a running
// stream stop, or prepared buffers get marked stale.
ASIOError CZolAsioDriver::changeSampleRate(std::uint32_t rate) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (rate == 0) return ASE_InvalidMode;
  if (!isSampleRateSupported(rate)) return ASE_NoClock;
  if (rate == sampleRate_) return ASE_OK;
  auto rateApplied = [&] {
    settings_.setSamplingRate(rate);
    sampleRate_ = rate;
    // Hosts reading the time info learn of the change at the next switch.
    asioTime_.timeInfo.sampleRate = rate;
    asioTime_.timeInfo.flags |= kSampleRateChanged;
  };
  if (state_ == RUNNING) {
    pendingRate_ = rate;
    stop();
    if (!setDeviceRate(rate)) {
      pendingRate_ = 0;
      requestReset();
      return ASE_NotPresent;
    }
    // This must run before rateApplied, because it compares against sampleRate_, which still holds
    // the old rate here.
    bool changed = frameCountChanged(rate);
    rateApplied();
    pendingRate_ = 0;
    // Input (1) is checked first, then output (0). A record covering the new device rate whose
    // channel count, capped at kHostChannels, differs from the current count means the host's
    // channel layout no longer holds.
    for (std::uint32_t direction : {1u, 0u}) {
      const std::uint16_t have = direction == 1 ? inputChannels_ : outputChannels_;
      if (have == 0) continue;
      std::vector<StreamFormatRecord> records;
      if (!queryStreamFormats(0, direction, &records)) {
        requestReset();
        return ASE_NotPresent;
      }
      for (const auto& r : records)
        if (r.minimumSampleFrequency <= deviceRate() && deviceRate() <= r.maximumSampleFrequency &&
            std::min<std::uint32_t>(r.maximumChannels, kHostChannels) != have)
          changed = true;
    }
    // A changed layout asks the host to reset and rebuild its buffers instead of restarting; the
    // stream stays stopped and ASE_OK is returned.
    if (changed) {
      requestReset();
      return ASE_OK;
    }
    // A restart the devices refuse leaves the host without a stream: it has to reset.
    if (startStreaming(false) != ASE_OK) {
      requestReset();
      return ASE_HWMalfunction;
    }
    return ASE_OK;
  }
  pendingRate_ = 0;
  // Prepared buffers were made for the old rate: they are marked stale and a reset is requested
  // before the device rate changes.
  if (state_ == PREPARED) {
    buffersStale_ = true;
    requestReset();
  }
  if (!setDeviceRate(rate)) return ASE_NotPresent;
  rateApplied();
  return ASE_OK;
}

bool CZolAsioDriver::setDeviceRate(std::uint32_t rate) {
  // Streams reserved on the handles being closed are taken again on the new ones.
  bool hadReservation[kMaxStreamDevices] = {};
  // The reservation records stay in slots_ after the release, so they can be sent again on the new
  // handles.
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    hadReservation[j] = slots_[j].reserved;
    if (slots_[j].reserved) releaseStreams(j);
  }
  closeDeviceHandles();
  std::uint32_t device = rate;
  if (isDsd()) {
    // Of the DSD sample types, only the two one-bit types can set a device rate, which is the host
    // rate divided by kDsdBitsPerSlot.
    if (sampleType_ != ASIOSTDSDInt8LSB1 && sampleType_ != ASIOSTDSDInt8MSB1) return false;
    device = rate / kDsdBitsPerSlot;
  }
  // The rate goes through the device list's own channel opens while the streaming handles are
  // closed.
  if (!deviceList_.setSampleRateAll(device)) return false;
  if (!openDeviceHandles()) return false;
  for (std::uint32_t j = 0; j < slotCount(); ++j)
    if (hadReservation[j] && !reserveStreams(j, slots_[j].reservation)) return false;
  return true;
}

bool CZolAsioDriver::buildChannelList(std::uint32_t direction) {
  // Maps each host channel index in one direction to the device slot that carries it, and records
  // in channelBase_ where each slot's channels begin.
  std::uint32_t* table = direction == 1 ? inputDeviceOf_ : outputDeviceOf_;
  std::uint32_t i = 0;
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    channelBase_[j][direction] = i;
    std::vector<StreamFormatRecord> records;
    if (!queryStreamFormats(j, direction, &records)) return false;
    for (const auto& r : records) {
      if (r.minimumSampleFrequency > deviceRate() || deviceRate() > r.maximumSampleFrequency) continue;
      // Only the first record covering the device rate counts. Two slots with 2 channels each give
      // the table [0, 0, 1, 1] and bases 0 and 2, with the total capped at kHostChannels.
      for (std::uint32_t c = 0; c < r.maximumChannels && i < kHostChannels; ++c) table[i++] = j;
      break;
    }
    // The capture records of slot 0 also refresh the cached capture frame size, with no extra
    // query.
    if (direction == 1 && j == 0) noteCaptureFrameBytes(records);
  }
  // Entries past the last device channel map to slot 0.
  for (; i < kHostChannels; ++i) table[i] = 0;
  return true;
}

void CZolAsioDriver::noteCaptureFrameBytes(const std::vector<StreamFormatRecord>& records) {
  // The size is stored with the rate it belongs to, so captureFrameBytes queries again only after
  // a rate change.
  captureFrameBytes_ = captureFrameBytesAt(records, deviceRate());
  captureFrameBytesRate_ = deviceRate();
}

// The frames a capture transfer brings follow from the capture format, which the rate may change: asked
// again only then, and without touching the channel tables a running stream reads.
std::uint32_t CZolAsioDriver::captureFrameBytes() {
  // With no inputs or no devices, the cached value is returned unchanged (0 until something was
  // noted).
  if (inputChannels_ > 0 && slotCount() > 0 && captureFrameBytesRate_ != deviceRate()) {
    std::vector<StreamFormatRecord> records;
    if (queryStreamFormats(0, 1, &records)) noteCaptureFrameBytes(records);
  }
  return captureFrameBytes_;
}

std::uint32_t CZolAsioDriver::getChannelBase(std::uint32_t slot, std::uint32_t direction) const {
  // Slots beyond kMaxStreamDevices have base 0.
  return slot < kMaxStreamDevices ? channelBase_[slot][direction] : 0;
}

ASIOError CZolAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
  ScopedMutex lock(&settingsLock_);
  if (state_ == LOADED) return ASE_NotPresent;
  if (info == nullptr || info->channel < 0) return ASE_InvalidParameter;
  const bool input = info->isInput != 0;
  const auto channel = static_cast<std::uint32_t>(info->channel);
  if (channel >= (input ? inputChannels_ : outputChannels_) || channel >= kHostChannels) return ASE_InvalidParameter;
  info->type = sampleType_;
  info->channelGroup = 0;
  const std::uint32_t* used = input ? inputChannelUsed_ : outputChannelUsed_;
  const std::uint32_t count = input ? inputBufferCount_ : outputBufferCount_;
  // A channel is active only once buffers exist and createBuffers chose it; in INITIALIZED no
  // channel is active.
  info->isActive = state_ != INITIALIZED && count != 0 && used != nullptr && used[channel] ? ASIOTrue : ASIOFalse;
  const std::uint32_t direction = input ? 1 : 0;
  // The channel table is rebuilt on every call, which queries each device's formats.
  if (!buildChannelList(direction)) return ASE_NotPresent;
  const std::uint32_t slot = (input ? inputDeviceOf_ : outputDeviceOf_)[channel];
  // Names number channels per device: with bases 0 and 2, output channel 3 on slot 1 is named "Out
  // 2".
  const std::uint32_t n = channel - getChannelBase(slot, direction) + 1;
  char name[32];
  std::snprintf(name, sizeof name, "%s %u", input ? "In" : "Out", n);
  StringCchCopyA(info->name, 32, name);
  return ASE_OK;
}

// There is one clock source, index 0, always current.
ASIOError CZolAsioDriver::getClockSources(ASIOClockSource* clocks, ASIOlong* count) {
  if (state_ == LOADED) return ASE_NotPresent;
  if (clocks != nullptr) {
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    StringCchCopyA(clocks->name, 32, "Internal");
  }
  if (count != nullptr) *count = 1;
  return ASE_OK;
}

ASIOError CZolAsioDriver::setClockSource(ASIOlong reference) {
  if (state_ == LOADED || reference != 0) return ASE_NotPresent;
  // Only reference 0 is accepted; the flag tells hosts that read time info at the next switch.
  asioTime_.timeInfo.flags |= kClockSourceChanged;
  return ASE_OK;
}

ASIOError CZolAsioDriver::createBuffers(ASIOBufferInfo* infos, ASIOlong count, ASIOlong bufferSize,
                                        ASIOCallbacks* callbacks) {
  ScopedMutex lock(&settingsLock_);
  // Buffers exist once: a second call (or one before init) would leak or overwrite the first set.
  if (state_ != INITIALIZED) return ASE_InvalidMode;
  if (infos == nullptr || !HostCanSwitch(callbacks) || count <= 0 || bufferSize <= 0) return ASE_InvalidParameter;
  // A channel number must be below both the direction's channel count and kHostChannels times the
  // number of devices. Each direction may ask for at most that many buffers, and duplicates count
  // every time.
  const std::uint32_t limit = kHostChannels * slotCount();
  std::uint32_t wanted[2] = {};
  for (ASIOlong i = 0; i < count; ++i) {
    const ASIOBufferInfo& b = infos[i];
    const std::uint32_t have = b.isInput ? inputChannels_ : outputChannels_;
    if (b.channelNum < 0 || static_cast<std::uint32_t>(b.channelNum) >= limit ||
        static_cast<std::uint32_t>(b.channelNum) >= have)
      return ASE_InvalidParameter;
    if (++wanted[b.isInput ? 1 : 0] > limit) return ASE_InvalidParameter;
  }
  // Every failure after this point frees whatever was allocated or reserved and leaves the state
  // INITIALIZED.
  auto fail = [&](ASIOError e) {
    releaseBuffers();
    return e;
  };
  if (inputChannels_ > 0) {
    inputChannelUsed_ = new (std::nothrow) std::uint32_t[inputChannels_]();
    if (!inputChannelUsed_) return fail(ASE_NoMemory);
  }
  if (outputChannels_ > 0) {
    outputChannelUsed_ = new (std::nothrow) std::uint32_t[outputChannels_]();
    if (!outputChannelUsed_) return fail(ASE_NoMemory);
  }
  if (inputChannels_ > 0) buildChannelList(1);
  if (outputChannels_ > 0) buildChannelList(0);
  inputBufferCount_ = outputBufferCount_ = 0;
  hostBufferSize_ = static_cast<std::uint32_t>(bufferSize);
  deviceFrames_ = hostBufferSize_;
  // For the two one-bit DSD types the device counts slots, so 2048 host frames become 64 device
  // frames.
  if (sampleType_ == ASIOSTDSDInt8LSB1 || sampleType_ == ASIOSTDSDInt8MSB1) deviceFrames_ /= kDsdBitsPerSlot;
  // The frame count is sent to every device before anything else is allocated. Too many frames, or
  // any device refusing, fails the call.
  if (deviceFrames_ > kMaxDeviceFrames || !setBufferFrames()) return fail(ASE_InvalidParameter);
  // DSD buffers are filled with 0x96 and PCM buffers with 0, both the host blocks and the device
  // halves.
  const int idle = isDsd() ? 0x96 : 0;
  silentHalf_ = new (std::nothrow) std::uint8_t[deviceFrames_ * kFrameBytes];
  if (silentHalf_ == nullptr) return fail(ASE_NoMemory);
  std::memset(silentHalf_, idle, deviceFrames_ * kFrameBytes);
  bool allocationFailed = false;
  for (ASIOlong i = 0; i < count; ++i) {
    ASIOBufferInfo& b = infos[i];
    const bool input = b.isInput != 0;
    const auto channel = static_cast<std::uint32_t>(b.channelNum);
    std::uint32_t& n = input ? inputBufferCount_ : outputBufferCount_;
    (input ? inputChannelOf_ : outputChannelOf_)[n] = channel;
    (input ? inputChannelUsed_ : outputChannelUsed_)[channel] = 1;
    // One block holds both halves of a host buffer, deviceFrames_ 32-bit words each. The count
    // rises before the null check, so releaseBuffers also visits the failed entry. A failed
    // allocation does not stop the loop; ASE_NoMemory is returned after all entries are tried.
    auto* block = new (std::nothrow) std::uint32_t[2 * deviceFrames_];
    (input ? inputBuffers_ : outputBuffers_)[n] = block;
    ++n;
    if (block == nullptr) {
      b.buffers[0] = b.buffers[1] = nullptr;
      allocationFailed = true;
      continue;
    }
    std::memset(block, idle, 2 * deviceFrames_ * 4);
    std::memset(input ? inputHalves_ : outputHalves_, idle, 2 * kHalfBytes);
    b.buffers[0] = block;
    b.buffers[1] = block + deviceFrames_;
  }
  if (allocationFailed) return fail(ASE_NoMemory);
  // Each device reserves capture and playback only when some chosen buffer maps to it. DSD asks
  // for the exclusive format, and a refusal is reported as ASE_NoMemory.
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    ReserveRecord record{};
    for (std::uint32_t i = 0; i < inputBufferCount_; ++i)
      if (inputDeviceOf_[inputChannelOf_[i]] == j) record.capture = 1;
    for (std::uint32_t i = 0; i < outputBufferCount_; ++i)
      if (outputDeviceOf_[outputChannelOf_[i]] == j) record.playback = 1;
    record.sampleFormat = isDsd() ? kReserveExclusiveFormat : 0;
    if (!reserveStreams(j, record)) return fail(ASE_NoMemory);
  }
  // Only hosts of engine version 2 or later use outputReady; the mode turns on at their first call.
  if (callbacks->asioMessage == nullptr || callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2)
    outputReadyMode_ = false;
  // The host is asked whether it takes time info; HostSwitchesWithTimeInfo decides which switch
  // callback is used.
  const bool timeInfo = callbacks->asioMessage != nullptr &&
                        callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
  callbacks_ = callbacks;
  timeInfoMode_ = HostSwitchesWithTimeInfo(*callbacks, timeInfo);
  asioTime_ = timeInfoMode_ ? startingAsioTime(sampleRate_) : ASIOTime{};
  state_ = PREPARED;
  return ASE_OK;
}

ASIOError CZolAsioDriver::disposeBuffers() {
  ScopedMutex lock(&settingsLock_);
  // Only prepared buffers can be disposed; a running stream has to stop first.
  if (state_ != PREPARED) return ASE_NotPresent;
  callbacks_ = nullptr;
  timeInfoMode_ = false;
  asioTime_ = ASIOTime{};
  releaseBuffers();
  buffersStale_ = false;
  state_ = INITIALIZED;
  return ASE_OK;
}

void CZolAsioDriver::releaseBuffers() {
  // Reservations are released first, while the channel handles are still open. Every pointer is
  // nulled, so a second call only deletes null pointers.
  for (std::uint32_t j = 0; j < slotCount(); ++j)
    if (slots_[j].reserved) releaseStreams(j);
  delete[] inputChannelUsed_;
  delete[] outputChannelUsed_;
  inputChannelUsed_ = outputChannelUsed_ = nullptr;
  delete[] silentHalf_;
  silentHalf_ = nullptr;
  for (std::uint32_t i = 0; i < kHostChannels; ++i) {
    delete[] inputBuffers_[i];
    delete[] outputBuffers_[i];
    inputBuffers_[i] = outputBuffers_[i] = nullptr;
    inputChannelOf_[i] = outputChannelOf_[i] = 0;
  }
  inputBufferCount_ = outputBufferCount_ = 0;
}

ASIOError CZolAsioDriver::future(ASIOlong selector, void* argument) {
  switch (selector) {
    // Time code reading only sets a flag; input monitoring is not supported, while time info and
    // time code are.
    case kAsioEnableTimeCodeRead: timeCodeRead_ = true; return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead: timeCodeRead_ = false; return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor: return ASE_NotPresent;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode: return ASE_SUCCESS;
    case kAsioGetIoFormat: {
      if (argument == nullptr) return ASE_InvalidParameter;
      ScopedMutex lock(&settingsLock_);
      std::memcpy(argument, &ioFormat_, sizeof ioFormat_);
      return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat: {
      if (argument == nullptr) return ASE_InvalidParameter;
      // PCM is always accepted; DSD only when dsdModeSupported_ is set.
      const auto type = static_cast<const ASIOIoFormat*>(argument)->FormatType;
      if (type == kASIOPCMFormat || (type == kASIODSDFormat && dsdModeSupported_)) return ASE_SUCCESS;
      return ASE_InvalidParameter;
    }
    case kAsioSetIoFormat: {
      if (argument == nullptr) return ASE_InvalidParameter;
      ScopedMutex lock(&settingsLock_);
      const auto* requested = static_cast<const ASIOIoFormat*>(argument);
      const ASIOIoFormatType before = ioFormat_.FormatType;
      if (requested->FormatType != kASIOPCMFormat && !(requested->FormatType == kASIODSDFormat && dsdModeSupported_))
        return ASE_InvalidParameter;
      // The format is stored before the sample type is derived. A negative type returns
      // ASE_InvalidParameter with the new format already in place.
      std::memcpy(&ioFormat_, requested, sizeof ioFormat_);
      sampleType_ = getSampleType();
      if (sampleType_ < 0) return ASE_InvalidParameter;
      // Buffers made for one format never start in the other: a running stream goes on in its own format
      // until stopped, and the next start waits for buffers made again.
      if ((state_ == PREPARED || state_ == RUNNING) && ioFormat_.FormatType != before) buffersStale_ = true;
      return ASE_SUCCESS;
    }
    default: return ASE_InvalidParameter;
  }
}

// A synchronous request over an overlapped call: it has its own manual-reset event and blocks in
// GetOverlappedResult until the request completes.
bool CZolAsioDriver::deviceIoControlWaited(HANDLE handle, DWORD code, void* in, DWORD inBytes, void* out,
                                           DWORD outBytes) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(handle, code, in, inBytes, out, outBytes, &bytes, &overlapped);
  if (!ok && GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING))
    ok = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
  // The error is read before CloseHandle, which could overwrite it. Success sets the last error to
  // 0.
  const DWORD error = GetLastError();
  CloseHandle(overlapped.hEvent);
  SetLastError(ok ? 0 : error);
  return ok != FALSE;
}

bool CZolAsioDriver::queryBusSpeed(std::uint32_t slot, std::uint32_t* speed) {
  DWORD value = 0;
  // The raw value is passed on unchanged, unlike readFromDevice, which collapses it to 1, 2 or 3.
  if (!deviceIoControlWaited(slots_[slot].channel, IOCTL_BLK_GET_BUS_SPEED, nullptr, 0, &value, sizeof value))
    return false;
  *speed = value;
  return true;
}

bool CZolAsioDriver::queryStreamFormats(std::uint32_t slot, std::uint32_t direction,
                                        std::vector<StreamFormatRecord>* records) {
  // Works like queryStreamFormatsSync but with waited requests, and `records` keeps its full count
  // even if the device returns fewer bytes.
  DWORD selector = direction & 0xFF;
  DWORD count = 0;
  if (!deviceIoControlWaited(slots_[slot].channel, IOCTL_BLK_GET_FORMAT_COUNT, &selector, sizeof selector, &count,
                             sizeof count))
    return false;
  if (!SizeFormatRecords(count, records)) return false;
  return count == 0 ||
         deviceIoControlWaited(slots_[slot].channel, IOCTL_BLK_GET_FORMATS, &selector, sizeof selector,
                               records->data(), count * static_cast<DWORD>(sizeof(StreamFormatRecord)));
}

bool CZolAsioDriver::setBufferFrames() {
  bool ok = true;
  // Every slot gets the request even after one fails; the result is false if any failed.
  for (std::uint32_t j = 0; j < slotCount(); ++j) {
    DWORD frames = deviceFrames_;
    ok = deviceIoControlWaited(slots_[j].channel, IOCTL_BLK_SET_BUFFER_FRAMES, &frames, sizeof frames, nullptr, 0) &&
         ok;
  }
  return ok;
}

bool CZolAsioDriver::reserveStreams(std::uint32_t slot, const ReserveRecord& record) {
  // The input goes through a local copy. The stored reservation is what setDeviceRate sends again
  // after reopening the handles.
  ReserveRecord copy = record;
  DWORD bytes = 0;
  if (!DeviceIoControl(slots_[slot].channel, IOCTL_BLK_RESERVE_STREAMS, &copy, sizeof copy, nullptr, 0, &bytes,
                       nullptr))
    return false;
  slots_[slot].reserved = true;
  slots_[slot].reservation = record;
  return true;
}

void CZolAsioDriver::releaseStreams(std::uint32_t slot) {
  DWORD bytes = 0;
  // The result is not checked: the slot counts as released either way.
  DeviceIoControl(slots_[slot].channel, IOCTL_BLK_RELEASE_STREAMS, nullptr, 0, nullptr, 0, &bytes, nullptr);
  slots_[slot].reserved = false;
}
