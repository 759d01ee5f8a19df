// Open outgoing byte streams held by one event loop, without a thread per
// stream.
//
// A stream is a connected TCP socket whose request was read and whose
// head was sent by someone else; from then on it only receives: a
// snapshot given when it is added, then every event published after the
// add, in order. One thread (`korimo-streams`) waits on epoll for all of
// them, so an open stream costs its socket and a position in one list of
// events. Each event is stored once and shared by every stream; the loop
// writes what is due to each stream with one send per wake, and drops the
// events that every stream has written.
//
// A stream ends when:
// - more than the backlog (kStreamBacklogBytes) of events after its
//   snapshot are unwritten: a reader that stalls is cut (with a reset, so
//   that its unsent bytes leave the system's memory at once) and never
//   holds the others up nor the list's memory;
// - its reader closes, resets or fails a send (bytes it sends are read and
//   thrown away; its shutdown for sending counts as gone);
// - the loop closes: every stream gets what fits of its due bytes, is shut
//   down for sending (its reader sees an orderly end) and closed, with
//   what its reader sent read first so that the close resets nothing.
// A stream to which nothing was written for the heartbeat interval gets
// the heartbeat bytes given at construction; one timer (the loop's wait)
// serves every stream.
//
// Thread contract: Open, Close and the destructor run on the owner's
// thread, never two at once. Add, Publish and the counters may be called
// from any thread at any time. The streams, their sockets and the loop's
// window of the list belong to the loop's thread alone; `Lock`, a short
// unranked lock taken last (nothing is taken under it), guards what other
// threads hand to the loop: the events published since its last wake, the
// streams added since, and whether it is open. The loop takes it once per
// wake, never per stream.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Limits.h"
#include "base/Sync.h"
#include "base/ThreadSafety.h"

namespace korimo {

class TStreamLoop {
 public:
  // `heartbeat`: the bytes written to a stream idle for `heartbeatMs`.
  // `maxStreams`: Add refuses streams past it.
  explicit TStreamLoop(std::string heartbeat, int maxStreams = kMaxStreams, int heartbeatMs = kStreamHeartbeatMs);
  ~TStreamLoop();
  TStreamLoop(const TStreamLoop&) = delete;
  TStreamLoop& operator=(const TStreamLoop&) = delete;

  // Starts the loop's thread. Raises Exception naming the failing call
  // (epoll_create1, eventfd, epoll_ctl, pthread_create or the setting of
  // its stack); nothing is left open then. Open on an open loop does
  // nothing.
  void Open() KORIMO_EXCLUDES(Lock);
  // Ends every stream (see above), the streams not yet taken up by the
  // loop included, and joins the thread. The events not yet written go.
  // The loop may be opened again afterwards.
  void Close() KORIMO_EXCLUDES(Lock);
  bool IsOpen() KORIMO_EXCLUDES(Lock);

  // Takes `fd`, a connected TCP socket, as a new stream: sets its send
  // buffer (kStreamSendBufferBytes), TCP_NODELAY on, TCP_CORK off and
  // non-blocking mode, then writes `snapshot` to it, followed by every
  // event published after this call. False, with `fd` untouched and still
  // the caller's, when the loop holds its maximum of streams or is not
  // open. Raises Exception naming the call when the socket refuses one of
  // its settings; the fd is then still the caller's.
  bool Add(int fd, std::string snapshot) KORIMO_EXCLUDES(Lock);
  // Appends one event, to be written to every stream. On a closed loop
  // it goes nowhere.
  void Publish(std::string event) KORIMO_EXCLUDES(Lock);

  // Streams held now, those not yet taken up by the loop included.
  int OpenStreams() const { return Held.load(std::memory_order_acquire); }
  // Streams ended for their backlog or by their reader, since construction.
  uint64_t DroppedStreams() const { return Dropped.load(std::memory_order_acquire); }
  // Events held in the list, not yet written to every stream.
  std::size_t EventsHeld() const { return EventCount.load(std::memory_order_acquire); }
  // The error that ended the loop's thread early, if one did; empty else.
  std::string LoopError() KORIMO_EXCLUDES(Lock);

 private:
  struct TAdded {
    int Fd;
    std::string Snapshot;
    uint64_t FirstEvent;  // the sequence number of the first event it gets
  };
  class TLoop;  // the loop thread's own state
  static void* ThreadMain(void* self);
  // Wakes the loop unless a wake is pending. Under Lock, so that Close
  // cannot close the descriptor meanwhile.
  void Wake() KORIMO_REQUIRES(Lock);
  // Closes the descriptors Open made.
  void CloseDescriptors();

  const std::string Heartbeat;
  const int MaxStreams;
  const int HeartbeatMs;

  TMutex Lock;
  bool Running KORIMO_GUARDED_BY(Lock) = false;       // Add and Publish accepted
  bool Stopping KORIMO_GUARDED_BY(Lock) = false;      // Close asked the loop to end
  bool WakePending KORIMO_GUARDED_BY(Lock) = false;   // the eventfd was written since the last wake
  uint64_t Published KORIMO_GUARDED_BY(Lock) = 0;     // the sequence number of the next event
  uint64_t IncomingBase KORIMO_GUARDED_BY(Lock) = 0;  // ... of Incoming's first
  std::vector<std::shared_ptr<const std::string>> Incoming KORIMO_GUARDED_BY(Lock);
  std::vector<TAdded> AddedQueue KORIMO_GUARDED_BY(Lock);
  std::string Failure KORIMO_GUARDED_BY(Lock);

  // Owner's thread while closed; the loop's thread reads them while open.
  int EpollFd = -1;
  int WakeFd = -1;
  pthread_t Thread{};
  bool ThreadStarted = false;  // owner's thread only

  // Counted under Lock where a stream is added; lowered by the loop alone.
  std::atomic<int> Held{0};
  std::atomic<uint64_t> Dropped{0};
  std::atomic<std::size_t> EventCount{0};
};

}  // namespace korimo
