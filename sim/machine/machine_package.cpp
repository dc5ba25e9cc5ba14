// What the package's installation puts on the machine: the ids each driver's service serves and the bulk
// driver's example latency-margin tables of its Parameters key.
#include "sim/machine/machine.h"

#include "platform/usb/host_controller.h"
#include "sim/devices/uac/iso_models.h"

namespace sim::machine {

namespace {

namespace models = sim::uac::models;

constexpr std::uint32_t kNoLimit = 0x7FFFFFFF;

// The hardware id the hub reports for a device without its revision: USB\VID_vvvv&PID_pppp.
std::u16string HardwareId(USHORT vendor, USHORT product) {
  USB_DEVICE_DESCRIPTOR identity{};
  identity.idVendor = vendor;
  identity.idProduct = product;
  return platform::usb::HostController::HardwareIds(identity).back();
}

// Super speed: a fixed cushion that grows with the buffer, larger at higher rates.
constexpr MarginFormulaTable kExampleSS = {{
    {{256, 1, 1, 32}, {1024, 1, 1, 64}, {kNoLimit, 1, 1, 128}, {0, 0, 0, 0}},
    {{512, 1, 1, 64}, {2048, 1, 1, 128}, {kNoLimit, 1, 1, 256}, {0, 0, 0, 0}},
    {{1024, 1, 1, 128}, {4096, 1, 1, 256}, {kNoLimit, 1, 1, 512}, {0, 0, 0, 0}},
}};

// High and full speed: one and a half buffers for small buffers, then a fixed cushion.
constexpr MarginFormulaTable kExampleHS = {{
    {{128, 3, 2, 0}, {kNoLimit, 1, 1, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{256, 3, 2, 0}, {kNoLimit, 1, 1, 128}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{512, 3, 2, 0}, {kNoLimit, 1, 1, 256}, {0, 0, 0, 0}, {0, 0, 0, 0}},
}};

}  // namespace

const MarginFormulaTable& ExampleMarginFormulaSS() { return kExampleSS; }
const MarginFormulaTable& ExampleMarginFormulaHS() { return kExampleHS; }

std::vector<std::u16string> BulkDriverHardwareIds() {
  return {
      u"USB\\VID_1209&PID_7A70",  // the reference bulk audio device
      u"USB\\VID_3A7D&PID_0101", u"USB\\VID_3A7D&PID_0102",
      u"USB\\VID_3A7D&PID_0103", u"USB\\VID_3A7E&PID_0001",
  };
}

std::string DefaultBulkDriverPath() { return ORVANE_BULK_DRIVER_PATH; }

std::vector<std::u16string> IsoDriverIds() {
  // The two vendor-class devices by hardware id (no class id names them); every other device of the
  // family, and any standard audio function, by the audio class.
  return {
      HardwareId(models::kVendorIso, models::kProductIsoPacketHeader),
      HardwareId(models::kVendorIso, models::kProductIsoVendorClass),
      u"USB\\Class_01",
  };
}

std::string DefaultIsoDriverPath() { return ORVANE_ISO_DRIVER_PATH; }

}  // namespace sim::machine
