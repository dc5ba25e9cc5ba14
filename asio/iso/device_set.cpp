/*
 * Runs each device operation over the open channels in vector order, every public method holding
 * the set's critical section for its whole run. Start-up steps (acquire, prepare, start) go
 * through allOrUndo, which rolls back the channels already done when a later one fails. Teardown
 * steps visit every channel and report success whatever each returns. Queries merge the
 * per-channel answers into one: sums of channel counts, the smallest bit depth and position, the
 * largest latencies, the intersection of rate ranges. Transfers count ERROR_IO_PENDING as success,
 * and the stream collects those requests later through waitHalfAll.
 */
#include "asio/iso/device_set.h"

#include <new>
#include <stdexcept>

#include "asio/common/scoped_mutex.h"
#include "platform/trace/debug_print.h"

CAsioDeviceSet::CAsioDeviceSet() {
  InitializeCriticalSection(&lock);
  lockInitialised = true;
  channels.reserve(5);
}

CAsioDeviceSet::~CAsioDeviceSet() {
  // closeAll takes the lock itself, so it has to run before the critical section is deleted.
  closeAll();
  if (lockInitialised) DeleteCriticalSection(&lock);
}

// Runs `run` on each channel; at the first failure `undo` on those it succeeded on, in reverse order.
template <class Run, class Undo>
int CAsioDeviceSet::allOrUndo(Run&& run, Undo&& undo) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // On failure at index i, only channels i-1 down to 0 are undone; the failing channel is not.
    // With three channels failing at index 2, channel 1 and then channel 0 are undone. An empty
    // set returns 1.
    if (run(*channels[i])) continue;
    while (i-- > 0) undo(*channels[i]);
    return 0;
  }
  return 1;
}

int CAsioDeviceSet::openDevice(const WCHAR* path, const WCHAR* instanceId, const WCHAR* description) {
  ScopedCriticalSection guard(&lock);
  try {
    auto channel = std::make_unique<CAsioDeviceChannel>();
    // A failed open and an allocation failure (in make_unique or push_back) both end in the catch,
    // where the unique_ptr destroys the channel, so the vector only holds channels whose open
    // succeeded.
    if (!channel->open(path, instanceId, description)) throw std::runtime_error("failed to open device");
    channels.push_back(std::move(channel));
    return 1;
  } catch (const std::exception& e) {
    DbgPrint("orvane_asio_iso: %s\n", e.what());
    return 0;
  }
}

void CAsioDeviceSet::closeAll() {
  ScopedCriticalSection guard(&lock);
  // Each channel is closed before clear destroys it.
  for (auto& channel : channels) channel->close();
  channels.clear();
}

int CAsioDeviceSet::acquireAll() {
  ScopedCriticalSection guard(&lock);
  return allOrUndo([&](CAsioDeviceChannel& c) { return c.acquire(); },
                   [](CAsioDeviceChannel& c) { c.release(); });
}

int CAsioDeviceSet::releaseAll() {
  ScopedCriticalSection guard(&lock);
  // A failed release is only traced: every channel still gets its release, and the result stays 1.
  for (auto& channel : channels)
    if (!channel->release()) DbgPrint("orvane_asio_iso: release failed\n");
  return 1;
}

int CAsioDeviceSet::prepareAll(std::uint32_t frames, std::uint32_t bytesPerSample, std::uint32_t capture,
                               std::uint32_t playback, std::uint32_t percent, std::uint16_t format) {
  ScopedCriticalSection guard(&lock);
  return allOrUndo(
      [&](CAsioDeviceChannel& c) {
        return c.prepare(frames, bytesPerSample, capture, playback, percent, format);
      },
      [](CAsioDeviceChannel& c) { c.unprepare(); });
}

int CAsioDeviceSet::unprepareAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->unprepare();
  return 1;
}

int CAsioDeviceSet::startAll() {
  ScopedCriticalSection guard(&lock);
  // A start is undone by stop, so channels that started before the failing one do not keep
  // running.
  return allOrUndo([&](CAsioDeviceChannel& c) { return c.start(); }, [](CAsioDeviceChannel& c) { c.stop(); });
}

