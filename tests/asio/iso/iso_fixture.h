// A machine with the channel test driver installed under the isochronous service, answering the stream
// codes from the isochronous scripts, and helpers to plug scripted devices.
#pragma once

#include <string>

#include "tests/asio/devinfo/devinfo_fixture.h"
#include "tests/asio/iso/iso_stream_device.h"

namespace testing_iso {

class IsoMachine : public testing_devinfo::DevinfoMachine {
 protected:
  void SetUp() override {
    DevinfoMachine::SetUp();
    Reset();
    testing_iso::Install();
    Install(u"orvane_audio_iso", testing_devinfo::kIsoId);
  }
  void TearDown() override {
    DevinfoMachine::TearDown();
    Reset();
  }
  using DevinfoMachine::Install;

  // A device of rate range [lowest, highest], current rate `rate`, with `in` and `out` channels at every
  // candidate rate of its range.
  std::u16string PlugIso(const std::u16string& serial, std::uint32_t lowest, std::uint32_t highest,
                         std::uint32_t rate, std::uint32_t in, std::uint32_t out,
                         const std::u16string& description = u"USB Audio Device", IsoScript script = {}) {
    testing_devinfo::DeviceScript base;
    base.lowest = lowest;
    base.highest = highest;
    base.rate = rate;
    if (script.formats.empty()) script.formats = Formats(lowest, highest, in, out);
    const std::u16string id = std::u16string(testing_devinfo::kIsoId) + u"\\" + serial;
    SetScript(id, std::move(script));
    Plug(testing_devinfo::kIsoId, serial, base, description);
    return id;
  }
};

}  // namespace testing_iso
