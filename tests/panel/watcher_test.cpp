// The settings-key watcher: one notification per watch thread for each change, subkeys included.
#include <atomic>
#include <ostream>
#include <thread>

#include "panel/registry_notify.h"
#include "platform/trace/trace_sink.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

// Counts the calls; each also releases one unit of a semaphore the test waits on.
class CountingWatcher : public CRegKeyWatcher {
 public:
  // The semaphore starts at 0 and holds up to 1000 units: each call adds one, and WaitForCalls
  // takes n.
  CountingWatcher() : CRegKeyWatcher(HKEY_CURRENT_USER, kUserSettingsKey) {
    calls_ = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
  }
  ~CountingWatcher() override {
    Stop();
    CloseHandle(calls_);
  }
  // Runs on the watch threads, which is why the count is atomic.
  void onChange() override {
    ++count;
    ReleaseSemaphore(calls_, 1, nullptr);
  }
  void WaitForCalls(int n) {
    for (int i = 0; i < n; ++i) WaitForSingleObject(calls_, INFINITE);
  }
  std::atomic<int> count{0};

 private:
  HANDLE calls_;
};

// Every watch thread has its notification armed (the registry has no other watches in these tests).
void WaitUntilArmed(size_t watches) {
  while (platform::registry::Tree().ArmedWatches() < watches) std::this_thread::yield();
}

// One machine: the processor count, whether GetLogicalProcessorInformation is missing, and the
// number of watch threads expected.
struct WatchCase {
  const char* name;
  DWORD processors;
  bool removeProcessorCall;
  int threads;
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchThreads : public PanelFixture, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchThreads, OneWriteReachesEveryThreadOnce) {
  const WatchCase& c = GetParam();
  platform::win32::SetLogicalProcessorCount(c.processors);
  platform::win32::SetSystemExportRemoved("GetLogicalProcessorInformation", c.removeProcessorCall);
  CountingWatcher watcher;
  ASSERT_EQ(watcher.Start(), 0u);
  EXPECT_EQ(watcher.runningThreads(), static_cast<size_t>(c.threads));
  // Writing before every thread is armed could miss a thread, and WaitForCalls would then hang.
  WaitUntilArmed(static_cast<size_t>(c.threads));
  Store(kSettingSamplingRate, 96000);
  watcher.WaitForCalls(c.threads);
  watcher.Stop();
  // Stopping before reading ensures no late call lands after the check; one write must give
  // exactly one call per thread.
  EXPECT_EQ(watcher.count.load(), c.threads);
}

INSTANTIATE_TEST_SUITE_P(Machines, WatchThreads,
                         ::testing::Values(WatchCase{"three processors", 3, false, 4},
                                           WatchCase{"no processor information", 8, true, 2},
                                           WatchCase{"more than sixteen processors", 24, false, 17}),
                         [](const auto& info) { return std::to_string(info.index); });

// With two watch threads, creating a subkey and then writing a value in it each notify both, four
// calls in all.
TEST_F(PanelFixture, SubkeyChangeNotifies) {
  CountingWatcher watcher;
  ASSERT_EQ(watcher.Start(), 0u);
  WaitUntilArmed(2);
  HKEY sub = nullptr;
  const std::u16string path = std::u16string(kUserSettingsKey) + u"\\Sub";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  watcher.WaitForCalls(2);
  WaitUntilArmed(2);  // each thread arms again after its call
  DWORD value = 1;
  RegSetValueExW(sub, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  watcher.WaitForCalls(2);
  RegCloseKey(sub);
  watcher.Stop();
  EXPECT_EQ(watcher.count.load(), 4);
}

// With the key gone, Start still returns 0; each thread ends on its own, so recreating the key
// later reports nothing and the trace holds the open error.
TEST_F(PanelFixture, MissingKeyStartsButNeverReports) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kUserSettingsKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kUserSettingsKey);
  platform::trace::Clear();
  CountingWatcher watcher;
  EXPECT_EQ(watcher.Start(), 0u);
  watcher.Stop();  // every thread ended on its own
  CmnRegUtil().createDefaults();
  EXPECT_EQ(watcher.count.load(), 0);
  EXPECT_TRUE(platform::trace::Contains("Error in RegOpenKeyEx (2)."));
}

TEST_F(PanelFixture, ProcessorReportGoesToTheDebugger) {
  platform::win32::SetLogicalProcessorCount(3);
  platform::trace::Clear();
  std::uint32_t count = 0;
  // On success it returns 0 and writes the count.
  EXPECT_EQ(CountLogicalProcessors(&count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(platform::trace::Contains("Number of logical processors: 3"));
  platform::win32::SetSystemExportRemoved("GetLogicalProcessorInformation", true);
  count = 99;
  // Without the system call it returns 1 and leaves the caller's 99 untouched.
  EXPECT_EQ(CountLogicalProcessors(&count), 1);
  EXPECT_EQ(count, 99u);
  EXPECT_TRUE(platform::trace::Contains("GetLogicalProcessorInformation is not supported."));
}

// After Destroy no watch stays armed, so a later store write must not post WM_APP to the destroyed
// window.
TEST_F(PanelFixture, DestroyedWindowGetsNoMorePosts) {
  AddDevice(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  StoreSelected(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  Open();
  WaitUntilArmed(2);
  dialog_->Destroy();
  // The window is gone, the dialog object not yet: its watch threads went with the window.
  EXPECT_EQ(platform::registry::Tree().ArmedWatches(), 0u);
  Store(kSettingSamplingRate, 48000);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
}

}  // namespace
}  // namespace testing_panel
