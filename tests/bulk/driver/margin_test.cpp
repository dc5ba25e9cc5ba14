// Latency-margin tables: evaluation rules and reading them from the service's Parameters key.
#include "drivers/bulk/margin.h"

#include <cstring>
#include <vector>

#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace {

using blk_test::DriverTest;

constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvane_audio_blk";
constexpr char16_t kParametersPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvane_audio_blk\\Parameters";

// Every entry of this table is zero, so any class that is evaluated ends at once with a margin of
// 0.
MarginFormulaTable ZeroTable() { return MarginFormulaTable{}; }

// The tables are process-wide globals, so SetUp and TearDown both restore the defaults; one test's
// edits never reach the next.
class MarginTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    gMarginFormulaSS = kDefaultMarginFormulaTable;
    gMarginFormulaHS = kDefaultMarginFormulaTable;
  }
  void TearDown() override {
    gMarginFormulaSS = kDefaultMarginFormulaTable;
    gMarginFormulaHS = kDefaultMarginFormulaTable;
    DriverTest::TearDown();
  }

  // Creates the Parameters key if needed and writes one raw value; a failure aborts only this
  // helper, so callers see it as a failed assertion.
  static void SetValue(const char16_t* name, ULONG type, const void* data, size_t size) {
    platform::registry::Key key;
    ASSERT_TRUE(NT_SUCCESS(platform::registry::Tree().CreateKey(nullptr, kParametersPath, &key)));
    ASSERT_TRUE(NT_SUCCESS(platform::registry::Tree().SetValue(key, name, type, data, size)));
  }

  // Hands the driver the service key path, not the Parameters path; the reader finds the
  // Parameters subkey under it by itself.
  static void ReadFromService() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, reinterpret_cast<PCWSTR>(kServicePath));
    ReadMarginFormulaParameters(&path);
  }
};

