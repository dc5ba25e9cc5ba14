// Stream creation: which formats open a direction, which are refused before anything is read past their
// end, one stream per direction, and the reservation a stream holds for its life.
#include "platform/km/pool.h"
#include "tests/bulk/wavert/wavert_fixture.h"

namespace wavert_test {
namespace {

constexpr StreamFormat kStereo16{2, 16, 48000};

struct FormatCase {
  const char* what;
  std::vector<UCHAR> format;  // exactly FormatSize bytes
  NTSTATUS status;
  USHORT openedTag;  // the tag the direction opens with on success
};

std::vector<UCHAR> Edited(std::vector<UCHAR> bytes, Form form, void (*edit)(WAVEFORMATEX*)) {
  edit(WaveOf(bytes, form));
  return bytes;
}

std::vector<UCHAR> Truncated(std::vector<UCHAR> bytes, ULONG size) {
  bytes.resize(size);
  AsFormat(bytes)->FormatSize = size;
  return bytes;
}

TEST_F(WaveRtTest, PinCreationTakesWholeConsistentWaveFormats) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  const std::vector<UCHAR> pcm = WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, kStereo16);
  const std::vector<UCHAR> extensiblePcm =
      WaveFormat(Form::kExtensible, WAVE_FORMAT_PCM, StreamFormat{2, 32, 48000});
  const std::vector<UCHAR> extensibleFloat =
      WaveFormat(Form::kExtensible, WAVE_FORMAT_IEEE_FLOAT, StreamFormat{2, 32, 48000});
  const std::vector<UCHAR> dsound = WaveFormat(Form::kDsound, WAVE_FORMAT_PCM, kStereo16);
  std::vector<UCHAR> notAudio = pcm;
  AsFormat(notAudio)->MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  std::vector<UCHAR> otherSpecifier = pcm;
  AsFormat(otherSpecifier)->Specifier = KSDATAFORMAT_SPECIFIER_NONE;

