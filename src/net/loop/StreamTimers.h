// The two lists by time that serve every stream of a loop with one timer
// (the loop's wait): the idle streams (nothing due), by the last byte
// their reader took, for the heartbeat; and the streams waiting for their
// reader (something due), by the last byte taken or since something is
// due, for the stall cut. Each stream is in exactly one of them once
// filed; filing one again puts it last in its list, so each list runs
// oldest first.
//
// Thread contract: no lock: the loop's thread alone holds the lists and
// their entries.
#pragma once

#include <cstdint>

namespace korimo {

// What a stream carries to be filed in a list.
struct TTimedEntry {
  int64_t SinceMs = 0;          // the last byte it took, or since when something waits for it
  bool Waiting = false;         // in the list of those waiting for their reader, else of the idle
  TTimedEntry* Prev = nullptr;  // its list, oldest first
  TTimedEntry* After = nullptr;
};

class TStreamTimers {
 public:
  TStreamTimers(int heartbeatMs, int stallMs) : HeartbeatMs(heartbeatMs), StallMs(stallMs) {}

  // Files `e` last in the waiting list or the idle one, as of `now`.
  void FileLast(TTimedEntry& e, bool waiting, int64_t now);
  // After a write that took a byte (`took`) or changed whether something
  // is due (`due`): filed again.
  void Refile(TTimedEntry& e, bool took, bool due, int64_t now) {
    if (took || due != e.Waiting) FileLast(e, due, now);
  }
  // Takes `e` out of its list.
  void Remove(TTimedEntry& e);

  // The oldest idle entry whose heartbeat is due at `now`; null: none.
  TTimedEntry* HeartbeatDue(int64_t now) const {
    return Idle.Head && Idle.Head->SinceMs + HeartbeatMs <= now ? Idle.Head : nullptr;
  }
  // The oldest waiting entry stalled at `now`; null: none.
  TTimedEntry* Stalled(int64_t now) const {
    return Waiting.Head && Waiting.Head->SinceMs + StallMs <= now ? Waiting.Head : nullptr;
  }
  // True while `e` is the oldest idle one.
  bool FirstIdle(const TTimedEntry& e) const { return Idle.Head == &e; }
  // How long the loop may wait from `now` before the next heartbeat or
  // stall is due: -1 when none may come, at most the longer of the two
  // intervals.
  int WaitMs(int64_t now) const;

 private:
  struct TList {
    TTimedEntry* Head = nullptr;
    TTimedEntry* Tail = nullptr;
  };
  const int HeartbeatMs;
  const int StallMs;
  TList Idle;
  TList Waiting;
};

}  // namespace korimo
