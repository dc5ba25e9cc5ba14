// Starting the control panel from the installer's "ControlPanel" value, and the ASIO time stamp.
#include "asio/common/control_panel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include "asio/common/time_stamp.h"
#include "include/settings_keys.h"
#include "platform/km/clock.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"

namespace {

// Counts how often the fake control panel program registered in SetUp has run.
std::atomic<int> g_started{0};

class ControlPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    g_started = 0;
    // Launching this program name runs the lambda instead, which counts the start and exits with
    // 0.
    platform::win32::RegisterProgram(u"orvane_asio_cpl.exe", [](const std::u16string&) {
      ++g_started;
      return 0;
    });
  }
  void TearDown() override {
    platform::win32::UnregisterProgram(u"orvane_asio_cpl.exe");
    platform::registry::ResetTree();
  }
  // Stores the path with the given type; with `terminated` false the byte count leaves out the
  // trailing null character.
  static void SetPath(DWORD type, const std::u16string& text, bool terminated = true) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kControlPanelLocationKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    RegSetValueExW(k, kControlPanelValue, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * 2));
    RegCloseKey(k);
  }
};

// Builds a path of exactly `chars` characters: for 127, "C:\" (3) plus 104 'd' plus the
// 20-character tail.
std::u16string PathOfLength(size_t chars) {
  std::u16string tail = u"\\orvane_asio_cpl.exe";
  return u"C:\\" + std::u16string(chars - 3 - tail.size(), u'd') + tail;
}

struct LaunchCase {
  DWORD type;
  std::u16string path;
  bool terminated;
  int result;
};
void PrintTo(const LaunchCase& c, std::ostream* os) {
  *os << "type " << c.type << ", " << c.path.size() << " characters" << (c.terminated ? "" : " unterminated");
}

class LaunchTest : public ControlPanel, public ::testing::WithParamInterface<LaunchCase> {};

// The counter must already match the result when launchControlPanel returns, so a started program
// has run before the call comes back.
TEST_P(LaunchTest, StartsOnlyAReadableProgram) {
  const auto& c = GetParam();
  if (!c.path.empty()) SetPath(c.type, c.path, c.terminated);
  EXPECT_EQ(launchControlPanel(1), c.result);
  EXPECT_EQ(g_started, c.result) << "waited for the program to end";
}

// Only REG_SZ paths of up to 127 characters start the program, with or without a stored
// terminator; 128 characters, REG_EXPAND_SZ or no value give 0.
INSTANTIATE_TEST_SUITE_P(
    Values, LaunchTest,
    ::testing::Values(LaunchCase{REG_SZ, u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe", true, 1},
                      LaunchCase{REG_EXPAND_SZ, u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe", true, 0},
                      LaunchCase{REG_SZ, u"", true, 0},  // no value at all
                      LaunchCase{REG_SZ, PathOfLength(127), true, 1},
                      LaunchCase{REG_SZ, PathOfLength(127), false, 1},
                      LaunchCase{REG_SZ, PathOfLength(128), true, 0},
                      LaunchCase{REG_SZ, PathOfLength(128), false, 0},
                      // A program that cannot start is reported, not taken for success.
                      LaunchCase{REG_SZ, u"C:\\Program Files\\ORVANE\\missing.exe", true, 0}));

// The byte count is both the room given and the size read: 14 bytes hold the six characters and
// the added terminator, leaving buffer[7] untouched, while 12 bytes fail and leave an empty
// string.
TEST_F(ControlPanel, ReadPathTerminatesInsideTheBuffer) {
  SetPath(REG_SZ, u"abcdef", false);
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  DWORD bytes = 14;  // room for six characters and a terminator
  ASSERT_EQ(readControlPanelPath(buffer, &bytes), 1);
  EXPECT_EQ(std::u16string(buffer), u"abcdef");
  EXPECT_EQ(buffer[7], u'x');
  bytes = 12;  // exactly the six characters: no room left for the terminator
  EXPECT_EQ(readControlPanelPath(buffer, &bytes), 0);
  EXPECT_EQ(buffer[0], 0);
}

// Milliseconds become nanoseconds split into 32-bit halves: 4295 ms is 4,295,000,000 ns, which is
// 4,294,967,296 (hi 1) plus 32,704 (lo).
TEST(TimeStamp, MillisecondsAsNanosecondHalves) {
  struct Case {
    std::uint32_t ms;
    ASIOulong hi, lo;
  } cases[] = {{0, 0, 0},
               {1, 0, 1000000},
               {4294, 0, 4294000000u},
               {4295, 1, 32704},
               {0xFFFFFFFFu, 999999, 4293967296u}};
  for (const auto& c : cases) {
    ASIOTimeStamp t = timeStampFromMilliseconds(c.ms);
    EXPECT_EQ(t.hi, c.hi) << c.ms;
    EXPECT_EQ(t.lo, c.lo) << c.ms;
    EXPECT_EQ(AsioValue(t), std::uint64_t{c.ms} * 1000000u);
  }
  // With a manual clock only Advance moves time, so exactly 25 ms of ticks must show as 25,000,000
  // ns between the two stamps.
  platform::km::clock::ScopedManual manual;
  ASIOTimeStamp before, after;
  getSystemTimeStamp(&before);
  platform::km::clock::Advance(25 * platform::km::clock::kTicksPerMillisecond);
  getSystemTimeStamp(&after);
  EXPECT_EQ(AsioValue(after) - AsioValue(before), 25'000'000u);
}

}  // namespace
