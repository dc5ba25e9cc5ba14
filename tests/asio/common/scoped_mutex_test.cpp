// The shared-mutex guard and the settings lock a second account shares.
#include "asio/common/scoped_mutex.h"

#include <gtest/gtest.h>

#include "asio/common/settings_lock.h"
#include "include/named_objects.h"
#include "platform/km/verifier_gtest.h"

namespace {

using platform::win32::Process;

// The mutex is created unowned, and then the lambda waits on it and returns while still holding
// it. The guard is expected to report ownership afterwards. A second release on a guard that no
// longer owns the mutex must do nothing.
TEST(ScopedMutex, AnAbandonedMutexCountsAsTaken) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  Process::Current().Call([&] { WaitForSingleObject(mutex, INFINITE); });  // ends holding it
  {
    ScopedMutex guard(&mutex);
    EXPECT_TRUE(guard.isOwned());
    guard.release();
    EXPECT_FALSE(guard.isOwned());
    guard.release();  // releases only what it holds
  }
  // The expected failure shows the caller no longer holds the mutex after the guard's single
  // effective release.
  EXPECT_FALSE(ReleaseMutex(mutex)) << "released exactly once";
  HANDLE none = nullptr;
  // The guard takes the handle by address, so a null handle is accepted and simply yields a guard
  // that owns nothing.
  ScopedMutex empty(&none);
  EXPECT_FALSE(empty.isOwned());
  CloseHandle(mutex);
}

TEST(ScopedMutex, SettingsLockIsSharedWithASecondAccount) {
  // This process creates the named settings lock first, so the other account's call finds an
  // existing object rather than making its own.
  HANDLE lock = createSharedMutex(kSettingsLockMutexName, false);
  ASSERT_NE(lock, nullptr);
  Process::Options o;
  // The panel process runs under a separate account, which is what makes the access check on the
  // opened mutex meaningful.
  o.account = platform::win32::MakeAccount(u"panel-user");
  auto panel = Process::Create(o);
  DWORD createError = 0, allRights = 0;
  bool owned = false;
  panel->Call([&] {
    HANDLE mine = createSharedMutex(kSettingsLockMutexName, true);
    // The error is read straight after the create call, before the guard's own calls can overwrite
    // it.
    createError = GetLastError();
    {
      ScopedMutex guard(&mine);
      // The guard's scope ends here, so the other account has released the lock before this
      // process tries to take it again below.
      owned = guard.isOwned();
    }
    HANDLE full = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kSettingsLockMutexName);
    // A successful open stores 0 here, which fails the expectation below. Only a refused open
    // records its error.
    allRights = full ? 0 : GetLastError();
    CloseHandle(mine);
  });
  EXPECT_EQ(createError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(owned);
  EXPECT_EQ(allRights, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // After the other account released it, this one takes it at once.
  ScopedMutex guard(&lock);
  EXPECT_TRUE(guard.isOwned());
  guard.release();
  CloseHandle(lock);
}

TEST(ScopedMutex, CloseAndClearHandle) {
  HANDLE set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE kept = set;
  HANDLE none = nullptr;
  HANDLE invalid = INVALID_HANDLE_VALUE;
  // The expectations below require three things: a real handle is closed and its variable cleared
  // to null, a null stays null, and INVALID_HANDLE_VALUE is left exactly as it was.
  closeAndClearHandle(set);
  closeAndClearHandle(none);
  closeAndClearHandle(invalid);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
  // The saved copy of the handle proves the close happened, because closing it a second time must
  // fail.
  EXPECT_FALSE(CloseHandle(kept)) << "the handle was closed";
}

}  // namespace
