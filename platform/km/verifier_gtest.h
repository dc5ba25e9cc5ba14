// For test programs only: fails the running test when the verifier stops outside a ScopedCapture. Every
// test program's main (verifier_gtest_main.cpp, linked by the test build's orvane_test) installs it, so no
// program can run without it; the stop is reported with its text and call stack, and the faulty call
// returns safely, so the rest of the program still runs.
#pragma once

#include <gtest/gtest.h>

#include "platform/km/verifier.h"

namespace platform::verifier::testing {

class VerifierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SetHandler([](const StopRecord& record) {
      PrintReport(record);
      ADD_FAILURE() << "unexpected verifier stop " << StopName(record.code) << ": " << record.text;
    });
  }
  void TearDown() override { SetHandler({}); }
};

}  // namespace platform::verifier::testing
