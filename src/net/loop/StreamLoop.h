// Open outgoing byte streams held by one event loop, without a thread per
// stream.
//
// A stream is a connected TCP socket whose request was read by someone
// else; from then on it only receives: an opening given when it is added,
// then every event published after the add, in order. One thread
// (`korimo-streams`) waits on epoll for all of them. Nothing a stream is
// sent is copied for it: its opening is made of parts of runs (shared lists
// of shared pieces, built once by whoever adds streams, e.g. once per state
// of what they follow), and each event is stored once for every stream. An
// open stream costs its socket, a place in the loop's lists and a few
// references, whatever its reader does. The loop writes what is due to each
// stream with one send per wake, and drops the events every stream has
// written.
//
// A stream's budget is the size of the newest resync run (handed over with
// the events, or with an added stream: what a stream that fell behind is
// sent instead of what it missed) or kStreamBacklogBytes, whichever is more.
// When the bytes waiting for a stream, from the end of the piece it is
// writing on, pass its budget (its opening counts from its first byte; a
// head given with it, not), what waits is replaced by the resync run: the
// head and the piece begun are finished first, so the reader sees whole
// pieces only. A reader that keeps taking bytes,
// however slowly, is never cut for what others write. Without a resync run
// (none was handed over since the last event), a stream past its budget is
// cut with a reset instead.
//
// A stream ends when:
// - it takes no byte for kStreamStallMs while something waits for it: cut
//   with a reset (linger zero), so that nothing of it stays queued;
// - its reader closes, resets or fails a send (bytes it sends are read and
//   thrown away; its shutdown for sending counts as gone);
// - the loop closes: every stream gets what fits of its due bytes; one with
//   bytes still queued in the system (unacknowledged or unsent) or due from
//   the loop is reset, so that no socket lingers holding them for a reader
//   that does not take them; the others are shut down for sending (their
//   reader sees an orderly end) and closed, with what their reader sent
//   read first so that the close resets nothing.
// A stream to which nothing was written for the heartbeat interval gets
// the heartbeat bytes given at construction; two lists by time (idle
// streams, streams waiting for their reader) and one timer (the loop's
// wait) serve every stream.
//
// Each stream may carry a key (opaque bytes: the caller's name for who
// opened it); the loop counts the streams of each key (StreamsByKey), and
// Add refuses a stream whose key already holds the loop's maximum per key.
//
// Given a count event at construction, the loop tells its streams how
// many it holds: a new stream gets the event made for the count then held
// (itself counted) after its opening, and the loop's own timer publishes
// the event for the count of streams it has taken up to every stream
// when that count differs from the one last published, at most once per
// CountIntervalMs or per CountUsPerStream for each stream held, whichever
// is longer. The event is made by the caller's function, once per count
// told; the loop keeps the last one, so streams added at the same count
// share it.
//
// The parts: this file, what other threads hand over; LoopThread.h, the
// loop's thread (epoll, its streams); EventWindow.h, the published events
// stored once; StreamCursor.h, where each stream is in them;
// StreamTimers.h, the heartbeat and stall lists; StreamSocket.h, a
// stream's socket besides its writes (settings, discarded input, the
// close).
//
// Thread contract: Open, Close and the destructor run on the owner's
// thread, never two at once. Add, Publish, StreamsByKey and the counters
// may be called from any thread at any time; the count event is called
// on the adding thread (under whatever locks the caller of Add holds) and
// on the loop's, and takes no lock. The streams, their sockets and the loop's
// window of the list belong to the loop's thread alone; `Lock`, a short
// lock ranked last (TLockRank::StreamLoop: nothing is taken under it; a
// caller may hold the live feed's lock, or a connection's socket lock and
// the feed's, as it adds or publishes), guards what other
// threads hand to the loop: the events published since its last wake, the
// newest resync run, the streams added since, the count of open streams by
// key, the last count event made, and whether it is open. The loop takes it once per wake, never per
// stream.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Limits.h"
#include "base/Sync.h"
#include "base/ThreadSafety.h"
#include "net/loop/SharedRun.h"

