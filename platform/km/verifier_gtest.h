// For test programs only: fails the running test when the verifier stops outside a ScopedCapture.
// Including this header in any source of a test program is enough; the stop is reported with its text and
// the faulty call returns safely, so the rest of the program still runs.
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

inline ::testing::Environment* const kVerifierEnvironment =
    ::testing::AddGlobalTestEnvironment(new VerifierEnvironment);

}  // namespace platform::verifier::testing
