/*
 * Implements the port's side of a WaveRT stream and the pin stream that drives a miniport's
 * stream. CPortWaveRTStream hands out zeroed, page-aligned, locked pages described by MDLs and
 * keeps each MDL in mdls_, under lock_, until FreePagesFromMdl; any still held when its last
 * reference goes are reported through the verifier and freed. CWaveRTPin holds references to the
 * miniport stream, its optional notification and power interfaces, and the port stream. It answers
 * the audio-position and RT-audio properties, builds the cyclic buffer only in STOP, maps it for
 * the client, and keeps a reference on each registered notification event.
 */
#include "platform/portcls/port_wavert_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/km/verifier.h"

using platform::verifier::StopCode;

namespace platform::portcls::detail {

// ---- CPortWaveRTStream ----

LONG CPortWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Both interface ids answer with the same IPortWaveRTStream pointer and take a reference.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
    *object = static_cast<IPortWaveRTStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

CPortWaveRTStream::~CPortWaveRTStream() {
  // Iterates a copy because FreePagesFromMdl erases from mdls_; walking mdls_ itself would
  // invalidate the loop's iterator.
  for (PMDL mdl : std::set<PMDL>(mdls_)) {
    platform::verifier::Stop(StopCode::Other, "a WaveRT stream went away with " +
                                                  std::to_string(MmGetMdlByteCount(mdl)) +
                                                  " bytes of buffer pages never freed (FreePagesFromMdl)");
    // Unmapping first keeps FreePagesFromMdl from raising a second stop for pages that are still
    // mapped.
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    FreePagesFromMdl(mdl);
  }
}

PMDL CPortWaveRTStream::Allocate(SIZE_T bytes, bool mayBeShort) {
  NTSTATUS ignored;
  // Zero bytes, more than 0x7FFFF000, or an injected failure all give null; the injected status is
  // not used. The bound keeps the page-rounded length within a ULONG.
  if (bytes == 0 || bytes > 0x7FFFF000u || TakeFailure(Routine::AllocatePagesForMdl, &ignored)) return nullptr;
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes gives 2 pages.
  SIZE_T pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
  ULONG limit;
  // Only AllocatePagesForMdl may be shortened, and the limit is rounded down. A 10000-byte limit
  // against a 3-page request leaves 2 pages; a limit under one page leaves 0, so the next line
  // returns null.
  if (mayBeShort && TakeShorterMdl(&limit) && limit / PAGE_SIZE < pages) pages = limit / PAGE_SIZE;
  if (pages == 0) return nullptr;
  const ULONG length = static_cast<ULONG>(pages * PAGE_SIZE);
  // aligned_alloc needs the length to be a multiple of the alignment, which holds because it is a
  // page count times PAGE_SIZE.
  void* memory = std::aligned_alloc(PAGE_SIZE, length);
  if (!memory) return nullptr;
  std::memset(memory, 0, length);
  PMDL mdl = IoAllocateMdl(memory, length, FALSE, FALSE, nullptr);
  if (!mdl) {
    std::free(memory);
    return nullptr;
  }
  // The pages are locked here, so callers always receive a locked, unmapped MDL; FreePagesFromMdl
  // does the matching unlock.
  MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  // Records the MDL so that FreePagesFromMdl and the destructor can tell this stream's MDLs from
  // any other.
  std::lock_guard<std::mutex> g(lock_);
  mdls_.insert(mdl);
  return mdl;
}

PMDL CPortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T TotalBytes) {
  // The address bound is ignored. The allocation may come back shorter than asked, so callers read
  // MmGetMdlByteCount.
  return Allocate(TotalBytes, true);
}

PMDL CPortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T TotalBytes) {
  // The address bounds are ignored, and the allocation is never shortened.
  return Allocate(TotalBytes, false);
}

