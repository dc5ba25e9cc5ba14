#include "tests/bulk/wavert/wavert_fixture.h"

#include <algorithm>
#include <cstring>

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/filter_descriptor.h"

using namespace drivers::bulk;

namespace wavert_test {

namespace {

constexpr ULONG kDsoundDescriptionBytes = 8;

// In the DirectSound form the wave format sits 8 bytes past the KSDATAFORMAT header; the other
// forms put it right after the header.
ULONG WaveOffset(Form form) {
  return sizeof(KSDATAFORMAT) + (form == Form::kDsound ? kDsoundDescriptionBytes : 0);
}

}  // namespace

// --- the port stream stand-in ---

PagesPortStream::~PagesPortStream() { EXPECT_EQ(Outstanding(), 0u) << "buffer pages never freed"; }

// IUnknown and IPortWaveRTStream both get the same pointer; any other interface gets null and an
// error.
STDMETHODIMP PagesPortStream::QueryInterface(REFIID iid, void** object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
    *object = static_cast<IPortWaveRTStream*>(this);
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

PagesPortStream::Block* PagesPortStream::Find(PMDL mdl) {
  for (auto& block : blocks_)
    if (block->mdl == mdl) return block.get();
  return nullptr;
}

// A zero request makes no block. Otherwise the request is rounded up to whole pages, unless
// ShortenNext set shorten_, which replaces the size for this one allocation and is then reset. The
// bytes start as 0xEE rather than zero.
STDMETHODIMP_(PMDL) PagesPortStream::AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T totalBytes) {
  if (totalBytes == 0) return nullptr;
  const SIZE_T pages = (totalBytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  const SIZE_T bytes = shorten_ != 0 ? shorten_ : pages;
  shorten_ = 0;
  auto block = std::make_unique<Block>();
  block->bytes.assign(bytes, 0xEE);
  block->mdl = new MDL{};
  block->mdl->ByteCount = static_cast<ULONG>(bytes);
  block->mapped = false;
  PMDL mdl = block->mdl;
  blocks_.push_back(std::move(block));
  return mdl;
}

// The address bounds and contiguity are ignored; the block is made as by AllocatePagesForMdl.
STDMETHODIMP_(PMDL)
PagesPortStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS high, SIZE_T totalBytes) {
  return AllocatePagesForMdl(high, totalBytes);
}

// The mapped flag lets UnmapAllocatedPages and FreePagesFromMdl check the order of calls.
STDMETHODIMP_(PVOID) PagesPortStream::MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) {
  Block* block = Find(mdl);
  if (block == nullptr) return nullptr;
  block->mapped = true;
  return block->bytes.data();
}

STDMETHODIMP_(void) PagesPortStream::UnmapAllocatedPages(PVOID base, PMDL mdl) {
  Block* block = Find(mdl);
  // ASSERT_NE returns from this void method when the MDL is unknown.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(base, block->bytes.data());
  EXPECT_TRUE(block->mapped);
  block->mapped = false;
}

STDMETHODIMP_(void) PagesPortStream::FreePagesFromMdl(PMDL mdl) {
  Block* block = Find(mdl);
  ASSERT_NE(block, nullptr);
  // Freeing while mapped is reported, but the block is still freed.
  EXPECT_FALSE(block->mapped) << "pages freed while mapped";
  delete block->mdl;
  // Erasing the unique_ptr frees the block's bytes; the MDL was deleted by hand because it was
  // made with new.
  std::erase_if(blocks_, [&](const auto& b) { return b.get() == block; });
}

STDMETHODIMP_(ULONG) PagesPortStream::GetPhysicalPagesCount(PMDL mdl) {
  // Counted from the byte count, so a block shortened to 5000 bytes covers two 4096-byte pages.
  return (MmGetMdlByteCount(mdl) + PAGE_SIZE - 1) / PAGE_SIZE;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) PagesPortStream::GetPhysicalPageAddress(PMDL, ULONG) {
  PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  return none;
}

// --- formats and ranges ---

std::vector<UCHAR> WaveFormat(Form form, USHORT tag, const StreamFormat& format) {
  // The size is the header plus WAVEFORMATEX, or plus WAVEFORMATEXTENSIBLE for the extensible
  // form, plus 8 more bytes for DirectSound. The header carries the subformat of `tag` in every
  // form; the extensible form puts WAVE_FORMAT_EXTENSIBLE in wFormatTag instead.
  const ULONG offset = WaveOffset(form);
  const bool extensible = form == Form::kExtensible;
  std::vector<UCHAR> bytes(offset + (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX)), 0);
  KSDATAFORMAT* header = AsFormat(bytes);
  header->FormatSize = static_cast<ULONG>(bytes.size());
  header->SampleSize = format.BlockAlign();
  header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header->SubFormat = KsWaveSubformat(tag);
  header->Specifier =
      form == Form::kDsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
  wave.Format.nChannels = static_cast<USHORT>(format.channels);
  wave.Format.nSamplesPerSec = format.rate;
  wave.Format.nBlockAlign = static_cast<USHORT>(format.BlockAlign());
  wave.Format.nAvgBytesPerSec = format.rate * format.BlockAlign();
  wave.Format.wBitsPerSample = static_cast<USHORT>(format.bits);
  wave.Format.cbSize = extensible ? WAVEFORMATEXTENSIBLE_EXTRA : 0;
  wave.Samples.wValidBitsPerSample = static_cast<USHORT>(format.bits);
  // The mask 3 is front left plus front right; any other channel count gets no mask.
  wave.dwChannelMask = format.channels == 2 ? 3 : 0;
  wave.SubFormat = KsWaveSubformat(tag);
  // Only bytes.size() - offset bytes are copied, so outside the extensible form only the
  // WAVEFORMATEX part of `wave` is written.
  std::memcpy(bytes.data() + offset, &wave, bytes.size() - offset);
  return bytes;
}