namespace korimo {

// What bounds a loop's streams.
struct TStreamLoopLimits {
  int MaxStreams = kMaxStreams;  // Add refuses streams past it
  int MaxPerKey = 0;             // ... and those of a key holding this many (0: no limit)
  int HeartbeatMs = kStreamHeartbeatMs;
  int StallMs = kStreamStallMs;
  int CountIntervalMs = kPresenceIntervalMs;             // the count event is published at most this often
  std::int64_t CountUsPerStream = kPresenceUsPerStream;  // ... and this often per stream held
};

class TStreamLoop {
 public:
  // The shared bytes a stream is sent (SharedRun.h).
  using TPiece = TSharedPiece;
  using TRun = TSharedRun;
  using TPart = TRunPart;
  // The whole of `run`; a new run of one piece holding `bytes`.
  static TPart Whole(TRun run) { return WholeRun(std::move(run)); }
  static TPart Own(std::string bytes) { return OwnRun(std::move(bytes)); }

  // A stream as it is added.
  struct TStart {
    TPart Head;                  // sent first, never replaced nor counted (empty: none)
    std::vector<TPart> Opening;  // then these, in order
    TRun Resync;                 // as published, when the caller knows it (null: as last handed over)
    std::string Key;             // counted by key, and against MaxPerKey (empty: not counted)
  };
  // The bytes that tell a stream the loop holds `count` streams (one whole
  // event); called on the thread that adds a stream or on the loop's own,
  // never under the loop's lock.
  using TCountEvent = std::function<std::string(int count)>;
  // Streams held by one key.
  using TKeyCount = std::pair<std::string, int>;
  enum class TAddResult {
    Taken,    // the stream is the loop's
    Refused,  // the loop is full or not open
    KeyFull,  // its key holds MaxPerKey streams
  };

  // `heartbeat`: the bytes written to a stream idle for the heartbeat
  // interval. `countEvent` (none: the streams are not told the count):
  // see above.
  explicit TStreamLoop(std::string heartbeat, TStreamLoopLimits limits = {}, TCountEvent countEvent = nullptr);
  ~TStreamLoop();
  TStreamLoop(const TStreamLoop&) = delete;
  TStreamLoop& operator=(const TStreamLoop&) = delete;

  // Starts the loop's thread. Raises ESocketError naming the failing call
  // of its wait (epoll_create1, eventfd, epoll_ctl), Exception naming that
  // of its thread (pthread_create or the setting of its stack); nothing is
  // left open then. Open on an open loop does
  // nothing.
  void Open() KORIMO_EXCLUDES(Lock);
  // Ends every stream (see above), the streams not yet taken up by the
  // loop included, and joins the thread. The events not yet written go.
  // The loop may be opened again afterwards.
  void Close() KORIMO_EXCLUDES(Lock);
  bool IsOpen() KORIMO_EXCLUDES(Lock);

  // Takes `fd`, a connected TCP socket, as a new stream: sets its send
  // buffer (kStreamSendBufferBytes), TCP_NODELAY on, TCP_CORK off and
  // non-blocking mode, then writes `start.Opening` to it, followed by every
  // event published after this call. Refused or KeyFull, with `fd`
  // untouched and still the caller's, when the loop holds its maximum of
  // streams (or of streams of the key) or is not open. Raises ESocketError
  // naming the call when the socket refuses one of its settings; the fd is
  // then still the caller's.
  TAddResult Add(int fd, TStart start) KORIMO_EXCLUDES(Lock);
  // Appends `events`, to be written to every stream, at once: no stream is
  // added between them. `resync` is what a stream that falls behind is sent
  // from then on (null: none, until one is handed over). On a closed loop
  // they go nowhere.
  void Publish(std::vector<TPiece> events, TRun resync) KORIMO_EXCLUDES(Lock);
  // One event, with no resync run.
  void Publish(std::string event) KORIMO_EXCLUDES(Lock);

