/*
 * Turns numbers in the driver's trace output into readable names. A fixed table pairs each known
 * NTSTATUS value with its constant's spelling. StatusText prints any status as eight hex digits
 * and appends the name when the table has it. NameStatuses scans free text for 0x-prefixed
 * eight-digit numbers and replaces each known one with StatusText's form. NamePinNumbers rewrites
 * the first number after "flow " and after "communication " using two small index tables.
 */
#include "tools/orvane-sim/names.h"

#include <cctype>
#include <cstdio>
#include <iterator>

namespace orvane_sim {

namespace {

struct StatusName {
  NTSTATUS status;
  const char* name;
};
// Stringizing makes each row's value and its spelled name come from the same token, so the two
// cannot disagree.
#define ORVANE_STATUS(name) {name, #name}
constexpr StatusName kStatuses[] = {
    ORVANE_STATUS(STATUS_SUCCESS),
    ORVANE_STATUS(STATUS_TIMEOUT),
    ORVANE_STATUS(STATUS_PENDING),
    ORVANE_STATUS(STATUS_BUFFER_OVERFLOW),
    ORVANE_STATUS(STATUS_NO_MORE_FILES),
    ORVANE_STATUS(STATUS_DEVICE_BUSY),
    ORVANE_STATUS(STATUS_NO_MORE_ENTRIES),
    ORVANE_STATUS(STATUS_UNSUCCESSFUL),
    ORVANE_STATUS(STATUS_NOT_IMPLEMENTED),
    ORVANE_STATUS(STATUS_INVALID_HANDLE),
    ORVANE_STATUS(STATUS_INVALID_PARAMETER),
    ORVANE_STATUS(STATUS_NO_SUCH_DEVICE),
    ORVANE_STATUS(STATUS_INVALID_DEVICE_REQUEST),
    ORVANE_STATUS(STATUS_MORE_PROCESSING_REQUIRED),
    ORVANE_STATUS(STATUS_NO_MEMORY),
    ORVANE_STATUS(STATUS_ACCESS_DENIED),
    ORVANE_STATUS(STATUS_BUFFER_TOO_SMALL),
    ORVANE_STATUS(STATUS_OBJECT_TYPE_MISMATCH),
    ORVANE_STATUS(STATUS_OBJECT_NAME_INVALID),
    ORVANE_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
    ORVANE_STATUS(STATUS_OBJECT_NAME_COLLISION),
    ORVANE_STATUS(STATUS_OBJECT_PATH_NOT_FOUND),
    ORVANE_STATUS(STATUS_DELETE_PENDING),
    ORVANE_STATUS(STATUS_INSUFFICIENT_RESOURCES),
    ORVANE_STATUS(STATUS_DEVICE_DATA_ERROR),
    ORVANE_STATUS(STATUS_DEVICE_NOT_CONNECTED),
    ORVANE_STATUS(STATUS_DEVICE_NOT_READY),
    ORVANE_STATUS(STATUS_IO_TIMEOUT),
    ORVANE_STATUS(STATUS_NOT_SUPPORTED),
    ORVANE_STATUS(STATUS_DEVICE_DOES_NOT_EXIST),
    ORVANE_STATUS(STATUS_CANCELLED),
    ORVANE_STATUS(STATUS_INVALID_DEVICE_STATE),
    ORVANE_STATUS(STATUS_INVALID_BUFFER_SIZE),
    ORVANE_STATUS(STATUS_NOT_FOUND),
    ORVANE_STATUS(STATUS_DRIVER_UNABLE_TO_LOAD),
    ORVANE_STATUS(STATUS_NO_MATCH),
    ORVANE_STATUS(STATUS_DEVICE_REMOVED),
    ORVANE_STATUS(STATUS_NOINTERFACE),
};
#undef ORVANE_STATUS

// Linear search by value; returns nullptr for a status that is not listed, which callers use to
// fall back to the bare number.
const char* FindStatusName(unsigned value) {
  for (const StatusName& s : kStatuses)
    if (static_cast<unsigned>(s.status) == value) return s.name;
  return nullptr;
}

// Indexed directly by the numeric flow or communication value; a value past the end prints as "?".
constexpr const char* kDataFlows[] = {"no flow", "in", "out"};
constexpr const char* kCommunications[] = {"none", "sink", "source", "both", "bridge"};

}  // namespace

std::string StatusText(NTSTATUS status) {
  char text[16];
  // Always eight digits with leading zeros, so status 0 prints as 0x00000000.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  const char* name = FindStatusName(static_cast<unsigned>(status));
  return name != nullptr ? std::string(text) + " " + name : std::string(text);
}

std::string NameStatuses(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A candidate is "0x" followed by exactly eight characters with no hex digit right after them,
    // so a longer hex run such as 0x000000001 is copied unchanged rather than cut in two.
    const bool number = text.compare(i, 2, "0x") == 0 && i + 10 <= text.size() &&
                        (i + 10 == text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 10])));
    unsigned value = 0;
    bool hex = number;
    for (size_t k = i + 2; hex && k < i + 10; ++k) hex = std::isxdigit(static_cast<unsigned char>(text[k])) != 0;
    const char* name = nullptr;
    if (hex && std::sscanf(text.c_str() + i + 2, "%8x", &value) == 1) name = FindStatusName(value);
    // Text that is not a known status is copied one character at a time, so an unknown number
    // passes through unchanged and scanning resumes at its next character.
    if (name == nullptr) {
      out.push_back(text[i++]);
      continue;
    }
    // The ten characters are replaced by StatusText's form, which uppercases the digits, so
    // "0xc00000bb" becomes "0xC00000BB STATUS_NOT_SUPPORTED".
    out += StatusText(static_cast<NTSTATUS>(value));
    i += 10;
  }
  return out;
}

std::string NamePinNumbers(const std::string& text) {
  std::string out = text;
  const struct {
    const char* word;
    const char* (*name)(ULONG);
  } fields[] = {{"flow ", &DataFlowName}, {"communication ", &CommunicationName}};
  for (const auto& field : fields) {
    // Only the first occurrence of each word is rewritten.
    const size_t at = out.find(field.word);
    if (at == std::string::npos) continue;
    const size_t digits = at + std::string(field.word).size();
    size_t end = digits;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    // No digits, or more than nine, leave that field unchanged; with at most nine digits, stoul
    // stays within a 32-bit range.
    if (end == digits || end - digits > 9) continue;
    // "flow 1" becomes "flow in", because index 1 of kDataFlows is "in".
    out.replace(digits, end - digits, field.name(static_cast<ULONG>(std::stoul(out.substr(digits, end - digits)))));
  }
  return out;
}

const char* DataFlowName(ULONG flow) { return flow < std::size(kDataFlows) ? kDataFlows[flow] : "?"; }

const char* CommunicationName(ULONG communication) {
  return communication < std::size(kCommunications) ? kCommunications[communication] : "?";
}

}  // namespace orvane_sim
