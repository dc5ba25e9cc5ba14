// Runs ./run's program as a user runs it, for the end-to-end tests of its command line.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace e2e {

struct SimResult {
  int exitCode = -1;   // -1 when it ended by a signal
  std::string output;  // stdout and stderr together
};

inline SimResult RunSimCommand(const std::string& arguments) {
  SimResult result;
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

}  // namespace e2e
