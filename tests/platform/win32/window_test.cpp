// Windows and their message queues as user-mode code sees them: the creation parameter reaches WM_CREATE,
// posted and thread messages arrive in order on the owner's queue, a message sent from another thread runs
// on the owner and returns its answer, WM_QUIT ends the pump, timers fire on the machine clock, and the
// machine's power and end-of-session broadcasts reach every top-level window.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/avrt.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/windows.h"

namespace {

namespace clock = platform::km::clock;
using platform::win32::Process;

// One message as the procedure saw it, with the id of the thread that ran the procedure.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  DWORD thread;
};

// seenLock guards seen and also the fixture's created_, because pump threads record messages and
// create windows concurrently with the test thread.
std::mutex seenLock;
std::vector<Seen> seen;
// The reply to WM_QUERYENDSESSION; SetUp restores TRUE before each test.
LRESULT queryEndSessionAnswer = TRUE;

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_CREATE stores the creation parameter as user data and is not recorded, so tests can read
  // the parameter back.
  if (message == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  // These two, like WM_CREATE, are left out of the record. A window created and destroyed
  // therefore records WM_DESTROY alone.
  if (message == WM_NCCREATE || message == WM_NCDESTROY) return DefWindowProcW(hwnd, message, wParam, lParam);
  {
    std::lock_guard guard(seenLock);
    seen.push_back({hwnd, message, wParam, GetCurrentThreadId()});
  }
  // Returns twice wParam, so a send of 21 answers 42 and a send of 5 answers 10.
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
  // Sets a 100 ms timer whose id is wParam on the window, and returns what SetTimer returns, which
  // is that id for a window timer.
  if (message == WM_USER + 3) return static_cast<LRESULT>(SetTimer(hwnd, wParam, 100, nullptr));
  if (message == WM_QUERYENDSESSION) return queryEndSessionAnswer;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Returns everything recorded so far and leaves the record empty.
std::vector<Seen> TakeSeen() {
  std::lock_guard guard(seenLock);
  return std::exchange(seen, {});
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears records left over from an earlier test.
    TakeSeen();
    queryEndSessionAnswer = TRUE;
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = RecordingProc;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = u"recording";
    // The class name is registered anew for each test, and TearDown expects to unregister it.
    ASSERT_NE(RegisterClassW(&wc), 0);
  }
  void TearDown() override {
    // Only windows owned by this thread are destroyed here; a pump's window goes with its thread.
    for (HWND w : created_)
      if (IsWindow(w) && GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) DestroyWindow(w);
    // Unregistering fails while the class still has windows, so this check also shows every window
    // was gone.
    EXPECT_TRUE(UnregisterClassW(u"recording", nullptr));
  }
  // Usable from any thread; the window belongs to the thread that calls Create.
  HWND Create(void* param = nullptr, HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW) {
    HWND w = CreateWindowExW(0, u"recording", u"", style, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, parent, nullptr,
                             nullptr, param);
    std::lock_guard guard(seenLock);
    created_.push_back(w);
    return w;
  }
  std::vector<HWND> created_;
  // A window on a thread of its own that pumps until WM_QUIT; returns once the window exists.
  struct Pump {
    std::shared_ptr<platform::win32::Thread> thread;
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<DWORD> id{0};
  };
  void StartPump(Pump& pump) {
    // The lambda holds pump by reference, so pump must outlive the thread; StopPump waits for the
    // thread to end.
    pump.thread = Process::Default().StartThread([&pump, this]() -> DWORD {
      pump.id = GetCurrentThreadId();
      pump.hwnd = Create();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // GetMessageW returns 0 on WM_QUIT, whose wParam becomes the thread's exit code.
      return static_cast<DWORD>(msg.wParam);
    });
    while (pump.hwnd.load() == nullptr) std::this_thread::yield();
  }
  void StopPump(Pump& pump) {
    // The quit is posted straight to the thread's queue; the 7 it carries comes back as the exit
    // code.
    PostThreadMessageW(pump.id, WM_QUIT, 7, 0);
    while (!pump.thread->Ended()) std::this_thread::yield();
    EXPECT_EQ(pump.thread->ExitCode(), 7u);
  }
};

