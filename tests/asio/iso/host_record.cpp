/*
 * Records what a test ASIO host sees: each buffer switch reads every input buffer into one vector,
 * fills every output buffer with the counting pattern, and appends the switch's index and inputs
 * under `lock` before the switch count rises and `changed` wakes waiters. The time-info switch
 * also records the sample position and flags before filling. Reset requests are recorded with
 * their reason, and `LayOutBuffers` must run before the first switch so that `buffers`,
 * `bufferCount` and `frames` describe the host's buffers.
 */
#include "tests/asio/iso/host_record.h"

namespace testing_iso {

namespace {

// Host samples are `sampleBytes` wide, little-endian; inputs are kept as their unsigned value.
std::int32_t LoadSample(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  // A 3-byte sample FF FF FF loads as 0x00FFFFFF, 16777215, with no sign extension.
  for (int b = 0; b < bytes; ++b) v |= std::uint32_t{p[b]} << (8 * b);
  return static_cast<std::int32_t>(v);
}

// Only the low `bytes` bytes are kept: Pattern(0, 0) = 16 stored 3 wide is 10 00 00.
void StoreSample(std::uint8_t* p, int bytes, std::int32_t value) {
  for (int b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * b));
}

void Fill(ASIOlong index) {
  HostRecord& h = Host();
  // `n` is this switch's number. Reading it before the fill makes the frame index absolute: with
  // 256 frames, switch 2 and f = 0 give frame 512, and output 1 gets (512 + 1) * 16 + 1 = 8209.
  const int n = h.switches.load();
  const int width = h.sampleBytes;
  std::vector<std::int32_t> inputs;
  // This counts output buffers only, so the pattern's channel is the output's position among the
  // outputs, not its ASIO channel number.
  int outputNumber = 0;
  for (int k = 0; k < h.bufferCount; ++k) {
    auto* samples = static_cast<std::uint8_t*>(h.buffers[k].buffers[index]);
    if (h.buffers[k].isInput) {
      for (ASIOlong f = 0; f < h.frames; ++f) inputs.push_back(LoadSample(samples + f * width, width));
      continue;
    }
    for (ASIOlong f = 0; f < h.frames; ++f)
      StoreSample(samples + f * width, width, Pattern(outputNumber, static_cast<std::int64_t>(n) * h.frames + f));
    ++outputNumber;
  }
  {
    std::lock_guard g(h.lock);
    h.indexes.push_back(index);
    h.inputs.push_back(std::move(inputs));
  }
  // `switches` rises only after `onSwitch` and the records, so a waiter that sees switch n + 1
  // finds switch n fully recorded. The increment is done under `lock` so that a waiter checking
  // its predicate under the same lock cannot miss the notify.
  if (h.onSwitch) h.onSwitch(n);
  {
    std::lock_guard g(h.lock);
    ++h.switches;
  }
  h.changed.notify_all();
}

void OnSwitch(ASIOlong index, ASIOBool) { Fill(index); }

ASIOTime* OnSwitchTimeInfo(ASIOTime* time, ASIOlong index, ASIOBool) {
  {
    std::lock_guard g(Host().lock);
    const ASIOSamples& p = time->timeInfo.samplePosition;
    // The 64-bit position is split into halves: hi = 1 and lo = 5 give 4294967301. It is recorded
    // before `Fill`, so `positions[k]` belongs to switch k.
    Host().positions.push_back(static_cast<double>(p.hi) * 4294967296.0 + p.lo);
    Host().timeFlags.push_back(time->timeInfo.flags);
  }
  Fill(index);
  return time;
}

ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  HostRecord& h = Host();
  switch (selector) {
    case kAsioEngineVersion:
      return h.engineVersion;
    case kAsioSupportsTimeInfo:
      return h.timeInfo;
    // `onReset` runs after the lock is released, so it may take the non-recursive `h.lock` itself.
    case kAsioResetRequest: {
      {
        std::lock_guard g(h.lock);
        h.resetReasons.push_back(h.resetReason ? h.resetReason() : 0);
      }
      if (h.onReset) h.onReset();
      h.changed.notify_all();
      return 1;
    }
    // Returning 0 tells the driver the selector is not supported.
    default:
      return 0;
  }
}

// The second slot, the sample-rate-changed callback, is left empty.
ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, OnSwitchTimeInfo};

}  // namespace

HostRecord& Host() {
  // The record is never destroyed, so it stays valid through static destruction.
  static auto* host = new HostRecord();
  return *host;
}

ASIOCallbacks* HostCallbacks() { return &callbacks; }

void ResetHost() {
  HostRecord& h = Host();
  std::lock_guard g(h.lock);
  h.resetReasons.clear();
  h.indexes.clear();
  h.positions.clear();
  h.timeFlags.clear();
  h.inputs.clear();
  h.buffers = nullptr;
  h.bufferCount = 0;
  h.sampleBytes = 4;
  h.engineVersion = 2;
  h.timeInfo = 0;
  h.onSwitch = nullptr;
  h.switches = 0;
  h.driver = nullptr;
  h.resetReason = nullptr;
  h.onReset = nullptr;
}

void LayOutBuffers(std::vector<ASIOBufferInfo>& infos, const std::vector<int>& inputs,
                   const std::vector<int>& outputs, ASIOlong frames) {
  infos.clear();
  for (int c : inputs) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
  for (int c : outputs) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
  HostRecord& h = Host();
  // The host keeps `infos`' storage, so `infos` must outlive the stream and must not be resized
  // meanwhile. Inputs come first, then outputs.
  h.buffers = infos.data();
  h.bufferCount = static_cast<int>(infos.size());
  h.frames = frames;
}

}  // namespace testing_iso