  const FormatCase cases[] = {
      {"WAVEFORMATEX PCM", pcm, STATUS_SUCCESS, WAVE_FORMAT_PCM},
      // The direction is asked for tag 3, which the model has no setting for; as PCM the same format opens.
      {"WAVEFORMATEXTENSIBLE IEEE float", extensibleFloat, STATUS_NOT_SUPPORTED, 0},
      {"WAVEFORMATEXTENSIBLE PCM", extensiblePcm, STATUS_SUCCESS, WAVE_FORMAT_PCM},
      {"the DirectSound form", dsound, STATUS_SUCCESS, WAVE_FORMAT_PCM},
      {"not audio", notAudio, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"another specifier", otherSpecifier, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"an unsupported tag", Edited(pcm, Form::kWaveFormatEx, [](WAVEFORMATEX* w) { w->wFormatTag = 2; }),
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"the header alone", Truncated(pcm, sizeof(KSDATAFORMAT)), STATUS_INVALID_PARAMETER, 0},
      {"a WAVEFORMATEX cut short", Truncated(pcm, sizeof(KSDATAFORMAT) + 10), STATUS_INVALID_PARAMETER, 0},
      {"the DirectSound form without its last 8 bytes", Truncated(dsound, sizeof(KSDATAFORMAT) + 18),
       STATUS_INVALID_PARAMETER, 0},
      {"an extensible format without its extension", Truncated(extensibleFloat, sizeof(KSDATAFORMAT) + 18),
       STATUS_INVALID_PARAMETER, 0},
      {"an extensible format claiming too little",
       Edited(extensibleFloat, Form::kExtensible, [](WAVEFORMATEX* w) { w->cbSize = 21; }),
       STATUS_INVALID_PARAMETER, 0},
      {"a block of another size than its samples",
       Edited(pcm, Form::kWaveFormatEx, [](WAVEFORMATEX* w) { w->nBlockAlign = 3; }),
       STATUS_INVALID_PARAMETER, 0},
      {"no channels",
       Edited(pcm, Form::kWaveFormatEx,
              [](WAVEFORMATEX* w) {
                w->nChannels = 0;
                w->nBlockAlign = 0;
              }),
       STATUS_INVALID_PARAMETER, 0},
      {"no rate", Edited(pcm, Form::kWaveFormatEx, [](WAVEFORMATEX* w) { w->nSamplesPerSec = 0; }),
       STATUS_INVALID_PARAMETER, 0},
      {"no sample width",
       Edited(pcm, Form::kWaveFormatEx,
              [](WAVEFORMATEX* w) {
                w->wBitsPerSample = 0;
                w->nBlockAlign = 0;
              }),
       STATUS_INVALID_PARAMETER, 0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    CUSBWaveRTStream* stream = NewStream(kRender, c.format, &status);
    EXPECT_EQ(status, c.status);
    if (stream != nullptr) {
      EXPECT_EQ(Adapter().renderRequested.formatTag, c.openedTag);
      EXPECT_EQ(stream->formatTag, c.openedTag);
      EXPECT_EQ(Adapter().renderOpen, 1);
    }
    CloseStream(stream);
    // Whatever happened, the direction is free again.
    EXPECT_EQ(Adapter().renderUsers, 0u);
    EXPECT_EQ(WaveMiniport()->renderStream, nullptr);
  }
}

TEST_F(WaveRtTest, EachDirectionHasOneUser) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  const std::vector<UCHAR> format = WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, kStereo16);
  NTSTATUS status = STATUS_SUCCESS;

  CUSBWaveRTStream* render = NewStream(kRender, format);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(NewStream(kRender, format, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  // The other direction is its own.
  CUSBWaveRTStream* capture = NewStream(kCapture, format);
  EXPECT_NE(capture, nullptr);
  // Closing a pin frees its direction.
  CloseStream(render);
  render = NewStream(kRender, format);
  EXPECT_NE(render, nullptr);
  CloseStream(render);
  CloseStream(capture);

  // A direction reserved by the other side.
  ASSERT_EQ(Adapter().AcquireStreams(0, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(NewStream(kRender, format, &status), nullptr);
  EXPECT_EQ(status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(status, static_cast<NTSTATUS>(0x80000011));
  Adapter().ReleaseStreams(0, 1);

  // No memory for the stream: the direction is given back.
  {
    platform::km::pool::ScopedFailures failures;
    platform::km::pool::FailBySize(sizeof(CUSBWaveRTStream), sizeof(CUSBWaveRTStream), 1);
    EXPECT_EQ(NewStream(kRender, format, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(platform::km::pool::FailuresInjected(), 1u);
  }
  EXPECT_EQ(Adapter().renderUsers, 0u);
  render = NewStream(kRender, format);
  EXPECT_NE(render, nullptr);
  CloseStream(render);
}

// Opening one direction gives the other a record of the same shape in PCM; a pin of that shape in another
// tag is still checked against the device, never taken for the record it only resembles.
TEST_F(WaveRtTest, AFormatOfAnotherTagIsCheckedEvenWhenTheRecordHasItsShape) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  const StreamFormat shape{2, 32, 48000};
  CUSBWaveRTStream* render = NewStream(kRender, WaveFormat(Form::kExtensible, WAVE_FORMAT_PCM, shape));
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(Adapter().captureRequested.formatTag, WAVE_FORMAT_PCM);
  ASSERT_EQ(Adapter().captureRequested.bitsPerSample, 32u);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  CUSBWaveRTStream* capture =
      NewStream(kCapture, WaveFormat(Form::kExtensible, WAVE_FORMAT_IEEE_FLOAT, shape), &status);
  EXPECT_EQ(capture, nullptr);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Adapter().captureRequested.formatTag, WAVE_FORMAT_PCM);
  CloseStream(capture);
  CloseStream(render);
}

TEST_F(WaveRtTest, PowerUpReopensEachStreamsDirectionWithItsFormat) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  CUSBWaveRTStream* render =
      NewStream(kRender, WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, {2, 24, 48000}));
  ASSERT_NE(render, nullptr);
  CUSBWaveRTMiniport* miniport = WaveMiniport();
  // The direction closed while the device was down.
  Adapter().CloseStream(kRender);
  auto notify = [&](ULONG state) {
    POWER_STATE power;
    power.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    miniport->PowerChangeNotify(power);
  };
  notify(PowerDeviceD3);
  EXPECT_EQ(miniport->powerState, static_cast<ULONG>(PowerDeviceD3));
  EXPECT_EQ(Adapter().renderOpen, 0);
  notify(PowerDeviceD0);
  EXPECT_EQ(miniport->powerState, static_cast<ULONG>(PowerDeviceD0));
  EXPECT_EQ(Adapter().renderOpen, 1);
  EXPECT_EQ(Adapter().renderRequested.channels, 2u);
  EXPECT_EQ(Adapter().renderRequested.bitsPerSample, 24u);
  EXPECT_EQ(Adapter().renderRequested.sampleRate, 48000u);
  // A state outside D0 to D3 is not taken.
  notify(5);
  EXPECT_EQ(miniport->powerState, static_cast<ULONG>(PowerDeviceD0));
  CloseStream(render);
}

}  // namespace
}  // namespace wavert_test
