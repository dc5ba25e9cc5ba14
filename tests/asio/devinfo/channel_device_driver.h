// A small function driver that answers either private-channel protocol on "\asio" from a script the test
// sets per device (by instance id) before plugging it: the isochronous protocol's rate range, DSD
// capability and rate, or the bulk protocol's format records; the shared rate and transfer-mode codes. Each
// device registers a wave interface of KSCATEGORY_AUDIO whose reference string carries the current rate, and
// a "midi" interface. A rate change re-registers the wave interface under the new rate, as the real drivers do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/bulk_stream_format.h"
#include "platform/km/wdm.h"

namespace testing_devinfo {

struct DeviceScript {
  bool bulk = false;
  // Isochronous protocol.
  std::uint32_t rateRangeBytes = 8;  // what the rate-range answer reports (8 or fewer)
  std::uint32_t lowest = 44100, highest = 192000;
  // Bulk protocol.
  std::uint32_t claimedCount = 0;           // what the count request answers
  std::vector<StreamFormatRecord> records;  // what the records request can return (at most what fits)
  // Both.
  std::uint32_t dsd = 0;
  std::uint32_t rate = 44100;
  std::uint32_t rateBytes = 4;  // what the rate answer reports
  NTSTATUS transferModeStatus = STATUS_SUCCESS;
  NTSTATUS queryTransferStatus = STATUS_SUCCESS;
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

void SetScript(const std::u16string& instanceId, DeviceScript script);
void ClearScripts();
// Transfer modes and rates the devices were sent, as "mode 3" / "rate 96000", in order.
std::vector<std::string> Requests();

// Requests the scripts do not answer (the isochronous stream codes, reads and writes) go to this handler
// when one is set; it completes or queues the IRP itself. Null: such requests are refused.
using ExtraDispatch = NTSTATUS (*)(const std::u16string& instanceId, PIRP irp);
void SetExtraDispatch(ExtraDispatch handler);

// A format record with that rate range.
StreamFormatRecord FormatRecord(std::uint32_t lowest, std::uint32_t highest);

}  // namespace testing_devinfo
