/*
 * Keeps the application object in a per-process slot keyed by the address of kAppSlot, where
 * AfxGetApp and AfxWinMain find it.
 */
#include "platform/ui/app.h"

#include <memory>

namespace platform::ui {
namespace {

const int kAppSlot = 0;

std::shared_ptr<CWinApp*> AppSlot() {
  auto slot = win32::Process::Current().Slot(&kAppSlot, [] { return std::make_shared<CWinApp*>(nullptr); });
  return std::static_pointer_cast<CWinApp*>(slot);
}

}  // namespace

CWinApp::CWinApp() { *AppSlot() = this; }

// Clears the slot only while it still points here, so an older object's destruction leaves a newer
// one in place.
CWinApp::~CWinApp() {
  auto slot = AppSlot();
  if (*slot == this) *slot = nullptr;
}

CWinApp* AfxGetApp() { return *AppSlot(); }

int AfxWinMain() {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

}  // namespace platform::ui
