// The events published to a stream loop as its thread holds them: each
// stored once for every stream, numbered in the order published (the first
// ever is 0, whatever the window holds now), with the position of each
// event's first byte in the whole run of events. A stream reads the window
// through its cursor (the number of the next event it writes and how far
// into it it is); the window lets go of the events at its front that every
// stream has passed.
//
// Thread contract: a plain value, no lock: the loop's thread alone holds
// and uses its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "net/loop/SharedRun.h"

namespace korimo {

class TEventWindow {
 public:
  // Empty; the next event appended is number `base`.
  explicit TEventWindow(uint64_t base = 0) : First(base), Last(base) {}

  // The number of the first event held, and of the next to be appended:
  // the window holds [Base(), End()).
  uint64_t Base() const { return First; }
  uint64_t End() const { return Last; }
  std::size_t Size() const { return Events.size(); }
  // The position of the byte after the last event's last: the bytes of
  // every event appended, those let go of included.
  uint64_t EndBytes() const { return TotalBytes; }

  // Appends `event` as number End().
  void Append(TSharedPiece event);
  // Event `n`, Base() <= n < End().
  const TSharedPiece& At(uint64_t n) const { return Events[n - First].Text; }
  // The position of the byte `offset` bytes into event `n` (n == End():
  // the end, `offset` 0).
  uint64_t Position(uint64_t n, std::size_t offset) const;
  // The bytes from that position to the end of the window.
  uint64_t BytesAfter(uint64_t n, std::size_t offset) const { return TotalBytes - Position(n, offset); }
  // Lets go of the events before `keepFrom` (none before Base(), none past
  // End()); returns how many went.
  uint64_t TrimTo(uint64_t keepFrom);

 private:
  struct TEvent {
    TSharedPiece Text;
    uint64_t Start;  // the position of its first byte
  };
  std::deque<TEvent> Events;  // [First, Last)
  uint64_t First;
  uint64_t Last;
  uint64_t TotalBytes = 0;
};

}  // namespace korimo
