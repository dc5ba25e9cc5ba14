// A relative timer counts its interval from when it enters the timer queue. KeSetTimerEx looks up the
// module that sets it, and the lookup of an address not seen before asks the loader, which may have to
// wait for a library being loaded or load the unwinder first: on a loaded machine long enough for a due
// time read before it to have passed by the time the timer is queued, so that the timer fired at once.
// Here the loader's lookup is made to take machine time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <utility>

#include "platform/km/module_owner.h"
#include "tests/platform/km/km_test_support.h"

namespace {

// The manual clock moves by this much during this thread's next lookup.
thread_local LONGLONG tNextLookupTakes = 0;

}  // namespace

// Every address lookup of the program, the platform library's too, passes here on its way to the loader.
extern "C" __attribute__((visibility("default"))) int dladdr(const void* address, Dl_info* info) {
  using Lookup = int (*)(const void*, Dl_info*);
  static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "dladdr"));
  if (tNextLookupTakes != 0) platform::km::clock::Advance(std::exchange(tNextLookupTakes, 0));
  return lookup(address, info);
}

namespace {

using km_test::kMs;

TEST(TimerDue, ARelativeTimerCountsFromTheQueueNotFromBeforeASlowSetterLookup) {
  platform::km::clock::ScopedManual manual;
  KTIMER timer;
  KeInitializeTimer(&timer);
  platform::km::detail::ForgetModuleCache();  // the setter's addresses are looked up anew
  tNextLookupTakes = 3 * kMs;
  KeSetTimer(&timer, km_test::Relative(5 * kMs), nullptr);
  const bool lookedUp = tNextLookupTakes == 0;
  platform::km::clock::Advance(5 * kMs - 1);
  const BOOLEAN early = KeReadStateTimer(&timer);
  platform::km::clock::Advance(1);
  const BOOLEAN due = KeReadStateTimer(&timer);
  KeCancelTimer(&timer);  // the timer lives on this stack: nothing of it may stay queued
  tNextLookupTakes = 0;
  EXPECT_TRUE(lookedUp) << "the setter's module was found without the loader";
  EXPECT_FALSE(early) << "signalled before its interval passed";
  EXPECT_TRUE(due);
}

}  // namespace
