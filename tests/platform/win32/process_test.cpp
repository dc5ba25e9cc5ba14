// Simulated processes: a process that ends stops its threads, abandons their mutexes and closes its
// handles; programs start by file name; each process has its own module table and its own copy of a
// library.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/system_thread.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"

namespace {

using platform::win32::Process;

std::shared_ptr<Process> MakeProcess() {
  Process::Options o;
  o.imagePath = u"C:\\test\\host.exe";
  return Process::Create(o);
}

TEST(Process, TerminationStopsThreadsAbandonsMutexesAndClosesHandles) {
  auto p = MakeProcess();
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Global\\proc-ready");
  static std::atomic<int> ranAfterWait{0};
  ranAfterWait = 0;
  p->StartThread([] {
    CreateMutexW(nullptr, TRUE, u"Global\\proc-owned");
    CreateEventW(nullptr, TRUE, FALSE, u"Global\\proc-private");
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\proc-ready");
    SetEvent(r);
    WaitForSingleObject(never, INFINITE);
    ++ranAfterWait;
    return DWORD{0};
  });
  p->StartThread([] {
    Sleep(INFINITE);
    ++ranAfterWait;
    return DWORD{0};
  });
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  HANDLE owned = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\proc-owned");
  ASSERT_NE(owned, nullptr);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, p->Id());

  ASSERT_TRUE(TerminateProcess(process, 7));

  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_ABANDONED);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\proc-private"), nullptr) << "its handles were closed";
  EXPECT_EQ(p->Handles().Count(), 0u);
  EXPECT_EQ(ranAfterWait, 0) << "no code of a terminated process runs again";
  ReleaseMutex(owned);
  for (auto h : {owned, process, ready}) CloseHandle(h);
}

// The thread-creation fault: the calls it skips start their threads, the ones it fails start none and say
// why, and the calls after it start theirs again.
TEST(Process, FailedThreadCreationsStartNoThread) {
  static std::atomic<int> ran{0};
  ran = 0;
  auto body = [](LPVOID) -> DWORD {
    ++ran;
    return 0;
  };
  platform::win32::FailThreadCreations(2, 1);
  const bool expectStarted[] = {true, false, false, true};
  for (bool started : expectStarted) {
    SetLastError(ERROR_SUCCESS);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, &id);
    EXPECT_EQ(thread != nullptr, started);
    if (thread == nullptr) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      continue;
    }
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  EXPECT_EQ(ran.load(), 2) << "a failed creation runs nothing";
}

// A thread CreateThread returns is known to the kernel, running or suspended: a runner that moves the
// machine clock once every known thread waits would otherwise move it past a thread that had not begun.
TEST(Process, CreatedThreadsAreKnownToTheKernelWhenCreateThreadReturns) {
  static std::atomic<bool> release{false};
  release = false;
  auto body = [](LPVOID) -> DWORD {
    while (!release) std::this_thread::yield();
    return 0;
  };
  for (DWORD flags : {DWORD{0}, DWORD{CREATE_SUSPENDED}}) {
    SCOPED_TRACE(flags == 0 ? "running" : "suspended");
    std::vector<HANDLE> threads;
    int unknown = 0;
    for (int i = 0; i < 8; ++i) {
      DWORD id = 0;
      HANDLE thread = CreateThread(nullptr, 0, body, nullptr, flags, &id);
      ASSERT_NE(thread, nullptr);
      threads.push_back(thread);
      for (const auto& t : platform::win32::Process::Current().Threads())
        if (t->Id() == id && t->KernelThread() == nullptr) ++unknown;
    }
    EXPECT_EQ(unknown, 0) << "threads CreateThread returned before the kernel knew them";
    release = true;
    for (HANDLE thread : threads) {
      if (flags == CREATE_SUSPENDED) ResumeThread(thread);
      EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    release = false;
  }
}

// A thread CreateThread starts is the kernel's from its creation, running or suspended: on a host too busy
// to run it yet, a runner that moves the machine clock while every known thread waits must not take it for
// idle.
TEST(Process, CreatedThreadsAreKnownToTheKernelBeforeTheyFirstRun) {
  namespace threads = platform::km::threads;
  auto body = [](LPVOID) -> DWORD { return 0; };
  KeGetCurrentThread();  // the test's own thread is known before new ones are held
  for (DWORD flags : {DWORD{0}, DWORD{CREATE_SUSPENDED}}) {
    SCOPED_TRACE(flags == 0 ? "running" : "suspended");
    threads::HoldUnknownThreads(true);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, body, nullptr, flags, &id);
    ASSERT_NE(thread, nullptr);
    if (flags == CREATE_SUSPENDED) ResumeThread(thread);
    // It ends, or it is held at a first kernel call the kernel did not expect.
    while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT && threads::UnknownThreadsHeld() == 0) {
    }
    const std::size_t held = threads::UnknownThreadsHeld();
    threads::HoldUnknownThreads(false);
    EXPECT_EQ(held, 0u) << "the thread ran unknown to the kernel";
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
}

