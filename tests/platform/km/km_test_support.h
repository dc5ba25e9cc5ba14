// Helpers shared by the kernel core tests.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/km/kernel.h"

namespace km_test {

// Spins until `condition` holds: tests wait for a state, never for a length of time.
inline void WaitFor(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// A std::thread that publishes its kernel thread record (kept referenced, so it can be asked about after
// the thread ended) and runs `body`.
class KernelThread {
 public:
  explicit KernelThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          PKTHREAD self = KeGetCurrentThread();
          ObReferenceObject(self);
          record_.store(self);
          body();
        }) {
    WaitFor([this] { return record_.load() != nullptr; });
  }
  ~KernelThread() {
    if (thread_.joinable()) thread_.join();
    ObDereferenceObject(record_.load());
  }
  PKTHREAD Record() const { return record_.load(); }
  void WaitUntilBlocked() const {
    WaitFor([this] { return platform::km::ThreadWaiting(record_.load()); });
  }
  void Join() { thread_.join(); }

 private:
  std::atomic<PKTHREAD> record_{nullptr};
  std::thread thread_;
};

inline LARGE_INTEGER Relative(LONGLONG ticks) {
  LARGE_INTEGER t;
  t.QuadPart = -ticks;
  return t;
}

inline LARGE_INTEGER AbsoluteAfter(LONGLONG ticks) {
  LARGE_INTEGER t;
  t.QuadPart = platform::km::clock::SystemTime() + ticks;
  return t;
}

inline constexpr LONGLONG kMs = platform::km::clock::kTicksPerMillisecond;

}  // namespace km_test
