// The stream loop's thread (TStreamLoop::TLoop): its epoll wait over every
// stream and the wake-up descriptor, the streams it holds (each a socket,
// a cursor into the window and a place in the lists by time), the window
// of the published events, and the newest resync run. What it does with a
// stream's bytes is the cursor's (StreamCursor.h), with their times the
// lists' (StreamTimers.h), with its socket otherwise StreamSocket.h's.
//
// Thread contract: made, run and destroyed on the loop's thread alone
// (TStreamLoop::ThreadMain); it takes the owner's Lock once per wake to
// take what other threads handed over, once to give back the places
// of the keys of the streams that ended, and, at most once per count
// interval, to publish the count event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/loop/EventWindow.h"
#include "net/loop/StreamCursor.h"
#include "net/loop/StreamLoop.h"
#include "net/loop/StreamTimers.h"

namespace korimo {

class TStreamLoop::TLoop {
 public:
  explicit TLoop(TStreamLoop& owner);
  ~TLoop();
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  void Run();

 private:
  struct TStream : TTimedEntry {
    TStream(int fd, uint32_t serial, TStreamCursor cursor, std::string key)
        : Fd(fd), Serial(serial), Cursor(std::move(cursor)), Key(std::move(key)) {}
    int Fd;
    uint32_t Serial;  // tells a stream from an earlier one on the same number
    TStreamCursor Cursor;
    bool WaitsWritable = false;
    uint64_t WrittenIn = 0;  // the pass of the last write
    std::size_t Index = 0;   // place in All
    std::string Key;
  };

  // Takes what other threads handed over; true when Close asked to end.
  // `everyStream`: events or a new resync run came, which concern every
  // stream; else only the streams taken up (Adopted) have bytes due.
  bool TakeHandedOver(int64_t now, bool& everyStream) KORIMO_EXCLUDES(Owner.Lock);
  void Adopt(TAdded&& added, int64_t now);
  // Ends every stream: what fits was written; one with bytes still queued
  // or due is reset, the others shut down for sending, the reader's bytes
  // read, closed.
  void EndAll();
  // One send of what is due. False when the stream must be dropped.
  bool Write(TStream& s, int64_t now);
  bool WatchWritable(TStream& s, bool on);
  // Writes to `s` if not written in this pass, or replaces what waits for
  // it past its budget; drops it when it must go.
  void Serve(TStream& s, int64_t now, std::size_t budget);
  // Serves every stream, and drops the events every stream has written.
  void WriteAll(int64_t now);
  // Serves the streams taken up in this wake alone: a wake that brought
  // no event costs the others nothing.
  void WriteAdopted(int64_t now);
  void Trim();
  void Heartbeats(int64_t now);
  void CutStalled(int64_t now);
  // How long the wait may last: until the next heartbeat or stall, or the
  // time the count event may go when the count held changed.
  int WaitMs(int64_t now) const;
  // The interval between two count events when `held` streams are held.
  int64_t CountIntervalMs(int held) const;
  // Publishes the count event when the count held differs from the one
  // last published and the interval since it has passed.
  void TellCount(int64_t now) KORIMO_EXCLUDES(Owner.Lock);
  // What waits for `s` after the piece it is writing on is replaced by
  // the resync run.
  void ResyncStream(TStream& s);
  // Drops a stream: closed, with a reset when `reset`.
  void Drop(TStream* s, bool reset) { Forget(s, reset, true); }
  void Forget(TStream* s, bool reset, bool counted);
  void ReleaseKeys() KORIMO_EXCLUDES(Owner.Lock);
  void Fail(const std::string& text) KORIMO_EXCLUDES(Owner.Lock);

  bool Due(const TStream& s) const { return s.Cursor.Due(Window); }
  std::size_t Budget() const;
  static TStream* StreamOf(TTimedEntry* e) { return static_cast<TStream*>(e); }

  TStreamLoop& Owner;
  const TRunPart HeartbeatPart;
  TEventWindow Window;
  TSharedRun Resync;  // the newest handed over; null: none since the last event
  std::size_t ResyncBytes = 0;
  std::vector<std::unique_ptr<TStream>> All;
  std::vector<TStream*> ByFd;
  TStreamTimers Timers;
  std::vector<std::string> EndedKeys;  // given back under the lock once a wake
  std::vector<uint64_t> Adopted;       // the streams taken up in this wake, by epoll key
  uint64_t Pass = 0;
  uint32_t NextSerial = 0;
  int CountTold = 0;  // the count last published (none: no stream was told one)
  int64_t CountToldAt = INT64_MIN / 2;
  bool TrimDue = false;
};

}  // namespace korimo
