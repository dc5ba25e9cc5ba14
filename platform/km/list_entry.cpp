/*
 * Reports a LIST_ENTRY whose neighbours fail the back-pointer check as a ListCorruption verifier
 * stop. The message gives the routine's name and the entry address, and is truncated at 128 bytes.
 */
#include "platform/km/list_entry.h"

#include <cstdio>
#include <string>

#include "platform/km/verifier.h"

namespace platform::km {

bool ReportListCorruption(const LIST_ENTRY* entry, const char* what) {
  char text[128];
  std::snprintf(text, sizeof text, "%s: list entry %p has neighbours that do not point back at it", what,
                static_cast<const void*>(entry));
  verifier::Stop(verifier::StopCode::ListCorruption, text);
  return false;
}

}  // namespace platform::km
