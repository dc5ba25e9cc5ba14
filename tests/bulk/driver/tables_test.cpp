// The driver's data tables: wave subdevice names by rate and the per-model device classes.
#include <gtest/gtest.h>

#include <string>

#include "drivers/bulk/model_table.h"
#include "drivers/common/wave_subdevice_names.h"

using namespace drivers::bulk;

namespace {

// A missing name becomes "(none)", so failures print a readable value instead of comparing a null
// pointer.
std::u16string Name(ULONG rate) {
  PCWSTR name = LookupWaveSubdeviceName(rate);
  return name == nullptr ? std::u16string(u"(none)") : std::u16string(name);
}

TEST(WaveSubdeviceNames, ZeroAndTheElevenRatesHaveNames) {
  const std::u16string guid = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}";
  struct Case {
    ULONG rate;
    std::u16string name;
  };
  // Rate 0 maps to the bare name, and each of the eleven supported rates maps to the same name
  // with "_" and the rate appended.
  const Case cases[] = {
      {0, guid},
      {32000, guid + u"_32000"},
      {44100, guid + u"_44100"},
      {48000, guid + u"_48000"},
      {88200, guid + u"_88200"},
      {96000, guid + u"_96000"},
      {176400, guid + u"_176400"},
      {192000, guid + u"_192000"},
      {352800, guid + u"_352800"},
      {384000, guid + u"_384000"},
      {705600, guid + u"_705600"},
      {768000, guid + u"_768000"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Name(c.rate) == c.name) << c.rate;
}

TEST(WaveSubdeviceNames, NoOtherRateHasAName) {
  // Neighbours of supported rates (44099, 44101, 47999), common rates that are not listed, and the
  // largest values must all return null.
  const ULONG rates[] = {1,     8000,   11025,  16000,   22050,   24000,    44099,    44101,      47999,
                         64000, 100000, 200000, 2822400, 5644800, 11289600, 22579200, 0x7FFFFFFF, 0xFFFFFFFF};
  for (ULONG rate : rates) EXPECT_EQ(LookupWaveSubdeviceName(rate), nullptr) << rate;
}

TEST(WaveSubdeviceNames, TwelveRowsThenTheEndMarker) {
  size_t rows = 0;
  while (WaveSubdeviceNames[rows].name != nullptr) ++rows;
  EXPECT_EQ(rows, 12u);
  EXPECT_EQ(rows + 1, std::size(WaveSubdeviceNames));
}

TEST(UsbModelTable, ChoosesTheDeviceClassByIdentity) {
  struct Case {
    const char* what;
    USHORT idVendor;
    USHORT idProduct;
    UsbAudioModel model;
    bool modelAdapter;
  };
  // Products 0x0101 to 0x0103 of the primary vendor get their own models, and any other product of
  // that vendor gets Base. Every product of the secondary vendor is ModelA, but only product
  // 0x0001 there is the model adapter. The same product IDs under another vendor mean nothing.
  const Case cases[] = {
      {"first product of the first vendor", kModelVendorPrimary, 0x0101, UsbAudioModel::ModelB, false},
      {"second product", kModelVendorPrimary, 0x0102, UsbAudioModel::ModelC, false},
      {"third product", kModelVendorPrimary, 0x0103, UsbAudioModel::ModelD, false},
      {"unlisted product of the first vendor", kModelVendorPrimary, 0x0104, UsbAudioModel::Base, false},
      {"product 0 of the first vendor", kModelVendorPrimary, 0x0000, UsbAudioModel::Base, false},
      {"the model adapter's product", kModelVendorSecondary, 0x0001, UsbAudioModel::ModelA, true},
      {"any product of the second vendor", kModelVendorSecondary, 0x0101, UsbAudioModel::ModelA, false},
      {"last product id of the second vendor", kModelVendorSecondary, 0xFFFF, UsbAudioModel::ModelA, false},
      {"listed product under another vendor", 0x1209, 0x0101, UsbAudioModel::Base, false},
      {"the adapter's product under another vendor", 0x1209, 0x0001, UsbAudioModel::Base, false},
  };
  for (const auto& c : cases) {
    // The model and the adapter test are checked separately, because ModelA does not imply the
    // model adapter.
    EXPECT_EQ(LookupUsbAudioModel(c.idVendor, c.idProduct), c.model) << c.what;
    EXPECT_EQ(IsModelAdapterDevice(c.idVendor, c.idProduct), c.modelAdapter) << c.what;
  }
}

}  // namespace
