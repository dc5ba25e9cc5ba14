// The program as a simulated process: one panel per machine; a second start activates the running one or
// nothing, and ends without a window.
#include <ostream>
#include <thread>

#include "include/named_objects.h"
#include "panel/program_launch.h"
#include "sim/hosts/panel_user.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

using platform::win32::Process;
using sim::hosts::PanelUser;

// Quotes the path on the command line so a path with spaces stays one argument; closes the thread
// handle at once and returns the process handle, or null if it could not start, which the caller
// passes to Finish.
HANDLE Start(const std::u16string& program) {
  std::u16string commandLine = u"\"" + program + u"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Collects every top-level window titled exactly like the panel, from any process and visible or
// not; the 64-character buffer truncates longer titles, so they cannot match.
std::vector<HWND> PanelWindows() {
  std::vector<HWND> found;
  for (HWND w : platform::win32::TopLevelWindows()) {
    WCHAR text[64] = {};
    GetWindowTextW(w, text, 64);
    if (std::u16string(text) == kControlPanelTitle) found.push_back(w);
  }
  return found;
}

// The panel window of a process, once its dialog is up.
HWND WindowOf(HANDLE process) {
  const DWORD id = GetProcessId(process);
  for (;;) {
    for (HWND w : PanelWindows()) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == id && IsWindowVisible(w)) return w;
    }
    std::this_thread::yield();
  }
}

