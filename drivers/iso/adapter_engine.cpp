// CUSBAudioAdapter: the engine's slots (start and stop a direction, the WaveRT render source) and the
// adapter's side of the engine: the Windows stream's calls go to the bound wave miniport, under the lock
// that keeps it from going away meanwhile; without one the stream is not running.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/adapter.h"

namespace drivers::iso {

namespace {

UCHAR EngineDirection(UCHAR direction) { return direction ? kIsoCapture : kIsoRender; }

// Runs `call` on the bound miniport, if any, with the miniport lock held.
template <typename Call>
void WithMiniport(CUSBAudioAdapter* adapter, Call call) {
  KLOCK_QUEUE_HANDLE lock;
  IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&lock);
  if (miniport != nullptr) call(miniport);
  adapter->ReleaseWaveMiniport(&lock);
}

}  // namespace

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartStream(UCHAR direction) {
  const UCHAR d = direction ? kDirectionCapture : kDirectionRender;
  StreamMutexHold hold(this);
  if (IsRemoved()) return STATUS_DELETE_PENDING;
  if (!HasInterface(d)) return STATUS_INVALID_DEVICE_REQUEST;
  return engine.StartStream(EngineDirection(d));
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopStream(UCHAR direction) {
  return engine.StopStream(EngineDirection(direction));
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartRenderSource(UCHAR direction, ULONG bufferBytes) {
  if (direction != kDirectionRender) return STATUS_SUCCESS;
  const IsoFormat& format = requested[kDirectionRender];
  // The buffer's length in milliseconds, at most 100, in 64 bits so that no product wraps.
  const ULONGLONG perSecond = static_cast<ULONGLONG>(format.bytesPerFrame) * format.rate;
  const ULONGLONG milliseconds = perSecond != 0 ? static_cast<ULONGLONG>(bufferBytes) * 1000 / perSecond : 0;
  engine.waveSource.SetPercent(static_cast<ULONG>(milliseconds < 100 ? milliseconds : 100));
  return engine.waveSource.Start();
}

STDMETHODIMP_(void) CUSBAudioAdapter::StopRenderSource(UCHAR direction) {
  if (direction == kDirectionRender) engine.waveSource.Stop();
}

// --- IsoEngineHost ---

void CUSBAudioAdapter::MarkRemoved() {
  if (functionalDevice != nullptr) GetDeviceExtension(functionalDevice)->removed = 1;
}

bool CUSBAudioAdapter::AcquireRunning(UCHAR direction) {
  bool running = false;
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { running = m->AcquireRunning(EngineDirection(direction)) != FALSE; });
  return running;
}

void CUSBAudioAdapter::ReleaseRunning(UCHAR direction) {
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { m->ReleaseRunning(EngineDirection(direction)); });
}

void CUSBAudioAdapter::QueueBytes(UCHAR direction, ULONG bytes) {
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { m->QueueBytes(EngineDirection(direction), bytes); });
}

void CUSBAudioAdapter::SyncRunning(UCHAR direction) {
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { m->SyncRunning(EngineDirection(direction)); });
}

void CUSBAudioAdapter::AdvancePosition(UCHAR direction, ULONG bytes) {
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { m->AdvancePosition(EngineDirection(direction), bytes); });
}

void CUSBAudioAdapter::FillSilence(UCHAR direction, PVOID address, ULONG bytes) {
  WithMiniport(this, [&](IUSBWaveRTMiniport* m) { m->FillSilence(EngineDirection(direction), address, bytes); });
}

}  // namespace drivers::iso
