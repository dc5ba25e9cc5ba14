/*
 * Simulates Win32 processes and threads on host threads. Process::Create enters each process in a
 * global registry by id. StartThread runs a function on a kernel-known host thread, which binds
 * the thread-locals to its process and Thread, waits for the resume signal, runs the function and
 * signals the Thread's end. Handle and module calls act on t_process, falling back to the default
 * process, and ProcessScope switches it for a while. End, reached through Exit or Terminate, stops
 * the other threads, runs end hooks, frees modules on a normal exit, reports and closes leftover
 * handles, and then signals the process object.
 */
#include "platform/win32/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/km/dispatcher.h"
#include "platform/km/object_manager.h"
#include "platform/km/system_thread.h"
#include "platform/km/verifier.h"
#include "platform/win32/last_error.h"
#include "platform/win32/modules.h"
#include "platform/win32/signal.h"
#include "platform/win32/strings.h"
#include "platform/win32/wait.h"

namespace platform::win32 {

namespace {

// The calling thread's kernel record, referenced: the thread object keeps it for as long as anyone holds
// the object, so other threads may look at a thread that has just ended.
void* ReferencedKernelThread() {
  PKTHREAD self = KeGetCurrentThread();
  // Thread's destructor drops this reference through ObDereferenceObject.
  ObReferenceObject(self);
  return self;
}

// Generic read, write, execute and all rights for process objects; OpenProcess and DuplicateHandle
// map requests through it.
const GenericMapping kProcessMapping{
    STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION | 0x10, STANDARD_RIGHTS_WRITE | 0xBEA,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
    PROCESS_ALL_ACCESS};
// The same mapping for thread objects.
const GenericMapping kThreadMapping{STANDARD_RIGHTS_READ | THREAD_QUERY_INFORMATION | 0x8,
                                    STANDARD_RIGHTS_WRITE | 0x137,
                                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | 0x800, THREAD_ALL_ACCESS};

// Ids step by 4 from these starts, so processes get 0x104, 0x108 and so on in creation order.
std::atomic<DWORD> g_nextProcessId{0x104};
std::atomic<DWORD> g_nextThreadId{0x1004};

struct Registry {
  std::mutex lock;
  // Weak, so the registry never keeps a process alive; OpenProcess finds nothing once the last
  // owner lets it go.
  std::map<DWORD, std::weak_ptr<Process>> processes;
  // Each hook is called for every process that ends, with whether it was terminated.
  std::vector<std::function<void(Process&, bool)>> endHooks;
  std::map<std::u16string, ProgramMain> programs;  // keyed by lower-case file name
};
Registry& Global() {
  static auto* registry = new Registry;  // outlives every thread that may still look at it
  return *registry;
}

std::u16string BaseName(std::u16string_view path) {
  size_t cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// A thread that must stop never runs its code again: it sleeps for the rest of the program.
[[noreturn]] void Park() {
  platform::km::ParkCurrentThread();
  // The loop keeps the thread here past each 24-hour sleep.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

// What each std::thread knows about itself.
struct ThreadState {
  std::shared_ptr<Process> process;
  std::shared_ptr<Thread> thread;
  bool member = false;  // started by the layer as a thread of `process`

  ~ThreadState() {
    // A thread the layer did not start ends: its object becomes signalled.
    if (thread && !member && !thread->ended_.exchange(true)) {
      thread->exitCode_ = 0;
      thread->endSignal_->Set();
    }
  }

  static ThreadState& Get();
  void Finish(DWORD exitCode);
};

namespace {
// One per host thread, destroyed when that thread exits.
thread_local ThreadState t_state;
}

ThreadState& ThreadState::Get() {
  // A thread's first use binds it to whatever process is current at that moment.
  if (!t_state.process) t_state.process = Process::CurrentRef();
  return t_state;
}

// The thread is done: what it owns is abandoned and its object signalled.
void ThreadState::Finish(DWORD exitCode) {
  std::shared_ptr<Thread> self = thread;
  // Mutants are abandoned before the end signal, so a waiter woken by the thread's end finds them
  // already abandoned.
  platform::km::AbandonOwnedMutants(KeGetCurrentThread());
  {
    std::lock_guard guard(self->lock_);
    self->exitCode_ = exitCode;
  }
  self->ended_ = true;
  self->endSignal_->Set();
}

// ---- Process --------------------------------------------------------------------------------------------

Process::Process(Options options)
    : Object(ObjectType::Process),
      id_(g_nextProcessId.fetch_add(4)),
      options_(std::move(options)),
      modules_(std::make_unique<ModuleTable>()),
      endSignal_(std::make_unique<WaitableSignal>()) {}

Process::~Process() {
  // A process that never reached End still closes its handles, so every object sees HandleClosed.
  // After End the table is already empty.
  if (!ended_) {
    for (auto& entry : handles_.RemoveAll()) entry.second->HandleClosed(*this, entry.first);
  }
}

std::shared_ptr<Process> Process::Create(Options options) {
  std::shared_ptr<Process> p(new Process(std::move(options)));
  std::lock_guard guard(Global().lock);
  // Entered weakly under its id; the returned pointer is what keeps the process alive.
  Global().processes[p->id_] = p;
  return p;
}

namespace {
std::shared_ptr<Process>& DefaultRef() {
  // Created on first use and never destroyed.
  static auto* p = new std::shared_ptr<Process>([] {
    Process::Options o;
    o.imagePath = u"C:\\Windows\\System32\\orvane-machine.exe";
    o.commandLine = u"orvane-machine.exe";
    return Process::Create(o);
  }());
  return *p;
}
thread_local std::shared_ptr<Process> t_process;
}  // namespace

Process& Process::Default() { return *DefaultRef(); }
Process& Process::Current() { return *CurrentRef(); }
// A thread with no process set acts for the default process.
std::shared_ptr<Process> Process::CurrentRef() { return t_process ? t_process : DefaultRef(); }

DWORD Process::ExitCode() const {
  std::lock_guard guard(lock_);
  return exitCode_;
}

void* Process::WaitObject() { return &endSignal_->event; }
const GenericMapping& Process::Mapping() const { return kProcessMapping; }

// Blocks until End signals the process object.
void Process::Join() { KeWaitForSingleObject(&endSignal_->event, UserRequest, UserMode, FALSE, nullptr); }

void Process::AddEndHook(std::function<void(Process&, bool)> hook) {
  std::lock_guard guard(Global().lock);
  Global().endHooks.push_back(std::move(hook));
}

// Per-process storage keyed by address. The first call with make creates the value, later calls
// return it, and a null make only looks. End clears every slot.
std::shared_ptr<void> Process::Slot(const void* key, const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard guard(lock_);
  for (auto& [k, v] : slots_)
    if (k == key) return v;
  if (!make) return nullptr;
  slots_.emplace_back(key, make());
  return slots_.back().second;
}

std::vector<std::shared_ptr<Thread>> Process::Threads() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Thread>> out;
  for (auto& w : threads_)
    if (auto t = w.lock(); t && !t->Ended()) out.push_back(t);
  return out;
}

std::shared_ptr<Thread> Process::StartThread(std::function<DWORD()> fn, bool suspended) {
  std::shared_ptr<Process> self = shared_from_this();
  std::shared_ptr<Thread> thread(new Thread(self));
  // Unless the thread is suspended, its runner passes the resume wait at once; ResumeThread sets
  // it later.
  if (!suspended) thread->resumeSignal_->Set();
  {
    std::lock_guard guard(lock_);
    // End sets ending_ before it gathers threads_ under this lock. So a thread is either refused
    // here or listed where End finds it.
    if (ending_) return nullptr;
    threads_.push_back(thread);
  }
  // Known to the kernel from here, as CreateThread's thread is: a runner that moves the machine clock
  // while every known thread waits must not take a thread that has not begun yet for an idle one.
  PKTHREAD record = nullptr;
  platform::km::threads::StartKnown([self, thread, fn = std::move(fn)] {
    // Thread-locals come first, so that Process::Current, CurrentThreadObject and
    // StopCurrentThreadIfRequested inside fn see this process and thread.
    t_process = self;
    ThreadState& state = t_state;
    state.process = self;
    state.thread = thread;
    state.member = true;
    void* resume = &thread->resumeSignal_->event;
    // A suspended thread waits here until Resume, or until End sets the signal while stopping it.
    WaitDispatcherObjects(1, &resume, false, INFINITE, false);
    DWORD code = fn();
    state.Finish(code);
    // With the thread cleared, ~ThreadState does not signal it a second time.
    state.thread.reset();
    state.process.reset();
    t_process.reset();
  }, &record).detach();
  // Thread's destructor passes this record to ObDereferenceObject.
  thread->kernelThread_ = record;
  return thread;
}

void Process::Call(const std::function<void()>& fn) {
  // fn is captured by reference, and the wait below keeps it alive until the thread ends. A thread
  // refused because the process is ending runs nothing.
  auto thread = StartThread([&fn] {
    fn();
    return DWORD{0};
  });
  if (thread) KeWaitForSingleObject(thread->WaitObject(), UserRequest, UserMode, FALSE, nullptr);
}

void Process::ReportOpenHandles(const std::vector<std::pair<HANDLE, ObjectRef>>& open) const {
  // Indexed by ObjectType, in the enum's order.
  static const char* const kTypeNames[] = {"event", "mutex", "semaphore", "thread", "process",
                                           "key", "file", "object"};
  std::string text = "process " + std::to_string(id_) + " (" + Narrow(options_.imagePath) + ") exited with " +
                     std::to_string(open.size()) + " handle(s) still open:";
  for (const auto& [handle, object] : open) {
    char line[64];
    std::snprintf(line, sizeof line, "\n  handle %p: ", handle);
    text += line;
    text += kTypeNames[static_cast<int>(object->Type())];
    if (!object->name.empty()) text += " " + Narrow(object->name);
  }
  // All handles left open at a normal exit go into one verifier stop, one line each with type and
  // any name.
  platform::verifier::Stop(platform::verifier::StopCode::HandleLeak, text);
}

void Process::End(DWORD exitCode, bool terminated) {
  // The default process is the host program: stdio is flushed and the host exits with the code,
  // skipping all teardown.
  if (this == &Default()) {
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(exitCode));
  }
  if (ending_.exchange(true)) {
    // Someone else tears the process down; a thread of this process simply stops.
    if (t_state.member && t_state.process.get() == this) StopCurrentThreadIfRequested();
    Join();
    return;
  }
  {
    std::lock_guard guard(lock_);
    exitCode_ = exitCode;
  }
  std::vector<std::shared_ptr<Thread>> threads;
  {
    std::lock_guard guard(lock_);
    for (auto& w : threads_)
      if (auto t = w.lock()) threads.push_back(t);
  }
  // The thread ending its own process cannot wait for itself. It is skipped here and stops itself
  // in Exit or Terminate afterwards.
  Thread* self = t_state.member ? t_state.thread.get() : nullptr;
  for (auto& t : threads) {
    if (t.get() == self) continue;
    // Each other thread is asked to stop, and its stop event is set for waits that watch it. A
    // suspended thread is also released so that it can move on.
    t->stopRequested_ = true;
    t->stopSignal_->Set();
    t->resumeSignal_->Set();
  }
  for (auto& t : threads) {
    if (t.get() == self) continue;
    // Waits for each thread to signal its end, for example on reaching
    // StopCurrentThreadIfRequested.
    KeWaitForSingleObject(t->WaitObject(), UserRequest, UserMode, FALSE, nullptr);
  }
  std::vector<std::function<void(Process&, bool)>> hooks;
  {
    std::lock_guard guard(Global().lock);
    // Copied, so the hooks run without the global lock held.
    hooks = Global().endHooks;
  }
  for (auto& hook : hooks) hook(*this, terminated);
  // Only a normal exit runs DllMain detach; a terminated process skips it.
  if (!terminated) modules_->FreeAll();
  auto open = handles_.RemoveAll();
  // A program that ends on its own closes what it opened; a terminated one is torn down as it stands.
  if (!terminated && !open.empty()) ReportOpenHandles(open);
  // Every leftover handle is closed in handle order, whether it was reported or not.
  for (auto& entry : open) entry.second->HandleClosed(*this, entry.first);
  {
    std::lock_guard guard(lock_);
    slots_.clear();
  }
  // ended_ is set before the signal, so a woken waiter sees Ended() as true.
  ended_ = true;
  endSignal_->Set();
}

void Process::Terminate(DWORD exitCode) {
  // Checked before End, which skips the calling thread. A thread of this process therefore stops
  // itself here and never returns.
  bool own = t_state.member && t_state.process.get() == this;
  End(exitCode, true);
  if (own) {
    t_state.thread->stopRequested_ = true;
    StopCurrentThreadIfRequested();
  }
}

void Process::Exit(DWORD exitCode) {
  // As in Terminate, a thread of this process ends along with it.
  bool own = t_state.member && t_state.process.get() == this;
  End(exitCode, false);
  if (own) {
    t_state.thread->stopRequested_ = true;
    StopCurrentThreadIfRequested();
  }
}

// ---- threads ----------------------------------------------------------------------------------------------

Thread::Thread(std::shared_ptr<Process> process)
    : Object(ObjectType::Thread),
      id_(g_nextThreadId.fetch_add(4)),
      process_(process),
      endSignal_(std::make_unique<WaitableSignal>()),
      stopSignal_(std::make_unique<WaitableSignal>()),
      resumeSignal_(std::make_unique<WaitableSignal>()) {}

Thread::~Thread() {
  if (void* k = kernelThread_.load()) ObDereferenceObject(k);
}

DWORD Thread::ExitCode() const {
  std::lock_guard guard(lock_);
  return exitCode_;
}

void* Thread::WaitObject() { return &endSignal_->event; }
void* Thread::StopObject() { return &stopSignal_->event; }
const GenericMapping& Thread::Mapping() const { return kThreadMapping; }
void Thread::Resume() { resumeSignal_->Set(); }

std::shared_ptr<Thread> CurrentThreadObject() {
  ThreadState& state = ThreadState::Get();
  if (!state.thread) {
    // A host thread not started by StartThread gets its Thread object on first need, already
    // resumed. member stays false, so ~ThreadState signals the thread when the host thread exits.
    state.thread.reset(new Thread(state.process));
    state.thread->kernelThread_ = ReferencedKernelThread();
    state.thread->resumeSignal_->Set();
  }
  return state.thread;
}

void NoteMutexAcquired(const std::shared_ptr<Object>& mutex) {
  auto self = CurrentThreadObject();
  std::lock_guard guard(self->lock_);
  // Weak entries of destroyed mutexes are pruned during the scan, and a mutex already listed is
  // not added twice.
  for (auto it = self->heldMutexes_.begin(); it != self->heldMutexes_.end();) {
    auto held = it->lock();
    if (!held) {
      it = self->heldMutexes_.erase(it);
      continue;
    }
    if (held == mutex) return;
    ++it;
  }
  self->heldMutexes_.push_back(mutex);
}

void StopCurrentThreadIfRequested() {
  ThreadState& state = t_state;
  // Only threads started by StartThread that were asked to stop go on past this point; every other
  // call returns at once.
  if (!state.member || !state.thread || !state.thread->stopRequested_) return;
  auto self = state.thread;
  self->stopped_ = true;
  // Mutexes it owned are abandoned before the thread counts as ended.
  platform::km::AbandonOwnedMutants(KeGetCurrentThread());
  {
    std::lock_guard guard(self->lock_);
    // A stopped thread reports the process's exit code; if the process is gone, the code stays as
    // it was.
    if (auto p = self->process_.lock()) self->exitCode_ = p->ExitCode();
  }
  self->ended_ = true;
  self->endSignal_->Set();
  Park();
}

// previous_ may be null, which means the default process; the destructor restores it and rebinds
// the thread state.
ProcessScope::ProcessScope(std::shared_ptr<Process> process) : previous_(t_process) {
  t_process = std::move(process);
  ThreadState::Get().process = t_process;
}

ProcessScope::~ProcessScope() {
  t_process = previous_;
  t_state.process = Process::CurrentRef();
}

void RegisterProgram(std::u16string_view fileName, ProgramMain main) {
  std::lock_guard guard(Global().lock);
  // Keyed by lower-case base name: "C:\Tools\App.EXE" registers as "app.exe".
  Global().programs[ToLower(BaseName(fileName))] = std::move(main);
}

void UnregisterProgram(std::u16string_view fileName) {
  std::lock_guard guard(Global().lock);
  Global().programs.erase(ToLower(BaseName(fileName)));
}

namespace {

ProgramMain FindProgram(std::u16string_view path) {
  std::lock_guard guard(Global().lock);
  auto it = Global().programs.find(ToLower(BaseName(path)));
  return it == Global().programs.end() ? ProgramMain() : it->second;
}

// The program named by a command line: its first token, quoted or not.
std::u16string FirstToken(std::u16string_view commandLine) {
  // Leading spaces are skipped. Quoted "C:\My App\a.exe" -x gives C:\My App\a.exe, and a.exe -x
  // gives a.exe. An unclosed quote takes the rest of the line.
  size_t i = 0;
  while (i < commandLine.size() && commandLine[i] == u' ') ++i;
  if (i < commandLine.size() && commandLine[i] == u'"') {
    size_t end = commandLine.find(u'"', i + 1);
    return std::u16string(commandLine.substr(i + 1, end == std::u16string_view::npos ? end : end - i - 1));
  }
  size_t end = commandLine.find(u' ', i);
  return std::u16string(commandLine.substr(i, end == std::u16string_view::npos ? end : end - i));
}

// FailThreadCreations sets these: after skip calls pass, the next count calls of CreateThread
// fail.
struct ThreadCreationFaults {
  std::mutex lock;
  DWORD skip = 0;
  DWORD count = 0;
};

ThreadCreationFaults& CreationFaults() {
  static ThreadCreationFaults faults;
  return faults;
}

// Whether this CreateThread call is one the test made fail.
bool TakeCreationFault() {
  ThreadCreationFaults& f = CreationFaults();
  std::lock_guard guard(f.lock);
  if (f.count == 0) return false;
  // For example, with count 2 and skip 1, the first call passes, the next two fail and later calls
  // pass.
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.count;
  return true;
}

}  // namespace

void FailThreadCreations(DWORD count, DWORD skip) {
  ThreadCreationFaults& f = CreationFaults();
  std::lock_guard guard(f.lock);
  f.count = count;
  // A zero count switches faults off and drops any skip.
  f.skip = count == 0 ? 0 : skip;
}

}  // namespace platform::win32

using namespace platform::win32;

// Pseudo-handles, which ReferenceHandle resolves to the caller's own process and thread.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD GetCurrentProcessId() { return Process::Current().Id(); }
// A host thread gets its Thread object and id on its first call.
DWORD GetCurrentThreadId() { return CurrentThreadObject()->Id(); }

DWORD GetProcessId(HANDLE process) {
  auto p = std::static_pointer_cast<Process>(ReferenceHandle(process, ObjectType::Process, 0));
  return p ? p->Id() : 0;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, 0));
  return t ? t->Id() : 0;
}

