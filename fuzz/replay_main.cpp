// The main of a fuzz target's replay program: feeds the target's entry point every input named on the
// command line (a folder stands for every file in it, in name order), one after another in one process as
// the fuzzer does. A finding ends the process as it would under the fuzzer (a trap or a sanitizer report);
// a replay that found no input fails, since that can only be a wrong folder. With ORVANE_TEST_TALLY naming
// a file, the replay appends "inputs <count> 0 <program>" to it, as the test programs append their cases.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path named(argv[i]);
    if (!fs::is_directory(named)) {
      inputs.push_back(named);
      continue;
    }
    std::vector<fs::path> folder;
    for (const fs::directory_entry& entry : fs::directory_iterator(named))
      if (entry.is_regular_file()) folder.push_back(entry.path());
    std::sort(folder.begin(), folder.end());
    inputs.insert(inputs.end(), folder.begin(), folder.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input (usage: %s FILE|FOLDER...)\n", argv[0]);
    return 2;
  }
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "replay: %s cannot be read\n", path.c_str());
      return 2;
    }
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::printf("replay: %s (%zu bytes)\n", path.c_str(), data.size());
    std::fflush(stdout);  // the input that a finding ends on is the last one named
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replay: %zu inputs, no finding\n", inputs.size());
  if (const char* tally = std::getenv("ORVANE_TEST_TALLY"); tally != nullptr && *tally != '\0') {
    if (std::FILE* out = std::fopen(tally, "a")) {
      std::fprintf(out, "inputs %zu 0 %s\n", inputs.size(), argv[0]);
      std::fclose(out);
    }
  }
  return 0;
}