TEST(Process, ProgramsStartByFileNameAndEndWithTheirMain) {
  static std::u16string seenCommandLine, seenImage;
  platform::win32::RegisterProgram(u"proc-test.exe", [](const std::u16string& commandLine) {
    seenCommandLine = commandLine;
    WCHAR image[MAX_PATH];
    GetModuleFileNameW(nullptr, image, MAX_PATH);
    seenImage = image;
    return 3;
  });
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(u"C:\\Program Files\\Tools\\PROC-TEST.EXE", nullptr, nullptr, nullptr, FALSE,
                             0x30, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(seenImage, u"C:\\Program Files\\Tools\\PROC-TEST.EXE");
  EXPECT_EQ(seenCommandLine, u"\"C:\\Program Files\\Tools\\PROC-TEST.EXE\"");
  EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  EXPECT_FALSE(CreateProcessW(u"C:\\nowhere\\unknown.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  platform::win32::UnregisterProgram(u"proc-test.exe");
}

using CounterFn = int (*)();

TEST(Modules, EachProcessGetsItsOwnCopyOfALibrary) {
  const std::u16string path = platform::win32::Widen(ORVANE_TEST_MODULE);
  auto a = MakeProcess();
  auto b = MakeProcess();
  int countsA[3] = {}, countsB[2] = {}, attachedA = 0, attachedB = 0;
  HMODULE moduleA = nullptr, again = nullptr, byName = nullptr;
  std::u16string reported;
  a->Call([&] {
    moduleA = LoadLibraryW(path.c_str());
    auto increment = reinterpret_cast<CounterFn>(GetProcAddress(moduleA, "Increment"));
    countsA[0] = increment();
    countsA[1] = increment();
    attachedA = reinterpret_cast<CounterFn>(GetProcAddress(moduleA, "Attached"))();
    again = LoadLibraryW(path.c_str());
    byName = GetModuleHandleW(u"ORVANE_TEST_MODULE.DLL");
    WCHAR name[MAX_PATH];
    GetModuleFileNameW(moduleA, name, MAX_PATH);
    reported = name;
  });
  b->Call([&] {
    HMODULE m = LoadLibraryW(reported.c_str());  // the ".dll" name a module reports loads it again
    auto increment = reinterpret_cast<CounterFn>(GetProcAddress(m, "Increment"));
    countsB[0] = increment();
    countsB[1] = increment();
    attachedB = reinterpret_cast<CounterFn>(GetProcAddress(m, "Attached"))();
    EXPECT_NE(m, moduleA);
    FreeLibrary(m);
  });
  a->Call([&] {
    countsA[2] = reinterpret_cast<CounterFn>(GetProcAddress(moduleA, "Increment"))();
    EXPECT_TRUE(FreeLibrary(moduleA));
    EXPECT_EQ(GetModuleHandleW(u"orvane_test_module.dll"), moduleA) << "loaded twice, freed once";
    EXPECT_TRUE(FreeLibrary(moduleA));
    EXPECT_EQ(GetModuleHandleW(u"orvane_test_module"), nullptr);
  });
  EXPECT_EQ(again, moduleA);
  EXPECT_EQ(byName, moduleA);
  EXPECT_EQ(countsA[0], 1);
  EXPECT_EQ(countsA[1], 2);
  EXPECT_EQ(countsA[2], 3);
  EXPECT_EQ(countsB[0], 1) << "the second process has globals of its own";
  EXPECT_EQ(countsB[1], 2);
  EXPECT_EQ(attachedA, 1);
  EXPECT_EQ(attachedB, 1);
  ASSERT_GT(reported.size(), 4u);
  EXPECT_EQ(reported.substr(reported.size() - 4), u".dll");
}

TEST(Modules, MissingLibrariesAndProceduresFail) {
  EXPECT_EQ(LoadLibraryW(u"/nowhere/missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  HMODULE m = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_MODULE).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  FreeLibrary(m);
}

}  // namespace
