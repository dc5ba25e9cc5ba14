// Latency margins of the bulk ASIO driver: the tables come from the bulk driver's service Parameters key,
// super speed and high speed each have their own, slower buses get none, a value that does not fit a
// table is not read, and a table not read is the kernel driver's default.
#include "asio/bulk/blk_margins.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"

namespace {

constexpr char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\orvane_audio_blk\\Parameters";

MarginFormulaTable Table(std::uint32_t multiplier, std::uint32_t addend) {
  MarginFormulaTable t{};
  for (auto& c : t.classes) c[0] = {0x7FFFFFFF, multiplier, 1, addend};
  t.classes[0][0] = {1024, multiplier, 2, addend};  // class 0 halves
  return t;
}

class Margins : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    resetMarginFormulas();
  }
  void TearDown() override {
    platform::registry::ResetTree();
    resetMarginFormulas();
  }
  static void Store(const char16_t* name, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_BINARY, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

TEST_F(Margins, TableChosenByBusSpeedAndRateClass) {
  const MarginFormulaTable ss = Table(1, 7), hs = Table(3, 11);
  Store(MARGIN_FORMULA_SS_VALUE, &ss, sizeof ss);
  Store(MARGIN_FORMULA_HS_VALUE, &hs, sizeof hs);
  ASSERT_TRUE(readMarginFormulas(u"orvane_audio_blk"));
  const struct {
    std::uint32_t bus, rate, frames, margin;
  } cases[] = {
      {2, 48000, 512, 512 * 3 / 2 + 11},  // high speed, class 0
      {3, 48000, 512, 512 / 2 + 7},       // super speed, class 0
      {2, 96000, 512, 512 * 3 + 11},      // class 1
      {2, 48000, 2048, 0},                // past the last limit of class 0
      {0, 48000, 512, 0},                 // full speed: no margin
      {1, 48000, 512, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computeMargin(c.bus, c.rate, c.frames), c.margin) << c.bus << "/" << c.rate << "/" << c.frames;
}

// Without registry values the kernel driver places render data one buffer ahead: the margin reported is
// that buffer, also after an earlier read found tables that are gone since.
TEST_F(Margins, NothingReadGivesTheKernelDriversDefaultMargin) {
  EXPECT_FALSE(readMarginFormulas(u"orvane_audio_blk"));
  EXPECT_FALSE(readMarginFormulas(nullptr));
  EXPECT_EQ(computeMargin(2, 48000, 512), 512u);
  EXPECT_EQ(computeMargin(3, 96000, 256), 256u);
  EXPECT_EQ(computeMargin(0, 48000, 512), 0u) << "full speed";
  const MarginFormulaTable hs = Table(3, 11);
  Store(MARGIN_FORMULA_SS_VALUE, &hs, sizeof hs);
  Store(MARGIN_FORMULA_HS_VALUE, &hs, sizeof hs);
  ASSERT_TRUE(readMarginFormulas(u"orvane_audio_blk"));
  platform::registry::ResetTree();
  EXPECT_FALSE(readMarginFormulas(u"orvane_audio_blk"));
  EXPECT_EQ(computeMargin(2, 48000, 512), 512u) << "the tables read before are gone";
}

TEST_F(Margins, ShortValueFillsTheStartAndAnOversizedOneIsNotRead) {
  const MarginFormulaTable hs = Table(3, 11);
  std::vector<BYTE> oversized(200, 0x11);
  Store(MARGIN_FORMULA_SS_VALUE, &hs, 160);
  Store(MARGIN_FORMULA_HS_VALUE, oversized.data(), static_cast<DWORD>(oversized.size()));
  EXPECT_FALSE(readMarginFormulas(u"orvane_audio_blk"));
  EXPECT_EQ(computeMargin(3, 48000, 512), 512u * 3 / 2 + 11) << "the 160 bytes were taken";
  EXPECT_EQ(computeMargin(2, 48000, 512), 512u) << "the 200-byte table was not: the default stays";
}

}  // namespace
