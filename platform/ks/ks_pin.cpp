// Pin creation as a client makes it on an open filter.
#include "platform/ks/ks_pin.h"

#include <cstring>
#include <vector>

NTSTATUS KsCreatePin(PFILE_OBJECT FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                     PFILE_OBJECT* ConnectionHandle) {
  *ConnectionHandle = nullptr;
  if (!FilterHandle || !Connect) return STATUS_INVALID_PARAMETER;
  const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
  const size_t prefix = (sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1 + 1) * sizeof(WCHAR);  // name and '\'
  // A format with attributes carries its attribute list (a KSMULTIPLE_ITEM) at the next 8-byte boundary.
  size_t formatBytes = format->FormatSize;
  if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
    formatBytes = (formatBytes + 7) & ~size_t{7};
    ULONG listSize;
    std::memcpy(&listSize, reinterpret_cast<const UCHAR*>(format) + formatBytes, sizeof listSize);
    formatBytes += listSize;
  }
  const size_t bytes = prefix + sizeof(KSPIN_CONNECT) + formatBytes;
  std::vector<UCHAR> name(bytes);
  std::memcpy(name.data(), KSSTRING_Pin, prefix - sizeof(WCHAR));
  const WCHAR separator = u'\\';
  std::memcpy(name.data() + prefix - sizeof(WCHAR), &separator, sizeof separator);
  std::memcpy(name.data() + prefix, Connect, sizeof(KSPIN_CONNECT) + formatBytes);
  return platform::km::io::SendCreateRelated(FilterHandle, name.data(), static_cast<ULONG>(bytes),
                                             ConnectionHandle, DesiredAccess);
}
