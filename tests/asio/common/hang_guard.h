// The ASIO tests' guard against a hang: a test that waits for another thread's step (a switch, a queued
// request, a driver call returning) gives it ten seconds of real time. Every such step takes microseconds,
// so the limit is never the point: a wait that outlives it is stuck for good, and the program ends there
// with a message naming the test and what it waited for, instead of holding its shard until CTest kills it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace asio_test {

inline constexpr std::chrono::seconds kHangLimit{10};

// Ends the program: `what` did not happen within kHangLimit.
[[noreturn]] inline void ReportHang(const std::string& what) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "FAILED: %s%s%s: %s did not happen within %lld s; the test hangs\n",
               test != nullptr ? test->test_suite_name() : "", test != nullptr ? "." : "",
               test != nullptr ? test->name() : "", what.c_str(), static_cast<long long>(kHangLimit.count()));
  std::fflush(stderr);
  std::abort();
}

// Waits on `changed` under `lock` until `done` holds; a wait past kHangLimit is a hang.
template <class Predicate>
void WaitOrReportHang(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Predicate done,
                      const char* what) {
  if (!changed.wait_for(lock, kHangLimit, done)) ReportHang(what);
}

// For a polling wait that began at `started`: a hang once kHangLimit has passed.
inline void CheckNotHung(std::chrono::steady_clock::time_point started, const char* what) {
  if (std::chrono::steady_clock::now() - started > kHangLimit) ReportHang(what);
}

// Polls `done`, yielding between polls, until it holds; a wait past kHangLimit is a hang.
template <class Predicate>
void PollOrReportHang(Predicate done, const char* what) {
  const auto started = std::chrono::steady_clock::now();
  while (!done()) {
    CheckNotHung(started, what);
    std::this_thread::yield();
  }
}

}  // namespace asio_test
