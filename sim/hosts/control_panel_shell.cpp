/*
 * Plays Windows' Control Panel as a process of its own that loads one applet and talks to its
 * CPlApplet entry point. Load, Send, Open and Close make their calls inside that process through
 * Call. Load fills entries_ with each entry's CPLINFO, resource strings and icon presence. Close
 * sends CPL_STOP for each entry and then CPL_EXIT before unloading, and the destructor closes any
 * applet still loaded before ending the process.
 */
#include "sim/hosts/control_panel_shell.h"

#include <cstring>

#include "platform/km/registry_tree.h"
#include "platform/win32/resources.h"

namespace sim::hosts {

namespace {

constexpr char16_t kControlImage[] = u"C:\\Windows\\System32\\control.exe";
// LoadStringW copies at most 63 characters plus a terminator, so longer names are cut short.
constexpr int kTextChars = 64;
constexpr char16_t kAppletsKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";  // Control Panel's buffers for an entry's name and description

std::u16string ResourceText(HMODULE module, int id) {
  WCHAR text[kTextChars];
  // A string the applet lacks makes LoadStringW return 0, which gives an empty text.
  return LoadStringW(module, static_cast<UINT>(id), text, kTextChars) > 0 ? std::u16string(text)
                                                                          : std::u16string();
}

}  // namespace

ControlPanelShell::ControlPanelShell() {
  platform::win32::Process::Options options;
  options.imagePath = kControlImage;
  options.commandLine = kControlImage;
  process_ = platform::win32::Process::Create(options);
}

ControlPanelShell::~ControlPanelShell() {
  Close();
  // Close runs first so the applet is told to stop and is unloaded before the process exits.
  if (!process_->Ended()) process_->Exit(0);
}

std::vector<std::u16string> ControlPanelShell::RegisteredApplets() {
  auto& tree = platform::registry::Tree();
  platform::registry::Key key;
  if (!NT_SUCCESS(tree.OpenKey(nullptr, kAppletsKey, &key))) return {};
  std::vector<std::u16string> paths;
  platform::registry::Value value;
  for (ULONG i = 0; NT_SUCCESS(tree.EnumerateValue(key, i, &value)); ++i) {
    // Only REG_SZ values with at least one character are listed.
    if (value.type != REG_SZ || value.data.size() < sizeof(char16_t)) continue;
    std::u16string path(value.data.size() / sizeof(char16_t), u'\0');
    std::memcpy(path.data(), value.data.data(), path.size() * sizeof(char16_t));
    // The registry data may include its terminator, so the path is cut at the first NUL.
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    paths.push_back(std::move(path));
  }
  return paths;
}

bool ControlPanelShell::Load(const std::u16string& appletPath) {
  bool loaded = false;
  process_->Call([&] {
    applet_ = LoadLibraryW(appletPath.c_str());
    if (applet_ == nullptr) return;
    proc_ = reinterpret_cast<APPLET_PROC>(GetProcAddress(applet_, "CPlApplet"));
    // An applet that returns 0 for CPL_INIT refuses to load: it is freed, and proc_ is reset so
    // Send and Close do nothing.
    if (proc_ == nullptr || proc_(nullptr, CPL_INIT, 0, 0) == 0) {
      FreeLibrary(applet_);
      applet_ = nullptr;
      proc_ = nullptr;
      return;
    }
    const LONG count = proc_(nullptr, CPL_GETCOUNT, 0, 0);
    for (LONG i = 0; i < count; ++i) {
      AppletEntry entry;
      proc_(nullptr, CPL_INQUIRE, i, reinterpret_cast<LPARAM>(&entry.info));
      entry.name = ResourceText(applet_, entry.info.idName);
      entry.description = ResourceText(applet_, entry.info.idInfo);
      // The icon is loaded only to see if it exists and is destroyed right away.
      if (HICON icon = LoadIconW(applet_, MAKEINTRESOURCEW(entry.info.idIcon))) {
        entry.hasIcon = true;
        DestroyIcon(icon);
      }
      entries_.push_back(entry);
    }
    loaded = true;
  });
  return loaded;
}

LONG ControlPanelShell::Send(UINT message, LPARAM lParam1, LPARAM lParam2) {
  LONG result = 0;
  // With no applet loaded, nothing is sent and the result is 0.
  if (proc_ != nullptr) process_->Call([&] { result = proc_(nullptr, message, lParam1, lParam2); });
  return result;
}

LONG ControlPanelShell::Open(size_t entry) {
  if (entry >= entries_.size()) return 0;
  // lData is the value the applet returned for this entry in CPL_INQUIRE.
  return Send(CPL_DBLCLK, static_cast<LPARAM>(entry), entries_[entry].info.lData);
}

void ControlPanelShell::Close() {
  if (proc_ == nullptr) return;
  process_->Call([&] {
    for (size_t i = 0; i < entries_.size(); ++i)
      proc_(nullptr, CPL_STOP, static_cast<LPARAM>(i), entries_[i].info.lData);
    proc_(nullptr, CPL_EXIT, 0, 0);
    FreeLibrary(applet_);
  });
  // These resets make a second Close, such as the destructor's, return at once.
  applet_ = nullptr;
  proc_ = nullptr;
  entries_.clear();
}

size_t ControlPanelShell::OpenHandles() const { return process_->Handles().Count(); }

}  // namespace sim::hosts
