// The run goes on in a child process, so that a deliverable that crashes (an ASIO driver freeing a buffer
// twice, a kernel driver touching freed memory) takes only the child with it: the parent still gives the
// verdict, naming the stage that was running, the signal and the first frame outside the C library and the
// sanitizers' runtime. Standard output is written a line at a time, so every line the child printed before
// it died is in the report even when it goes to a file or a pipe.
#pragma once

#include <functional>
#include <string>

namespace orvane_sim {

// Runs `body` in a forked child and returns its exit status; when the child dies of a signal (or a
// sanitizer's report of the signal ends it with a failing exit code), prints the verdict line
// "fail: <stage> died: <signal> in <first frame>" and returns 1. Call before any thread starts.
int RunGuarded(const std::function<int()>& body);

// Names the stage now running (e.g. "the ASIO host stage"), for the verdict should the run die in it.
// ORVANE_SIM_CRASH_STAGE, a test knob, names a stage to crash at as it starts (a SIGSEGV).
void EnterStage(const std::string& stage);

// "SIGSEGV (Segmentation fault) in Foo::bar" from what a dying child sent: a "signal N" line, then the
// frames as backtrace_symbols_fd writes them. Frames of the C library, the loader, the sanitizers' runtime
// and this guard are passed over. Empty when no signal line came.
std::string DeathText(const std::string& record);

}  // namespace orvane_sim