PVOID CPortWaveRTStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) {
  NTSTATUS ignored;
  // A null MDL or an injected failure gives null; a mapping made here must be undone with
  // UnmapAllocatedPages before freeing.
  if (!MemoryDescriptorList || TakeFailure(Routine::MapAllocatedPages, &ignored)) return nullptr;
  return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, KernelMode, CacheType, nullptr, FALSE,
                                      NormalPagePriority);
}

void CPortWaveRTStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  if (MemoryDescriptorList) MmUnmapLockedPages(BaseAddress, MemoryDescriptorList);
}

void CPortWaveRTStream::FreePagesFromMdl(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  {
    std::lock_guard<std::mutex> g(lock_);
    // An MDL that is null, unknown or already freed raises a stop and is left untouched. The lock
    // covers only the erase, so the release work below runs outside it.
    if (!mdl || !mdls_.erase(mdl)) {
      platform::verifier::Stop(StopCode::Other, "FreePagesFromMdl of an MDL this stream did not allocate");
      return;
    }
  }
  // Still-mapped pages are reported, but the free goes on.
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
    platform::verifier::Stop(StopCode::Other, "FreePagesFromMdl of buffer pages still mapped (UnmapAllocatedPages first)");
  // StartVa is read before IoFreeMdl destroys the MDL. Because the allocation was page-aligned,
  // StartVa is the pointer aligned_alloc returned.
  void* memory = mdl->StartVa;
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  std::free(memory);
}

ULONG CPortWaveRTStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList) {
  // Counts the pages the MDL's virtual range spans. For MDLs from Allocate this is length /
  // PAGE_SIZE.
  return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(MemoryDescriptorList),
                                        MmGetMdlByteCount(MemoryDescriptorList));
}

PHYSICAL_ADDRESS CPortWaveRTStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) {
  PHYSICAL_ADDRESS a{};
  // An index outside the range yields a zero address. Otherwise the frame number is shifted by
  // PAGE_SHIFT: frame 0x1234 with a shift of 12 gives 0x1234000.
  if (Index < GetPhysicalPagesCount(MemoryDescriptorList))
    a.QuadPart = static_cast<LONGLONG>(MmGetMdlPfnArray(MemoryDescriptorList)[Index] << PAGE_SHIFT);
  return a;
}

// ---- CWaveRTPin ----

CWaveRTPin::CWaveRTPin(PMINIPORTWAVERTSTREAM stream, CPortWaveRTStream* portStream)
    : stream_(stream), portStream_(portStream) {
  // Both interfaces are optional. A failed query leaves them null, and Property, FreeBuffer and
  // PowerChangeNotify check for that.
  stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<void**>(&notification_));
  stream_->QueryInterface(IID_IPowerNotify, reinterpret_cast<void**>(&power_));
}

// Close order: the pin is at STOP already; the buffer goes, then the miniport's stream, then the events the
// stream could still have signalled, then the port's stream whose pages the buffer used.
CWaveRTPin::~CWaveRTPin() {
  // FreeBuffer calls through stream_ or notification_, so it must run before either is released.
  FreeBuffer();
  if (power_) power_->Release();
  if (notification_) notification_->Release();
  stream_->Release();
  // Event references are dropped only after the miniport stream is released, since the stream
  // could still signal them until then.
  for (PKEVENT e : events_) ObDereferenceObject(e);
  portStream_->Release();
}

void CWaveRTPin::FreeBuffer() {
  if (!bufferMdl_) return;
  // The buffer is returned through the same interface that allocated it, which
  // bufferWithNotification_ records.
  if (bufferWithNotification_)
    notification_->FreeBufferWithNotification(bufferMdl_, bufferSize_);
  else
    stream_->FreeAudioBuffer(bufferMdl_, bufferSize_);
  // Cleared so that a later FreeBuffer does nothing.
  bufferMdl_ = nullptr;
  bufferSize_ = 0;
}

NTSTATUS CWaveRTPin::SetState(KSSTATE state) {
  // state_ changes only when the miniport accepts the new state. Entering STOP zeroes the cached
  // position that Position falls back on.
  NTSTATUS s = stream_->SetState(state);
  if (!NT_SUCCESS(s)) return s;
  state_ = state;
  if (state == KSSTATE_STOP) position_ = {};
  return s;
}

