// CUSBAudioCL::BuildFilter: one pin per terminal, one node per converter and per feature-unit control
// group or other unit, chained along one capture path (C) and one render path (R), and the connections
// along both.
#include "drivers/bulk/filter_descriptor.h"

#include "drivers/bulk/usb_audio_device.h"
#include "drivers/common/filter_build.h"

namespace drivers::bulk {

ULONG CUSBAudioCL::CountTerminals() const { return CountTerminalEntities(entities, uac2); }

NTSTATUS CUSBAudioCL::BuildFilter(PCFILTER_DESCRIPTOR* filter) {
  if (filter == nullptr) return STATUS_INVALID_PARAMETER;
  StartFilterDescriptor(filter, automation);

  NTSTATUS result = STATUS_SUCCESS;
  for (StreamingInterface* si : {renderInterface, captureInterface}) {
    if (si == nullptr) continue;
    const NTSTATUS status = BuildDataRangeList(si);
    if (!NT_SUCCESS(status)) {
      FreeDataRanges(si);
      result = status;
    }
  }

  // A streaming pin without ranges makes the build fail.
  auto pinRanges = [&](bool input, ULONG* count, const PKSDATARANGE** ranges) {
    const StreamingInterface* si = input ? renderInterface : captureInterface;
    PKSDATARANGE* copy = nullptr;
    if (si != nullptr && si->altCount != 0 && si->dataRangeCount != 0)
      copy = CopyDataRanges(si->dataRanges, si->dataRangeCount);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *count = si->dataRangeCount;
    *ranges = copy;
    return STATUS_SUCCESS;
  };
  return BuildFilterChains(*this, filter, automation, result, pinRanges);
}

void CUSBAudioCL::FreeFilter(PCFILTER_DESCRIPTOR* filter) { FreeFilterDescriptor(filter); }

}  // namespace drivers::bulk
