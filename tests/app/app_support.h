// What the front ends' tests share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korimo::testing_support {

// A stream in memory whose text the test reads (a console's output).
struct MemoryFile {
  MemoryFile() : F(open_memstream(&Data, &Size)) {}
  ~MemoryFile() {
    fclose(F);
    free(Data);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string Text() {
    fflush(F);
    return std::string(Data, Size);
  }
  char* Data = nullptr;
  size_t Size = 0;
  FILE* F;
};

}  // namespace korimo::testing_support
