#include "platform/km/verifier.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/km/symbolize.h"

namespace platform::verifier {

struct ScopedCapture::State {
  mutable std::mutex lock;
  std::vector<StopRecord> stops;
};

namespace {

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

void Stop(StopCode code, const std::string& text) {
  Global& g = G();
  g.total.fetch_add(1);
  StopRecord record{code, text};
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(g.lock);
    if (!g.captures.empty()) {
      g.captures.back()->Record(std::move(record));
      return;
    }
    handler = g.handler;
  }
  if (handler) {
    handler(record);
    return;
  }
  PrintReport(record);
  std::abort();
}

__attribute__((noinline)) std::string CallStack(int skip) {
  void* frames[48];
  int count = backtrace(frames, 48);
  std::string text;
  // Frame 0 is this function; every later one is a return address.
  for (int i = 1 + skip; i < count; ++i) text += "  " + DescribeAddress(frames[i], true) + "\n";
  return text;
}

void PrintReport(const StopRecord& record) {
  std::string stack = CallStack(1);
  std::fprintf(stderr, "\n*** VERIFIER STOP %s\n*** %s\n*** call stack:\n%s", StopName(record.code),
               record.text.c_str(), stack.c_str());
  std::fflush(stderr);
}

ScopedCapture::ScopedCapture() : state_(new State) {
  std::lock_guard<std::mutex> guard(G().lock);
  G().captures.push_back(this);
}

ScopedCapture::~ScopedCapture() {
  {
    Global& g = G();
    std::lock_guard<std::mutex> guard(g.lock);
    for (auto it = g.captures.begin(); it != g.captures.end(); ++it) {
      if (*it == this) {
        g.captures.erase(it);
        break;
      }
    }
  }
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

std::size_t TotalStops() { return G().total.load(); }
void ResetTotal() { G().total.store(0); }

}  // namespace platform::verifier
