// Rate changes: a new rate re-registers the wave subdevice under the rate's name and is stored; every
// refusal leaves rate, name, stored value and filter as they were.
#include <functional>

#include "platform/km/dispatcher.h"
#include "platform/portcls/portcls.h"
#include "tests/bulk/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

// A thread object the adapter can see as "an engine thread exists"; never run.
KTHREAD* FakeThread() {
  static KTHREAD* const thread = KeGetCurrentThread();
  return thread;
}

struct RateCase {
  const char* what;
  std::function<void(CUSBAudioAdapter*)> before;  // state to set up; may be empty
  ULONG rate;
  ULONG force;
  NTSTATUS status;
  ULONG rateAfter;
  bool reinstalled;            // the wave subdevice was made anew (a new miniport bound to the adapter)
  std::optional<ULONG> stored;  // "InitialSampleRate" afterwards
};

class RateTest : public AdapterTest {
 protected:
  void Run(const RateCase& c, bool request) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    // The port of the registered filter, kept alive so that a new one cannot take its address.
    PUNKNOWN const port = WavePort();
    ASSERT_NE(port, nullptr);
    port->AddRef();
    if (c.before) c.before(adapter);
    const NTSTATUS status =
        request ? adapter->RequestSampleRate(c.rate, c.force) : adapter->SetSampleRate(c.rate, c.force);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(adapter->currentRate, c.rateAfter);
    EXPECT_EQ(adapter->usbDevice->currentRate, c.rateAfter);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(c.rateAfter)});
    EXPECT_EQ(WavePort() != port, c.reinstalled);
    port->Release();
    EXPECT_EQ(DeviceDword(u"InitialSampleRate"), c.stored);
    // Whatever happened, the adapter knows the miniport of the filter that is registered.
    EXPECT_NE(adapter->waveMiniport, nullptr);
    EXPECT_NE(WaveFilter(), nullptr);
    platform::portcls::ClearFailures();
    adapter->captureThread = nullptr;
    adapter->asioStreaming = 0;
    Stop();
  }
};

TEST_F(RateTest, SetSampleRate) {
  const RateCase cases[] = {
      {"a new table rate", {}, 48000, 0, STATUS_SUCCESS, 48000, true, 48000},
      {"the same rate", {}, 44100, 0, STATUS_SUCCESS, 44100, false, std::nullopt},
      {"engine running",
       [](CUSBAudioAdapter* a) { a->captureThread = FakeThread(); },
       48000,
       0,
       STATUS_UNSUCCESSFUL,
       44100,
       false,
       std::nullopt},
      {"force with Windows streams running", [](CUSBAudioAdapter* a) { a->captureThread = FakeThread(); },
       48000, 1, STATUS_SUCCESS, 48000, true, 48000},
      {"force while ASIO streams",
       [](CUSBAudioAdapter* a) {
         a->captureThread = FakeThread();
         a->asioStreaming = 1;
       },
       48000,
       1,
       STATUS_UNSUCCESSFUL,
       44100,
       false,
       std::nullopt},
      {"a rate the device does not offer", {}, 32000, 0, STATUS_UNSUCCESSFUL, 44100, false, std::nullopt},
      {"a rate without a reference string", {}, 22050, 0, STATUS_INVALID_PARAMETER, 44100, false, std::nullopt},
      {"unregistering fails",
       [](CUSBAudioAdapter*) {
         platform::portcls::FailNext(platform::portcls::Routine::UnregisterSubdevice, STATUS_DEVICE_BUSY);
       },
       48000,
       0,
       STATUS_DEVICE_BUSY,
       44100,
       false,
       std::nullopt},
      // The new rate's port refuses its Init: the old rate's subdevice is installed again.
      {"the new subdevice fails",
       [](CUSBAudioAdapter*) {
         platform::portcls::FailNext(platform::portcls::Routine::PortInit, STATUS_INSUFFICIENT_RESOURCES);
       },
       48000,
       0,
       STATUS_INSUFFICIENT_RESOURCES,
       44100,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) Run(c, false);
}

TEST_F(RateTest, AFailedInstallRestoresTheStoredRate) {
  SetDeviceDword(u"InitialSampleRate", 96000);
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  platform::portcls::FailNext(platform::portcls::Routine::PortInit, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(adapter->SetSampleRate(48000, 0), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(adapter->currentRate, 96000u);
  EXPECT_EQ(DeviceDword(u"InitialSampleRate"), std::optional<ULONG>(96000));
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(96000)});
}

TEST_F(RateTest, ARateChangeNeedsTheWaveMiniport) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  IUSBWaveRTMiniport* miniport = adapter->waveMiniport;
  ASSERT_NE(miniport, nullptr);
  // A miniport that is not the stored one changes nothing; the stored one going away clears it.
  adapter->ForgetWaveMiniport(reinterpret_cast<IUSBWaveRTMiniport*>(adapter));
  EXPECT_EQ(adapter->waveMiniport, miniport);
  adapter->ForgetWaveMiniport(miniport);
  EXPECT_EQ(adapter->waveMiniport, nullptr);
  EXPECT_EQ(adapter->SetSampleRate(48000, 0), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(adapter->currentRate, 44100u);
  // A null miniport leaves the stored one unchanged.
  adapter->SetWaveMiniport(miniport);
  adapter->SetWaveMiniport(nullptr);
  EXPECT_EQ(adapter->waveMiniport, miniport);
}

TEST_F(RateTest, RequestSampleRateWithoutACurrentRateOnlyRemembersIt) {
  struct Case {
    const char* what;
    UCHAR renderOpen;
    ULONG openRate;
    ULONG rate;
    NTSTATUS status;
    ULONG pending;
  };
  const Case cases[] = {
      {"nothing open", 0, 0, 48000, STATUS_SUCCESS, 48000},
      {"render open at the same rate", 1, 48000, 48000, STATUS_SUCCESS, 48000},
      {"render open at another rate", 1, 96000, 48000, STATUS_DEVICE_BUSY, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(models::MakeUac2RenderOnlyDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    adapter->renderOpen = c.renderOpen;
    adapter->renderRequested.sampleRate = c.openRate;
    PUNKNOWN const port = WavePort();
    ASSERT_NE(port, nullptr);
    port->AddRef();
    EXPECT_EQ(adapter->RequestSampleRate(c.rate, 0), c.status);
    EXPECT_EQ(adapter->pendingRate, c.pending);
    EXPECT_EQ(adapter->currentRate, 0u);
    EXPECT_EQ(WavePort(), port);  // nothing was re-registered
    port->Release();
    // Without a common clock the device rate cannot be set at all.
    EXPECT_EQ(adapter->SetSampleRate(c.rate, 0), STATUS_INVALID_DEVICE_REQUEST);
    adapter->renderOpen = 0;
    Stop();
  }
}

TEST_F(RateTest, RequestSampleRateWithACurrentRateChangesIt) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->RequestSampleRate(192000, 0), STATUS_SUCCESS);
  EXPECT_EQ(adapter->currentRate, 192000u);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(192000)});
  ULONG rate = 0;
  EXPECT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 192000u);
  EXPECT_EQ(adapter->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(adapter->GetSubdeviceRate(nullptr), STATUS_INVALID_PARAMETER);
  ULONG lowest = 0;
  ULONG highest = 0;
  EXPECT_EQ(adapter->GetRateRange(&lowest, &highest), STATUS_SUCCESS);
  EXPECT_EQ(lowest, 44100u);
  EXPECT_EQ(highest, 768000u);
}

}  // namespace
}  // namespace adapter_test
