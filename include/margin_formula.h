// Latency-margin formula tables: the record the bulk kernel driver and the bulk ASIO driver both read
// from the driver's service "Parameters" key, and the evaluation both apply to it so they agree.
#pragma once

#include <cstddef>
#include <cstdint>

// One formula: for buffers up to frameLimit frames, margin = frames * multiplier / divisor + addend,
// in unsigned 32-bit arithmetic. A frameLimit or divisor of 0 ends the class (margin 0).
struct MarginFormulaEntry {
  std::uint32_t frameLimit;
  std::uint32_t multiplier;
  std::uint32_t divisor;
  std::uint32_t addend;
};
static_assert(sizeof(MarginFormulaEntry) == 16);
static_assert(offsetof(MarginFormulaEntry, frameLimit) == 0);
static_assert(offsetof(MarginFormulaEntry, multiplier) == 4);
static_assert(offsetof(MarginFormulaEntry, divisor) == 8);
static_assert(offsetof(MarginFormulaEntry, addend) == 12);

inline constexpr std::uint32_t kMarginRateClassCount = 3;   // below 50 kHz, below 100 kHz, the rest
inline constexpr std::uint32_t kMarginEntriesPerClass = 4;  // tried in order of growing frameLimit

// Stored whole as the raw bytes of a REG_BINARY value.
struct MarginFormulaTable {
  MarginFormulaEntry classes[kMarginRateClassCount][kMarginEntriesPerClass];
};
static_assert(sizeof(MarginFormulaTable) == 192);
static_assert(offsetof(MarginFormulaTable, classes[1][0]) == 64);
static_assert(offsetof(MarginFormulaTable, classes[2][0]) == 128);

// Value names under "<service key>\Parameters": super speed, and every other bus speed.
#define MARGIN_FORMULA_SS_VALUE u"Margin Formula SS"
#define MARGIN_FORMULA_HS_VALUE u"Margin Formula HS"
#define MARGIN_FORMULA_PARAMETERS_SUBKEY u"\\Parameters"

// Without registry values the margin equals the buffer size in every class.
inline constexpr MarginFormulaTable kDefaultMarginFormulaTable = {{
    {{0x7FFFFFFF, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0x7FFFFFFF, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{0x7FFFFFFF, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
}};

inline constexpr std::uint32_t MarginRateClass(std::uint32_t rate) {
  return rate < 50000 ? 0 : rate < 100000 ? 1 : 2;
}

// The margin in frames for one table; both sides choose the table by bus speed themselves.
inline constexpr std::uint32_t EvaluateMarginFormulaTable(const MarginFormulaTable& table, std::uint32_t rate,
                                                          std::uint32_t frames) {
  for (const MarginFormulaEntry& entry : table.classes[MarginRateClass(rate)]) {
    if (entry.frameLimit == 0 || entry.divisor == 0) return 0;
    if (frames > entry.frameLimit) continue;
    return static_cast<std::uint32_t>(frames * entry.multiplier) / entry.divisor + entry.addend;
  }
  return 0;
}
