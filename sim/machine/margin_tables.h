// Latency-margin tables a test machine stores for the bulk driver: one margin in time whatever the buffer
// size, so render data lands beyond what a device model with a deep FIFO has already fetched.
#pragma once

#include <cstdint>

#include "include/margin_formula.h"
#include "platform/km/registry_tree.h"

namespace sim::machine {

// `milliseconds` at the highest rate of each rate class (48, 96 and 768 kHz), for every buffer size.
inline MarginFormulaTable FlatMarginFormula(std::uint32_t milliseconds) {
  constexpr std::uint32_t kHighestRates[kMarginRateClassCount] = {48000, 96000, 768000};
  MarginFormulaTable table{};
  for (std::uint32_t c = 0; c < kMarginRateClassCount; ++c)
    table.classes[c][0] = {0x7FFFFFFF, 0, 1, kHighestRates[c] / 1000 * milliseconds};
  return table;
}

// Stores `table` for every bus speed in the bulk driver's service Parameters key, where the driver reads it
// when it loads and the bulk ASIO driver at its init.
inline NTSTATUS StoreBulkMarginFormulas(const MarginFormulaTable& table) {
  platform::registry::Key parameters;
  NTSTATUS status = platform::registry::Tree().CreateKey(
      nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvane_audio_blk\\Parameters",
      &parameters);
  for (const char16_t* name : {MARGIN_FORMULA_SS_VALUE, MARGIN_FORMULA_HS_VALUE})
    if (NT_SUCCESS(status))
      status = platform::registry::Tree().SetValue(parameters, name, REG_BINARY, &table, sizeof table);
  return status;
}

}  // namespace sim::machine
