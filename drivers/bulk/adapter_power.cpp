// CUSBAudioAdapter: device power as port class reports it (a query for a lower state, then the change),
// the wave miniport's power notifications, and surprise removal. A device leaving D0 suspends the private
// channel's clients and gives back their pending requests, so nothing waits on a device that is asleep.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE newStateQuery) {
  if (newStateQuery.DeviceState != PowerDeviceD0) {
    // From here on the transfer loops submit nothing, whether the change comes or is vetoed.
    WriteFlag<UCHAR>(powerDownPending, 1);
    SuspendAsioClients();
    CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE newState) {
  const DEVICE_POWER_STATE state = newState.DeviceState;
  if (static_cast<ULONG>(state) == ReadFlag(devicePowerState)) return;
  switch (state) {
    case PowerDeviceD0:
      // The device comes back with no bandwidth reserved; the next engine start sets its clock again.
      if (usbDevice != nullptr) {
        for (UCHAR direction : {kDirectionRender, kDirectionCapture}) {
          if (usbDevice->GetInterface(direction) == nullptr) continue;
          const NTSTATUS idle =
              usbDevice->SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
          if (!NT_SUCCESS(idle))
            BlkTrace(TRACE_LEVEL_WARNING, "PowerChangeState(D0): direction %u not idled 0x%08x", direction,
                     idle);
        }
      }
      WriteFlag<ULONG>(devicePowerState, kPowerD0);
      WriteFlag<UCHAR>(powerDownPending, 0);
      CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
      InterlockedExchange(&clockResumePending, 1);
      ResumeAsioClients();
      break;
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
      WriteFlag(devicePowerState, static_cast<ULONG>(state));
      WriteFlag<UCHAR>(powerDownPending, 0);
      CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
      break;
    default:
      break;
  }
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  if (capabilities == nullptr) return STATUS_SUCCESS;
  BlkTrace(TRACE_LEVEL_INFORMATION, "QueryDeviceCapabilities: D1 %u, D2 %u, D3 %u latency",
           capabilities->D1Latency, capabilities->D2Latency, capabilities->D3Latency);
  capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioAdapter::NotifyPowerState(DEVICE_POWER_STATE state) {
  if (state == PowerDeviceD0) {
    ResumeAsioClients();
    return;
  }
  SuspendAsioClients();
  CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
}

void CUSBAudioAdapter::SuspendAsioClients() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    client->suspended = 1;
    CompleteTransferCountIrp(client);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

void CUSBAudioAdapter::ResumeAsioClients() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink)
    CONTAINING_RECORD(link, AsioClientContext, clientLink)->suspended = 0;
  KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(void) CUSBAudioAdapter::SurpriseRemoval() {
  // Without a streaming ASIO client there is nothing to stop, and the adapter mutex may be held by a stop
  // that itself waits for a thread only this removal lets end: wait for the mutex only when it matters.
  if (ReadFlag(asioStreaming) != 0) {
    const NTSTATUS stopped = StopAsio();
    if (!NT_SUCCESS(stopped)) BlkTrace(TRACE_LEVEL_INFORMATION, "SurpriseRemoval: ASIO stop 0x%08x", stopped);
  }
  SuspendAsioClients();
  CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
  WriteFlag<UCHAR>(removed, 1);
}

}  // namespace drivers::bulk