int CAsioDeviceSet::stopAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->stop();
  return 1;
}

int CAsioDeviceSet::setRingReadyAll() {
  ScopedCriticalSection guard(&lock);
  int result = 0;
  for (auto& channel : channels)
    if (!(result = channel->setRingReady())) break;
  return result;
}

int CAsioDeviceSet::pingAll() {
  ScopedCriticalSection guard(&lock);
  int result = 0;
  for (auto& channel : channels)
    if (!(result = channel->ping())) break;
  return result;
}

int CAsioDeviceSet::setRateAll(std::uint32_t rate) {
  ScopedCriticalSection guard(&lock);
  int result = 0;
  for (auto& channel : channels)
    if (!(result = channel->setRate(rate))) break;
  return result;
}

int CAsioDeviceSet::getAbortedAll() {
  ScopedCriticalSection guard(&lock);
  int any = 0;
  for (auto& channel : channels) {
    std::uint32_t aborted = 0;
    // A failed query returns 0, the same value as no channel aborted; an empty set also gives 0.
    if (!channel->getAborted(&aborted)) return 0;
    if (aborted != 0) any = 1;
  }
  return any;
}

int CAsioDeviceSet::alignPositions() {
  ScopedCriticalSection guard(&lock);
  // Every channel is aligned to the lowest position: positions 1000 and 1024 both become 1000.
  // With no channels, no alignPosition runs and the result is 0.
  std::uint32_t smallest = 0xFFFFFFFFu;
  for (auto& channel : channels) {
    std::uint32_t position = 0;
    if (!channel->getPosition(&position)) return 0;
    if (position < smallest) smallest = position;
  }
  int result = 0;
  for (auto& channel : channels)
    if (!(result = channel->alignPosition(smallest))) break;
  return result;
}

template <class Transfer>
int CAsioDeviceSet::issueAll(const Transfer& transfer) {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) {
    if (transfer(*channel)) continue;
    const DWORD error = GetLastError();
    // Pending means the request is in flight, and its half's wait collects it. Any other error
    // stops the loop and is left as the last error for the caller. Channels earlier in the order
    // keep their issued requests.
    if (error == static_cast<DWORD>(ERROR_IO_PENDING)) continue;
    SetLastError(error);
    return 0;
  }
  return 1;
}

int CAsioDeviceSet::readHalfAll(std::uint32_t i) {
  return issueAll([i](CAsioDeviceChannel& channel) { return channel.readHalf(i); });
}
int CAsioDeviceSet::writeHalfAll(std::uint32_t i, bool onStreamThread) {
  return issueAll([i, onStreamThread](CAsioDeviceChannel& channel) { return channel.writeHalf(i, onStreamThread); });
}

int CAsioDeviceSet::waitHalfAll(std::uint32_t i, HANDLE quitEvent) {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) {
    int result;
    // A wake from a completion routine is not an answer, so the wait repeats. A quit (1) or a
    // failure (-1) returns at once. The result is 0 only after every channel's half has completed.
    do result = channel->waitHalf(i, quitEvent);
    while (result == kWaitCompletionRan);
    if (result != 0) return result;
  }
  return 0;
}

int CAsioDeviceSet::cancelIoAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->cancelIo();
  return 1;
}

int CAsioDeviceSet::cancelIoEveryThreadAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->cancelIoEveryThread();
  return 1;
}

void CAsioDeviceSet::waitHalvesIdleAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->waitHalvesIdle();
}

void CAsioDeviceSet::fillSilenceAll() {
  ScopedCriticalSection guard(&lock);
  for (auto& channel : channels) channel->fillSilence();
}

int CAsioDeviceSet::takeWriteErrorAll() {
  ScopedCriticalSection guard(&lock);
  int failed = 0;
  for (auto& channel : channels)
    if (channel->takeWriteError() != 0) failed = 1;
  return failed;
}