TEST_F(WindowTest, CreationParameterReachesWmCreate) {
  int marker = 0;
  HWND w = Create(&marker);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&marker));
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_FALSE(IsWindow(w));
  auto s = TakeSeen();
  ASSERT_EQ(s.size(), 1u);
  // Creation messages are filtered out of the record, leaving only the destroy.
  EXPECT_EQ(s[0].message, WM_DESTROY);
}

TEST_F(WindowTest, ClassRegistrationRules) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  // The name differs from the registered one only in case, so the registration clashes.
  wc.lpszClassName = u"RECORDING";  // names compare without regard to case
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  HWND w = Create();
  // The window made just above still uses the class, so unregistering is refused until it is
  // destroyed.
  EXPECT_FALSE(UnregisterClassW(u"recording", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(w);
  EXPECT_EQ(CreateWindowExW(0, u"unknown", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
  EXPECT_FALSE(UnregisterClassW(u"unknown", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

// Window messages and thread messages share one queue and come out in posting order; the quit is
// delivered only after that queue is empty.
TEST_F(WindowTest, PostedAndThreadMessagesArriveInOrderThenQuitEndsThePump) {
  HWND w = Create();
  ASSERT_TRUE(PostMessageW(w, WM_USER, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(w, WM_USER, 3, 0));
  PostQuitMessage(5);
  // Posted after PostQuitMessage, yet it arrives before WM_QUIT, because the quit is a flag looked
  // at only once the queue is empty.
  ASSERT_TRUE(PostMessageW(w, WM_USER, 4, 0));  // posted messages go before the quit flag
  std::vector<std::pair<UINT, WPARAM>> got;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    got.emplace_back(msg.message, msg.wParam);
    if (msg.hwnd != nullptr) {
      EXPECT_EQ(msg.hwnd, w);
    }
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 5u);
  const std::vector<std::pair<UINT, WPARAM>> expected = {
      {WM_USER, 1}, {WM_USER + 2, 2}, {WM_USER, 3}, {WM_USER, 4}};
  EXPECT_EQ(got, expected);
  // Four messages arrived, but DispatchMessageW has no procedure to call for the thread message,
  // so three were recorded.
  EXPECT_EQ(TakeSeen().size(), 3u);  // the thread message has no window to run on
  // WM_QUIT ended the loop, and nothing is left behind in the queue.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, PostingToWhatDoesNotExistFails) {
  EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostThreadMessageW(0xFFFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  // A send to a handle that names no window returns 0.
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(0x1234), WM_USER + 1, 1, 0), 0);
}

TEST_F(WindowTest, MessageSentFromAnotherThreadRunsOnTheOwner) {
  Pump pump;
  StartPump(pump);
  // The send blocks this thread until the pump thread's procedure returns 21 * 2.
  EXPECT_EQ(SendMessageW(pump.hwnd, WM_USER + 1, 21, 0), 42);
  // A same-thread send calls the procedure directly.
  HWND mine = Create();
  EXPECT_EQ(SendMessageW(mine, WM_USER + 1, 5, 0), 10);
  auto s = TakeSeen();
  ASSERT_EQ(s.size(), 2u);
  // The record shows the sent message ran on the pump's thread and the direct send ran here.
  EXPECT_EQ(s[0].thread, pump.id.load());
  EXPECT_EQ(s[1].thread, GetCurrentThreadId());
  StopPump(pump);
  // Its window went with its thread.
  EXPECT_FALSE(IsWindow(pump.hwnd));
  // The window ended with its thread, so a send to it now returns 0.
  EXPECT_EQ(SendMessageW(pump.hwnd, WM_USER + 1, 1, 0), 0);
}

struct TimerCase {
  const char* name;
  UINT elapseMs;
  // Cumulative clock advances in milliseconds; fired[i] is the number of WM_TIMER messages
  // expected to be waiting after advance i.
  std::vector<LONGLONG> advancesMs;  // after each, count the WM_TIMER messages waiting
  std::vector<int> fired;
};
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class TimerTest : public WindowTest, public ::testing::WithParamInterface<TimerCase> {};

// Removes this window's WM_TIMER messages without dispatching them, checks each one's timer id,
// and returns how many there were.
int DrainTimers(HWND w, UINT_PTR id) {
  int n = 0;
  MSG msg;
  while (PeekMessageW(&msg, w, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    EXPECT_EQ(msg.wParam, id);
    ++n;
  }
  return n;
}

TEST_P(TimerTest, FiresOnTheMachineClock) {
  clock::ScopedManual manual;
  HWND w = Create();
  // For a window timer SetTimer returns the id it was given.
  ASSERT_EQ(SetTimer(w, 1, GetParam().elapseMs, nullptr), 1u);
  for (size_t i = 0; i < GetParam().advancesMs.size(); ++i) {
    clock::Advance(GetParam().advancesMs[i] * clock::kTicksPerMillisecond);
    EXPECT_EQ(DrainTimers(w, 1), GetParam().fired[i]) << "after advance " << i;
  }
  EXPECT_TRUE(KillTimer(w, 1));
  // Ten seconds would cover many periods, yet a killed timer posts nothing. Killing it again fails
  // because it no longer exists.
  clock::Advance(10'000 * clock::kTicksPerMillisecond);
  EXPECT_EQ(DrainTimers(w, 1), 0);
  EXPECT_FALSE(KillTimer(w, 1));
}

// not_before_due: nothing at 99 ms, one at 100. coalesces: 350 ms yields a single message, and the
// next one falls due at 450, so 449 gives none and 450 gives one. minimum_period: a 1 ms request
// fires only at 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Periods, TimerTest,
    ::testing::Values(TimerCase{"not_before_due", 100, {99, 1}, {0, 1}},
                      // Missed periods coalesce into one message, and the period starts anew from then.
                      TimerCase{"coalesces", 100, {350, 99, 1}, {1, 0, 1}},
                      TimerCase{"minimum_period", 1, {9, 1}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The timer is set by the pump thread itself. The test then checks that advancing the clock alone,
// without posting anything, wakes that thread.
TEST_F(WindowTest, TimerWakesAWaitingPumpWhenTheClockPassesIt) {
  clock::ScopedManual manual;
  Pump pump;
  StartPump(pump);
  // WM_USER + 3 makes the owner set timer 9 to 100 ms.
  ASSERT_EQ(SendMessageW(pump.hwnd, WM_USER + 3, 9, 0), 9);  // the owner sets timer 9 to 100 ms
  clock::Advance(99 * clock::kTicksPerMillisecond);
  // The send returns only after the pump has handled it, so anything due at 99 ms would already
  // show up in the record.
  ASSERT_EQ(SendMessageW(pump.hwnd, WM_USER + 1, 0, 0), 0);  // a round trip through the pump
  auto before = TakeSeen();
  for (auto& s : before) EXPECT_NE(s.message, WM_TIMER);
  // The clock now reaches 100 ms, the timer's due point.
  clock::Advance(1 * clock::kTicksPerMillisecond);
  // The pump sleeps until the due point; the advance wakes it.
  for (;;) {
    auto s = TakeSeen();
    if (!s.empty()) {
      ASSERT_EQ(s[0].message, WM_TIMER);
      EXPECT_EQ(s[0].wParam, 9u);
      EXPECT_EQ(s[0].thread, pump.id.load());
      break;
    }
    std::this_thread::yield();
  }
  StopPump(pump);
}

// A child window and a message-only window are made next to the top-level window; neither may
// receive the broadcasts.
TEST_F(WindowTest, BroadcastsReachTopLevelWindowsOnly) {
  HWND top = Create();
  HWND child = Create(nullptr, top, WS_CHILD);
  HWND messageOnly = Create(nullptr, HWND_MESSAGE, 0);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(messageOnly, nullptr);
  Pump pump;
  StartPump(pump);
  // Discards anything recorded while the windows were being created.
  TakeSeen();

  ASSERT_EQ(platform::win32::machine::Suspend(), STATUS_SUCCESS);
  ASSERT_EQ(platform::win32::machine::Resume(), STATUS_SUCCESS);
  std::vector<std::pair<HWND, WPARAM>> got;
  // The record is read right after Resume returns and this thread pumps nothing, so delivery to
  // both threads has finished inside these calls.
  for (auto& s : TakeSeen()) {
    EXPECT_EQ(s.message, WM_POWERBROADCAST);
    got.emplace_back(s.hwnd, s.wParam);
  }
  // For each event, the top window is reached before the pump's window, which was created later.
  // Resume produces two events: automatic resume, then resume from suspend.
  const std::vector<std::pair<HWND, WPARAM>> expected = {
      {top, PBT_APMSUSPEND},          {pump.hwnd.load(), PBT_APMSUSPEND},
      {top, PBT_APMRESUMEAUTOMATIC},  {pump.hwnd.load(), PBT_APMRESUMEAUTOMATIC},
      {top, PBT_APMRESUMESUSPEND},    {pump.hwnd.load(), PBT_APMRESUMESUSPEND}};
  EXPECT_EQ(got, expected);
  StopPump(pump);
}

struct EndSessionCase {
  const char* name;
  LRESULT answer;
  bool ends;
};
class EndSessionTest : public WindowTest, public ::testing::WithParamInterface<EndSessionCase> {};

// Each window is asked first; then every window is told whether the session ends, with wParam 1
// when it does and 0 when it does not.
TEST_P(EndSessionTest, EveryWindowIsAskedThenToldTheOutcome) {
  HWND w = Create();
  // The procedure's reply decides the outcome: TRUE lets the session end, and FALSE makes
  // EndSession return false.
  queryEndSessionAnswer = GetParam().answer;
  EXPECT_EQ(platform::win32::machine::EndSession(), GetParam().ends);
  auto s = TakeSeen();
  // Only one window exists, so there is exactly one query and one notice.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].hwnd, w);
  EXPECT_EQ(s[0].message, WM_QUERYENDSESSION);
  EXPECT_EQ(s[1].message, WM_ENDSESSION);
  EXPECT_EQ(s[1].wParam, GetParam().ends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, EndSessionTest,
                         ::testing::Values(EndSessionCase{"agreed", TRUE, true},
                                           EndSessionCase{"refused", FALSE, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MmcssCase {
  const char* name;
  platform::win32::mmcss::Refusal refusal;
  bool joins;
  bool raises;
};
class MmcssTest : public ::testing::TestWithParam<MmcssCase> {};

TEST_P(MmcssTest, ProAudioAtCriticalPriorityUnlessRefused) {
  using namespace platform::win32::mmcss;
  SetRefusal(GetParam().refusal);
  DWORD index = 0;
  // A join that is granted yields a handle and a nonzero task index. A refused join yields null
  // with ERROR_ACCESS_DENIED.
  HANDLE h = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
  EXPECT_EQ(h != nullptr, GetParam().joins);
  if (h != nullptr) {
    EXPECT_NE(index, 0u);
    // When only the priority is refused, the call fails and the thread stays at normal priority.
    EXPECT_EQ(AvSetMmThreadPriority(h, AVRT_PRIORITY_CRITICAL) != FALSE, GetParam().raises);
    Membership m = MembershipOf(GetCurrentThreadId());
    EXPECT_EQ(m.task, u"Pro Audio");
    EXPECT_EQ(m.priority, GetParam().raises ? AVRT_PRIORITY_CRITICAL : AVRT_PRIORITY_NORMAL);
    // The first revert ends the membership; a second revert on the same handle fails.
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(h));
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(h));
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // Whatever the case, the thread belongs to no task afterwards.
  EXPECT_TRUE(MembershipOf(GetCurrentThreadId()).task.empty());
  SetRefusal(Refusal::None);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MmcssTest,
    ::testing::Values(MmcssCase{"granted", platform::win32::mmcss::Refusal::None, true, true},
                      MmcssCase{"join_refused", platform::win32::mmcss::Refusal::Join, false, false},
                      MmcssCase{"priority_refused", platform::win32::mmcss::Refusal::Priority, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MmcssNames, UnknownTaskIsRefused) {
  DWORD index = 0;
  // A task name the platform does not know is refused with its own error, not with access denied.
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Nonsense", &index), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
}

}  // namespace
