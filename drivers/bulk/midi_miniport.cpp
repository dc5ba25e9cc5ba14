/*
 * Implements the miniport of the MIDI subdevice. CreateMidiMiniport builds the object, and Init
 * binds the port, adapter, device and service group, allocates the render ring, then lays out the
 * filter from the device's cable counts. NewStream records each pin's stream in its direction's
 * table. Streams then move their cable through stopped, acquired and running; the first or last
 * cable of a direction to cross a level opens, runs, pauses or closes that direction's pipe, under
 * the direction's mutex. Render events pass through the ring to the render pipe, and capture
 * packets come back through DispatchCaptureData to running streams.
 */
#include "drivers/bulk/midi_miniport.h"

#include "drivers/bulk/driver.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/spin_lock_guard.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

constexpr ULONG kPoolTagMidi = PoolTag("MSUA");

// Holds a kernel mutex for the scope, waiting without timeout and non-alertably, so a cable's
// state change and the pipe step it triggers run as one unit per direction.
class DirectionMutex {
 public:
  explicit DirectionMutex(PKMUTEX mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~DirectionMutex() { KeReleaseMutex(mutex_, FALSE); }
  DirectionMutex(const DirectionMutex&) = delete;
  DirectionMutex& operator=(const DirectionMutex&) = delete;

 private:
  PKMUTEX mutex_;
};

}  // namespace

CUSBMidiMiniport::CUSBMidiMiniport(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      port(nullptr),
      midiAdapter(nullptr),
      device(nullptr),
      serviceGroup(nullptr),
      renderRing(nullptr),
      renderRead(0),
      renderWrite(0),
      renderRingLock(0),
      captureCableCount(0),
      renderCableCount(0),
      capturePipe{},
      renderPipe{},
      captureTable{},
      renderTable{},
      captureTableLock(0),
      renderTableLock(0),
      captureMutex{},
      renderMutex{},
      filter{} {
  // The locks, mutexes and pipe records are set up here, so the test accessors and
  // ReleaseInitResources see valid objects even on a miniport whose Init never ran or failed.
  KeInitializeSpinLock(&renderRingLock);
  KeInitializeSpinLock(&captureTableLock);
  KeInitializeSpinLock(&renderTableLock);
  KeInitializeMutex(&captureMutex, 0);
  KeInitializeMutex(&renderMutex, 0);
  capturePipe.Initialize(this, 1);
  renderPipe.Initialize(this, 0);
}

CUSBMidiMiniport::~CUSBMidiMiniport() { ReleaseInitResources(); }

// Each member is nulled after release, so the call after a failed Init and the later one from the
// destructor never release twice; the device is only borrowed from the adapter and is not
// released.
void CUSBMidiMiniport::ReleaseInitResources() {
  if (midiAdapter != nullptr) {
    // The adapter's back pointer is cleared before the adapter reference is dropped.
    midiAdapter->SetMidiMiniport(nullptr);
    midiAdapter->Release();
    midiAdapter = nullptr;
  }
  if (port != nullptr) port->Release();
  port = nullptr;
  if (serviceGroup != nullptr) serviceGroup->Release();
  serviceGroup = nullptr;
  if (renderRing != nullptr) ExFreePoolWithTag(renderRing, kPoolTagMidi);
  renderRing = nullptr;
  device = nullptr;
}

// IUnknown goes through the non-delegating reference count, the miniport interfaces through the
// outer one; an unknown iid yields null and STATUS_INVALID_PARAMETER.
LONG CUSBMidiMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = NonDelegatingUnknown();
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi)) {
    *object = static_cast<IMiniportMidi*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CreateMidiMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (poolType, kPoolTagAdapter) CUSBMidiMiniport(outerUnknown);
  if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The query adds the reference the caller receives in `unknown`.
  return miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

STDMETHODIMP_(NTSTATUS) CUSBMidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (description == nullptr) return STATUS_INVALID_PARAMETER;
  *description = &filter.descriptor;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUSBMidiMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  return STATUS_NOT_IMPLEMENTED;  // port class's own intersection serves the music ranges
}

STDMETHODIMP_(NTSTATUS)
CUSBMidiMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTMIDI midiPort, PSERVICEGROUP* group) {
  if (group != nullptr) *group = nullptr;  // the service group goes out with each stream instead
  if (unknownAdapter == nullptr || midiPort == nullptr) return STATUS_INVALID_PARAMETER;
  port = midiPort;
  port->AddRef();
  NTSTATUS status = unknownAdapter->QueryInterface(IID_IUSBMidiAdapter, reinterpret_cast<void**>(&midiAdapter));
  // A success that still yields no adapter counts as failure.
  if (NT_SUCCESS(status) && midiAdapter == nullptr) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    midiAdapter->SetMidiMiniport(this);
    device = midiAdapter->GetUsbDevice();
    if (device == nullptr) status = STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) {
    captureCableCount = device->GetCaptureCableCount();
    renderCableCount = device->GetRenderCableCount();
    status = PcNewServiceGroup(&serviceGroup, nullptr);
  }
  if (NT_SUCCESS(status)) {
    // Room for kMidiRenderRingPackets packets of kMidiPacketBytes each; one slot always stays
    // empty.
    renderRing = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(gPoolType, kMidiRenderRingPackets * kMidiPacketBytes, kPoolTagMidi));
    if (renderRing == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  // Any failure above undoes every partial step, including the port reference taken at the start.
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBMidiMiniport::Init failed 0x%08x", status);
    ReleaseInitResources();
    return status;
  }
  renderRead = renderWrite = 0;
  // Initialize runs again so the pipe records start with no buffer, inactive and idle.
  capturePipe.Initialize(this, 1);
  renderPipe.Initialize(this, 0);
  BuildMidiFilter(&filter, renderCableCount, captureCableCount);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBMidiMiniport::Service() {}

