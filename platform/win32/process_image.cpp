/*
 * Answers GetProcessImageFileNameW by turning a process's stored image path into a device path on
 * one fixed system volume and copying it, terminated, into the caller's buffer.
 */
#include "platform/win32/process_image.h"

#include <algorithm>
#include <string>

#include "platform/win32/last_error.h"
#include "platform/win32/objects.h"
#include "platform/win32/process.h"

namespace {

// "C:\dir\a.exe" lives on the system volume; a bare file name is taken as being in the system folder.
std::u16string DevicePath(const std::u16string& image) {
  const std::u16string volume = u"\\Device\\HarddiskVolume3";
  // A drive-letter path keeps everything after the colon, so "C:\dir\a.exe" becomes the volume
  // followed by "\dir\a.exe".
  if (image.size() >= 2 && image[1] == u':') return volume + image.substr(2);
  if (image.find(u'\\') == std::u16string::npos) return volume + u"\\Windows\\System32\\" + image;
  return volume + (image.front() == u'\\' ? image : u"\\" + image);
}

}  // namespace

DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size) {
  using platform::win32::Process;
  auto p = std::static_pointer_cast<Process>(
      platform::win32::ReferenceHandle(process, platform::win32::ObjectType::Process, PROCESS_QUERY_INFORMATION));
  if (!p) return 0;
  const std::u16string path = DevicePath(p->ImagePath());
  // The buffer must hold the path plus its terminator, so a size equal to the path length is still
  // too short.
  if (imageFileName == nullptr || size <= path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(path.begin(), path.end(), imageFileName);
  imageFileName[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}
