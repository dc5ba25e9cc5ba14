// The co-installer's debugger lines are cut at their buffer, never written past it.
#include "setup/coinstaller/debug_line.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/trace/trace_sink.h"

namespace {

TEST(DebugLine, LongTextsAreCutToTheBuffer) {
  const struct {
    size_t length;
    size_t shown;
  } cases[] = {
      {10, 10}, {kDebugLineBytes - 1 - 17, kDebugLineBytes - 1 - 17}, {5000, kDebugLineBytes - 1 - 17}};
  for (const auto& c : cases) {
    platform::trace::Clear();
    const std::string path(c.length, 'p');
    DebugLine("     DriverPath: %s", path.c_str());
    const auto lines = platform::trace::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "     DriverPath: " + std::string(c.shown, 'p')) << c.length;
  }
}

}  // namespace
