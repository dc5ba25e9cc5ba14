// Common ground of the driver's white-box tests: a fresh registry and trace per test, no pool failure
// rules left armed, and no pool block of the driver left behind when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "drivers/bulk/margin.h"
#include "platform/km/kernel.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/trace/trace_sink.h"

using namespace drivers::bulk;

namespace blk_test {

inline std::vector<platform::km::pool::Block> DriverBlocks() {
  // Any address inside the driver library names its module.
  return platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&EvaluateMarginFormula));
}

inline std::string Describe(const std::vector<platform::km::pool::Block>& blocks) {
  std::string text;
  for (const auto& block : blocks)
    text += platform::km::pool::TagText(block.tag) + " " + std::to_string(block.size) + " bytes\n";
  return text;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    platform::trace::Clear();
    platform::km::pool::ClearFailures();
  }
  void TearDown() override {
    platform::km::pool::ClearFailures();
    const auto blocks = DriverBlocks();
    EXPECT_TRUE(blocks.empty()) << "driver pool blocks left behind:\n" << Describe(blocks);
  }
};

}  // namespace blk_test
