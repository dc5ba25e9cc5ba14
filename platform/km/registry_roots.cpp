/*
 * Translates paths between Win32 root names and the kernel's registry paths, using the
 * kRootMappings table and case-insensitive NamesEqual matching in both directions.
 */
#include "platform/km/registry_roots.h"

#include "platform/km/registry_tree.h"

namespace platform::registry {

std::u16string UserKeyPath(std::u16string_view sid) {
  std::u16string path(kUsersRoot);
  path += u'\\';
  path += sid;
  return path;
}

// The root is everything before the first separator, and the rest keeps that separator:
// "hklm\Software\X" gives "\Registry\Machine\Software\X", while a bare "HKCU" gives just the user
// key for sid.
bool KernelPathFromWin32(std::u16string_view win32Path, std::u16string* kernelPath, std::u16string_view sid) {
  size_t sep = win32Path.find(u'\\');
  std::u16string_view root = win32Path.substr(0, sep);
  std::u16string_view rest = sep == std::u16string_view::npos ? std::u16string_view() : win32Path.substr(sep);
  for (const auto& m : kRootMappings) {
    if (!NamesEqual(root, m.win32Name) && !NamesEqual(root, m.shortName)) continue;
    *kernelPath = m.kernelPath.empty() ? UserKeyPath(sid) : std::u16string(m.kernelPath);
    *kernelPath += rest;
    return true;
  }
  return false;
}

bool Win32PathFromKernel(std::u16string_view kernelPath, std::u16string* win32Path) {
  // Only the two true roots: HKCR and HKCU are views into them and export under their owners.
  static constexpr struct {
    std::u16string_view kernel;
    std::u16string_view win32;
  } kRoots[] = {{kMachineRoot, u"HKEY_LOCAL_MACHINE"}, {kUsersRoot, u"HKEY_USERS"}};
  for (const auto& r : kRoots) {
    if (kernelPath.size() < r.kernel.size() || !NamesEqual(kernelPath.substr(0, r.kernel.size()), r.kernel))
      continue;
    std::u16string_view rest = kernelPath.substr(r.kernel.size());
    // Rejects a prefix that matches only part of a name: "\Registry\Machinery" leaves "ry", which
    // does not start with a separator, so it is skipped.
    if (!rest.empty() && rest.front() != u'\\') continue;
    *win32Path = std::u16string(r.win32);
    *win32Path += rest;
    return true;
  }
  return false;
}

}  // namespace platform::registry