int CAsioDeviceSet::getPowerStateAll(BOOL* on) {
  ScopedCriticalSection guard(&lock);
  // An empty set is a failure, and *on is left untouched; otherwise the first channel that is off
  // answers FALSE.
  if (channels.empty()) return 0;
  for (auto& channel : channels) {
    BOOL channelOn = FALSE;
    if (!channel->getPowerState(&channelOn)) return 0;
    if (!channelOn) {
      *on = FALSE;
      return 1;
    }
  }
  *on = TRUE;
  return 1;
}

int CAsioDeviceSet::getLatenciesAll(std::uint32_t frames, std::uint32_t* inputOut, std::uint32_t* outputOut,
                                    std::uint32_t percent) {
  ScopedCriticalSection guard(&lock);
  // No channel open (the device went): no latency to tell, as no power state.
  if (channels.empty()) return 0;
  std::uint32_t input = 0, output = 0;
  for (auto& channel : channels) {
    std::uint32_t in = 0, out = 0;
    if (!channel->getLatencies(frames, &in, &out, percent)) return 0;
    // The slowest channel sets each direction: channels reporting 256/512 and 384/480 give 384 and
    // 512.
    if (in > input) input = in;
    if (out > output) output = out;
  }
  *inputOut = input;
  *outputOut = output;
  return 1;
}

int CAsioDeviceSet::dsdSupportedAll() {
  ScopedCriticalSection guard(&lock);
  if (channels.empty()) return 0;
  for (auto& channel : channels)
    if (channel->dsdSupported == 0) return 0;
  return 1;
}

std::uint32_t CAsioDeviceSet::totalInputChannels() {
  ScopedCriticalSection guard(&lock);
  std::uint32_t n = 0;
  for (auto& channel : channels) n += channel->inputChannels;
  return n;
}

std::uint32_t CAsioDeviceSet::totalOutputChannels() {
  ScopedCriticalSection guard(&lock);
  std::uint32_t n = 0;
  for (auto& channel : channels) n += channel->outputChannels;
  return n;
}

std::uint32_t CAsioDeviceSet::minBits() {
  ScopedCriticalSection guard(&lock);
  // Starting at 32 caps the result at 32, and an empty set returns 32.
  std::uint32_t bits = 32;
  for (auto& channel : channels)
    if (channel->bitsPerSample < bits) bits = channel->bitsPerSample;
  return bits;
}

std::pair<std::uint32_t, std::uint32_t> CAsioDeviceSet::commonRange() {
  ScopedCriticalSection guard(&lock);
  if (channels.empty()) return {0, 0};
  // Intersects the ranges: [44100, 192000] and [32000, 96000] give [44100, 96000]. Ranges that do
  // not overlap give {0, 0}.
  std::uint32_t lowest = 0, highest = 0xFFFFFFFFu;
  for (auto& channel : channels) {
    if (channel->rateRange[0] > lowest) lowest = channel->rateRange[0];
    if (channel->rateRange[1] < highest) highest = channel->rateRange[1];
  }
  if (lowest > highest) return {0, 0};
  return {lowest, highest};
}

std::pair<std::uint32_t, std::uint32_t> CAsioDeviceSet::locateChannel(bool isInput,
                                                                      std::uint32_t globalIndex) {
  ScopedCriticalSection guard(&lock);
  std::uint32_t base = 0;
  for (std::uint32_t c = 0; c < channels.size(); ++c) {
    const std::uint32_t count = isInput ? channels[c]->inputChannels : channels[c]->outputChannels;
    // Global indices run through the channels in order: with 2 and 8 inputs, input 5 gives base 2
    // and returns {1, 3}.
    if (globalIndex < base + count) return {c, globalIndex - base};
    base += count;
  }
  throw std::out_of_range("no device carries this channel");
}

void CAsioDeviceSet::getChannelName(bool isInput, std::uint32_t globalIndex, char* name) {
  ScopedCriticalSection guard(&lock);
  // Critical sections can be entered again by the thread that holds them, so locateChannel's own
  // guard nests here. Its out_of_range propagates to the caller.
  const auto [c, local] = locateChannel(isInput, globalIndex);
  channels[c]->getChannelName(isInput, local, name);
}
