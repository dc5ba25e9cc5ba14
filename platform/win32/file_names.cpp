/*
 * Turns Windows paths into host paths: backslashes become slashes, a drive prefix is replaced by
 * the folder mapped to its letter, and each component is matched against real directory entries
 * without regard to case. When nothing answers and the name ends in ".dll", the same path with
 * ".so" is tried, and WindowsPath renames ".so" back to ".dll". Drive mappings sit in one
 * process-wide map behind a mutex, so a letter resolves only after MapDrive has mapped it.
 * GetFileAttributesW builds on HostPath and stat.
 */
#include "platform/win32/file_names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/strings.h"

namespace platform::win32 {

namespace {

std::mutex g_drivesLock;
// Allocated once and never destroyed, so it stays usable during static destruction.
std::map<WCHAR, std::string>& Drives() {
  static auto* drives = new std::map<WCHAR, std::string>;
  return *drives;
}

// With no `st`, stat writes into a local that is thrown away.
bool Exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return ::stat(path.c_str(), st ? st : &local) == 0;
}

// The entry of `folder` whose name equals `name` without regard to case; empty when none.
std::string FindNoCase(const std::string& folder, const std::string& name) {
  // The exact-case name skips the directory scan; an empty folder (the root) probes "/name".
  if (Exists(folder + "/" + name)) return name;
  std::u16string wanted = Widen(name);
  DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    // An exact match was ruled out above, so among names differing only in case the first readdir
    // returns wins.
    if (EqualNoCase(Widen(e->d_name), wanted)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Builds the path one component at a time; empty when getcwd fails or any component is missing.
// With cwd "/home/u", "a/../B" gives "/home/u/A" (entry "A"), then "/home/u", then "/home/u/b"
// (entry "b").
std::string Resolve(const std::string& path) {
  std::string out;
  size_t i = 0;
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    out = cwd;
    // A root cwd becomes empty so appending gives "/x" rather than "//x".
    if (out == "/") out.clear();
  }
  // `<=` lets the text after the last slash be read: "a/b" yields "a", then "b" with i ending at
  // 4.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      size_t cut = out.find_last_of('/');
      // ".." above the root stays at the root.
      out = cut == std::string::npos ? std::string() : out.substr(0, cut);
      continue;
    }
    std::string match = FindNoCase(out, part);
    if (match.empty()) return {};
    out += "/" + match;
  }
  return out.empty() ? "/" : out;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && EqualNoCase(Widen(s.substr(s.size() - suffix.size())), Widen(suffix));
}

}  // namespace

std::string HostPath(std::u16string_view windowsPath) {
  std::string path = Narrow(windowsPath);
  for (auto& c : path)
    if (c == '\\') c = '/';
  // Only "X:" with X a letter counts as a drive; the letter is folded to upper case, so "c:" and
  // "C:" share a mapping. The "//" left after the folder is harmless because Resolve skips empty
  // components.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::lock_guard guard(g_drivesLock);
    auto it = Drives().find(FoldUpper(static_cast<WCHAR>(path[0])));
    if (it == Drives().end()) return {};
    path = it->second + "/" + path.substr(2);
  }
  std::string resolved = Resolve(path);
  if (!resolved.empty()) return resolved;
  // "Foo.DLL" becomes "Foo.so", whose components Resolve still matches without regard to case.
  if (EndsWithNoCase(path, ".dll")) return Resolve(path.substr(0, path.size() - 4) + ".so");
  return {};
}

std::u16string WindowsPath(const std::string& hostPath) {
  // Only the suffix changes; slashes and drive folders stay as the host has them.
  if (EndsWithNoCase(hostPath, ".so")) return Widen(hostPath.substr(0, hostPath.size() - 3) + ".dll");
  return Widen(hostPath);
}

void MapDrive(WCHAR letter, const std::string& hostFolder) {
  std::lock_guard guard(g_drivesLock);
  if (hostFolder.empty())
    Drives().erase(FoldUpper(letter));
  else
    Drives()[FoldUpper(letter)] = hostFolder;
}

}  // namespace platform::win32

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string host = platform::win32::HostPath(fileName);
  struct stat st;
  // An unmapped drive or a missing component gives an empty path and thus ERROR_FILE_NOT_FOUND.
  if (host.empty() || ::stat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Only directory versus everything else is told apart.
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
