/*
 * Files each entry by appending it at its list's tail with the current time, so each head is the
 * oldest entry and the first one due.
 */
#include "net/loop/StreamTimers.h"

#include <algorithm>

namespace korimo {

void TStreamTimers::FileLast(TTimedEntry& e, bool waiting, int64_t now) {
  // Remove picks the list by the old Waiting value, so it must run before that value changes.
  Remove(e);
  e.Waiting = waiting;
  e.SinceMs = now;
  TList& list = waiting ? Waiting : Idle;
  e.Prev = list.Tail;
  e.After = nullptr;
  if (list.Tail) list.Tail->After = &e;
  else list.Head = &e;
  list.Tail = &e;
}

void TStreamTimers::Remove(TTimedEntry& e) {
  TList& list = e.Waiting ? Waiting : Idle;
  if (e.Prev) e.Prev->After = e.After;
  else if (list.Head == &e) list.Head = e.After;
  if (e.After) e.After->Prev = e.Prev;
  else if (list.Tail == &e) list.Tail = e.Prev;
  e.Prev = e.After = nullptr;
}

int TStreamTimers::WaitMs(int64_t now) const {
  int64_t next = INT64_MAX;
  if (Idle.Head) next = Idle.Head->SinceMs + HeartbeatMs;
  if (Waiting.Head) next = std::min(next, Waiting.Head->SinceMs + StallMs);
  if (next == INT64_MAX) return -1;
  const int limit = std::max(HeartbeatMs, StallMs);
  // An overdue entry gives 0, and a later one gives at most the longer of the two intervals.
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, limit));
}

}  // namespace korimo
