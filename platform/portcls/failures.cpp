// Failure injection for port class routines, so drivers' error paths can be driven from tests.
#include <map>

#include "platform/portcls/portcls_internal.h"

namespace platform::portcls {

namespace {
struct Armed {
  NTSTATUS status;
  ULONG times;
};
struct Failures {
  std::mutex lock;
  std::map<Routine, Armed> armed;
};
Failures& F() {
  static auto* f = new Failures();
  return *f;
}
}  // namespace

void FailNext(Routine routine, NTSTATUS status, ULONG times) {
  std::lock_guard<std::mutex> g(F().lock);
  F().armed[routine] = Armed{status, times};
}

void ClearFailures() {
  std::lock_guard<std::mutex> g(F().lock);
  F().armed.clear();
}

namespace detail {
bool TakeFailure(Routine routine, NTSTATUS* status) {
  std::lock_guard<std::mutex> g(F().lock);
  auto it = F().armed.find(routine);
  if (it == F().armed.end()) return false;
  *status = it->second.status;
  if (--it->second.times == 0) F().armed.erase(it);
  return true;
}
}  // namespace detail

}  // namespace platform::portcls
