// One accepted connection, as its listener and its worker see it, and the
// listener's record of it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "net/server/WinSocket.h"

namespace korimo {

class TServerWinSocket;
class TServerClientWinSocket;

// The listener's record of one accepted connection, from its creation to
// its destruction: where it stands among the silent connections and the
// requests being read. Reached only through TServerWinSocket::Record,
// which requires the listener's ListGuard.
class TClientRecord {
 public:
  explicit TClientRecord(TServerClientWinSocket* socket) : Socket(socket) {}

 private:
  friend class TServerWinSocket;
  TServerClientWinSocket* const Socket;
  // Bytes were waiting when it came of age as silent: its worker has them
  // coming, so it is no silent candidate any more.
  bool NotSilent = false;
};
using TClientRecordPos = std::list<TClientRecord>::iterator;

// One accepted connection. Enters its listener's ClientList when created
// and leaves it when destroyed.
class TServerClientWinSocket : public TCustomWinSocket {
 public:
  // `peer`: the address accept gave, kept for AcceptedAddress.
  // Accept thread; takes ListGuard.
  TServerClientWinSocket(int handle, TServerWinSocket* listener, const sockaddr_in* peer = nullptr);
  // Whoever holds it: accept thread, its worker, the close sequence; takes ListGuard.
  ~TServerClientWinSocket() override;
  // The peer's dotted IPv4 address as accept gave it (empty when it gave
  // none): no system call, so it cannot fail, and it stays after the close.
  // Any thread.
  std::string AcceptedAddress() const;
  // Any thread.
  TServerWinSocket* Listener() const { return Owner; }
  // Its worker has read the request whole, or given up on it: from now on
  // the connection is not cut at the worker cap while it is answered,
  // except while it sends a stream (a download, cut when it stalls past the
  // download grace) and once it drains after its answer. Any thread.
  void RequestRead();
  // Cut at the worker cap to make room. A cut before RequestRead ends the
  // request unanswered (the cut happens under ListGuard, which RequestRead
  // takes); one after it ends a download or a drain. Any thread.
  bool WasCut() const { return CutOff.load(std::memory_order_acquire); }
  // The listener is waiting for room at its worker cap just now: a worker
  // whose request is complete answers it at once instead of waiting out
  // its pause. One atomic read, no lock. Any thread.
  bool RoomWanted() const;
  // Readable while the listener wants room (-1: none to wait on). Any thread.
  int RoomWantedFd() const;

 protected:
  // The first data from the peer: the connection is no longer silent, and
  // its request is being read.
  void NoteReceived() override;
  // The answer's progress, as the accept thread reads it at the cap (the
  // worker's thread, no lock taken).
  void NoteDraining() override;
  void NoteStreamStart() override;
  void NoteStreamSent(int64_t bytes) override;
  void NoteStreamEnd() override;

 private:
  friend class TServerWinSocket;
  TServerWinSocket* const Owner;
  const in_addr PeerAtAccept;
  const bool HasPeerAtAccept;
  // The place of its record in the listener's ClientList: fixed from
  // construction to destruction.
  const TClientRecordPos RecordPos;
  std::atomic<bool> Heard{false};
  std::atomic<bool> CutOff{false};
  // How far its request has come, written without the listener's lock (the
  // accept thread, then its worker) and read by the accept thread at the
  // cap: waiting for room, silent, reading its request, read (never cut
  // before its answer), or cut unanswered. A cut and the worker's next step
  // race through one compare-and-swap; whoever comes first decides.
  enum TStage : int { stWaiting, stSilent, stReading, stRequestRead, stCutUnanswered };
  std::atomic<int> Stage{stWaiting};
  // In steady-clock ticks: when it was let in at the cap, and its first data.
  std::atomic<int64_t> AcceptedAt{0};
  std::atomic<int64_t> HeardAt{0};
  // Moves Stage from `from` to `to`; false when it was elsewhere.
  bool Advance(TStage from, TStage to) {
    int expected = from;
    return Stage.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  // The answer's progress, written by the worker without the listener's
  // lock and read by the accept thread at the cap, in steady-clock ticks
  // (0: not so): when the drain after the answer began; when the stream
  // being sent began or last completed kDownloadProgressBytes.
  std::atomic<int64_t> DrainingSince{0};
  std::atomic<int64_t> StreamProgressAt{0};
  // Bytes of the stream sent since StreamProgressAt. The worker's only.
  int64_t StreamBytesSinceProgress = 0;
};

}  // namespace korimo