void CWaveRTPin::PowerChangeNotify(POWER_STATE state) {
  if (power_) power_->PowerChangeNotify(state);
}

bool CWaveRTPin::Property(KsPropertyCall& call, NTSTATUS* status) {
  const KSPROPERTY& p = call.Property();
  // Audio position is taken before the RT-audio check. For any other set the method returns false,
  // leaving the property unanswered here.
  if (p.Set == KSPROPSETID_Audio && p.Id == KSPROPERTY_AUDIO_POSITION) {
    *status = Position(call);
    return true;
  }
  if (!(p.Set == KSPROPSETID_RtAudio)) return false;
  // Every RT-audio property is get-only.
  if (call.verb != KSPROPERTY_TYPE_GET) {
    *status = STATUS_INVALID_DEVICE_REQUEST;
    return true;
  }
  switch (p.Id) {
    case KSPROPERTY_RTAUDIO_BUFFER:
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION:
      *status = Buffer(call, p.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION);
      break;
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT:
      *status = NotificationEvent(call, p.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT);
      break;
    case KSPROPERTY_RTAUDIO_HWLATENCY: {
      KSRTAUDIO_HWLATENCY latency{};
      // A value buffer that is too short skips the miniport call; the zeroed latency and the size
      // go to ReturnValue.
      if (call.valueLength >= sizeof latency) stream_->GetHWLatency(&latency);
      *status = ReturnValue(call, &latency, sizeof latency);
      break;
    }
    case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
    case KSPROPERTY_RTAUDIO_CLOCKREGISTER:
      *status = Register(call, p.Id == KSPROPERTY_RTAUDIO_CLOCKREGISTER);
      break;
    case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT: {
      // Notifications are supported exactly when the stream answered
      // IID_IMiniportWaveRTStreamNotification.
      const BOOL supported = notification_ != nullptr;
      *status = ReturnValue(call, &supported, sizeof supported);
      break;
    }
    default:
      // Packet and presentation properties: streams of this machine have no packet interfaces.
      *status = STATUS_NOT_FOUND;
      break;
  }
  return true;
}

NTSTATUS CWaveRTPin::Buffer(KsPropertyCall& call, bool withNotification) {
  const auto* plain = call.InputAs<KSRTAUDIO_BUFFER_PROPERTY>();
  const auto* notified = call.InputAs<KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION>();
  // The plain request carries the size. A notification request must also read as the larger
  // structure, for its count.
  if (!plain || (withNotification && !notified)) return STATUS_INVALID_PARAMETER;
  // A value buffer that is too short gets only the required size, before any state check or
  // allocation.
  if (call.valueLength < sizeof(KSRTAUDIO_BUFFER)) return ReturnValue(call, nullptr, sizeof(KSRTAUDIO_BUFFER));
  if (withNotification && !notification_) return STATUS_NOT_SUPPORTED;
  // The engine reads the buffer while the pin runs: it is made (or made again) only in STOP.
  if (state_ != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  // At most one buffer exists per pin, so the old one is freed before the new allocation.
  FreeBuffer();
  PMDL mdl = nullptr;
  ULONG actual = 0;
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache = MmCached;
  NTSTATUS s = withNotification ? notification_->AllocateBufferWithNotification(notified->NotificationCount,
                                                                                 plain->RequestedBufferSize, &mdl,
                                                                                 &actual, &offset, &cache)
                                : stream_->AllocateAudioBuffer(plain->RequestedBufferSize, &mdl, &actual,
                                                               &offset, &cache);
  if (!NT_SUCCESS(s)) return s;
  // Recorded before validation so that FreeBuffer gives a bad buffer back through the interface
  // that made it.
  bufferMdl_ = mdl;
  bufferSize_ = actual;
  bufferWithNotification_ = withNotification;
  // The client is given exactly the bytes the MDL maps; a size beyond them would let it write past the end.
  if (!mdl || actual == 0 || static_cast<ULONGLONG>(offset) + actual > MmGetMdlByteCount(mdl)) {
    platform::verifier::Stop(StopCode::Other,
                             "the miniport reported a " + std::to_string(actual) + "-byte buffer at offset " +
                                 std::to_string(offset) + " of an MDL of " +
                                 std::to_string(mdl ? MmGetMdlByteCount(mdl) : 0) + " bytes");
    if (mdl) FreeBuffer();
    bufferMdl_ = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  // Maps the whole MDL for the client with the miniport's caching type. The client's address is
  // that mapping plus the miniport's offset.
  auto* client = static_cast<UCHAR*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE,
                                                                  NormalPagePriority));
  KSRTAUDIO_BUFFER answer{client + offset, actual, cache == MmWriteCombined};
  return ReturnValue(call, &answer, sizeof answer);
}

