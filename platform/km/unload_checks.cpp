/*
 * StopLeftBehind runs four checks in a fixed order: timers, system threads, timer resolution
 * requests, then handles. Each check asks the owning subsystem what the module at `moduleAddress`
 * left behind. If anything is there, it builds one report under a shared heading, raises one
 * verifier stop for that kind, and returns the count. The checks differ in when they make things
 * harmless: timers and resolution requests are taken away before the stop, handles are closed only
 * after Stop returns, and threads are only reported.
 */
#include "platform/km/unload_checks.h"

#include <cstdio>

#include "platform/km/object_manager.h"
#include "platform/km/symbolize.h"
#include "platform/km/system_thread.h"
#include "platform/km/timer.h"
#include "platform/km/verifier.h"

namespace platform::km::detail {
namespace {

using verifier::Stop;
using verifier::StopCode;

// The buffer holds a 64-bit pointer as "0x" and 16 hex digits; snprintf truncates rather than
// overruns if the text were longer.
std::string Pointer(const void* p) {
  char text[24];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// For example, ("drv", 2, "timer(s) still set") gives "drv unloaded with 2 timer(s) still set:",
// and each detail line that follows begins with its own newline.
std::string Heading(const std::string& who, std::size_t count, const char* what) {
  return who + " unloaded with " + std::to_string(count) + " " + what + ":";
}

std::size_t StopTimers(const std::string& who, const void* moduleAddress) {
  // The timers are out of the queue before the stop is raised, so nothing of the module can fire
  // even when a capture or handler lets Stop return. The pointers are only printed, never read
  // through.
  auto timers = timers::CancelSetBy(moduleAddress);
  if (timers.empty()) return 0;
  std::string text = Heading(who, timers.size(), "timer(s) still set");
  for (const auto& t : timers) {
    text += "\n  timer " + Pointer(t.timer) +
            (t.period > 0 ? ", periodic every " + std::to_string(t.period) + " ms" : std::string(", one-shot"));
    if (t.dpcRoutine != nullptr) text += ", DPC " + verifier::DescribeAddress(t.dpcRoutine);
  }
  Stop(StopCode::TimerSetAtUnload, text);
  return timers.size();
}

std::size_t StopThreads(const std::string& who, const void* moduleAddress) {
  // Running threads are only reported, not stopped.
  auto threads = threads::RunningStartedBy(moduleAddress);
  if (threads.empty()) return 0;
  std::string text = Heading(who, threads.size(), "system thread(s) still running");
  for (const auto& t : threads)
    text += "\n  thread " + std::to_string(t.id) + " started at " + verifier::DescribeAddress(t.startRoutine);
  Stop(StopCode::ThreadRunningAtUnload, text);
  return threads.size();
}

std::size_t StopResolution(const std::string& who, const void* moduleAddress) {
  // The requests are withdrawn first and only their count comes back, so the report has a heading
  // and no detail lines.
  std::size_t requests = timers::ClearResolutionRequestsOf(moduleAddress);
  if (requests != 0)
    Stop(StopCode::TimerResolutionAtUnload,
         Heading(who, requests, "ExSetTimerResolution request(s) never cleared"));
  return requests;
}

std::size_t StopHandles(const std::string& who, const void* moduleAddress) {
  auto open = handles::OpenedBy(moduleAddress);
  if (open.empty()) return 0;
  std::string text = Heading(who, open.size(), "kernel handle(s) still open");
  for (const auto& h : open)
    text += "\n  handle " + Pointer(h.handle) + " to " + (h.type != nullptr ? h.type->Name : "an object") + " " +
            Pointer(h.object);
  Stop(StopCode::HandleLeak, text);
  // Closing comes after Stop, so the report lists the handles while they are still open.
  for (const auto& h : open) handles::CloseHandle(h.handle);
  return open.size();
}

}  // namespace

LeftBehind StopLeftBehind(const std::string& who, const void* moduleAddress) {
  LeftBehind left;
  left.timers = StopTimers(who, moduleAddress);
  left.systemThreads = StopThreads(who, moduleAddress);
  left.resolutionRequests = StopResolution(who, moduleAddress);
  left.handles = StopHandles(who, moduleAddress);
  return left;
}

}  // namespace platform::km::detail
