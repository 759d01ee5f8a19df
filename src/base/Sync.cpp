#include "base/Sync.h"

#include <cstdio>
#include <cstdlib>

namespace korimo {

void TCriticalSection::RequireHeldOnce(const char* where) const {
  // Depth is the holder's own: read only once the holder is known to be us.
  if (Holder.load(std::memory_order_relaxed) == std::this_thread::get_id() && Depth == 1) return;
  fprintf(stderr, "korimo: %s must hold its lock exactly once\n", where);
  fflush(stderr);
  abort();
}

}  // namespace korimo
