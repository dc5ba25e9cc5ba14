// The isochronous family's made-up ids: the driver's model table and the simulated devices' table agree,
// and neither names a device of the bulk driver's.
#include "drivers/bulk/model_table.h"
#include "drivers/iso/model_table.h"
#include "sim/devices/uac/iso_models.h"
#include "tests/iso/uac/iso_uac_fixture.h"

using namespace drivers::bulk;
using namespace drivers::iso;

namespace iso_test {
namespace {

namespace m = sim::uac::models;

TEST(IsoModelIds, BothTablesNameTheSameDevices) {
  struct Case {
    const char* name;
    USHORT product;
    bool inDriverTable;
    bool vendorClass, fullInterfaceList, packetHeaders;
  };
  const Case cases[] = {
      {"a test's own function", m::kProductIsoGeneric, false, false, false, false},
      {"class 1.0 model", m::kProductIsoUac1, false, false, false, false},
      {"class 2.0 feedback model", m::kProductIsoUac2Feedback, false, false, false, false},
      {"implicit model", m::kProductIsoImplicit, false, false, false, false},
      {"bInterval 4 model", m::kProductIsoInterval4, false, false, false, false},
      {"packet-header model", m::kProductIsoPacketHeader, true, true, true, true},
      {"vendor-class device", m::kProductIsoVendorClass, true, true, true, false},
      {"full-list device", m::kProductIsoFullList, true, false, true, false},
  };
  EXPECT_EQ(m::kVendorIso, kIsoModelVendor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IsoModelRow* row = LookupIsoModel(m::kVendorIso, c.product);
    ASSERT_EQ(row != nullptr, c.inDriverTable);
    if (row != nullptr) {
      EXPECT_EQ(row->vendorClass, c.vendorClass);
      EXPECT_EQ(row->fullInterfaceList, c.fullInterfaceList);
      EXPECT_EQ(row->packetHeaders, c.packetHeaders);
    }
    EXPECT_EQ(LookupUsbAudioModel(m::kVendorIso, c.product), UsbAudioModel::Base);
    EXPECT_FALSE(IsModelAdapterDevice(m::kVendorIso, c.product));
  }
  // Every row of the driver's table is a device of the simulated family.
  for (const IsoModelRow& row : IsoModelTable) {
    EXPECT_EQ(row.idVendor, m::kVendorIso);
    EXPECT_TRUE(row.idProduct == m::kProductIsoPacketHeader || row.idProduct == m::kProductIsoVendorClass ||
                row.idProduct == m::kProductIsoFullList)
        << std::hex << row.idProduct;
  }
  // The ready-made models carry their own ids.
  for (const auto& model : m::kIsoModels) {
    SCOPED_TRACE(model.name);
    auto device = model.make(model.speed);
    USB_DEVICE_DESCRIPTOR identity{};
    platform::usb::ReadDeviceDescriptor(*device, &identity);
    EXPECT_EQ(identity.idVendor, m::kVendorIso);
    EXPECT_EQ(LookupUsbAudioModel(identity.idVendor, identity.idProduct), UsbAudioModel::Base);
  }
}

class IsoModelDevices : public IsoUacTest {};

// The per-packet-header model is the driver's per-packet-header device: it finds the audio function
// under the vendor class and takes the row's treatment.
TEST_F(IsoModelDevices, ThePacketHeaderModelStartsAsTheDriversPacketHeaderDevice) {
  CUSBAudioCL& audio = Ready(m::MakeIsoPacketHeaderDevice(UsbSpeed::High));
  ASSERT_NE(audio.GetModel(), nullptr);
  EXPECT_TRUE(audio.GetModel()->packetHeaders);
  EXPECT_NE(audio.GetInterface(0), nullptr);
  EXPECT_NE(audio.GetInterface(1), nullptr);
}

}  // namespace
}  // namespace iso_test
