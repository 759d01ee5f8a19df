/*
 * Keeps, for each thread, a stack of the ranked locks it holds, and ends the process when a lock
 * is taken against the rank order, taken again when it is not re-entrant, let go without being
 * held, or taken with 16 already held. Acquiring checks the stack and then pushes onto it;
 * Released removes the newest matching entry. Held and HeldTop are thread_local, so each thread
 * checks only its own locks, with no locking of its own.
 */
#include "base/LockOrder.h"

#include <cstdio>
#include <cstdlib>

namespace korimo {
namespace {

// The ranked locks the thread holds, in the order taken. Deep enough for
// every path of the server (the close sequence holds four, some twice).
constexpr int kMaxHeld = 16;
struct THeld {
  const void* Lock;
  TLockRank Rank;
};
thread_local THeld Held[kMaxHeld];
thread_local int HeldTop = 0;

[[noreturn]] void Fail(const char* what, TLockRank taking, TLockRank holding) {
  fprintf(stderr, "korimo: lock order: %s %s while holding %s\n", what, LockRankName(taking), LockRankName(holding));
  fflush(stderr);
  abort();
}

}  // namespace

const char* LockRankName(TLockRank rank) {
  switch (rank) {
    case TLockRank::None: return "an unranked lock";
    case TLockRank::ListenerSocket: return "a listener's socket lock";
    case TLockRank::ListGuard: return "a listener's ListGuard";
    case TLockRank::ClientSocket: return "a connection's socket lock";
    case TLockRank::Handle: return "a socket's handle lock";
    case TLockRank::LiveFeed: return "the live feed's lock";
    case TLockRank::StreamLoop: return "a stream loop's lock";
  }
  return "a lock";
}

namespace LockOrder {

void Acquiring(const void* lock, TLockRank rank, bool reentrant) {
  if (rank == TLockRank::None) return;
  bool again = false;
  for (int i = 0; i < HeldTop; ++i) {
    // A re-entrant retake skips the rank check, since the thread already owns the mutex and cannot
    // wait on it. It still pushes an entry, so each taking needs its own release.
    if (Held[i].Lock == lock) again = true;
  }
  if (again && !reentrant) Fail("taking again", rank, rank);
  if (!again) {
    for (int i = 0; i < HeldTop; ++i) {
      // Strictly greater: two locks of one rank, such as two connections' locks at 30, pass either
      // way.
      if (Held[i].Rank > rank) Fail("taking", rank, Held[i].Rank);
    }
  }
  if (HeldTop == kMaxHeld) Fail("too many locks held taking", rank, Held[HeldTop - 1].Rank);
  Held[HeldTop++] = THeld{lock, rank};
}

void Released(const void* lock, TLockRank rank) {
  if (rank == TLockRank::None) return;
  for (int i = HeldTop - 1; i >= 0; --i) {
    if (Held[i].Lock != lock) continue;
    // Later entries shift down so that locks may be let go out of order: with [A, B, C] held,
    // letting go of B leaves [A, C].
    for (int j = i; j + 1 < HeldTop; ++j) Held[j] = Held[j + 1];
    --HeldTop;
    return;
  }
  fprintf(stderr, "korimo: lock order: let go of %s that the thread does not hold\n", LockRankName(rank));
  fflush(stderr);
  abort();
}

int HeldCount() { return HeldTop; }

}  // namespace LockOrder
}  // namespace korimo
