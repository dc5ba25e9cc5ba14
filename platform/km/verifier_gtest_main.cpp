// The main of every test program: GoogleTest (with GoogleMock's flags) and the verifier's stop listener.
#include <gmock/gmock.h>

#include "platform/km/verifier_gtest.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new platform::verifier::testing::VerifierEnvironment);
  return RUN_ALL_TESTS();
}
