// A fuzz target without the fuzzer: each input named on the command line,
// and every file of each folder named (in name order), goes through
// LLVMFuzzerTestOneInput once. A finding traps, as under the fuzzer; no
// input at all, or one that cannot be read, fails the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> names;
  for (int i = 1; i < argc; ++i) {
    const fs::path named = argv[i];
    if (fs::is_directory(named)) {
      for (const fs::directory_entry& e : fs::directory_iterator(named)) {
        if (e.is_regular_file()) names.push_back(e.path());
      }
    } else {
      names.push_back(named);
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  // Read before the first run: a target may change the working directory.
  std::vector<std::pair<fs::path, std::string>> inputs;
  for (const fs::path& name : names) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      fprintf(stderr, "replay: cannot read %s\n", name.c_str());
      return 1;
    }
    inputs.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  for (const auto& [name, bytes] : inputs) {
    fprintf(stderr, "replay: %s\n", name.filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  printf("replay: %zu inputs, no finding\n", inputs.size());
  return 0;
}
