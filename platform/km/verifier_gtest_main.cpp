// The main of every test program: GoogleTest (with GoogleMock's flags) and the verifier's stop listener.
// With ORVANE_TEST_TALLY naming a file, each process appends one line to it, "cases <ran> <failed>
// <program>", so a runner of many sharded processes can say how many cases a phase ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>

#include "platform/km/verifier_gtest.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new platform::verifier::testing::VerifierEnvironment);
  const int result = RUN_ALL_TESTS();
  if (const char* tally = std::getenv("ORVANE_TEST_TALLY"); tally != nullptr && *tally != '\0') {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    char line[512];
    std::snprintf(line, sizeof line, "cases %d %d %s\n", run.test_to_run_count(), run.failed_test_count(),
                  argv[0]);
    // One append of the whole line: the shards of a phase write to the same file at once.
    const int fd = open(tally, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line, std::strlen(line));
      close(fd);
    }
  }
  return result;
}
