#include "tools/orvane-sim/crash_guard.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace orvane_sim {

namespace {

// The child's end of the pipe to the parent: stage names, then what a fatal signal leaves.
int reportFd = -1;
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, kFatalSignals.size()> previous{};
constexpr int kMaxFrames = 64;

void WriteAll(const char* data, size_t size) {
  while (size > 0 && reportFd >= 0) {
    const ssize_t n = ::write(reportFd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: write(2) and backtrace_symbols_fd only (backtrace was warmed up before).
void OnFatalSignal(int signal) {
  const int saved = errno;
  char text[32] = "signal ";
  int at = 7;
  char digits[12];
  int count = 0;
  for (int value = signal; value > 0 || count == 0; value /= 10) digits[count++] = static_cast<char>('0' + value % 10);
  while (count > 0) text[at++] = digits[--count];
  text[at++] = '\n';
  WriteAll(text, static_cast<size_t>(at));
  void* frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  // Frame 0 is this handler.
  if (depth > 1 && reportFd >= 0) backtrace_symbols_fd(frames + 1, depth - 1, reportFd);
  // Only the first death is told; the handler that was there before (a sanitizer's report) then runs.
  reportFd = -1;
  for (size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
  errno = saved;
  raise(signal);
}

void InstallHandlers() {
  // backtrace loads its unwinder on first use, which a signal handler must not do.
  void* warm[2];
  backtrace(warm, 2);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  // A stack overflow leaves no stack to run the handler on.
  static std::array<char, 1 << 16> alternate;
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  sigaltstack(&stack, nullptr);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &action, &previous[i]);
}

[[gnu::noinline]] void CrashForTest() {
  std::fflush(stdout);
  raise(SIGSEGV);
}

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// The function at `offset` in `module` by its debug or symbol information; empty when none is found.
std::string LookUp(const std::string& module, const std::string& offset) {
  const std::string command = "addr2line -f -C -e '" + module + "' " + offset + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char name[1024] = {};
  const bool read = std::fgets(name, sizeof name, pipe) != nullptr;
  pclose(pipe);
  std::string text = read ? name : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text == "??" ? std::string() : text;
}

// Runtime libraries a crash passes through on its way to the signal: not where it happened.
bool Runtime(const std::string& module) {
  const std::string base = module.substr(module.rfind('/') + 1);
  for (const char* prefix : {"libc.so", "libc-", "ld-linux", "linux-vdso", "libasan", "libubsan", "liblsan",
                             "libtsan", "libstdc++", "libgcc_s", "libpthread"})
    if (base.starts_with(prefix)) return true;
  return false;
}

// A function of a sanitizer's runtime linked into the program itself, or of the standard library's
// templates (std::fill over a buffer too short): the caller is where it happened.
bool RuntimeFunction(const std::string& name) {
  for (const char* prefix : {"__asan", "__ubsan", "__lsan", "__sanitizer", "__interceptor", "__tsan", "___interceptor",
                             "orvane_sim::(anonymous namespace)::OnFatalSignal", "raise", "abort"})
    if (name.starts_with(prefix)) return true;
  // The name before its parameters, template arguments left out (a return type may stand before it).
  std::string bare;
  int depth = 0;
  for (char c : name.substr(0, name.find('('))) {
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0) bare += c;
  }
  const std::string function = bare.substr(bare.rfind(' ') == std::string::npos ? 0 : bare.rfind(' ') + 1);
  return function.starts_with("std::") || function.starts_with("__gnu_cxx::");
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    default: return "signal";
  }
}

std::string SignalText(int signal) {
  std::string name = SignalName(signal);
  if (name == "signal") name += " " + std::to_string(signal);
  return name + " (" + strsignal(signal) + ")";
}

}  // namespace

std::string DeathText(const std::string& record) {
  std::istringstream lines(record);
  std::string line;
  int signal = 0;
  while (std::getline(lines, line))
    if (line.starts_with("signal ")) {
      signal = std::atoi(line.c_str() + 7);
      break;
    }
  if (signal == 0) return {};
  // "module(symbol+0x12) [0x...]" or "module(+0x1234) [0x...]".
  while (std::getline(lines, line)) {
    if (line.starts_with("signal ")) break;
    const size_t open = line.find('(');
    const size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string module = line.substr(0, open);
    if (Runtime(module)) continue;
    const std::string inside = line.substr(open + 1, close - open - 1);
    const size_t plus = inside.find('+');
    std::string name = Demangle(inside.substr(0, plus));
    if (name.empty() && plus != std::string::npos) name = LookUp(module, inside.substr(plus + 1));
    if (name.empty()) name = module.substr(module.rfind('/') + 1) + "+" + (plus == std::string::npos ? "?" : inside.substr(plus + 1));
    if (RuntimeFunction(name)) continue;
    return SignalText(signal) + " in " + name;
  }
  return SignalText(signal);
}

void EnterStage(const std::string& stage) {
  const std::string text = "stage " + stage + "\n";
  WriteAll(text.data(), text.size());
  if (const char* crash = std::getenv("ORVANE_SIM_CRASH_STAGE"); crash != nullptr && stage == crash) CrashForTest();
}

int RunGuarded(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  // Close-on-exec: a helper program the run starts must not hold the pipe open past the child.
  if (pipe2(fds, O_CLOEXEC) != 0) return body();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return body();
  }
  if (child == 0) {
    close(fds[0]);
    reportFd = fds[1];
    InstallHandlers();
    const int code = body();
    std::fflush(stdout);
    std::exit(code);
  }
  close(fds[1]);
  std::string record;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    record.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string death = DeathText(record);
  // A sanitizer's handler, run after ours, may end the child with an exit code of its own rather than the
  // signal (as AddressSanitizer does unless told to abort): the child died all the same.
  if (WIFEXITED(status) && (death.empty() || WEXITSTATUS(status) == 0)) return WEXITSTATUS(status);
  // The last stage named before the signal: what the child was doing when it died.
  std::string stage;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line) && !line.starts_with("signal ");)
    if (line.starts_with("stage ")) stage = line.substr(6);
  if (death.empty()) death = WIFSIGNALED(status) ? SignalText(WTERMSIG(status)) : "unknown";
  std::printf("%-10s %s\n", "verdict:", ("fail: " + (stage.empty() ? "the run" : stage + " stage") + " died: " + death).c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace orvane_sim
