/*
 * Stop counts every violation and records the raising thread's stack in a StopFrames. Under the
 * global lock it then gives the record to the innermost ScopedCapture; failing that, it calls a
 * handler copied out of the lock, or else prints a report and aborts. tRaising chains the
 * StopFrames of stops in progress on each thread, so a handler that calls PrintReport shows the
 * faulty caller's frames. Captures, the handler and the total share one Global that is never
 * freed. Freed-memory describers sit in a fixed table of atomic slots, which the sanitizer's
 * report callback consults.
 */
#include "platform/km/verifier.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/km/poison.h"
#include "platform/km/symbolize.h"

namespace platform::verifier {

// Record runs while Stop holds the global lock and then takes this lock. The readers take only
// this one, so the two locks are never taken in the opposite order.
struct ScopedCapture::State {
  mutable std::mutex lock;
  std::vector<StopRecord> stops;
};

namespace {

// The stack of the stop being raised on this thread, so a report made while handling it shows the faulty
// call rather than the handler's frames.
struct StopFrames {
  // Frames beyond 48 are dropped.
  void* frames[48];
  int count = 0;
  StopFrames* previous;
  StopFrames();
  ~StopFrames();
};

// Nested stops on one thread push onto this chain; each destructor pops its own entry.
thread_local StopFrames* tRaising = nullptr;

// How many of `frames` precede `returnAddress`'s frame (backtrace may add frames of its own, as a
// sanitizer's interceptor does).
int FramesBefore(void* const* frames, int count, const void* returnAddress) {
  for (int i = 0; i < count; ++i)
    if (frames[i] == returnAddress) return i;
  // When the address is not found, the caller treats index 0 as the match.
  return 0;
}

// Keeps the frames from Stop's caller on.
__attribute__((noinline)) StopFrames::StopFrames() : previous(tRaising) {
  void* all[64];
  int total = backtrace(all, 64);
  // For example, if backtrace gives [constructor, Stop, caller, …], the return address into Stop
  // matches index 1, so copying starts at index 2, the caller. Both functions are noinline so that
  // each has its own frame.
  int first = FramesBefore(all, total, __builtin_return_address(0)) + 1;
  for (int i = first; i < total && count < 48; ++i) frames[count++] = all[i];
  tRaising = this;
}

StopFrames::~StopFrames() { tRaising = previous; }

struct Global {
  std::mutex lock;
  std::vector<ScopedCapture*> captures;
  Handler handler;
  std::atomic<std::size_t> total{0};
};

Global& G() {
  static auto* g = new Global;  // never destroyed: stops may come from threads during exit
  return *g;
}

}  // namespace

__attribute__((noinline)) void Stop(StopCode code, const std::string& text) {
  Global& g = G();
  // The count rises even for captured or handled stops.
  g.total.fetch_add(1);
  StopRecord record{code, text};
  // This lives until Stop returns, so a handler's PrintReport finds these frames through tRaising.
  StopFrames frames;
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    if (!g.captures.empty()) {
      g.captures.back()->Record(std::move(record));
      return;
    }
    // The handler is copied and called after the lock is released, so a handler that raises a stop
    // or calls SetHandler does not deadlock on g.lock.
    handler = g.handler;
  }
  if (handler) {
    handler(record);
    return;
  }
  PrintReport(record);
  std::abort();
}

namespace {

std::string Describe(void* const* returnAddresses, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "  " + DescribeAddress(returnAddresses[i], true) + "\n";
  return text;
}

}  // namespace

__attribute__((noinline)) std::string CallStack(int skip) {
  void* frames[64];
  int count = backtrace(frames, 64);
  // With skip 0 the stack starts at CallStack's caller. std::min keeps count - first from going
  // negative when skip is large.
  int first = std::min(count, FramesBefore(frames, count, __builtin_return_address(0)) + skip);
  return Describe(frames + first, count - first);
}

void PrintReport(const StopRecord& record) {
  // CallStack(1) drops PrintReport's own frame.
  std::string stack = tRaising != nullptr ? Describe(tRaising->frames, tRaising->count) : CallStack(1);
  std::fprintf(stderr, "\n*** VERIFIER STOP %s\n*** %s\n*** call stack:\n%s", StopName(record.code),
               record.text.c_str(), stack.c_str());
  std::fflush(stderr);
}

ScopedCapture::ScopedCapture() : state_(new State) {
  std::lock_guard<std::mutex> guard(G().lock);
  // The newest capture goes last, so Stop's captures.back() is the innermost.
  G().captures.push_back(this);
}

ScopedCapture::~ScopedCapture() {
  {
    Global& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    // Removal is by identity, so captures may end in any order.
    for (auto it = g.captures.begin(); it != g.captures.end(); ++it) {
      if (*it == this) {
        g.captures.erase(it);
        break;
      }
    }
  }
  // State is freed only after leaving the list, so no Stop holding g.lock can still Record into
  // it.
  delete state_;
}

void ScopedCapture::Record(StopRecord record) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->stops.push_back(std::move(record));
}

std::vector<StopRecord> ScopedCapture::Stops() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->stops;
}

std::size_t ScopedCapture::Count(StopCode code) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::size_t n = 0;
  for (const auto& s : state_->stops)
    if (s.code == code) ++n;
  return n;
}

bool ScopedCapture::Empty() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->stops.empty();
}

void ScopedCapture::Clear() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->stops.clear();
}

void SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(G().lock);
  G().handler = std::move(handler);
}

namespace {

// With four slots, further distinct describers are not stored.
constexpr int kDescribers = 4;
std::atomic<FreedMemoryDescriber> gDescribers[kDescribers];

#ifdef ORVANE_KM_ASAN
// Runs inside the sanitizer's report, before it ends the program.
void NameFreedMemory(const char*) {
  const void* address = __asan_get_report_address();
  if (address == nullptr) return;
  for (auto& slot : gDescribers) {
    FreedMemoryDescriber describe = slot.load();
    if (describe == nullptr) continue;
    std::string text = describe(address);
    // The first describer that claims the address wins; the sanitizer then goes on with its own
    // report.
    if (text.empty()) continue;
    std::fprintf(stderr, "\n*** VERIFIER STOP %s\n*** access to %p, %s\n", StopName(StopCode::UseAfterFree),
                 address, text.c_str());
    std::fflush(stderr);
    return;
  }
}
#endif

}  // namespace

void AddFreedMemoryDescriber(FreedMemoryDescriber describe) {
  for (auto& slot : gDescribers) {
    FreedMemoryDescriber empty = nullptr;
    // Slots fill in order and are never emptied, so a describer already stored is found before any
    // empty slot and is not added twice.
    if (slot.load() == describe || slot.compare_exchange_strong(empty, describe)) break;
  }
#ifdef ORVANE_KM_ASAN
  __asan_set_error_report_callback(NameFreedMemory);
#endif
}

std::size_t TotalStops() { return G().total.load(); }
void ResetTotal() { G().total.store(0); }

}  // namespace platform::verifier
