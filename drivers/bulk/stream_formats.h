// Stream-format records and the tables that turn USB Audio Class format descriptions into them.
#pragma once

#include "drivers/common/data_range_image.h"
#include "drivers/common/uac.h"
#include "platform/km/nt_types.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/mmreg.h"

namespace drivers::bulk {

// One streaming format of the device with its lowest and highest rate, as the private channel reports it:
// the 88-byte image of an audio data range.
using StreamFormatRecord = KSDATARANGE_AUDIO;
static_assert(sizeof(StreamFormatRecord) == 88);

// A format-list entry: the record image, then the link of the list it is on.
struct FormatEntry {
  KSDATARANGE_AUDIO record;
  LIST_ENTRY link;
};

inline FormatEntry* FormatEntryOf(LIST_ENTRY* link) { return CONTAINING_RECORD(link, FormatEntry, link); }
inline const FormatEntry* FormatEntryOf(const LIST_ENTRY* link) {
  return FormatEntryOf(const_cast<LIST_ENTRY*>(link));
}

// A device may describe more formats than anyone could use (a clock range stepping by 1 Hz): an interface
// keeps at most this many entries, and considers at most kMaxFormatCandidates before it stops looking.
inline constexpr ULONG kMaxFormatEntries = 512;
inline constexpr ULONG kMaxFormatCandidates = 8192;

// What happened to one candidate entry.
enum class FormatAdd { Added, Duplicate, NoPool };

}  // namespace drivers::bulk
