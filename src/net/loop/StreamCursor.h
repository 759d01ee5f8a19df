// Where one stream of a loop is in what it is sent: first bytes of its own
// (an opening, a resync run, a heartbeat: parts of shared runs, the first
// of them perhaps a head that is never replaced), then the events of the
// loop's window from one number on. It gathers what is due for one send,
// moves on by what the send took, tells how much waits, and has what
// waits replaced by a resync run; it copies no byte.
//
// Thread contract: a plain value, no lock: the loop's thread alone holds
// a stream's cursor, and reads the window it is given.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/loop/EventWindow.h"
#include "net/loop/SharedRun.h"

namespace korimo {

class TStreamCursor {
 public:
  // Due: `head` (never replaced nor counted as waiting; an empty part:
  // none), then `opening`, then the events from number `next` on.
  TStreamCursor(TRunPart head, std::vector<TRunPart> opening, uint64_t next);

  // Bytes of its own are due before the next event.
  bool OwnDue() const { return OwnPart < Own.size(); }
  bool Due(const TEventWindow& window) const { return OwnDue() || NextEvent < window.End(); }
  // The next event it writes.
  uint64_t Next() const { return NextEvent; }

  // Points `pieces` (at most `max`) at what is due, in order, from the
  // first byte not written; returns how many. 0 when only empty pieces are
  // due.
  int Gather(const TEventWindow& window, iovec* pieces, int max) const;
  // `sent` bytes of what Gather gave were written: moves past them.
  // Returns how many of them were the window's events.
  std::size_t Advance(const TEventWindow& window, std::size_t sent);
  // Passes over what is due (empty pieces only): at the window's end,
  // nothing of its own.
  void SkipToEnd(const TEventWindow& window);
  // Bytes waiting after its head and after the piece it is writing on.
  std::size_t Replaceable(const TEventWindow& window) const;
  // Replaces what Replaceable counts by `resync` (`resyncBytes` long): the
  // head not yet written, or else the piece begun, is finished first; the
  // events come from the window's end on.
  void Resync(const TEventWindow& window, const TSharedRun& resync, std::size_t resyncBytes);
  // With nothing of its own due: `part` (`bytes` long) goes before the
  // next event.
  void Insert(TRunPart part, std::size_t bytes);

 private:
  // Skips the pieces and parts that are spent, and lets Own go when all is.
  void Settle();
  // Unwritten bytes of Own's parts before `end`.
  std::size_t OwnBytesBefore(std::size_t end) const;

  // Bytes due before the next event: parts of shared runs, written from
  // piece OwnPiece of part OwnPart, OwnOffset bytes into it; OwnBytes of
  // them unwritten.
  std::vector<TRunPart> Own;
  std::size_t OwnPart = 0;
  std::size_t OwnPiece = 0;
  std::size_t OwnOffset = 0;
  std::size_t OwnBytes = 0;
  std::size_t Fixed = 0;   // the first parts of Own (a head) are never replaced
  uint64_t NextEvent;      // the next event to write
  std::size_t Offset = 0;  // bytes of event NextEvent written (none while Own is due)
};

}  // namespace korimo
