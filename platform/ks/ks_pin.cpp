// Pin creation as a client makes it on an open filter.
#include "platform/ks/ks_pin.h"

#include <cstring>
#include <vector>

NTSTATUS KsCreatePin(PFILE_OBJECT FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                     PFILE_OBJECT* ConnectionHandle) {
  *ConnectionHandle = nullptr;
  if (!FilterHandle || !Connect) return STATUS_INVALID_PARAMETER;
  // The data format starts right after the KSPIN_CONNECT record, so Connect must point into a
  // buffer that holds both.
  const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
  // KSSTRING_Pin has 38 characters and a terminator. Dropping the terminator (-1) and adding the
  // backslash (+1) gives 39 WCHARs, which is 78 bytes.
  const size_t prefix = (sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1 + 1) * sizeof(WCHAR);  // name and '\'
  // For example, 78 + 72 + FormatSize.
  const size_t bytes = prefix + sizeof(KSPIN_CONNECT) + format->FormatSize;
  std::vector<UCHAR> name(bytes);
  std::memcpy(name.data(), KSSTRING_Pin, prefix - sizeof(WCHAR));
  const WCHAR separator = u'\\';
  std::memcpy(name.data() + prefix - sizeof(WCHAR), &separator, sizeof separator);
  std::memcpy(name.data() + prefix, Connect, sizeof(KSPIN_CONNECT) + format->FormatSize);
  // The name carries no terminating null. Its byte count alone gives its length.
  return platform::km::io::SendCreateRelated(FilterHandle, name.data(), static_cast<ULONG>(bytes),
                                             ConnectionHandle, DesiredAccess);
}
