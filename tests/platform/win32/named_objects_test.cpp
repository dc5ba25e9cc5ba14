// Named mutexes and events: create-or-open, the namespaces of sessions, and the access each account gets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"

namespace {

using platform::win32::MakeAccount;
using platform::win32::Process;

// Builds a process under the given account and session. The image path is fixed, since only the
// account and session vary between tests.
std::shared_ptr<Process> MakeProcess(const platform::win32::Account& account, DWORD session) {
  Process::Options o;
  o.account = account;
  o.session = session;
  o.imagePath = u"C:\\test\\program.exe";
  return Process::Create(o);
}

TEST(NamedObjects, CreatingAnExistingObjectOpensIt) {
  // TRUE asks for initial ownership, so the creating thread owns the mutex.
  HANDLE first = CreateMutexW(nullptr, TRUE, u"Global\\named-create-open");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Creating under an existing name opens the same object and returns a new handle with
  // ERROR_ALREADY_EXISTS. The FALSE ownership flag does not take away the first owner's hold.
  HANDLE second = CreateMutexW(nullptr, FALSE, u"Global\\named-create-open");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first, second);
  // Same object: the creator owns it through either handle.
  EXPECT_TRUE(ReleaseMutex(second));

  // Another kind under the same name, and names that do not exist.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\named-create-open"), nullptr);
  // A name held by another kind of object fails with ERROR_INVALID_HANDLE, for both create and
  // open.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\named-create-open"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\named-missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The inner backslash makes "a" a directory under Global, and since no such directory exists the
  // call fails with ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  CloseHandle(first);
  CloseHandle(second);
  // The name goes with the last handle.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\named-create-open"), nullptr);
}

struct NamespaceCase {
  const char16_t* createdAs;
  DWORD creatorSession;
  const char16_t* openedAs;
  DWORD openerSession;
  bool found;
};
// gtest prints each parameter in failure messages with this, for example "ns-d@1 as Local\ns-d@1".
void PrintTo(const NamespaceCase& c, std::ostream* os) {
  *os << platform::win32::Narrow(c.createdAs) << "@" << c.creatorSession << " as "
      << platform::win32::Narrow(c.openedAs) << "@" << c.openerSession;
}

class NamespaceTest : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(NamespaceTest, NamesResolveInTheCallersSession) {
  const auto& c = GetParam();
  auto creator = MakeProcess(platform::win32::DefaultAccount(), c.creatorSession);
  auto opener = MakeProcess(platform::win32::DefaultAccount(), c.openerSession);
  HANDLE created = nullptr;
  // Call runs the lambda inside the process, so the handle lands in the creator's table and must
  // be closed there. The opener likewise closes its handle inside its own call.
  creator->Call([&] { created = CreateEventW(nullptr, TRUE, FALSE, c.createdAs); });
  ASSERT_NE(created, nullptr);
  HANDLE opened = nullptr;
  opener->Call([&] {
    opened = OpenEventW(SYNCHRONIZE, FALSE, c.openedAs);
    if (opened) CloseHandle(opened);
  });
  EXPECT_EQ(opened != nullptr, c.found);
  creator->Call([&] { CloseHandle(created); });
}

INSTANTIATE_TEST_SUITE_P(Sessions, NamespaceTest,
                         ::testing::Values(NamespaceCase{u"Global\\ns-a", 1, u"Global\\ns-a", 2, true},
                                           NamespaceCase{u"ns-b", 1, u"ns-b", 2, false},
                                           NamespaceCase{u"ns-c", 1, u"ns-c", 1, true},
                                           NamespaceCase{u"ns-d", 1, u"Local\\ns-d", 1, true},
                                           NamespaceCase{u"Local\\ns-e", 2, u"Global\\ns-e", 2, false},
                                           NamespaceCase{u"ns-f", 0, u"Global\\ns-f", 1,
                                                         true},  // session 0 uses the global directory
                                           NamespaceCase{u"Global\\ns-g", 1, u"global\\ns-g", 1, true},
                                           NamespaceCase{u"Global\\ns-h", 1, u"Global\\NS-H", 1, false}));

// A descriptor whose list grants everyone only `rights`.
struct WorldDescriptor {
  // Builds the world SID (world authority, world RID), one allow entry with `rights` in the
  // 64-byte ACL, and a descriptor with that DACL present. sa points at this object's sd, which in
  // turn points at its acl, so a copy of the object would still point here.
  explicit WorldDescriptor(ACCESS_MASK rights) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
    InitializeAcl(reinterpret_cast<ACL*>(acl), sizeof acl, ACL_REVISION);
    AddAccessAllowedAce(reinterpret_cast<ACL*>(acl), ACL_REVISION, rights, sid);
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl), FALSE);
    sa = SECURITY_ATTRIBUTES{sizeof sa, &sd, FALSE};
  }
  // Only the SID is allocated; the ACL and descriptor live inside the object.
  ~WorldDescriptor() { FreeSid(sid); }
  HANDLE Mutex(const char16_t* name) {
    // Flag 0 means the mutex is not initially owned. Asking only for the rights the list grants is
    // what lets another account open the existing mutex this way.
    return CreateMutexExW(&sa, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  }
  PSID sid = nullptr;
  alignas(8) BYTE acl[64];
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa;
};

