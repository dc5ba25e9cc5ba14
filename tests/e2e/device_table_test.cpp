// The device table: every device a user can plug into ./run, through every stage it has, in this build
// (the sanitized one in CI). Each row must end "verdict:   pass": streamed, or declined with the rule that
// declined it. A row is one line; the ready-made models (bulk and isochronous) and the real dumps join by
// existing. The rows run on the machine clock, so a busy CI host slows them down but cannot make gaps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "tests/e2e/sim_command.h"

namespace {

struct Row {
  std::string name;       // the test's name
  std::string arguments;  // ./run's options
};

// The shortest stream ./run takes, in machine time: every stage still starts, streams and checks its data.
constexpr char kSeconds[] = "0.5";

std::string Identifier(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"default", ""},  // the bulk class 2.0 model ./run plugs by itself
      {"panel", "--panel"},
      {"midi", "--midi"},
  };
  // The bulk driver's ready-made models, each from its descriptors file as a user plugs it.
  for (const auto& model : sim::uac::models::kModels)
    rows.push_back({Identifier(model.name), std::string("--device ") + ORVANE_FIXTURES_DIR + "/devices/" + model.name + ".bin"});
  for (const auto& model : sim::uac::models::kIsoModels)
    rows.push_back({Identifier(model.name), std::string("--iso ") + model.name});
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ORVANE_SOURCE_DIR) + "/tests/sim/devices/real-devices"))
    if (entry.path().extension() == ".bin") dumps.push_back(entry.path());
  std::sort(dumps.begin(), dumps.end());
  // Full-speed devices that report bcdUSB 2.00 are plugged at the speed they run at (the folder's README).
  const std::string fullSpeed[] = {"uac1-fs-headset-async-fb-1", "uac1-fs-headset-sync-1"};
  for (const auto& dump : dumps) {
    const bool full = std::find(std::begin(fullSpeed), std::end(fullSpeed), dump.stem().string()) != std::end(fullSpeed);
    rows.push_back({Identifier("dump_" + dump.stem().string()), "--device " + dump.string() + (full ? " --speed full" : "")});
  }
  return rows;
}

e2e::SimResult RunSim(const std::string& arguments, const std::filesystem::path& state) {
  return e2e::RunSimCommand("--state " + state.string() + " --fresh --machine-clock --seconds " + kSeconds + " " +
                            arguments);
}

std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void PrintTo(const Row& row, std::ostream* out) { *out << "./run " << row.arguments; }

class DeviceTable : public ::testing::TestWithParam<Row> {};

TEST_P(DeviceTable, EveryStagePassesOrTheDeviceIsDeclinedWithItsReason) {
  const Row& row = GetParam();
  const auto state = std::filesystem::temp_directory_path() /
                     ("orvane-table-" + std::to_string(::getpid()) + "-" + row.name);
  std::filesystem::remove_all(state);
  const e2e::SimResult result = RunSim(row.arguments, state);
  std::filesystem::remove_all(state);
  const std::string verdict = LastLine(result.output);
  EXPECT_EQ(result.exitCode, 0) << row.arguments << ": " << verdict << "\n" << result.output;
  EXPECT_EQ(verdict.rfind("verdict:   pass", 0), 0u) << row.arguments << ": " << verdict << "\n" << result.output;
  // A stage passes only when its data came through: no line tells of data in order where none was checked.
  EXPECT_EQ(result.output.find(" 0 samples checked"), std::string::npos) << result.output;
  // On the machine clock no callback comes late by scheduling, and the stack's own rhythm is not lateness.
  EXPECT_EQ(result.output.find("late buffer switches"), std::string::npos) << result.output;
  // A host plans on the latency the driver reports: the round trip it measures is that within one buffer.
  EXPECT_EQ(result.output.find("more than one buffer"), std::string::npos) << result.output;
  // A device without outputs sends its own tagged frames: the ASIO host checks them, on every row.
  EXPECT_EQ(result.output.find("inputs; not checked"), std::string::npos) << result.output;
  // A declined device says which rule declined it.
  if (verdict.find("declined") != std::string::npos) {
    EXPECT_TRUE(result.output.find("declin") < result.output.rfind("verdict:")) << result.output;
  }
  // So does a stage the driver refused a rate for: the refusal is followed by the rule.
  constexpr std::string_view kRefused = "the driver refused to set it (error ";
  for (size_t at = result.output.find(kRefused); at != std::string::npos; at = result.output.find(kRefused, at + 1)) {
    const size_t close = result.output.find(')', at);
    EXPECT_EQ(result.output.compare(close, 3, "): "), 0)
        << "a refusal without its rule: " << result.output.substr(at, result.output.find('\n', at) - at);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
