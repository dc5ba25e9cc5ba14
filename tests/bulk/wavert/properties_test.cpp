// The wave filter's own properties through the handlers of its automation table, as the port calls them:
// component id, the sample rate and the DSD mode of the private device-control set.
#include <cstring>

#include "drivers/bulk/adapter.h"
#include "include/device_control.h"
#include "include/wave_subdevice.h"
#include "tests/bulk/wavert/wavert_fixture.h"

using namespace drivers::bulk;

namespace wavert_test {
namespace {

using platform::usb::SetupPacket;

// Calls the wave filter's property handlers directly, finding each by set and id in
// kWaveFilterAutomation and filling a PCPROPERTY_REQUEST aimed at the miniport as the port would.
// The tests cover the component id, the DeviceControl rate, which reads as a record and sets only
// from the instance, re-registering the wave subdevice under a rate-suffixed name, and the DSD
// mode, whose writes go out as vendor requests to each streaming interface. Subdevices reads the
// registered names. ModeRequests takes and clears the mode requests on the wire, so each check
// sees only what followed the one before. A device setting written before StartDriver decides
// whether DSD mode is offered.
struct Reply {
  NTSTATUS status;
  // The ValueSize the handler left in the request, that is, the bytes it reports.
  ULONG valueSize;
};

class PropertiesTest : public WaveRtTest {
 protected:
  // One request through the filter table's item for (set, id).
  Reply Call(const GUID& set, ULONG id, ULONG verb, void* value, ULONG valueSize, void* instance = nullptr,
             ULONG instanceSize = 0) {
    const PCPROPERTY_ITEM* item = nullptr;
    // A linear scan with no break, so the last matching item is the one used.
    for (ULONG i = 0; i < kWaveFilterAutomation.PropertyCount; ++i) {
      const PCPROPERTY_ITEM& candidate = kWaveFilterAutomation.Properties[i];
      if (IsEqualGUID(*candidate.Set, set) && candidate.Id == id) item = &candidate;
    }
    EXPECT_NE(item, nullptr);
    // Returns here instead of calling through a null item; the EXPECT above has already failed the
    // test.
    if (item == nullptr) return {STATUS_NOT_FOUND, 0};
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = static_cast<IUSBWaveRTMiniport*>(WaveMiniport());
    // 0xFFFFFFFF marks a request to the filter, not to a node.
    request.Node = 0xFFFFFFFF;
    request.PropertyItem = item;
    request.Verb = verb;
    request.Instance = instance;
    request.InstanceSize = instanceSize;
    request.Value = value;
    request.ValueSize = valueSize;
    const NTSTATUS status = item->Handler(&request);
    return {status, request.ValueSize};
  }
  std::vector<std::u16string> Subdevices() {
    std::vector<std::u16string> names;
    // The names registered on the device stacked on top of the PDO.
    for (const auto& s : platform::portcls::Subdevices(IoGetAttachedDevice(pdo_))) names.push_back(s.name);
    return names;
  }
  // The maker's interface-mode requests on the wire since the last look.
  std::vector<SetupPacket> ModeRequests() {
    std::vector<SetupPacket> out;
    // 0x41 is a vendor request to an interface, host to device; request 0 is the mode request
    // checked below.
    for (const SetupPacket& s : Bus().WireOf(device_).Setups())
      if (s.bmRequestType == 0x41 && s.bRequest == 0x00) out.push_back(s);
    // Clearing means the next call returns only requests sent after this one.
    Bus().WireOf(device_).Clear();
    return out;
  }
};

TEST_F(PropertiesTest, ComponentId) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  KSCOMPONENTID id{};
  Reply r = Call(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &id, sizeof(id));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // 72 is sizeof(KSCOMPONENTID): four GUIDs and two ULONGs.
  EXPECT_EQ(r.valueSize, 72u);
  EXPECT_EQ(id.Manufacturer.Data1, 0xD5A47FA8u);
  EXPECT_EQ(id.Product.Data1, 0x9FFE2D0Du);
  EXPECT_TRUE(IsEqualGUID(id.Component, GUID_NULL));
  EXPECT_EQ(id.Name.Data1, 0x8E133795u);
  EXPECT_EQ(id.Version, 1u);
  EXPECT_EQ(id.Revision, 0u);
  ULONG access = 0;
  r = Call(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_BASICSUPPORT, &access,
           sizeof(access));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(access, 0x201u);
  // The node handler refuses a null request outright.
  EXPECT_EQ(CUSBWaveRTMiniport::NodeProperty(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(PropertiesTest, RateIsReadAsARecordAndSetFromTheInstance) {
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  const std::u16string base = kWaveSubdeviceReference;
  DeviceControlRateInfo info{};
  ULONG low = 0;
  ULONG high = 0;
  // The record's limits must match what the adapter reports for the device.
  ASSERT_EQ(Adapter().GetRateRange(&low, &high), STATUS_SUCCESS);
  Reply r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_GET, &info,
                 sizeof(info));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.valueSize, 16u);
  EXPECT_EQ(info.currentRate, 48000u);
  EXPECT_EQ(info.lowestRate, low);
  EXPECT_EQ(info.highestRate, high);
  EXPECT_EQ(info.dsd, 1u);  // the model accepts the interface-mode request: it offers native DSD
  // A 12-byte value buffer, short of the 16 the GET reports, is refused.
  r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_GET, &info, 12);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);

