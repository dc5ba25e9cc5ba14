// The WaveRT port's side of one stream (IPortWaveRTStream) and the pin stream that drives the miniport's
// stream for a KS pin.
#pragma once

#include <set>

#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

// Pages for the cyclic buffer: locked, unmapped, described by an MDL that port class owns until the
// miniport gives it back with FreePagesFromMdl. Pages a miniport never frees are reported when the stream
// goes.
class CPortWaveRTStream final : public IPortWaveRTStream, public CUnknown {
 public:
  CPortWaveRTStream() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
  STDMETHODIMP_(PMDL)
  AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                SIZE_T TotalBytes) override;
  STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
  STDMETHODIMP_(void) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(void) FreePagesFromMdl(PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
  STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

 private:
  ~CPortWaveRTStream() override;
  PMDL Allocate(SIZE_T bytes, bool mayBeShort);

  std::mutex lock_;
  std::set<PMDL> mdls_;  // allocated and not yet freed
};

// The pin stream of a WaveRT pin: the miniport's stream, its buffer and events, and the RT-audio and
// position properties the port answers.
class CWaveRTPin final : public PinStream {
 public:
  CWaveRTPin(PMINIPORTWAVERTSTREAM stream, CPortWaveRTStream* portStream);
  ~CWaveRTPin() override;

  NTSTATUS SetState(KSSTATE state) override;
  bool Property(KsPropertyCall& call, NTSTATUS* status) override;
  PVOID MinorTarget() override { return stream_; }
  void PowerChangeNotify(POWER_STATE state) override;

 private:
  NTSTATUS Buffer(KsPropertyCall& call, bool withNotification);
  NTSTATUS NotificationEvent(KsPropertyCall& call, bool registering);
  NTSTATUS Register(KsPropertyCall& call, bool clock);
  NTSTATUS Position(KsPropertyCall& call);
  void FreeBuffer();

  PMINIPORTWAVERTSTREAM stream_;
  PMINIPORTWAVERTSTREAMNOTIFICATION notification_ = nullptr;
  PPOWERNOTIFY power_ = nullptr;
  CPortWaveRTStream* portStream_;
  KSSTATE state_ = KSSTATE_STOP;
  PMDL bufferMdl_ = nullptr;
  ULONG bufferSize_ = 0;
  bool bufferWithNotification_ = false;
  std::vector<PKEVENT> events_;  // registered with the miniport; each holds a reference
  KSAUDIO_POSITION position_{};  // the last position answered; 0 after creation and STOP
};

}  // namespace platform::portcls::detail