NTSTATUS CWaveRTPin::NotificationEvent(KsPropertyCall& call, bool registering) {
  const auto* request = call.InputAs<KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY>();
  if (!request) return STATUS_INVALID_PARAMETER;
  if (!notification_) return STATUS_NOT_SUPPORTED;
  // Events belong to a buffer made with notifications.
  if (registering && (!bufferMdl_ || !bufferWithNotification_)) return STATUS_INVALID_DEVICE_STATE;
  PVOID object = nullptr;
  NTSTATUS s = ObReferenceObjectByHandle(request->NotificationEvent, 0x0002 /* EVENT_MODIFY_STATE */,
                                         *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(s)) return s;
  auto* event = static_cast<PKEVENT>(object);
  if (registering) {
    s = notification_->RegisterNotificationEvent(event);
    if (NT_SUCCESS(s)) {
      events_.push_back(event);  // the lookup's reference stays with the registration
      return s;
    }
  } else {
    s = notification_->UnregisterNotificationEvent(event);
    if (NT_SUCCESS(s)) {
      auto it = std::find(events_.begin(), events_.end(), event);
      if (it != events_.end()) {
        events_.erase(it);
        // A successful unregistration drops the reference the registration kept, but only for an
        // event this pin tracked.
        ObDereferenceObject(event);
      }
    }
  }
  // Drops the reference taken by the lookup on every path except a successful registration,
  // including failed registrations.
  ObDereferenceObject(event);
  return s;
}

NTSTATUS CWaveRTPin::Register(KsPropertyCall& call, bool clock) {
  // The input is checked before the value size, so a malformed request fails even on a size query.
  if (!call.InputAs<KSRTAUDIO_HWREGISTER_PROPERTY>()) return STATUS_INVALID_PARAMETER;
  if (call.valueLength < sizeof(KSRTAUDIO_HWREGISTER))
    return ReturnValue(call, nullptr, sizeof(KSRTAUDIO_HWREGISTER));
  KSRTAUDIO_HWREGISTER reg{};
  NTSTATUS s = clock ? stream_->GetClockRegister(&reg) : stream_->GetPositionRegister(&reg);
  if (!NT_SUCCESS(s)) return s;
  // One address space: the register's kernel address is also the client's.
  return ReturnValue(call, &reg, sizeof reg);
}

NTSTATUS CWaveRTPin::Position(KsPropertyCall& call) {
  if (call.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  if (call.valueLength < sizeof(KSAUDIO_POSITION)) return ReturnValue(call, nullptr, sizeof(KSAUDIO_POSITION));
  // A miniport that writes nothing (outside RUN) leaves the last position: frozen in PAUSE, 0 after STOP.
  KSAUDIO_POSITION position = position_;
  NTSTATUS s = stream_->GetPosition(&position);
  if (!NT_SUCCESS(s)) return s;
  position_ = position;
  return ReturnValue(call, &position, sizeof position);
}

}  // namespace platform::portcls::detail
