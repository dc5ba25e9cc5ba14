// Simulated processes and threads. Each std::thread belongs to one process (the default process unless it
// was started as a thread of another); a process has its own handle table, module table, account and
// session. A process that ends stops its threads first (a thread of an ended process never runs user code
// again), abandons the mutexes they own, closes its handles and signals its process object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/objects.h"
#include "platform/win32/security.h"
#include "platform/win32/win_types.h"

namespace platform::win32 {

class ModuleTable;
class Thread;
struct WaitableSignal;

class Process : public Object, public std::enable_shared_from_this<Process> {
 public:
  struct Options {
    Account account = DefaultAccount();
    DWORD session = 1;
    std::u16string imagePath;    // the program file, as GetModuleFileNameW(NULL) reports it
    std::u16string commandLine;  // as GetCommandLineW reports it
    DWORD creationFlags = 0;     // as CreateProcessW was given them
  };
  static std::shared_ptr<Process> Create(Options options);
  // The process every thread belongs to until told otherwise: the test program or the machine itself.
  static Process& Default();
  static Process& Current();
  static std::shared_ptr<Process> CurrentRef();
  ~Process() override;

  DWORD Id() const { return id_; }
  const Account& GetAccount() const { return options_.account; }
  DWORD Session() const { return options_.session; }
  const std::u16string& ImagePath() const { return options_.imagePath; }
  const std::u16string& CommandLine() const { return options_.commandLine; }
  DWORD CreationFlags() const { return options_.creationFlags; }
  HandleTable& Handles() { return handles_; }
  ModuleTable& Modules() { return *modules_; }

  // Starts a thread of this process running `fn`; its result becomes the thread's exit code.
  std::shared_ptr<Thread> StartThread(std::function<DWORD()> fn, bool suspended = false);
  // Runs `fn` on a new thread of this process and waits for it (test and machine helper).
  void Call(const std::function<void()>& fn);

  // TerminateProcess: every thread of the process is stopped where it stands (at its next wait or
  // termination point) and none of its code runs again; the modules stay mapped. The caller may be a
  // thread of this process: it stops too once the process is torn down.
  void Terminate(DWORD exitCode);
  // The program's main thread returned or called ExitProcess: the other threads stop as on Terminate,
  // then the modules are freed in reverse load order.
  void Exit(DWORD exitCode);
  bool Ended() const { return ended_.load(); }
  DWORD ExitCode() const;

  void* WaitObject() override;
  const GenericMapping& Mapping() const override;

  // Blocks until the process has ended (test helper; Win32 code waits on the process handle).
  void Join();

  // Called once for every process that ends, before its handles close (COM releases its libraries).
  static void AddEndHook(std::function<void(Process&, bool terminated)> hook);

  // Storage other layers keep per process (keyed by an address of theirs).
  std::shared_ptr<void> Slot(const void* key, const std::function<std::shared_ptr<void>()>& make);

  // Threads of this process still running (not ended, not stopped).
  std::vector<std::shared_ptr<Thread>> Threads() const;

 private:
  explicit Process(Options options);
  void End(DWORD exitCode, bool terminated);
  void ReportOpenHandles(const std::vector<std::pair<HANDLE, ObjectRef>>& open) const;
  friend class Thread;
  friend struct ThreadState;

  DWORD id_;
  Options options_;
  HandleTable handles_;
  std::unique_ptr<ModuleTable> modules_;
  std::unique_ptr<WaitableSignal> endSignal_;
  mutable std::mutex lock_;
  std::vector<std::weak_ptr<Thread>> threads_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> ended_{false};
  DWORD exitCode_ = STILL_ACTIVE;
};

class Thread : public Object {
 public:
  ~Thread() override;
  DWORD Id() const { return id_; }
  std::shared_ptr<Process> Owner() const { return process_.lock(); }
  bool Ended() const { return ended_.load(); }
  DWORD ExitCode() const;
  void* WaitObject() override;
  const GenericMapping& Mapping() const override;
  // The kernel's record of this thread (for APCs); null until the thread has run.
  void* KernelThread() const { return kernelThread_.load(); }
  // Set when the thread's process ends: waits of the thread wake up and stop it.
  void* StopObject();
  bool StopRequested() const { return stopRequested_.load(); }
  void Resume();

 private:
  Thread(std::shared_ptr<Process> process);
  friend class Process;
  friend struct ThreadState;
  friend void StopCurrentThreadIfRequested();
  friend std::shared_ptr<Thread> CurrentThreadObject();
  DWORD id_;
  std::weak_ptr<Process> process_;
  std::unique_ptr<WaitableSignal> endSignal_;
  std::unique_ptr<WaitableSignal> stopSignal_;
  std::unique_ptr<WaitableSignal> resumeSignal_;
  std::atomic<void*> kernelThread_{nullptr};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopped_{false};
  DWORD exitCode_ = STILL_ACTIVE;
  mutable std::mutex lock_;
  std::vector<std::weak_ptr<Object>> heldMutexes_;
  friend void NoteMutexAcquired(const std::shared_ptr<Object>& mutex);
};

// The calling thread's thread object (created on first use for threads the layer did not start).
std::shared_ptr<Thread> CurrentThreadObject();
// A mutex wait of the calling thread succeeded: remembered so that a stopped thread abandons it.
void NoteMutexAcquired(const std::shared_ptr<Object>& mutex);
// Termination point: a thread of an ended process never returns from here.
void StopCurrentThreadIfRequested();

// Makes `process` the calling thread's process for the scope's lifetime (machine and test threads that
// act for a process without being one of its threads; such a thread is not stopped when it ends).
class ProcessScope {
 public:
  explicit ProcessScope(std::shared_ptr<Process> process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  std::shared_ptr<Process> previous_;
};

// A program the machine can start by file name (CreateProcessW).
using ProgramMain = std::function<int(const std::u16string& commandLine)>;
// Registers a program under its file name ("orvane_asio_cpl.exe"); matched without regard to case or
// directory. Registering the same name again replaces it.
void RegisterProgram(std::u16string_view fileName, ProgramMain main);
void UnregisterProgram(std::u16string_view fileName);

// Fault injection: of the CreateThread calls from now on, the first `skip` succeed and the next `count`
// fail as when the system has no memory for a thread (no thread, ERROR_NOT_ENOUGH_MEMORY). 0 ends it.
void FailThreadCreations(DWORD count, DWORD skip = 0);

}  // namespace platform::win32

// Process and thread API.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
DWORD GetProcessId(HANDLE process);
DWORD GetThreadId(HANDLE thread);
LPWSTR GetCommandLineW();
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
[[noreturn]] void ExitProcess(UINT exitCode);
[[noreturn]] void ExitThread(DWORD exitCode);
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
HANDLE OpenProcess(DWORD desiredAccess, BOOL inherit, DWORD processId);

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
