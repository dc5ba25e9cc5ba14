#include "platform/km/dma_sync.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/km/clock.h"

namespace platform::km::dma {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<DeferredReads*> sources;
  // No later than the earliest due time of any source: a point whose clock reads less has nothing to do.
  std::atomic<LONGLONG> earliest{kNoneDue};
};

Registry& R() {
  static auto* registry = new Registry;  // never destroyed: points are reached until the process ends
  return *registry;
}

void LowerEarliest(LONGLONG due) {
  std::atomic<LONGLONG>& earliest = R().earliest;
  LONGLONG seen = earliest.load();
  while (due < seen && !earliest.compare_exchange_weak(seen, due)) {
  }
}

// A run's reads reach no point, but a model's run may complete a transfer whose routine does: no nesting.
thread_local bool tRunning = false;

}  // namespace

DeferredReads::DeferredReads(Routine run, void* context) : run_(run), context_(context) {
  std::lock_guard guard(R().lock);
  R().sources.push_back(this);
}

DeferredReads::~DeferredReads() {
  {
    std::lock_guard guard(R().lock);
    std::erase(R().sources, this);
  }
  while (running_.load() != 0) std::this_thread::yield();
}

void DeferredReads::SetDue(LONGLONG due) {
  due_.store(due);
  LowerEarliest(due);
}

void RunDue() {
  Registry& r = R();
  const LONGLONG earliest = r.earliest.load();
  if (earliest == kNoneDue) return;
  const LONGLONG now = clock::Now();
  if (earliest > now || tRunning) return;
  // Taken a few at a time (no allocation on the way into a DPC): what is left stays due for the next point.
  std::array<DeferredReads*, 8> due{};
  std::size_t count = 0;
  {
    std::lock_guard guard(r.lock);
    // Raised again to what is still pending; a source lowering it meanwhile makes the exchange fail, and
    // its own lowering stands.
    LONGLONG next = kNoneDue;
    for (DeferredReads* s : r.sources) {
      const LONGLONG d = s->due_.load();
      if (d <= now && count < due.size()) {
        s->running_.fetch_add(1);
        due[count++] = s;
      } else {
        next = std::min(next, d);
      }
    }
    LONGLONG seen = earliest;
    r.earliest.compare_exchange_strong(seen, next);
  }
  tRunning = true;
  for (DeferredReads* s : std::span(due.data(), count)) {
    s->run_(s->context_);
    LowerEarliest(s->due_.load());  // the run set its next due time
    s->running_.fetch_sub(1);
  }
  tRunning = false;
}

}  // namespace platform::km::dma