// Compares the whole table byte for byte, so padding or a single differing entry makes the tables
// unequal.
bool SameTable(const MarginFormulaTable& a, const MarginFormulaTable& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// --- evaluation ---

struct EvaluateCase {
  const char* what;
  ULONG busSpeed;
  ULONG rate;
  ULONG frames;
  ULONG margin;
};

TEST_F(MarginTest, DefaultTablesGiveTheBufferSizeAtEverySpeed) {
  // With the defaults the margin equals the buffer size for every speed and rate, up to the one
  // limit of 0x7FFFFFFF; a larger buffer matches no entry and gives 0.
  const EvaluateCase cases[] = {
      {"super, 48 kHz", kBusSpeedSuper, 48000, 256, 256},
      {"high, 48 kHz", kBusSpeedHigh, 48000, 256, 256},
      {"full, 48 kHz", kBusSpeedOther, 48000, 256, 256},
      {"high, 192 kHz", kBusSpeedHigh, 192000, 4096, 4096},
      {"high, 88.2 kHz", kBusSpeedHigh, 88200, 1, 1},
      {"largest covered buffer", kBusSpeedSuper, 44100, 0x7FFFFFFF, 0x7FFFFFFF},
      {"past the only limit", kBusSpeedSuper, 44100, 0x80000000u, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluateMarginFormula(c.busSpeed, c.rate, c.frames), c.margin) << c.what;
}

TEST_F(MarginTest, EntriesAreTriedInOrderUpToTheirInclusiveLimit) {
  gMarginFormulaHS = ZeroTable();
  // Each entry reads as limit, multiplier, divisor, addend. For 100 frames the first entry applies
  // because 100 <= 128: 100 * 1 / 1 + 64 = 164.
  gMarginFormulaHS.classes[1][0] = {128, 1, 1, 64};
  // For 512 frames the first limit is passed, so this entry gives 512 * 3 / 2 + 0 = 768. For 2048
  // both limits are passed, and the zero entry that follows ends the class with 0.
  gMarginFormulaHS.classes[1][1] = {1024, 3, 2, 0};
  const EvaluateCase cases[] = {
      {"first entry", kBusSpeedHigh, 96000, 100, 164},
      {"first entry's own limit", kBusSpeedHigh, 96000, 128, 192},
      {"just past the first limit", kBusSpeedHigh, 96000, 129, 193},  // 387 / 2 truncates
      {"second entry", kBusSpeedHigh, 96000, 512, 768},
      {"second entry's own limit", kBusSpeedHigh, 96000, 1024, 1536},
      {"beyond every limit: the zero entry ends the class", kBusSpeedHigh, 96000, 2048, 0},
      {"other classes of this table are empty", kBusSpeedHigh, 48000, 512, 0},
      {"super speed keeps its own table", kBusSpeedSuper, 96000, 512, 512},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluateMarginFormula(c.busSpeed, c.rate, c.frames), c.margin) << c.what;
}

// Rates below 50,000 use class 0, rates below 100,000 use class 1, and all higher rates use class
// 2. Entry 0 of class n multiplies by n + 1, so 10 frames give 10, 20 or 30.
TEST_F(MarginTest, RateClassBoundaries) {
  // A different multiplier per class shows which class decided.
  for (ULONG cls = 0; cls < kMarginRateClassCount; ++cls)
    gMarginFormulaHS.classes[cls][0] = {0x7FFFFFFF, cls + 1, 1, 0};
  const EvaluateCase cases[] = {
      {"0 Hz", kBusSpeedHigh, 0, 10, 10},
      {"49,999 Hz", kBusSpeedHigh, 49999, 10, 10},
      {"50,000 Hz is class 1", kBusSpeedHigh, 50000, 10, 20},
      {"99,999 Hz", kBusSpeedHigh, 99999, 10, 20},
      {"100,000 Hz is class 2", kBusSpeedHigh, 100000, 10, 30},
      {"768,000 Hz", kBusSpeedHigh, 768000, 10, 30},
      {"largest rate", kBusSpeedHigh, 0xFFFFFFFFu, 10, 30},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluateMarginFormula(c.busSpeed, c.rate, c.frames), c.margin) << c.what;
}

// Only bus speed 3 picks the SS table; every other value, unknown ones included, falls to the HS
// table. For 64 frames that gives 64 + 1000 = 1064 against 64 + 2000 = 2064.
TEST_F(MarginTest, OnlyBusSpeedThreeUsesTheSuperSpeedTable) {
  gMarginFormulaSS.classes[0][0] = {0x7FFFFFFF, 1, 1, 1000};
  gMarginFormulaHS.classes[0][0] = {0x7FFFFFFF, 1, 1, 2000};
  const EvaluateCase cases[] = {
      {"super", 3, 48000, 64, 1064},   {"high", 2, 48000, 64, 2064},      {"full", 0, 48000, 64, 2064},
      {"low (1)", 1, 48000, 64, 2064}, {"unknown 4", 4, 48000, 64, 2064},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluateMarginFormula(c.busSpeed, c.rate, c.frames), c.margin) << c.what;
}

// A zero limit or a zero divisor stops the search with 0 as soon as that entry is reached, even if
// the buffer would fit its limit. In the last case the first entry already matches: 16 + 7 = 23.
TEST_F(MarginTest, ZeroLimitOrDivisorEndsTheClassWithZero) {
  struct Case {
    const char* what;
    MarginFormulaEntry first;
    MarginFormulaEntry second;
    ULONG frames;
    ULONG margin;
  };
  const Case cases[] = {
      {"first limit 0", {0, 1, 1, 5}, {4096, 1, 1, 0}, 16, 0},
      {"first divisor 0 even when the buffer fits", {4096, 1, 0, 5}, {8192, 1, 1, 0}, 16, 0},
      {"second divisor 0 reached", {8, 1, 1, 0}, {4096, 1, 0, 7}, 16, 0},
      {"second divisor 0 not reached", {64, 1, 1, 7}, {4096, 1, 0, 7}, 16, 23},
  };
  for (const auto& c : cases) {
    gMarginFormulaHS = ZeroTable();
    gMarginFormulaHS.classes[0][0] = c.first;
    gMarginFormulaHS.classes[0][1] = c.second;
    EXPECT_EQ(EvaluateMarginFormula(kBusSpeedHigh, 44100, c.frames), c.margin) << c.what;
  }
}

// The product, the quotient and the sum are all kept to 32 bits, and class 2 is used because the
// rate is 192 kHz.
TEST_F(MarginTest, ArithmeticWrapsInThirtyTwoBits) {
  struct Case {
    const char* what;
    MarginFormulaEntry entry;
    ULONG frames;
    ULONG margin;
  };
  // 0x10001 * 0x10000 = 0x100010000, which keeps 0x10000, plus 5 gives 0x10005. 3 * 0x80000000
  // keeps 0x80000000, and / 2 gives 0x40000000. 2 + 0xFFFFFFFF wraps to 1. 20 / 3 truncates to 6.
  const Case cases[] = {
      {"product keeps its low 32 bits", {0xFFFFFFFF, 0x10000, 1, 5}, 0x10001, 0x10005},
      {"product wraps before the division", {0xFFFFFFFF, 0x80000000u, 2, 0}, 3, 0x40000000},
      {"addend wraps", {0xFFFFFFFF, 1, 1, 0xFFFFFFFF}, 2, 1},
      {"division truncates", {0xFFFFFFFF, 2, 3, 0}, 10, 6},
  };
  for (const auto& c : cases) {
    gMarginFormulaSS = ZeroTable();
    gMarginFormulaSS.classes[2][0] = c.entry;
    EXPECT_EQ(EvaluateMarginFormula(kBusSpeedSuper, 192000, c.frames), c.margin) << c.what;
  }
}

// A table is three classes of four 16-byte entries (192 bytes), each stored as four little-endian
// 32-bit values in that order. Registry values are copied straight into this layout.
TEST(MarginFormulaLayout, EntryAndTableAreTheStoredBytes) {
  MarginFormulaTable table{};
  table.classes[1][2] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  const auto* bytes = reinterpret_cast<const UCHAR*>(&table);
  // Class 1 starts at 64 bytes (four entries of 16), and entry 2 adds 32 more, giving offset 96.
  const size_t at = 64 + 2 * 16;  // class 1, entry 2
  const UCHAR expected[16] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                              0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};
  EXPECT_EQ(std::memcmp(bytes + at, expected, sizeof(expected)), 0);
}

// --- reading the registry ---

std::vector<UCHAR> TableBytes(const MarginFormulaTable& table, size_t size) {
  // The copy is zero-padded past the real table, so sizes above 192 produce 200- or 256-byte
  // values whose tail is zero.
  std::vector<UCHAR> bytes(size, 0);
  if (size != 0) std::memcpy(bytes.data(), &table, size < sizeof(table) ? size : sizeof(table));
  return bytes;
}

// Every entry gets its own limit, and the seed changes every field, so two tables built from
// different seeds never compare equal.
MarginFormulaTable Distinct(ULONG seed) {
  MarginFormulaTable table{};
  for (ULONG c = 0; c < kMarginRateClassCount; ++c)
    for (ULONG e = 0; e < kMarginEntriesPerClass; ++e)
      table.classes[c][e] = {seed + 100 * c + 10 * e + 1, seed + 2, seed + 3, seed + 4};
  return table;
}

// With no Parameters key, and then with an empty one, both tables keep their defaults.
TEST_F(MarginTest, NoKeyOrNoValuesKeepTheDefaults) {
  ReadFromService();
  EXPECT_TRUE(SameTable(gMarginFormulaSS, kDefaultMarginFormulaTable));
  EXPECT_TRUE(SameTable(gMarginFormulaHS, kDefaultMarginFormulaTable));

  platform::registry::Key key;
  ASSERT_TRUE(NT_SUCCESS(platform::registry::Tree().CreateKey(nullptr, kParametersPath, &key)));
  ReadFromService();
  EXPECT_TRUE(SameTable(gMarginFormulaSS, kDefaultMarginFormulaTable));
  EXPECT_TRUE(SameTable(gMarginFormulaHS, kDefaultMarginFormulaTable));
}

TEST_F(MarginTest, FullValuesReplaceEachTable) {
  const auto ss = Distinct(1000);
  const auto hs = Distinct(2000);
  SetValue(u"Margin Formula SS", REG_BINARY, &ss, sizeof(ss));
  SetValue(u"Margin Formula HS", REG_BINARY, &hs, sizeof(hs));
  ReadFromService();
  EXPECT_TRUE(SameTable(gMarginFormulaSS, ss));
  EXPECT_TRUE(SameTable(gMarginFormulaHS, hs));
}

// A value of at most 192 bytes replaces the table: the table is zeroed first and then that many
// bytes are copied in, whatever the registry type. A longer value is ignored, and the defaults
// stay.
TEST_F(MarginTest, ValueSizesDecideWhatIsTaken) {
  const auto stored = Distinct(5000);
  struct Case {
    const char* what;
    size_t size;
    ULONG type;
    bool replaced;
    size_t keptBytes;  // bytes of `stored` taken; the rest of the table becomes zero
  };
  const Case cases[] = {
      {"exact table", 192, REG_BINARY, true, 192},
      {"one class", 64, REG_BINARY, true, 64},
      {"a single entry", 16, REG_BINARY, true, 16},
      {"an odd short value", 7, REG_BINARY, true, 7},
      {"a DWORD is taken as bytes too", 4, REG_DWORD, true, 4},
      {"an empty value empties the table", 0, REG_BINARY, true, 0},
      {"200 bytes do not fit", 200, REG_BINARY, false, 0},
      {"256 bytes do not fit", 256, REG_BINARY, false, 0},
  };
  for (const auto& c : cases) {
    gMarginFormulaHS = kDefaultMarginFormulaTable;
    // Clearing the registry tree per case keeps one case's value from being read by the next.
    platform::registry::ResetTree();
    const auto bytes = TableBytes(stored, c.size);
    SetValue(u"Margin Formula HS", c.type, bytes.data(), bytes.size());
    ReadFromService();
    MarginFormulaTable expected = kDefaultMarginFormulaTable;
    // An empty value is still a replacement: the table becomes all zero, so every later evaluation
    // gives 0.
    if (c.replaced) {
      expected = MarginFormulaTable{};
      if (c.keptBytes != 0) std::memcpy(&expected, &stored, c.keptBytes);
    }
    EXPECT_TRUE(SameTable(gMarginFormulaHS, expected)) << c.what;
    EXPECT_TRUE(SameTable(gMarginFormulaSS, kDefaultMarginFormulaTable)) << c.what;
  }
}

// 64 bytes fill class 0 only; classes 1 and 2 of the SS table are zeroed, and the HS table is
// untouched.
TEST_F(MarginTest, ShortValueLeavesTheMissingClassesZero) {
  MarginFormulaTable stored{};
  stored.classes[0][0] = {512, 1, 1, 32};
  SetValue(u"Margin Formula SS", REG_BINARY, &stored, 64);
  ReadFromService();
  // 44100 Hz is class 0, and 256 <= 512, so 256 * 1 / 1 + 32 = 288.
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedSuper, 44100, 256), 288u);
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedSuper, 96000, 256), 0u);   // class 1 now zero
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedSuper, 192000, 256), 0u);  // class 2 now zero
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedHigh, 96000, 256), 256u);  // the other table untouched
}

