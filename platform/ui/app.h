// The application object: one per program image, constructed statically; the program's entry runs it.
#pragma once

#include "platform/win32/windows.h"

namespace platform::ui {

class CWinApp {
 public:
  // Becomes the application of the process that loads the image.
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
  virtual int Run() { return ExitInstance(); }
};

// The calling process's application object; null when its image has none.
CWinApp* AfxGetApp();
// The program's main: InitInstance, then Run when it returned TRUE, else ExitInstance. The exit code.
int AfxWinMain();

}  // namespace platform::ui
