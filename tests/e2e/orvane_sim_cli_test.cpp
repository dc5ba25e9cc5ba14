// The command line of ./run: its options, its report and its exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Result {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

Result RunSim(const std::string& arguments) {
  Result result;
  const std::string command = std::string(ORVANE_SIM_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(OrvaneSimCli, HelpListsTheOptions) {
  const Result result = RunSim("--help");
  EXPECT_EQ(result.exitCode, 0);
  for (const char* option : {"--state", "--os", "--speed", "--id", "--fresh", "--trace", "--help"})
    EXPECT_NE(result.output.find(option), std::string::npos) << option;
}

TEST(OrvaneSimCli, BadOptionsGetOneLineAndExitTwo) {
  const char* cases[] = {"--bogus",   "--speed warp", "--speed",    "--os 5.1", "--id 12345:1",
                         "--id 1209", "--state",      "--help=yes", "extra"};
  for (const char* arguments : cases) {
    const Result result = RunSim(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments;
    EXPECT_EQ(Lines(result.output), 1u) << arguments << ": " << result.output;
    EXPECT_EQ(result.output.rfind("orvane-sim: ", 0), 0u) << arguments;
  }
}

TEST(OrvaneSimCli, MainJobReportsAndEndsClean) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-cli-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  struct Case {
    std::string arguments;
    std::string speed;
    std::string choice;
  };
  const Case cases[] = {
      // The flow of the main job; streaming at real time is checked by the engine's own tests, where the
      // data do not depend on how busy the machine running the tests is.
      {"--no-stream --speed super", "super speed", "generic device class"},
      {"--no-stream --speed full --os 6.1", "full speed", "generic device class"},
      {"--no-stream --id 3A7D:0102", "high speed", "model C device class"},
  };
  for (const auto& c : cases) {
    const Result result = RunSim("--state " + folder.string() + " " + c.arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& expected :
         {std::string("UsbAudio!DriverEntry"), std::string("margins:"), c.speed, c.choice,
          std::string("(started)"), std::string("adapter:"), std::string("subdevice:"), std::string("device unplugged"),
          std::string("UsbAudio!DriverUnload"), std::string("nothing left behind"),
          std::string("verifier:  clean")}) {
      EXPECT_NE(result.output.find(expected), std::string::npos) << c.arguments << ": " << expected << "\n"
                                                                 << result.output;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "machine.reg"));
  std::filesystem::remove_all(folder);
}

}  // namespace