STDMETHODIMP_(NTSTATUS)
CUSBMidiMiniport::NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE, ULONG pin,
                            BOOLEAN capture, PKSDATAFORMAT, PSERVICEGROUP* group) {
  if (stream == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (group != nullptr) *group = nullptr;
  auto* created = new (gPoolType, kPoolTagDriver) CUSBMidiStream(outerUnknown);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->NonDelegatingAddRef();  // ours until it is handed out

  UCHAR cable = 0;
  const ULONG isCapture = capture ? 1 : 0;
  // Fails for a pin past the last one, so no table is touched for it.
  NTSTATUS status = MidiPinCable(pin, renderCableCount, captureCableCount, &cable);
  if (NT_SUCCESS(status)) status = created->Init(this, cable, isCapture);
  if (NT_SUCCESS(status)) {
    SpinLockHold hold(TableLock(isCapture));
    // One stream per cable and direction: a second stream on a busy cable gets
    // STATUS_ACCESS_DENIED and is freed below.
    MidiCableEntry& entry = Table(isCapture)[cable];
    if (entry.stream != nullptr) {
      status = STATUS_ACCESS_DENIED;
    } else {
      entry.stream = created;
    }
  }
  if (!NT_SUCCESS(status)) {
    created->NonDelegatingRelease();
    return status;
  }
  *stream = static_cast<IMiniportMidiStream*>(created);
  if (group != nullptr && serviceGroup != nullptr) {
    // Each stream that asks receives its own reference to the shared service group.
    serviceGroup->AddRef();
    *group = serviceGroup;
  }
  return STATUS_SUCCESS;
}

// Clears the entry only when it still holds this stream, so an old stream cannot free the entry of
// a newer one.
NTSTATUS CUSBMidiMiniport::ReleaseCable(ULONG capture, UCHAR cable, CUSBMidiStream* stream) {
  if (cable >= kMidiMaxCables) return STATUS_NOT_FOUND;
  SpinLockHold hold(TableLock(capture));
  MidiCableEntry& entry = Table(capture)[cable];
  if (entry.stream != stream) return STATUS_NOT_FOUND;
  entry.stream = nullptr;
  return STATUS_SUCCESS;
}

// The count is taken before the state is written. Example: cable 0 running, cable 1 acquired,
// cable = 1, atLeast = kCableRunning gives 1.
ULONG CUSBMidiMiniport::SetCableState(ULONG capture, UCHAR cable, ULONG state, ULONG atLeast, PULONG others) {
  SpinLockHold hold(TableLock(capture));
  MidiCableEntry* table = Table(capture);
  ULONG count = 0;
  for (ULONG i = 0; i < kMidiMaxCables; ++i)
    if (i != cable && table[i].state >= atLeast) ++count;
  const ULONG previous = table[cable].state;
  table[cable].state = state;
  if (others != nullptr) *others = count;
  return previous;
}

NTSTATUS CUSBMidiMiniport::RaiseCable(ULONG capture, UCHAR cable, ULONG state, NTSTATUS (CUSBMidiPipe::*step)()) {
  DirectionMutex hold(Mutex(capture));
  ULONG others = 0;
  const ULONG previous = SetCableState(capture, cable, state, state, &others);
  // The step runs only for the first cable of the direction to reach `state`. Example: cable 3
  // acquires while cable 0 is already acquired, so others is 1 and the pipe stays as it is.
  if (others != 0 || previous >= state) return STATUS_SUCCESS;
  const NTSTATUS status = (Pipe(capture).*step)();
  // A failed step leaves the table as it was, so the direction does not believe its pipe is open or runs.
  if (!NT_SUCCESS(status)) SetCableState(capture, cable, previous, kCableStopped, nullptr);
  return status;
}

NTSTATUS CUSBMidiMiniport::LowerCable(ULONG capture, UCHAR cable, ULONG state, NTSTATUS (CUSBMidiPipe::*step)()) {
  DirectionMutex hold(Mutex(capture));
  ULONG others = 0;
  // `state + 1` counts the cables still above the target. Pausing counts the other running cables,
  // and stopping counts every other acquired or running cable. The step's status is ignored and
  // the call always succeeds.
  SetCableState(capture, cable, state, state + 1, &others);
  if (others == 0) (Pipe(capture).*step)();
  return STATUS_SUCCESS;
}

// The first acquired cable opens the pipe, the first running one runs it; the pipe pauses when no cable
// runs any more and closes when every cable is stopped.
NTSTATUS CUSBMidiMiniport::AcquireCable(ULONG capture, UCHAR cable) {
  return RaiseCable(capture, cable, kCableAcquired, &CUSBMidiPipe::Open);
}
NTSTATUS CUSBMidiMiniport::RunCable(ULONG capture, UCHAR cable) {
  return RaiseCable(capture, cable, kCableRunning, &CUSBMidiPipe::Run);
}
NTSTATUS CUSBMidiMiniport::PauseCable(ULONG capture, UCHAR cable) {
  return LowerCable(capture, cable, kCableAcquired, &CUSBMidiPipe::Pause);
}
NTSTATUS CUSBMidiMiniport::StopCable(ULONG capture, UCHAR cable) {
  return LowerCable(capture, cable, kCableStopped, &CUSBMidiPipe::Close);
}

ULONG CUSBMidiMiniport::CableState(ULONG capture, UCHAR cable) {
  // A cable out of range reads as stopped instead of indexing past the table.
  if (cable >= kMidiMaxCables) return kCableStopped;
  SpinLockHold hold(TableLock(capture));
  return Table(capture)[cable].state;
}

bool CUSBMidiMiniport::QueueRenderEvent(UCHAR cable, UCHAR code, UCHAR byte1, UCHAR byte2, UCHAR byte3) {
  bool queued = false;
  {
    SpinLockHold hold(&renderRingLock);
    // The ring is full when advancing the write index would meet the read index, so it holds at
    // most kMidiRenderRingPackets - 1 packets.
    if ((renderWrite + 1) % kMidiRenderRingPackets != renderRead) {
      PUCHAR slot = renderRing + renderWrite * kMidiPacketBytes;
      // The header byte puts the cable in the high nibble and the code in the low nibble. Example:
      // cable 2, code 9 gives 0x29.
      slot[0] = static_cast<UCHAR>(cable << 4 | (code & 0xF));
      slot[1] = byte1;
      slot[2] = byte2;
      slot[3] = byte3;
      renderWrite = (renderWrite + 1) % kMidiRenderRingPackets;
      queued = true;
    }
  }
  // Tested under the record's lock: a pipe pausing meanwhile is not started again.
  renderPipe.Kick();
  return queued;
}

// The render pipe calls this while holding its own lock, so the ring lock always nests inside the
// pipe lock.
ULONG CUSBMidiMiniport::DrainRenderEvents(PUCHAR buffer, ULONG length) {
  ULONG copied = 0;
  SpinLockHold hold(&renderRingLock);
  // Only whole packets are copied. Example: a 64-byte buffer takes at most 16 packets, and a
  // 10-byte one takes 2.
  while (renderRead != renderWrite && length - copied >= kMidiPacketBytes) {
    RtlCopyMemory(buffer + copied, renderRing + renderRead * kMidiPacketBytes, kMidiPacketBytes);
    copied += kMidiPacketBytes;
    renderRead = (renderRead + 1) % kMidiRenderRingPackets;
  }
  return copied;
}

void CUSBMidiMiniport::ResetRenderEvents() {
  SpinLockHold hold(&renderRingLock);
  // Drops every queued event; the render pipe calls this after a failed OUT transfer.
  renderRead = renderWrite = 0;
}

ULONG CUSBMidiMiniport::RenderEventCount() {
  SpinLockHold hold(&renderRingLock);
  // Wraps around the ring. Example: write 2, read 16380 gives (2 + 16384 - 16380) % 16384 = 6.
  return (renderWrite + kMidiRenderRingPackets - renderRead) % kMidiRenderRingPackets;
}

void CUSBMidiMiniport::DispatchCaptureData(const UCHAR* data, ULONG length) {
  if (data == nullptr) return;
  // The table lock keeps ReleaseCable from clearing a stream while a packet is handed to it.
  SpinLockHold hold(&captureTableLock);
  // A trailing partial packet is ignored; each packet's high nibble selects its cable.
  for (ULONG at = 0; length - at >= kMidiPacketBytes; at += kMidiPacketBytes) {
    const UCHAR* p = data + at;
    const MidiCableEntry& entry = captureTable[p[0] >> 4];
    if (entry.state == kCableRunning && entry.stream != nullptr)
      entry.stream->PutPacket(p[0] & 0xF, p[1], p[2], p[3]);
  }
}

void CUSBMidiMiniport::NotifyPort() {
  if (port != nullptr) port->Notify(nullptr);
}

void CUSBMidiMiniport::PowerStateChanged(DEVICE_POWER_STATE state) {
  // Only the capture pipe reacts to power changes, and it does so under the capture mutex so it
  // never interleaves with a capture cable's transition.
  DirectionMutex hold(&captureMutex);
  capturePipe.Service(state);
}

}  // namespace drivers::bulk
