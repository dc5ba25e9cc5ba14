// A MIDI function starts with the MIDI adapter and gets the "Midi" subdevice; the adapter's interfaces;
// the filter the miniport describes for several cable counts and its pin-to-cable mapping.
#include "drivers/bulk/adapter_interfaces.h"
#include "platform/portcls/portcls.h"
#include "tests/bulk/midi/midi_fixture.h"

using namespace drivers::bulk;

namespace midi_test {
namespace {

TEST_F(MidiTest, MidiFunctionStartsWithTheMidiAdapterAndOnlyTheMidiSubdevice) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  for (const auto& s : platform::portcls::Subdevices(Fdo())) names.push_back(s.name);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Midi"});
  ASSERT_NE(Miniport(), nullptr);

  PUNKNOWN adapter = AdapterUnknown();
  ASSERT_NE(adapter, nullptr);
  struct Case {
    const char* what;
    const GUID* iid;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"IUSBMidiAdapter", &IID_IUSBMidiAdapter, STATUS_SUCCESS},
      {"IUSBAudioDevice", &IID_IUSBAudioDevice, STATUS_SUCCESS},
      {"IAdapterPowerManagement", &IID_IAdapterPowerManagement, STATUS_SUCCESS},
      {"IUSBAudioAdapter", &IID_IUSBAudioAdapter, STATUS_INVALID_PARAMETER},
      {"IUSBAudioAsio", &IID_IUSBAudioAsio, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-null starting value shows that a refused query clears the out pointer rather than
    // leaving it untouched.
    PUNKNOWN out = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(adapter->QueryInterface(*c.iid, reinterpret_cast<void**>(&out)), c.status);
    if (NT_SUCCESS(c.status)) {
      ASSERT_NE(out, nullptr);
      // A successful query added a reference, released here so the counts stay balanced.
      out->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // The surprise-removal slot every adapter has answers without effect.
  PUSBAUDIODEVICE device = nullptr;
  ASSERT_EQ(adapter->QueryInterface(IID_IUSBAudioDevice, reinterpret_cast<void**>(&device)), STATUS_SUCCESS);
  device->SurpriseRemoval();
  device->Release();
  // The adapter owns the started USB device the miniport reaches.
  EXPECT_NE(Miniport()->Device()->GetMidiInterface(), nullptr);
}

TEST_F(MidiTest, AdapterIgnoresAPowerChangeBeforeItHasAMiniportAndReportsSurpriseRemovalOk) {
  PUNKNOWN unknown = nullptr;
  // An adapter made directly, never given a device, so it has no miniport and no USB device.
  ASSERT_EQ(NewUSBMidiAdapter(&unknown, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
  PADAPTERPOWERMANAGEMENT power = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power)),
            STATUS_SUCCESS);
  POWER_STATE state{};
  // D3 then D0: both queries succeed, and neither change may fail without a miniport.
  for (DEVICE_POWER_STATE d : {PowerDeviceD3, PowerDeviceD0}) {
    state.DeviceState = d;
    EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
    power->PowerChangeState(state);  // no miniport yet: nothing happens
  }
  DEVICE_CAPABILITIES capabilities{};
  EXPECT_EQ(power->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
  PUSBMIDIADAPTER midi = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IUSBMidiAdapter, reinterpret_cast<void**>(&midi)), STATUS_SUCCESS);
  // Init with all-null arguments is refused and leaves the adapter still without a USB device.
  EXPECT_EQ(midi->Init(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(midi->GetUsbDevice(), nullptr);
  midi->Release();
  power->Release();
  unknown->Release();
}

TEST_F(MidiTest, FilterHasTheStreamingAndBridgePinsNodesAndConnectionsOfItsCables) {
  // Three cable counts, up to 16 each way; each round plugs a fresh device and unplugs it at the
  // end.
  for (auto [r, k] : {std::pair<UCHAR, UCHAR>{1, 1}, {2, 3}, {16, 16}}) {
    SCOPED_TRACE(std::to_string(r) + " render, " + std::to_string(k) + " capture cables");
    ASSERT_EQ(Start(Cables(r, k)), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(Miniport()->GetDescription(&filter), STATUS_SUCCESS);
    // Each cable gives one streaming and one bridge pin, so 1 and 1 gives 4 pins and 16 and 16
    // gives 64, with one node per pin.
    ASSERT_EQ(filter->PinCount, 2u * r + 2u * k);
    ASSERT_EQ(filter->NodeCount, filter->PinCount);
    EXPECT_EQ(filter->CategoryCount, 0u);
    EXPECT_EQ(filter->AutomationTable, nullptr);

    struct Expected {
      KSPIN_DATAFLOW flow;
      KSPIN_COMMUNICATION communication;
      const GUID* category;
      const GUID* subFormat;
      ULONG instances;
      const GUID* name;  // base, Data1 + index
    };
    // Maps a pin number to its group and its index within that group. The groups in order are
    // render streaming, capture bridge, capture streaming and render bridge, of sizes r, k, k and
    // r.
    auto expected = [&](ULONG pin, ULONG* index) {
      const Expected groups[] = {
          {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SYNTHESIZER, &KSDATAFORMAT_SUBTYPE_MIDI, 1,
           nullptr},
          {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, &KSCATEGORY_AUDIO, &KSDATAFORMAT_SUBTYPE_MIDI_BUS, 0,
           &kMidiBridgeInName},
          {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SYNTHESIZER, &KSDATAFORMAT_SUBTYPE_MIDI, 1,
           nullptr},
          {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, &KSCATEGORY_AUDIO, &KSDATAFORMAT_SUBTYPE_MIDI_BUS, 0,
           &kMidiBridgeOutName},
      };
      // With r = 2 and k = 3, pin 6 passes group 0 (6 - 2 = 4) and group 1 (4 - 3 = 1), and stops
      // in group 2 at index 1: the second capture streaming pin.
      const ULONG sizes[] = {r, k, k, r};
      ULONG group = 0;
      while (pin >= sizes[group]) pin -= sizes[group++];
      *index = pin;
      return groups[group];
    };
    for (ULONG p = 0; p < filter->PinCount; ++p) {
      SCOPED_TRACE("pin " + std::to_string(p));
      ULONG index = 0;
      const Expected e = expected(p, &index);
      const PCPIN_DESCRIPTOR& pin = *PcFilterPin(*filter, p);
      // Streaming pins allow exactly one instance, as minimum, filter maximum and global maximum
      // alike; bridge pins allow none.
      EXPECT_EQ(pin.MaxGlobalInstanceCount, e.instances);
      EXPECT_EQ(pin.MaxFilterInstanceCount, e.instances);
      EXPECT_EQ(pin.MinFilterInstanceCount, e.instances);
      EXPECT_EQ(pin.AutomationTable, nullptr);
      EXPECT_EQ(pin.KsPinDescriptor.InterfacesCount, 0u);
      EXPECT_EQ(pin.KsPinDescriptor.MediumsCount, 0u);
      EXPECT_EQ(pin.KsPinDescriptor.DataFlow, e.flow);
      EXPECT_EQ(pin.KsPinDescriptor.Communication, e.communication);
      ASSERT_NE(pin.KsPinDescriptor.Category, nullptr);
      EXPECT_TRUE(IsEqualGUID(*pin.KsPinDescriptor.Category, *e.category));
      ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
      const KSDATARANGE& range = *pin.KsPinDescriptor.DataRanges[0];
      EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_MUSIC));
      EXPECT_TRUE(IsEqualGUID(range.SubFormat, *e.subFormat));
      EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
      // Only streaming pins carry the music extension of the data range; bridge ranges are a bare
      // KSDATARANGE.
      if (e.communication == KSPIN_COMMUNICATION_SINK) {
        ASSERT_EQ(range.FormatSize, sizeof(KSDATARANGE_MUSIC));
        const auto& music = reinterpret_cast<const KSDATARANGE_MUSIC&>(range);
        EXPECT_TRUE(IsEqualGUID(music.Technology, KSMUSIC_TECHNOLOGY_PORT));
        EXPECT_EQ(music.ChannelMask, 0xFFFFu);
      } else {
        EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
      }
      if (e.name == nullptr) {
        EXPECT_EQ(pin.KsPinDescriptor.Name, nullptr);
      } else {
        ASSERT_NE(pin.KsPinDescriptor.Name, nullptr);
        // Bridge pin names are consecutive GUIDs: the base name with Data1 raised by the pin's
        // index in its group, so the third bridge pin of a group has Data1 plus 2.
        GUID name = *e.name;
        name.Data1 += index;
        EXPECT_TRUE(IsEqualGUID(*pin.KsPinDescriptor.Name, name));
      }
      // Node p is checked together with pin p, since the node count equals the pin count.
      const PCNODE_DESCRIPTOR& node = *PcFilterNode(*filter, p);
      EXPECT_TRUE(IsEqualGUID(*node.Type, kMidiNodeType));
      EXPECT_EQ(node.Name, nullptr);
      EXPECT_EQ(node.AutomationTable, nullptr);
    }

    std::vector<PCCONNECTION_DESCRIPTOR> want;
    // Each cable is three connections. The filter pin `from` feeds input 1 of node `from`. Output
    // 0 of that node feeds input 1 of node `to`. Output 0 of node `to` leaves at filter pin `to`.
    auto chain = [&](ULONG from, ULONG to) {
      want.push_back({PCFILTER_NODE, from, from, 1});
      want.push_back({from, 0, to, 1});
      want.push_back({to, 0, PCFILTER_NODE, to});
    };
    // Render cable i runs from streaming pin i to bridge-out pin r + 2k + i; with r = 2 and k = 3,
    // cable 1 goes from 1 to 9.
    for (ULONG i = 0; i < r; ++i) chain(i, r + 2u * k + i);
    // Capture cable j runs from bridge-in pin r + j to capture streaming pin r + k + j; with r = 2
    // and k = 3, cable 0 goes from 2 to 5.
    for (ULONG j = 0; j < k; ++j) chain(r + j, r + k + j);
    // The connections must match in count and in order, all render cables first and then all
    // capture cables.
    ASSERT_EQ(filter->ConnectionCount, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const PCCONNECTION_DESCRIPTOR& c = filter->Connections[i];
      EXPECT_EQ(std::tie(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin),
                std::tie(want[i].FromNode, want[i].FromNodePin, want[i].ToNode, want[i].ToNodePin))
          << "connection " << i;
    }
    // Unplugs this device before the next cable count is started.
    Stop();
  }
}

TEST_F(MidiTest, EveryPinMapsToItsCableAndNoneLiesPastTheLast) {
  ASSERT_EQ(Start(Cables(2, 3)), STATUS_SUCCESS);
  // R = 2, K = 3: render 0-1, bridge in 2-4, capture 5-7, bridge out 8-9.
  struct Case {
    ULONG pin;
    bool capture;
    UCHAR cable;
  };
  // Covers both render streaming pins and the first and last capture streaming pins; pin 7 is
  // capture cable 2.
  const Case cases[] = {{0, false, 0}, {1, false, 1}, {5, true, 0}, {7, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pin " + std::to_string(c.pin));
    IMiniportMidiStream* stream = nullptr;
    ASSERT_EQ(NewStream(c.pin, c.capture, &stream), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // The cable is acquired while its stream lives, and Release steps the stream down so the cable
    // returns to stopped.
    EXPECT_EQ(Miniport()->CableState(c.capture, c.cable), kCableAcquired);
    Release(stream);
    EXPECT_EQ(Miniport()->CableState(c.capture, c.cable), kCableStopped);
  }
  IMiniportMidiStream* stream = nullptr;
  // Pin 10 is one past the last of the ten pins for 2 and 3 cables; it is refused and no stream is
  // returned.
  EXPECT_EQ(NewStream(10, false, &stream), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
}  // namespace midi_test