TEST_F(MarginTest, ValueReaderRefusesBadArguments) {
  MarginFormulaTable table = kDefaultMarginFormulaTable;
  const auto* path = reinterpret_cast<PCWSTR>(kParametersPath);
  const auto* name = reinterpret_cast<PCWSTR>(u"Margin Formula SS");
  struct Case {
    const char* what;
    PCWSTR path;
    PCWSTR name;
    void* destination;
    ULONG size;
  };
  const Case cases[] = {
      {"no path", nullptr, name, &table, 192},
      {"no name", path, nullptr, &table, 192},
      {"no destination", path, name, nullptr, 192},
      {"size not a multiple of 16", path, name, &table, 100},
  };
  const auto stored = Distinct(7);
  SetValue(u"Margin Formula SS", REG_BINARY, &stored, sizeof(stored));
  for (const auto& c : cases) {
    // Each refusal leaves the destination exactly as it was, not even zeroed. A destination size
    // that is not a multiple of 16 is refused before the registry is read.
    EXPECT_EQ(ReadMarginFormulaValue(c.path, c.name, c.destination, c.size), STATUS_UNSUCCESSFUL) << c.what;
    EXPECT_TRUE(SameTable(table, kDefaultMarginFormulaTable)) << c.what;
  }
  EXPECT_EQ(ReadMarginFormulaValue(path, name, &table, sizeof(table)), STATUS_SUCCESS);
  EXPECT_TRUE(SameTable(table, stored));
}

