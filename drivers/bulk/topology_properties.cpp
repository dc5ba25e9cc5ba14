// CUSBAudioAdapter: the volume and mute properties of the filter's feature-unit nodes, answered by the
// handlers both drivers share; this driver traces a volume request's range failures and odd levels.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/topology.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/node_property_ops.h"

namespace drivers::bulk {

namespace {

struct VolumeTrace {
  static void RangeFailed(ULONG node, LONG channel, NTSTATUS status) {
    BlkTrace(TRACE_LEVEL_ERROR, "HandleVolumeProperty: node %u channel %d range 0x%08x", node, channel,
             status);
  }
  static void LevelRead(NTSTATUS status, LONG level, LONG minimum, LONG maximum, ULONG step) {
    if (NT_SUCCESS(status) &&
        (level < minimum || level > maximum || step == 0 || level % static_cast<LONG>(step) != 0))
      BlkTrace(TRACE_LEVEL_INFORMATION, "HandleVolumeProperty: level %d off the range %d to %d step %u",
               level, minimum, maximum, step);
  }
  static void NoStep(ULONG node) {
    BlkTrace(TRACE_LEVEL_WARNING, "HandleVolumeProperty: node %u has no step; level set to its minimum",
             node);
  }
};

using NodeOps = NodePropertyOps<CUSBAudioAdapter, VolumeTrace>;

}  // namespace

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::HandleVolumeMuteProperty(PPCPROPERTY_REQUEST request) {
  return NodeOps::Handle(this, request);
}

}  // namespace drivers::bulk
