/*
 * Runs the control panel as one instance per machine: the first start creates the global instance
 * mutex owned and shows the dialog modally, while a later start finds the mutex existing and
 * brings the running panel's window to the front instead. Common controls, tracing and COM are set
 * up first and undone before InitInstance returns FALSE.
 */
#include "panel/control_panel_app.h"

#include <cstring>

#include "include/named_objects.h"
#include "include/settings_keys.h"
#include "panel/control_panel_dialog.h"
#include "platform/com/com_runtime.h"
#include "platform/trace/etw.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdiplus.h"

namespace {

// {4D9ACC8E-4E5B-497F-B776-EBC976376D1B}
constexpr GUID kPanelTraceProvider = {0x4D9ACC8E, 0x4E5B, 0x497F, {0xB7, 0x76, 0xEB, 0xC9, 0x76, 0x37, 0x6D, 0x1B}};

// One character wider than the 33-character title plus terminator, so a 34-character title keeps
// its extra character where the title's terminator sits and fails the comparison instead of being
// cut into a match.
constexpr size_t kTitleBufferChars = 35;
// Room for a path of MAX_PATH characters and its terminator.
constexpr DWORD kImageNameChars = 261;

// Returns the text after the last backslash, or the whole path when there is none: "a\b\c.exe"
// gives "c.exe".
const WCHAR* FileNamePart(const WCHAR* path) {
  const WCHAR* part = path;
  for (const WCHAR* p = path; *p != 0; ++p)
    if (*p == u'\\') part = p + 1;
  return part;
}

// Compares only the file names, exactly and case-sensitively, so a copy of the program in another
// folder still counts as the same program.
bool SameFileName(const WCHAR* a, const WCHAR* b) {
  a = FileNamePart(a);
  b = FileNamePart(b);
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

CAsioControlPanelApp::~CAsioControlPanelApp() = default;

BOOL ActivateRunningPanel(HWND window, LPARAM) {
  WCHAR text[kTitleBufferChars] = {};
  if (GetWindowTextW(window, text, static_cast<int>(kTitleBufferChars)) == 0) return TRUE;
  // The comparison includes the terminator, so only the exact title matches.
  if (std::memcmp(text, kControlPanelTitle, sizeof(kControlPanelTitle)) != 0) return TRUE;
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  // A window whose process cannot be opened is passed over and the enumeration goes on.
  if (process == nullptr) return TRUE;
  WCHAR own[kImageNameChars] = {};
  WCHAR theirs[kImageNameChars] = {};
  BOOL goOn = TRUE;
  if (GetProcessImageFileNameW(GetCurrentProcess(), own, kImageNameChars) != 0 &&
      GetProcessImageFileNameW(process, theirs, kImageNameChars) != 0 && SameFileName(own, theirs)) {
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    // Stops the enumeration at the first matching window.
    goOn = FALSE;
  }
  CloseHandle(process);
  return goOn;
}

BOOL CAsioControlPanelApp::InitInstance() {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), 0xFF};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  REGHANDLE trace = 0;
  EtwRegister(&kPanelTraceProvider, nullptr, nullptr, &trace);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return FALSE;
  // Created owned; when the name already exists, GetLastError reports ERROR_ALREADY_EXISTS and
  // this start only hands over.
  HANDLE instance = CreateMutexW(nullptr, TRUE, kControlPanelInstanceMutexName);
  if (instance != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
    Gdiplus::GdiplusStartupInput gdiplus;
    ULONG_PTR gdiplusToken = 0;
    // GDI+ starts before the dialog object is created and shuts down after it is deleted, so every
    // GDI+ use of the dialog falls inside.
    Gdiplus::GdiplusStartup(&gdiplusToken, &gdiplus, nullptr);
    auto* dialog = new CAsioControlPanelDlg;
    dialog->DoModal();
    delete dialog;
    Gdiplus::GdiplusShutdown(gdiplusToken);
    ReleaseMutex(instance);
  } else {
    // A failed CreateMutexW also ends up here.
    EnumWindows(&ActivateRunningPanel, 0);
  }
  // Held to the end of the program and then given back: a handle left to the process end counts as leaked.
  if (instance != nullptr) CloseHandle(instance);
  if (trace != 0) EtwUnregister(trace);
  CoUninitialize();
  // FALSE: the program ends once InitInstance returns.
  return FALSE;
}
