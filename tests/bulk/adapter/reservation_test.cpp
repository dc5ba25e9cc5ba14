// Reservations: each direction has one user at a time, an exclusive user keeps out every other, and a
// refusal changes nothing.
#include "tests/bulk/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

// One call of a sequence: an acquire passes all three flags to AcquireStreams and expects its
// status, while a release passes only capture and render, so its exclusive field is 0 and its
// expected status is success.
struct Step {
  bool acquire;  // else release
  ULONG capture;
  ULONG render;
  ULONG exclusive;
  NTSTATUS status;
};

// A sequence of steps, and the capture users, render users and exclusive flag the adapter must
// hold once every step has run.
struct ReservationCase {
  const char* what;
  std::vector<Step> steps;
  ULONG captureUsers;
  ULONG renderUsers;
  ULONG exclusive;
};

Step Acquire(ULONG capture, ULONG render, ULONG exclusive, NTSTATUS status) {
  return {true, capture, render, exclusive, status};
}
Step Release(ULONG capture, ULONG render) { return {false, capture, render, 0, STATUS_SUCCESS}; }

TEST_F(AdapterTest, ReservationsGiveEachDirectionOneUser) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  const ReservationCase cases[] = {
      {"one direction each", {Acquire(1, 0, 0, STATUS_SUCCESS), Acquire(0, 1, 0, STATUS_SUCCESS)}, 1, 1, 0},
      {"a held direction refuses a second user",
       {Acquire(1, 0, 0, STATUS_SUCCESS), Acquire(1, 0, 0, STATUS_DEVICE_BUSY),
        Acquire(1, 1, 0, STATUS_DEVICE_BUSY)},
       1,
       0,
       0},
      {"exclusive needs both directions free",
       {Acquire(0, 1, 0, STATUS_SUCCESS), Acquire(1, 1, 1, STATUS_DEVICE_BUSY)},
       0,
       1,
       0},
      {"exclusive keeps out every other user",
       {Acquire(1, 1, 1, STATUS_SUCCESS), Acquire(0, 0, 0, STATUS_DEVICE_BUSY),
        Acquire(1, 0, 0, STATUS_DEVICE_BUSY)},
       1,
       1,
       1},
      {"releasing frees the direction",
       {Acquire(1, 0, 0, STATUS_SUCCESS), Release(1, 0), Acquire(1, 0, 0, STATUS_SUCCESS)},
       1,
       0,
       0},
      {"releasing what is not held changes nothing", {Release(1, 1), Release(0, 1)}, 0, 0, 0},
      {"releasing ends exclusive use",
       {Acquire(1, 1, 1, STATUS_SUCCESS), Release(1, 1), Acquire(0, 1, 0, STATUS_SUCCESS)},
       0,
       1,
       0},
  };
  // All cases share one started adapter, so each case must leave nothing held for the next.
  for (const ReservationCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& s : c.steps) {
      const NTSTATUS status = s.acquire ? adapter->AcquireStreams(s.capture, s.render, s.exclusive)
                                        : adapter->ReleaseStreams(s.capture, s.render);
      EXPECT_EQ(status, s.status) << (s.acquire ? "acquire " : "release ") << s.capture << s.render
                                  << s.exclusive;
    }
    // Counts are checked only after the whole sequence, so a refused step must have changed
    // nothing for them to match.
    EXPECT_EQ(adapter->captureUsers, c.captureUsers);
    EXPECT_EQ(adapter->renderUsers, c.renderUsers);
    EXPECT_EQ(adapter->exclusive, c.exclusive);
    // Releasing both directions resets the counts before the next case; the second call is
    // harmless, as the case of releasing what is not held shows.
    adapter->ReleaseStreams(1, 1);
    adapter->ReleaseStreams(1, 1);
  }
}

}  // namespace
}  // namespace adapter_test