WAVEFORMATEX* WaveOf(std::vector<UCHAR>& bytes, Form form) {
  // The pointer is into the vector's storage, so it is good only while the vector keeps its size.
  return reinterpret_cast<WAVEFORMATEX*>(bytes.data() + WaveOffset(form));
}

KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG maximumChannels, ULONG minimumBits,
                              ULONG maximumBits, ULONG minimumRate, ULONG maximumRate) {
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = specifier;
  range.MaximumChannels = maximumChannels;
  range.MinimumBitsPerSample = minimumBits;
  range.MaximumBitsPerSample = maximumBits;
  range.MinimumSampleFrequency = minimumRate;
  range.MaximumSampleFrequency = maximumRate;
  return range;
}

// --- the fixture ---

void WaveRtTest::SetUp() {
  engine_test::EngineTest::SetUp();
  bindRecordingMiniport_ = false;
}

void WaveRtTest::TearDown() {
  // CloseStream erases each stream from streams_, so this loop ends; streams close before the base
  // fixture tears down.
  while (!streams_.empty()) {
    CUSBWaveRTStream* stream = streams_.back();
    CloseStream(stream);
  }
  engine_test::EngineTest::TearDown();
}

NTSTATUS WaveRtTest::StartDriver(std::shared_ptr<sim::uac::UacDevice> model, ULONG rate,
                                 sim::streaming::StreamOptions options) {
  // The base Start takes the options before the rate.
  return Start(std::move(model), options, rate);
}

CUSBWaveRTMiniport* WaveRtTest::WaveMiniport() {
  return adapter_ != nullptr ? static_cast<CUSBWaveRTMiniport*>(adapter_->waveMiniport) : nullptr;
}

ULONG WaveRtTest::StreamingPin(UCHAR direction) {
  CUSBWaveRTMiniport* miniport = WaveMiniport();
  const PCFILTER_DESCRIPTOR& filter = miniport->filterDescriptor;
  for (ULONG pin = 0; pin < filter.PinCount; ++pin) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, pin)->KsPinDescriptor;
    // Bridge pins and pins without data ranges do not stream; the first remaining pin of the
    // direction is taken.
    if (ks.Communication == KSPIN_COMMUNICATION_BRIDGE || ks.DataRangesCount == 0) continue;
    if (adapter_->GetPinDirection(pin) == direction) return pin;
  }
  ADD_FAILURE() << "no streaming pin for direction " << int(direction);
  return 0;
}

CUSBWaveRTStream* WaveRtTest::NewStream(UCHAR direction, std::vector<UCHAR> format, NTSTATUS* status) {
  PMINIPORTWAVERTSTREAM stream = nullptr;
  const NTSTATUS s = WaveMiniport()->NewStream(&stream, &portStream_, StreamingPin(direction), direction != 0,
                                               AsFormat(format));
  if (status != nullptr) *status = s;
  if (!NT_SUCCESS(s)) {
    EXPECT_EQ(stream, nullptr);
    return nullptr;
  }
  // The stream is reached through IMiniportWaveRTStreamNotification, the same interface Release is
  // called on below.
  auto* created = static_cast<CUSBWaveRTStream*>(static_cast<IMiniportWaveRTStreamNotification*>(stream));
  streams_.push_back(created);
  return created;
}

void WaveRtTest::CloseStream(CUSBWaveRTStream*& stream) {
  if (stream == nullptr) return;
  // Down one step at a time, as the port does when the pin closes.
  const KSSTATE down[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
  // Only states above s are stepped down, so RUN passes PAUSE, ACQUIRE and STOP while ACQUIRE
  // passes only STOP; failed steps are ignored.
  for (KSSTATE s : down)
    if (stream->state > s) stream->SetState(s);
  // Buffers are freed after STOP and before the stream is released.
  FreeBuffers(stream);
  std::erase(streams_, stream);
  static_cast<IMiniportWaveRTStreamNotification*>(stream)->Release();
  stream = nullptr;
}

void WaveRtTest::FreeBuffers(CUSBWaveRTStream* stream) {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->stream == stream) {
      stream->FreeAudioBuffer(it->mdl, it->size);
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
}

NTSTATUS WaveRtTest::AllocateBuffer(CUSBWaveRTStream* stream, ULONG bytes, ULONG notifications) {
  PMDL mdl = nullptr;
  ULONG actual = 0;
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache = MmNonCached;
  const NTSTATUS status =
      notifications != 0
          ? stream->AllocateBufferWithNotification(notifications, bytes, &mdl, &actual, &offset, &cache)
          : stream->AllocateAudioBuffer(bytes, &mdl, &actual, &offset, &cache);
  // Only successful allocations are recorded, so FreeBuffers frees just what the stream handed
  // out.
  if (NT_SUCCESS(status)) buffers_.push_back({stream, mdl, actual});
  return status;
}

NTSTATUS WaveRtTest::StepTo(CUSBWaveRTStream* stream, KSSTATE target) {
  while (stream->state != target) {
    // One state at a time toward the target, as KSSTATE orders STOP, ACQUIRE, PAUSE, RUN: STOP to
    // RUN passes ACQUIRE and PAUSE. The first failure returns, leaving the stream wherever
    // SetState left it.
    const KSSTATE next = static_cast<KSSTATE>(stream->state < target ? stream->state + 1 : stream->state - 1);
    const NTSTATUS status = stream->SetState(next);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace wavert_test
