// What the package's installation puts on the machine: the ids each driver's service serves and the bulk
// driver's example latency-margin tables of its Parameters key.
#include "sim/machine/machine.h"

namespace sim::machine {

namespace {

constexpr std::uint32_t kNoLimit = 0x7FFFFFFF;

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
  return {
      u"USB\\VID_3A80&PID_0201",  // vendor-class model with per-packet headers
      u"USB\\VID_3A80&PID_0202",  // vendor-class model
      u"USB\\Class_01",           // the standard audio class
  };
}

std::string DefaultIsoDriverPath() { return ORVANE_ISO_DRIVER_PATH; }

}  // namespace sim::machine