// This process runs in session 1 under a different account, while the mutex is created by the
// test's own process.
TEST(NamedObjects, ListedRightsAreAllAnotherAccountGets) {
  auto other = MakeProcess(MakeAccount(u"second-account"), 1);
  WorldDescriptor descriptor(SYNCHRONIZE | MUTEX_MODIFY_STATE);
  HANDLE lock = descriptor.Mutex(u"Global\\named-shared-lock");
  ASSERT_NE(lock, nullptr);

  struct Case {
    ACCESS_MASK asked;
    bool granted;
  } cases[] = {{SYNCHRONIZE | MUTEX_MODIFY_STATE, true},
               {SYNCHRONIZE, true},
               {MUTEX_ALL_ACCESS, false},
               {WRITE_DAC, false},
               {GENERIC_ALL, false}};
  // Any request beyond the two listed rights is refused as a whole. MUTEX_ALL_ACCESS, WRITE_DAC
  // and GENERIC_ALL each add rights the list lacks.
  for (const auto& c : cases) {
    HANDLE h = nullptr;
    DWORD error = 0;
    other->Call([&] {
      h = OpenMutexW(c.asked, FALSE, u"Global\\named-shared-lock");
      // Read inside the call, on that process's thread, because the last error belongs to each
      // thread.
      error = GetLastError();
      if (h) CloseHandle(h);
    });
    EXPECT_EQ(h != nullptr, c.granted) << std::hex << c.asked;
    if (!c.granted) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  }

  // With the granted rights the second account can take and release the lock, also by create-or-open.
  DWORD waited = 0, released = 0, createError = 0;
  other->Call([&] {
    // Create-or-open under an existing name opens it with ERROR_ALREADY_EXISTS. The two requested
    // rights are enough to wait on the mutex and release it.
    HANDLE h = descriptor.Mutex(u"Global\\named-shared-lock");
    createError = GetLastError();
    waited = WaitForSingleObject(h, INFINITE);
    released = ReleaseMutex(h);
    CloseHandle(h);
  });
  EXPECT_EQ(createError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_TRUE(released);
  // A plain CreateMutexW asks for every right and is refused.
  HANDLE plain = nullptr;
  other->Call([&] { plain = CreateMutexW(nullptr, FALSE, u"Global\\named-shared-lock"); });
  EXPECT_EQ(plain, nullptr);
  CloseHandle(lock);
}

TEST(NamedObjects, DefaultSecurityKeepsOtherAccountsOut) {
  auto sameAccount = MakeProcess(platform::win32::DefaultAccount(), 1);
  auto otherAccount = MakeProcess(MakeAccount(u"third-account"), 1);
  // Created with null attributes. A process of DefaultAccount gets even EVENT_ALL_ACCESS, while a
  // process of another account is refused SYNCHRONIZE alone.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\named-default-security");
  HANDLE viaSame = nullptr, viaOther = nullptr;
  sameAccount->Call([&] {
    viaSame = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\named-default-security");
    if (viaSame) CloseHandle(viaSame);
  });
  otherAccount->Call([&] {
    viaOther = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\named-default-security");
    if (viaOther) CloseHandle(viaOther);
  });
  EXPECT_NE(viaSame, nullptr);
  EXPECT_EQ(viaOther, nullptr);
  CloseHandle(e);
}

TEST(NamedObjects, HandlesBelongToTheirProcess) {
  auto other = MakeProcess(platform::win32::DefaultAccount(), 1);
  // Unnamed, manual-reset and created signalled, so any wait through a valid handle returns
  // WAIT_OBJECT_0 at once.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  DWORD result = 0;
  // A handle value only has meaning in the process that holds it; the same value used in the other
  // process fails.
  other->Call([&] { result = WaitForSingleObject(e, 0); });
  EXPECT_EQ(result, WAIT_FAILED);
  HANDLE copy = nullptr;
  HANDLE otherHandle = nullptr;
  // The other process opens this test's process, and this process opens the other. The target
  // handle lets DuplicateHandle place a copy in the other process's table.
  other->Call([&] { otherHandle = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()); });
  ASSERT_NE(otherHandle, nullptr);
  HANDLE target = OpenProcess(PROCESS_ALL_ACCESS, FALSE, other->Id());
  // DUPLICATE_SAME_ACCESS carries over e's rights. copy is a value that is valid in the other
  // process, not in this one.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, target, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  other->Call([&] { result = WaitForSingleObject(copy, 0); });
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(target);
  CloseHandle(e);
  other->Call([&] { CloseHandle(otherHandle); });
}

}  // namespace
