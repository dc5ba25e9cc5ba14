// Failure injection for port class routines, so drivers' error paths can be driven from tests.
#include <map>

#include "platform/portcls/portcls_internal.h"

namespace platform::portcls {

namespace {
// The status to return and how many more calls should still fail.
struct Armed {
  NTSTATUS status;
  ULONG times;
};
struct Failures {
  std::mutex lock;
  std::map<Routine, Armed> armed;
  // A times of 0 means no shortening is armed.
  Armed shorterMdl{0, 0};  // status holds the byte limit
};
Failures& F() {
  static auto* f = new Failures();
  return *f;
}
}  // namespace

// Replaces any earlier arming for the same routine.
void FailNext(Routine routine, NTSTATUS status, ULONG times) {
  std::lock_guard<std::mutex> g(F().lock);
  F().armed[routine] = Armed{status, times};
}

void ClearFailures() {
  std::lock_guard<std::mutex> g(F().lock);
  F().armed.clear();
  F().shorterMdl = Armed{0, 0};
}

void ShortenNextMdl(ULONG bytes, ULONG times) {
  std::lock_guard<std::mutex> g(F().lock);
  F().shorterMdl = Armed{static_cast<NTSTATUS>(bytes), times};
}

namespace detail {
// Each call uses up one failure and erases the entry at zero; armed with times 2, two calls fail
// and the third proceeds.
bool TakeFailure(Routine routine, NTSTATUS* status) {
  std::lock_guard<std::mutex> g(F().lock);
  auto it = F().armed.find(routine);
  if (it == F().armed.end()) return false;
  *status = it->second.status;
  if (--it->second.times == 0) F().armed.erase(it);
  return true;
}

// Returns the byte limit kept in the status field, one use per call, until times runs out.
bool TakeShorterMdl(ULONG* bytes) {
  std::lock_guard<std::mutex> g(F().lock);
  if (F().shorterMdl.times == 0) return false;
  --F().shorterMdl.times;
  *bytes = static_cast<ULONG>(F().shorterMdl.status);
  return true;
}
}  // namespace detail

}  // namespace platform::portcls