LPWSTR GetCommandLineW() { return const_cast<LPWSTR>(Process::Current().CommandLine().c_str()); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Thread> thread;
  // A faulted call starts no thread and fails as if memory had run out.
  if (!TakeCreationFault())
    thread = Process::Current().StartThread([start, parameter] { return start(parameter); },
                                            (flags & CREATE_SUSPENDED) != 0);
  if (!thread) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) *threadId = thread->Id();
  // The new handle holds every thread right; inheritance comes from sa.
  return InsertHandle(thread, THREAD_ALL_ACCESS, sa != nullptr && sa->bInheritHandle);
}

DWORD ResumeThread(HANDLE thread) {
  auto t =
      std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, THREAD_SUSPEND_RESUME));
  if (!t) return static_cast<DWORD>(-1);
  t->Resume();
  return 1;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, 0));
  // Until the thread ends, the code reads STILL_ACTIVE.
  if (!t || exitCode == nullptr) return FALSE;
  *exitCode = t->Ended() ? t->ExitCode() : STILL_ACTIVE;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto p = std::static_pointer_cast<Process>(ReferenceHandle(process, ObjectType::Process, 0));
  if (!p || exitCode == nullptr) return FALSE;
  *exitCode = p->Ended() ? p->ExitCode() : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto p =
      std::static_pointer_cast<Process>(ReferenceHandle(process, ObjectType::Process, PROCESS_TERMINATE));
  if (!p) return FALSE;
  // Terminating the caller's own process does not return here.
  p->Terminate(exitCode);
  return TRUE;
}