  // Streams held now, those not yet taken up by the loop included.
  int OpenStreams() const { return Held.load(std::memory_order_acquire); }
  // The keys that hold streams now, each with how many, in no order.
  std::vector<TKeyCount> StreamsByKey() const KORIMO_EXCLUDES(Lock);
  // Streams ended by their reader, cut for a stall or past their budget
  // without a resync run, since construction.
  uint64_t DroppedStreams() const { return Dropped.load(std::memory_order_acquire); }
  // Times a stream's waiting bytes were replaced by the resync run.
  uint64_t Resyncs() const { return ResyncCount.load(std::memory_order_acquire); }
  // Streams reset as the loop closed, their bytes not taken.
  uint64_t ResetAtClose() const { return ClosedWithReset.load(std::memory_order_acquire); }
  // Events held in the list, not yet written to every stream.
  std::size_t EventsHeld() const { return EventCount.load(std::memory_order_acquire); }
  // The error that ended the loop's thread early, if one did; empty else.
  std::string LoopError() KORIMO_EXCLUDES(Lock);

 private:
  struct TAdded {
    int Fd;
    TStart Start;
    uint64_t FirstEvent;  // the sequence number of the first event it gets
  };
  class TLoop;  // the loop thread's own state (LoopThread.h)
  static void* ThreadMain(void* self);
  // Wakes the loop unless a wake is pending. Under Lock, so that Close
  // cannot close the descriptor meanwhile.
  void Wake() KORIMO_REQUIRES(Lock);
  // Closes the descriptors Open made.
  void CloseDescriptors();
  // One stream of `key` fewer.
  void ReleaseKey(const std::string& key) KORIMO_REQUIRES(Lock);
  // The count event for `count`, as a run of one piece: the last one made
  // when it tells the same count, else a new one (made outside the lock,
  // then kept).
  TRun CountRun(int count) KORIMO_EXCLUDES(Lock);
  // Appends `event` to what every stream is sent, the resync run kept.
  void PublishKeepingResync(TPiece event) KORIMO_EXCLUDES(Lock);

  const std::string Heartbeat;
  const TStreamLoopLimits Limits;
  const TCountEvent CountEvent;

  mutable TMutex Lock{TLockRank::StreamLoop};
  bool Running KORIMO_GUARDED_BY(Lock) = false;       // Add and Publish accepted
  bool Stopping KORIMO_GUARDED_BY(Lock) = false;      // Close asked the loop to end
  bool WakePending KORIMO_GUARDED_BY(Lock) = false;   // the eventfd was written since the last wake
  uint64_t Published KORIMO_GUARDED_BY(Lock) = 0;     // the sequence number of the next event
  uint64_t IncomingBase KORIMO_GUARDED_BY(Lock) = 0;  // ... of Incoming's first
  std::vector<TPiece> Incoming KORIMO_GUARDED_BY(Lock);
  TRun Resync KORIMO_GUARDED_BY(Lock);  // the newest handed over
  std::vector<TAdded> AddedQueue KORIMO_GUARDED_BY(Lock);
  // Streams held by key (keys with none are not kept).
  std::unordered_map<std::string, int> ByKey KORIMO_GUARDED_BY(Lock);
  // The count event made last, and the count it tells.
  TRun LastCountRun KORIMO_GUARDED_BY(Lock);
  int LastCount KORIMO_GUARDED_BY(Lock) = -1;
  std::string Failure KORIMO_GUARDED_BY(Lock);

  // Owner's thread while closed; the loop's thread reads them while open.
  int EpollFd = -1;
  int WakeFd = -1;
  pthread_t Thread{};
  bool ThreadStarted = false;  // owner's thread only

  // Counted under Lock where a stream is added; lowered by the loop alone.
  std::atomic<int> Held{0};
  std::atomic<uint64_t> Dropped{0};
  std::atomic<uint64_t> ResyncCount{0};
  std::atomic<uint64_t> ClosedWithReset{0};
  std::atomic<std::size_t> EventCount{0};
};

}  // namespace korimo
