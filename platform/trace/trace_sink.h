// The one sink of debugger output and software-trace messages. Every line is kept in a bounded in-memory
// buffer that tests and the command line read; it is echoed to stderr only when the environment has
// ORVANE_TRACE=1. Trace points carry no behaviour.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trace {

enum class Source { Debugger, SoftwareTrace };

struct Record {
  Source source;
  unsigned level;  // DbgPrintEx level or trace level
  unsigned id;     // trace message number; 0 for debugger output
  std::string text;
};

inline constexpr std::size_t kCapacity = 16384;  // oldest lines go first

// Adds one message; embedded line breaks split it into several records, a final one is dropped.
void Write(Source source, unsigned level, unsigned id, std::string_view text);

std::vector<std::string> Lines();
std::vector<Record> Records();
bool Contains(std::string_view fragment);  // any kept line holds the fragment
void Clear();

bool Echo();            // ORVANE_TRACE=1 at start, unless changed
void SetEcho(bool on);  // for the command line's --trace

}  // namespace platform::trace
