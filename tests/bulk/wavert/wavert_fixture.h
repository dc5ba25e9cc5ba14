// Common ground of the wave miniport's and stream's tests: the driver started on a USB Audio Class model
// behind the bulk streaming device model, with its own WaveRT miniport installed by the driver; a port
// stream stand-in that gives the stream its buffer pages; wave formats and data ranges as a client writes
// them; streams made through NewStream and stepped through their states.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drivers/bulk/wavert_miniport.h"
#include "drivers/bulk/wavert_stream.h"
#include "tests/bulk/engine/engine_fixture.h"

using namespace drivers::bulk;

namespace wavert_test {

using engine_test::kCapture;
using engine_test::kRender;
using engine_test::StreamFormat;
namespace models = sim::uac::models;

// A port stream as the WaveRT port gives one to NewStream: whole pages, unmapped until mapped; a knob
// makes the pages cover less than asked.
class PagesPortStream final : public IPortWaveRTStream {
 public:
  PagesPortStream() = default;
  ~PagesPortStream();
  PagesPortStream(const PagesPortStream&) = delete;
  PagesPortStream& operator=(const PagesPortStream&) = delete;

  // The next allocation describes only `bytes` (0: as asked, rounded up to whole pages).
  void ShortenNext(ULONG bytes) { shorten_ = bytes; }
  ULONG Outstanding() const { return static_cast<ULONG>(blocks_.size()); }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) override;
  STDMETHODIMP_(PMDL)
  AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                SIZE_T totalBytes) override;
  STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE cacheType) override;
  STDMETHODIMP_(void) UnmapAllocatedPages(PVOID baseAddress, PMDL mdl) override;
  STDMETHODIMP_(void) FreePagesFromMdl(PMDL mdl) override;
  STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL mdl) override;
  STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL mdl, ULONG index) override;

 private:
  struct Block {
    PMDL mdl;
    std::vector<UCHAR> bytes;
    bool mapped;
  };
  Block* Find(PMDL mdl);
  std::vector<std::unique_ptr<Block>> blocks_;
  ULONG shorten_ = 0;
};

enum class Form { kWaveFormatEx, kExtensible, kDsound };

// A KSDATAFORMAT followed by the wave format (after the DirectSound description for kDsound).
std::vector<UCHAR> WaveFormat(Form form, USHORT tag, const StreamFormat& format);
inline KSDATAFORMAT* AsFormat(std::vector<UCHAR>& bytes) {
  return reinterpret_cast<KSDATAFORMAT*>(bytes.data());
}
// The wave format inside `bytes` as WaveFormat laid it out.
WAVEFORMATEX* WaveOf(std::vector<UCHAR>& bytes, Form form);

// A client's audio range: a KSDATARANGE_AUDIO with this specifier and these limits.
KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG maximumChannels, ULONG minimumBits,
                              ULONG maximumBits, ULONG minimumRate, ULONG maximumRate);

class WaveRtTest : public engine_test::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the driver on `model` (at `rate` when not 0) with its own miniport.
  NTSTATUS StartDriver(std::shared_ptr<sim::uac::UacDevice> model, ULONG rate = 0,
                       sim::streaming::StreamOptions options = {});
  CUSBWaveRTMiniport* WaveMiniport();
  // The filter's streaming pin of a direction.
  ULONG StreamingPin(UCHAR direction);

  // NewStream with the direction's streaming pin; the stream (referenced once) or null with `status` set.
  CUSBWaveRTStream* NewStream(UCHAR direction, std::vector<UCHAR> format, NTSTATUS* status = nullptr);
  // Releases a stream as the port does when its pin closes: down to STOP, buffer freed, last release.
  void CloseStream(CUSBWaveRTStream*& stream);
  // Frees the stream's buffers as the port does before it releases the stream.
  void FreeBuffers(CUSBWaveRTStream* stream);
  // A buffer of `bytes` with `notifications` (0: AllocateAudioBuffer).
  NTSTATUS AllocateBuffer(CUSBWaveRTStream* stream, ULONG bytes, ULONG notifications = 0);
  // Steps from the stream's state to `target` one state at a time; the first failure is returned.
  NTSTATUS StepTo(CUSBWaveRTStream* stream, KSSTATE target);

  PagesPortStream portStream_;
  struct Buffer {
    CUSBWaveRTStream* stream;
    PMDL mdl;
    ULONG size;
  };
  std::vector<Buffer> buffers_;
  std::vector<CUSBWaveRTStream*> streams_;  // not closed yet; a failed test's are closed on the way out
};

}  // namespace wavert_test