  // The rate comes from the instance; a value alone sets nothing.
  ULONG rate = 96000;
  r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_SET, &rate,
           sizeof(rate));
  // A rate in the value with no instance is refused, and the subdevice keeps its _48000 name.
  EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{base + u"_48000"});
  ULONG ignored = 0;
  r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_SET, &ignored,
           sizeof(ignored), &rate, sizeof(rate));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // Setting 96000 through the instance re-registers the wave subdevice as _96000 and changes the
  // adapter's rate.
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{base + u"_96000"});
  EXPECT_EQ(Adapter().currentRate, 96000u);

  // While a pin runs the rate stays and nothing is registered again.
  CUSBWaveRTStream* stream =
      NewStream(kRender, WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, {2, 16, 96000}));
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(AllocateBuffer(stream, 9600, 2), STATUS_SUCCESS);
  // From here time moves only by stepping, so the state change and the close run inside
  // RunWhileStepping.
  platform::km::clock::ScopedManual manual;
  RunWhileStepping([&] { ASSERT_EQ(StepTo(stream, KSSTATE_RUN), STATUS_SUCCESS); });
  rate = 48000;
  r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_SET, &ignored,
           sizeof(ignored), &rate, sizeof(rate));
  // With a stream running, a rate change fails and the subdevice is not registered again.
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{base + u"_96000"});
  // The stream is closed under stepping as well, before the manual clock's scope ends.
  RunWhileStepping([&] { CloseStream(stream); });
}

TEST_F(PropertiesTest, DsdModeOnADeviceWithNativeDsd) {
  // Set ahead of StartDriver; with 1 the DSD mode property is offered.
  SetDeviceDword(u"DSDNativeModeSupported", 1);
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  // Discards the start's traffic, so the first check sees only the SET below.
  ModeRequests();
  ULONG access = 0;
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_BASICSUPPORT,
                 &access, sizeof(access))
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(access, 0x202u);

  // Mode 1 goes out as wValue 1, with no data stage.
  USHORT mode = 1;
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_SET, &mode,
                 sizeof(mode))
                .status,
            STATUS_SUCCESS);
  // The mode goes to each streaming interface.
  EXPECT_EQ(ModeRequests(), (std::vector<SetupPacket>{{0x41, 0x00, 1, models::kRenderInterface, 0},
                                                      {0x41, 0x00, 1, models::kCaptureInterface, 0}}));
  // 0xBEEF marks a value that was never written.
  USHORT read = 0xBEEF;
  Reply r = Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_GET, &read,
                 sizeof(read));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The GET reports a USHORT-sized value.
  EXPECT_EQ(r.valueSize, sizeof(USHORT));
  EXPECT_EQ(read, 1);

  // A mode of 2 or more is no mode: success, and nothing changes.
  mode = 2;
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_SET, &mode,
                 sizeof(mode))
                .status,
            STATUS_SUCCESS);
  // Mode 2 puts nothing on the wire, even though it succeeds.
  EXPECT_TRUE(ModeRequests().empty());
  mode = 0;
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_SET, &mode,
                 sizeof(mode))
                .status,
            STATUS_SUCCESS);
  read = 0xBEEF;
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_GET, &read,
                 sizeof(read))
                .status,
            STATUS_SUCCESS);
  // Mode 0 is accepted and reads back as 0.
  EXPECT_EQ(read, 0);
  // A value of another size.
  ULONG wide = 1;
  // Only a USHORT value is accepted; a 4-byte one is a parameter error.
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_SET, &wide,
                 sizeof(wide))
                .status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(PropertiesTest, DsdModeOnADeviceWithout) {
  SetDeviceDword(u"DSDNativeModeSupported", 0);
  ASSERT_EQ(StartDriver(models::MakeUac2StereoDevice(), 48000), STATUS_SUCCESS);
  ULONG access = 0;
  // With the setting at 0, basic support answers STATUS_NOT_IMPLEMENTED.
  EXPECT_EQ(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE, KSPROPERTY_TYPE_BASICSUPPORT,
                 &access, sizeof(access))
                .status,
            STATUS_NOT_IMPLEMENTED);
  USHORT mode = 1;
  EXPECT_FALSE(NT_SUCCESS(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE,
                               KSPROPERTY_TYPE_SET, &mode, sizeof(mode))
                              .status));
  USHORT read = 0xBEEF;
  EXPECT_FALSE(NT_SUCCESS(Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_DSD_MODE,
                               KSPROPERTY_TYPE_GET, &read, sizeof(read))
                              .status));
  // The failed GET leaves the caller's value untouched.
  EXPECT_EQ(read, 0xBEEF);
  DeviceControlRateInfo info{};
  EXPECT_EQ(
      Call(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_GET, &info, sizeof(info))
          .status,
      STATUS_SUCCESS);
  // The same model reported dsd 1 in the rate test, where the setting was left alone; with the
  // setting at 0 the record says 0.
  EXPECT_EQ(info.dsd, 0u);
}

}  // namespace
}  // namespace wavert_test
