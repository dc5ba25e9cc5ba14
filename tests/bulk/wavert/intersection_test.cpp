// Data-range intersection: what the miniport makes of a client's range against its pin's range, on a
// stereo device running at 96 kHz.
#include <cstring>

#include "tests/bulk/wavert/wavert_fixture.h"

namespace wavert_test {
namespace {

// Runs the wave miniport's DataRangeIntersection over a table of client ranges against the render
// pin of a stereo device started at 96 kHz. Intersect walks the pin's ranges as the port does and
// stops at the first answer that is not STATUS_NO_MATCH. Each case gives the expected status and
// reported length and, on success, the channels, rate and mask of the format. Results are read
// back as a KSDATAFORMAT header followed by a WAVEFORMATEXTENSIBLE.
struct IntersectionCase {
  const char* what;
  std::vector<UCHAR> client;  // the client's range as it arrives: exactly FormatSize bytes
  // Buffer size passed to the miniport; 0 with no buffer asks for the size.
  ULONG outputLength;
  // False passes a null result pointer.
  bool resultBuffer;
  NTSTATUS status;
  ULONG resultLength;  // written on success and for the size query; 0: untouched
  USHORT channels;
  ULONG rate;
  ULONG channelMask;
};

// FormatSize is set to size and only size bytes are kept, so a short size gives a truncated range
// that says so: Bytes(wide, 83) is 83 bytes claiming 83.
std::vector<UCHAR> Bytes(const KSDATARANGE_AUDIO& range, ULONG size = sizeof(KSDATARANGE_AUDIO)) {
  std::vector<UCHAR> bytes(size);
  KSDATARANGE_AUDIO copy = range;
  copy.DataRange.FormatSize = size;
  std::memcpy(bytes.data(), &copy, size);
  return bytes;
}

// A range under the WAVEFORMATEX specifier, 8 to 32 bits, with the given channel count and rate
// span.
KSDATARANGE_AUDIO Wave(ULONG channels, ULONG minimumRate, ULONG maximumRate) {
  return ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, channels, 8, 32, minimumRate, maximumRate);
}

// As the port intersects: the client's range against each of the pin's ranges in turn, until one gives
// something other than STATUS_NO_MATCH.
NTSTATUS Intersect(CUSBWaveRTMiniport* miniport, ULONG pin, PKSDATARANGE client, ULONG outputLength,
                   PVOID result, PULONG length) {
  const KSPIN_DESCRIPTOR& ks = PcFilterPin(miniport->filterDescriptor, pin)->KsPinDescriptor;
  // Starting at STATUS_NO_MATCH makes the loop run at least once and end on the first other
  // answer.
  NTSTATUS status = STATUS_NO_MATCH;
  for (ULONG i = 0; i < ks.DataRangesCount && status == STATUS_NO_MATCH; ++i) {
    status = miniport->DataRangeIntersection(pin, client, ks.DataRanges[i], outputLength, result, length);
    // An attribute list follows a range that carries one; it is no range.
    if ((ks.DataRanges[i]->Flags & KSDATARANGE_ATTRIBUTES) != 0) ++i;
  }
  return status;
}

TEST_F(WaveRtTest, IntersectionAgainstTheRenderPin) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 96000), STATUS_SUCCESS);
  // The device rate is what the successful cases must pick from the client's wider span.
  ASSERT_EQ(Adapter().currentRate, 96000u);
  const ULONG pin = StreamingPin(kRender);
  const KSDATARANGE_AUDIO wide = Wave(2, 44100, 192000);
  // 104 is the 64-byte KSDATAFORMAT plus a 40-byte WAVEFORMATEXTENSIBLE; KSDATARANGE_AUDIO is 84
  // bytes, so 83 is one short of its fields.
  const IntersectionCase cases[] = {
      {"size query", Bytes(wide), 0, false, STATUS_BUFFER_OVERFLOW, 104, 0, 0, 0},
      {"a short buffer", Bytes(wide), 103, true, STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0},
      {"44.1 to 192 kHz gives the rate the device runs at", Bytes(wide), 104, true, STATUS_SUCCESS, 104, 2,
       96000, 3},
      {"8 channels on a stereo device", Bytes(Wave(8, 44100, 192000)), 104, true, STATUS_SUCCESS, 104, 2,
       96000, 3},
      {"one channel", Bytes(Wave(1, 44100, 192000)), 104, true, STATUS_NO_MATCH, 0, 0, 0, 0},
      {"a rate range without the device's rate", Bytes(Wave(2, 44100, 48000)), 104, true, STATUS_NO_MATCH, 0,
       0, 0, 0},
      {"DirectSound, before any size check",
       Bytes(ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 8, 32, 44100, 192000)), 0, false,
       STATUS_NOT_SUPPORTED, 0, 0, 0, 0},
      {"a range of only its 64-byte header", Bytes(wide, sizeof(KSDATARANGE)), 104, true, STATUS_NO_MATCH, 0,
       0, 0, 0},
      {"a range one byte short of its fields", Bytes(wide, 83), 104, true, STATUS_NO_MATCH, 0, 0, 0, 0},
      {"a range of another specifier",
       Bytes(ClientRange(KSDATAFORMAT_SPECIFIER_NONE, 2, 8, 32, 44100, 192000)), 104, true, STATUS_NO_MATCH,
       0, 0, 0, 0},
      {"the wildcard specifier", Bytes(ClientRange(KSDATAFORMAT_SPECIFIER_WILDCARD, 2, 8, 32, 44100, 192000)),
       104, true, STATUS_SUCCESS, 104, 2, 96000, 3},
  };
  for (const IntersectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UCHAR> client = c.client;
    // Filled with 0xCD so the bytes the miniport leaves alone stand out; without a buffer the
    // vector is empty and null is passed.
    std::vector<UCHAR> result(c.resultBuffer ? c.outputLength : 0, 0xCD);
    // Starts at 0, so a case expecting 0 checks that the length was not written.
    ULONG length = 0;
    const NTSTATUS status = Intersect(WaveMiniport(), pin, reinterpret_cast<PKSDATARANGE>(client.data()),
                                      c.outputLength, c.resultBuffer ? result.data() : nullptr, &length);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.resultLength);
    // Format fields are only read after success.
    if (status != STATUS_SUCCESS) continue;
    const auto* header = reinterpret_cast<const KSDATAFORMAT*>(result.data());
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, result.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    // Every successful case, the wildcard one included, returns a WAVEFORMATEXTENSIBLE under the
    // WAVEFORMATEX specifier.
    EXPECT_EQ(header->FormatSize, 104u);
    EXPECT_TRUE(IsEqualGUID(header->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(wave.Format.nChannels, c.channels);
    EXPECT_EQ(wave.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(wave.dwChannelMask, c.channelMask);
    // 22 is how far WAVEFORMATEXTENSIBLE extends beyond WAVEFORMATEX (40 minus 18 bytes).
    EXPECT_EQ(wave.Format.cbSize, 22);
    // Block align and byte rate follow from the chosen depth: 2 channels of 32 bits give 8 bytes,
    // which times 96000 is 768000 bytes per second.
    EXPECT_EQ(wave.Format.nBlockAlign, wave.Format.nChannels * wave.Format.wBitsPerSample / 8);
    EXPECT_EQ(wave.Format.nAvgBytesPerSec, c.rate * wave.Format.nBlockAlign);
    EXPECT_EQ(header->SampleSize, wave.Format.nBlockAlign);
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, wave.Format.wBitsPerSample);
    EXPECT_TRUE(IsEqualGUID(wave.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
  }
}

}  // namespace
}  // namespace wavert_test