void ExitProcess(UINT exitCode) {
  Process::Current().Exit(exitCode);
  std::_Exit(static_cast<int>(exitCode));  // only the default process gets here
}

void ExitThread(DWORD exitCode) {
  // Ensures a host thread has a Thread object for Finish to signal.
  auto self = CurrentThreadObject();
  ThreadState::Get().Finish(exitCode);
  platform::km::ParkCurrentThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t =
      std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, THREAD_SET_INFORMATION));
  if (!t) return FALSE;
  // Win32 relative priority is centred on kernel priority 8: THREAD_PRIORITY_NORMAL (0) gives 8,
  // and -2 gives 6.
  if (auto k = static_cast<PKTHREAD>(t->KernelThread())) KeSetPriorityThread(k, 8 + priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, 0));
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  auto k = static_cast<PKTHREAD>(t->KernelThread());
  // A thread without a kernel record reads as normal priority.
  return k ? KeQueryPriorityThread(k) - 8 : THREAD_PRIORITY_NORMAL;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
  // With no application name, the image is the command line's first token.
  std::u16string image = applicationName ? std::u16string(applicationName)
                                         : (commandLine ? FirstToken(commandLine) : std::u16string());
  if (image.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only programs registered by file name can run, looked up by the image's lower-case base name.
  ProgramMain main = FindProgram(image);
  if (!main) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  Process& parent = Process::Current();
  Process::Options options;
  // The child takes the parent's account and session.
  options.account = parent.GetAccount();
  options.session = parent.Session();
  options.imagePath = image;
  // Without a command line, the child sees the image path in quotes.
  options.commandLine = commandLine ? std::u16string(commandLine) : u"\"" + image + u"\"";
  options.creationFlags = creationFlags;
  auto process = Process::Create(options);
  std::weak_ptr<Process> weak = process;
  auto thread = process->StartThread(
      [weak, main] {
        auto self = weak.lock();
        // The program's return value becomes the process exit code through Exit.
        int code = main(self->CommandLine());
        self->Exit(static_cast<DWORD>(code));
        return static_cast<DWORD>(code);
      },
      (creationFlags & CREATE_SUSPENDED) != 0);
  if (info) {
    // The handles go into the caller's table with full rights.
    info->hProcess = InsertHandle(process, PROCESS_ALL_ACCESS);
    info->hThread = InsertHandle(thread, THREAD_ALL_ACCESS);
    info->dwProcessId = process->Id();
    info->dwThreadId = thread->Id();
  }
  return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inherit, DWORD processId) {
  std::shared_ptr<Process> p;
  {
    std::lock_guard guard(Global().lock);
    auto it = Global().processes.find(processId);
    if (it != Global().processes.end()) p = it->second.lock();
  }
  // An id that is unknown, expired or ended fails with ERROR_INVALID_PARAMETER.
  if (!p || p->Ended()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Rights are granted as requested after generic mapping; no descriptor check is made here.
  return InsertHandle(p, MapGenericMask(desiredAccess, p->Mapping()), inherit != 0);
}
