#include "base/Sync.h"

#include <cstdio>
#include <cstdlib>

namespace korimo {

void HeldOnceFailed(const char* where) {
  fprintf(stderr, "korimo: %s must hold its lock exactly once\n", where);
  fflush(stderr);
  abort();
}

}  // namespace korimo
