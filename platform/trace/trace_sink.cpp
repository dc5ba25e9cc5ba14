/*
 * Keeps every trace line in one process-wide deque guarded by a mutex, capped at kCapacity, and
 * optionally echoes each line to stderr as it arrives. Write splits a message into lines and
 * appends them under the lock. Lines, Records, Contains and Clear read or empty the same deque
 * under that lock. The echo flag is atomic, so it is read and flipped without the lock.
 */
#include "platform/trace/trace_sink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform::trace {
namespace {

struct Sink {
  std::mutex lock;
  std::deque<Record> records;
  std::atomic<bool> echo{false};
  // The echo starts on only when ORVANE_TRACE is exactly "1"; any other value leaves it off.
  Sink() {
    const char* env = std::getenv("ORVANE_TRACE");
    echo.store(env != nullptr && std::strcmp(env, "1") == 0);
  }
};

Sink& S() {
  static auto* sink = new Sink;  // never destroyed: threads may trace during exit
  return *sink;
}

// Called with the sink's lock held. Echoes before storing, then drops from the front so at most
// kCapacity records remain and the newest are kept.
void Add(Sink& s, Source source, unsigned level, unsigned id, std::string_view line) {
  if (s.echo.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
  s.records.push_back(Record{source, level, id, std::string(line)});
  while (s.records.size() > kCapacity) s.records.pop_front();
}

}  // namespace

void Write(Source source, unsigned level, unsigned id, std::string_view text) {
  Sink& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  // A trailing newline leaves text empty, so no empty record follows it, while a blank line in the
  // middle still becomes an empty record. A CR right before a LF is removed, so "a\r\nb" gives "a"
  // and "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      Add(s, source, level, id, text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Add(s, source, level, id, line);
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> Lines() {
  Sink& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<std::string> lines;
  lines.reserve(s.records.size());
  for (const auto& r : s.records) lines.push_back(r.text);
  return lines;
}

std::vector<Record> Records() {
  Sink& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.records.begin(), s.records.end()};
}

bool Contains(std::string_view fragment) {
  Sink& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  for (const auto& r : s.records)
    if (r.text.find(fragment) != std::string::npos) return true;
  return false;
}

void Clear() {
  Sink& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.records.clear();
}

bool Echo() { return S().echo.load(); }
void SetEcho(bool on) { S().echo.store(on); }

}  // namespace platform::trace