// The reader allocates first a buffer for the key path, then one per value query, SS before HS.
// Failing the first stops both reads; failing a query buffer loses only that table.
TEST_F(MarginTest, PoolFailureLeavesTheTables) {
  const auto stored = Distinct(3000);
  SetValue(u"Margin Formula SS", REG_BINARY, &stored, sizeof(stored));
  SetValue(u"Margin Formula HS", REG_BINARY, &stored, sizeof(stored));
  struct Case {
    const char* what;
    ULONG failNth;  // which pool allocation of the read fails
    bool ssRead;
    bool hsRead;
  };
  const Case cases[] = {
      {"key path buffer", 1, false, false},
      {"SS query buffer", 2, false, true},
      {"HS query buffer", 3, true, false},
  };
  for (const auto& c : cases) {
    gMarginFormulaSS = kDefaultMarginFormulaTable;
    gMarginFormulaHS = kDefaultMarginFormulaTable;
    // ScopedFailures ends the injection when this iteration ends, so the next case starts from a
    // clean allocator.
    platform::km::pool::ScopedFailures failures;
    platform::km::pool::FailNth(c.failNth);
    ReadFromService();
    EXPECT_EQ(SameTable(gMarginFormulaSS, stored), c.ssRead) << c.what;
    EXPECT_EQ(SameTable(gMarginFormulaHS, stored), c.hsRead) << c.what;
    // A table that is not read keeps its default exactly; no partial copy reaches it.
    EXPECT_EQ(SameTable(gMarginFormulaSS, kDefaultMarginFormulaTable), !c.ssRead) << c.what;
  }
}

}  // namespace