// Waits for the process to end and closes the handle; the code stays STILL_ACTIVE if it cannot be
// read.
DWORD Finish(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

LRESULT PlainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A window of another program, made on the calling thread for a process of that image and session.
HWND ForeignWindow(const std::shared_ptr<Process>& process, const char16_t* title) {
  // Inside the scope, the class registration and window count as the given process's.
  platform::win32::ProcessScope scope(process);
  WNDCLASSW c{};
  c.lpfnWndProc = &PlainWindowProc;
  c.lpszClassName = u"ForeignWindow";
  RegisterClassW(&c);
  HWND w = CreateWindowExW(0, u"ForeignWindow", title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           nullptr, nullptr);
  // Minimised, so the test can later see whether anything restored it.
  ShowWindow(w, SW_MINIMIZE);
  return w;
}

// Processes are made in session 1 unless another session is given.
std::shared_ptr<Process> MakeProcess(const char16_t* image, DWORD session = 1) {
  Process::Options options;
  options.imagePath = image;
  options.session = session;
  return Process::Create(options);
}

class SingleInstance : public PanelFixture {
 protected:
  // Each test registers the panel's image as the program to run, and TearDown removes it along
  // with the copy some cases register.
  void SetUp() override {
    PanelFixture::SetUp();
    registerControlPanelProgram(ORVANE_PANEL_IMAGE);
  }
  void TearDown() override {
    unregisterControlPanelProgram();
    platform::win32::UnregisterProgram(u"panel_copy.exe");
    PanelFixture::TearDown();
  }
};

// The second start exits with 0 after restoring and foregrounding the first panel, and no second
// panel window appears.
TEST_F(SingleInstance, SecondStartRestoresAndForegroundsTheFirst) {
  HANDLE first = Start(u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe");
  ASSERT_NE(first, nullptr);
  HWND panel = WindowOf(first);
  ShowWindow(panel, SW_MINIMIZE);
  HANDLE second = Start(u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe");
  EXPECT_EQ(Finish(second), 0u);
  EXPECT_FALSE(IsIconic(panel));
  EXPECT_EQ(GetForegroundWindow(), panel);
  EXPECT_EQ(PanelWindows(), std::vector<HWND>{panel});
  PanelUser::CloseDialog(panel);
  EXPECT_EQ(Finish(first), 0u);
  EXPECT_TRUE(PanelWindows().empty());
}

// One case: an optional foreign window, the program run as the second start and its session, and
// whether the real panel ends restored.
struct NotActivatedCase {
  const char* name;
  const char16_t* foreignImage;  // a window of this image titled `foreignTitle`, minimised; null: none
  const char16_t* foreignTitle;
  const char16_t* secondProgram;
  DWORD secondSession;
  bool panelActivated;  // the real running panel is the one window that qualifies
};
void PrintTo(const NotActivatedCase& c, std::ostream* os) { *os << c.name; }

class OnlyTheRunningPanelActivated : public SingleInstance, public ::testing::WithParamInterface<NotActivatedCase> {};

TEST_P(OnlyTheRunningPanelActivated, SecondCopyEndsWithoutAWindow) {
  const NotActivatedCase& c = GetParam();
  // A process is always made so it can be exited at the end; the idle image is used when no
  // foreign window is wanted.
  auto foreignProcess = MakeProcess(c.foreignImage != nullptr ? c.foreignImage : u"C:\\idle.exe");
  HWND foreign = c.foreignImage != nullptr ? ForeignWindow(foreignProcess, c.foreignTitle) : nullptr;
  HANDLE first = Start(u"orvane_asio_cpl.exe");
  HWND panel = WindowOf(first);
  ShowWindow(panel, SW_MINIMIZE);
  if (foreign != nullptr) SetForegroundWindow(foreign);
  // The copy runs the panel image's own wWinMain, but under another file name.
  platform::win32::RegisterProgram(u"panel_copy.exe", [](const std::u16string& commandLine) {
    HMODULE module = LoadLibraryW(platform::win32::WindowsPath(ORVANE_PANEL_IMAGE).c_str());
    auto entry = reinterpret_cast<int (*)(HINSTANCE, HINSTANCE, LPWSTR, int)>(GetProcAddress(module, "wWinMain"));
    std::u16string arguments = commandLine;
    return entry(module, nullptr, arguments.data(), SW_SHOWNORMAL);
  });
  // The second copy is started from inside this session's process, so it belongs to that session.
  auto starter = MakeProcess(u"C:\\Windows\\explorer.exe", c.secondSession);
  {
    // Started by a program of that session; the handle is that program's.
    platform::win32::ProcessScope scope(starter);
    EXPECT_EQ(Finish(Start(c.secondProgram)), 0u);
  }
  starter->Exit(0);
  // Not iconic means the minimised panel was restored.
  EXPECT_EQ(IsIconic(panel) == FALSE, c.panelActivated);
  if (foreign != nullptr) {
    EXPECT_TRUE(IsIconic(foreign)) << "another program's window was activated";
  }
  // A foreign window titled exactly like the panel counts as a second panel window.
  EXPECT_EQ(PanelWindows().size(), foreign != nullptr && std::u16string(c.foreignTitle) == kControlPanelTitle ? 2u : 1u);
  PanelUser::CloseDialog(panel);
  EXPECT_EQ(Finish(first), 0u);
  if (foreign != nullptr) DestroyWindow(foreign);
  foreignProcess->Exit(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnlyTheRunningPanelActivated,
    ::testing::Values(
        NotActivatedCase{"same title from another file name", u"C:\\Tools\\impostor.exe", kControlPanelTitle,
                         u"orvane_asio_cpl.exe", 1, true},
        NotActivatedCase{"a suffixed title", u"C:\\Tools\\orvane_asio_cpl.exe",
                         u"ORVANE Audio Driver Control Panel (2)", u"orvane_asio_cpl.exe", 1, true},
        NotActivatedCase{"a renamed copy", nullptr, nullptr, u"panel_copy.exe", 1, false},
        NotActivatedCase{"another session", nullptr, nullptr, u"orvane_asio_cpl.exe", 2, false}),
    [](const auto& info) { return std::to_string(info.index); });

// A mutex of that name held by a process of another account makes the start end with 0 and no
// window.
TEST_F(SingleInstance, MutexOfAnotherAccountCountsAsRunning) {
  Process::Options options;
  options.imagePath = u"C:\\Tools\\other.exe";
  options.account = platform::win32::MakeAccount(u"another");
  auto other = Process::Create(options);
  HANDLE foreignMutex;
  {
    platform::win32::ProcessScope scope(other);
    foreignMutex = CreateMutexW(nullptr, TRUE, kControlPanelInstanceMutexName);
  }
  ASSERT_NE(foreignMutex, nullptr);
  HANDLE panel = Start(u"orvane_asio_cpl.exe");
  EXPECT_EQ(Finish(panel), 0u);
  EXPECT_TRUE(PanelWindows().empty());
  {
    platform::win32::ProcessScope scope(other);
    ReleaseMutex(foreignMutex);
    CloseHandle(foreignMutex);
  }
  other->Exit(0);
}

}  // namespace
}  // namespace testing_panel
