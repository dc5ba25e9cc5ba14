/*
 * Registers the control panel under a fixed program name. Launching it loads the image and calls
 * the image's exported wWinMain.
 */
#include "panel/program_launch.h"

#include "platform/win32/windows.h"

namespace {
constexpr char16_t kProgramName[] = u"orvane_asio_cpl.exe";
using EntryFunction = int (*)(HINSTANCE, HINSTANCE, LPWSTR, int);
}  // namespace

void registerControlPanelProgram(const std::string& imageHostPath) {
  const std::u16string image = platform::win32::WindowsPath(imageHostPath);
  // The launcher captures the converted image path by value.
  platform::win32::RegisterProgram(kProgramName, [image](const std::u16string& commandLine) {
    HMODULE module = LoadLibraryW(image.c_str());
    // Launching returns 1 when the image cannot be loaded or lacks the export.
    if (module == nullptr) return 1;
    auto entry = reinterpret_cast<EntryFunction>(GetProcAddress(module, "wWinMain"));
    if (entry == nullptr) return 1;
    // Copied because wWinMain takes a writable command line.
    std::u16string arguments = commandLine;
    return entry(module, nullptr, arguments.data(), SW_SHOWNORMAL);
  });
}

void unregisterControlPanelProgram() { platform::win32::UnregisterProgram(kProgramName); }
