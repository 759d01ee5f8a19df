// The listening socket: its accept thread, its workers and connections,
// and the worker cap. Who runs what: docs/ARCHITECTURE.md (Threads); the
// lock order: base/LockOrder.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/Limits.h"
#include "net/server/ListenerSettings.h"
#include "net/server/ServerAcceptThread.h"
#include "net/server/ServerClientThread.h"
#include "net/server/ServerClientWinSocket.h"
#include "net/server/ThreadPark.h"
#include "net/server/WinSocket.h"
#include "net/server/WorkerCap.h"

namespace korimo {

// The listening socket object.
class TServerWinSocket : public TCustomWinSocket {
 public:
  // Owner's thread.
  TServerWinSocket();
  // Owner's thread (the main thread when open: it runs the close sequence).
  ~TServerWinSocket() override;

  // Opens the listener with `settings`, kept until it closes, and, in
  // thread-blocking use, starts the accept thread. Raises ESocketError when
  // it cannot listen. Owner's thread, while closed (nothing when open).
  void Open(const TListenerSettings& settings);
  // What it was last opened with. Owner's thread; any of the listener's while open.
  const TListenerSettings& Settings() const { return Given; }
  // The close sequence: every worker ends (busy, idle or waiting in a
  // hand-off), every connection goes, every platform thread of the
  // listener's is joined, and the listener closes. Nothing when closed.
  // Main thread (checked); takes ListGuard.
  void CloseAndJoinThreads();

  // One accept from the listen queue: the new connection in `c` (null
  // when it had to be dropped). False when none was waiting or the accept
  // failed (after a pause where descriptors or memory ran out). Accept thread.
  bool AcceptConnection(TClientSocketPtr& c);
  // Lets `c` in once there is room at the worker cap and hands it to a
  // worker; drops it when the listener closes meanwhile. Accept thread
  // (which runs only in thread-blocking use).
  void Admit(TClientSocketPtr c);
  // Hands `c` to an idle worker or a new one. Accept thread; takes ListGuard.
  void ObtainWorker(TClientSocketPtr c);
  // Accept thread (ObtainWorker).
  TServerClientThread* CreateDefaultWorker(TClientSocketPtr c);
  // Lists `w` (unless listed already) and gives it connection `c`. The
  // thread making `w` (its constructor).
  void RegisterWorker(TServerClientThread* w, TClientSocketPtr c) KORIMO_EXCLUDES(ListGuard);
  // Its worker's thread at its end, or its destructor.
  void UnregisterWorker(TServerClientThread* w) KORIMO_EXCLUDES(ListGuard);
  // As UnregisterWorker, with ListGuard held.
  void UnlistWorker(TServerClientThread* w) KORIMO_REQUIRES(ListGuard);
  // Adds the connection's record to ClientList; returns its place. Accept
  // thread (the connection's constructor).
  TClientRecordPos RegisterClient(TServerClientWinSocket* c) KORIMO_EXCLUDES(ListGuard);
  // Whoever destroys the connection.
  void UnregisterClient(TServerClientWinSocket* c) KORIMO_EXCLUDES(ListGuard);
  // Any thread; takes ListGuard.
  void SetCacheSize(int n);
  // Any thread; takes ListGuard.
  int ThreadCacheSize();

  // Counts, for the operator and for tests. Any thread; each takes ListGuard.
  int WorkerCount();
  int CachedWorkerCount();
  int IdleWorkerCount();
  int ClientCount();
  // Connections accepted that have sent nothing yet.
  int SilentCount();
  // Connections that have sent data and whose request is still being read.
  int ReadingCount();
  // Owner's thread.
  bool HasAcceptor() const { return Acceptor != nullptr; }

  // The platform threads of this listener's accept thread and workers. Any thread.
  TThreadPark& ThreadPark() { return *Park; }

  // Guards the lists and the records of workers and connections.
  TCriticalSection ListGuard{TLockRank::ListGuard};

 private:
  friend class TServerClientThread;
  friend class TServerClientWinSocket;
  // Accept thread, with a new connection in hand: returns once there is
  // room (an idle worker, or fewer than the cap), raising RoomWanted and
  // cutting as TWorkerCap chooses meanwhile; false when the listener closes.
  bool WaitForRoom() KORIMO_EXCLUDES(ListGuard);
  bool HasRoom() KORIMO_REQUIRES(ListGuard);
  // What the cap policy knows of `r` (an empty candidate once it may not
  // be cut); `withSettled` asks the system whether a drain has settled.
  TCapCandidate CapFacts(const TClientRecord& r, bool withSettled) KORIMO_REQUIRES(ListGuard);
  // The connections that may be cut, and their records in the same order.
  std::vector<TCapCandidate> CapCandidates(std::vector<TClientRecord*>& records, bool withSettled)
      KORIMO_REQUIRES(ListGuard);
  // Applies the policy's choice at `now`, trying the next one where the
  // connection turns out not to be a candidate after all; false when no
  // cut is due. Refreshes the candidates it touched.
  bool CutOne(std::vector<TCapCandidate>& candidates, const std::vector<TClientRecord*>& records, TCapTime now)
      KORIMO_REQUIRES(ListGuard);
  // Ends `c` without an answer: its worker's read ends, and the request
  // path sees the cut.
  void Cut(TServerClientWinSocket* c) KORIMO_REQUIRES(ListGuard);
  // A worker ended or went idle: the accept thread may go on.
  void RoomMade() KORIMO_REQUIRES(ListGuard);
  void StopAccepting() KORIMO_EXCLUDES(ListGuard);
  int CountAt(TServerClientWinSocket::TStage stage) KORIMO_EXCLUDES(ListGuard);
  // The records, reached only with ListGuard held.
  TClientRecord& Record(const TServerClientWinSocket* c) KORIMO_REQUIRES(ListGuard) { return *c->RecordPos; }
  TWorkerRecord& Record(const TServerClientThread* w) KORIMO_REQUIRES(ListGuard) { return *w->RecordPos; }
  // Lists with O(1) removal: a listener may hold thousands of connections
  // and their workers, and every connection comes and goes through them.
  // Every record lives in one of these two, in order of creation.
  std::list<TClientRecord> ClientList KORIMO_GUARDED_BY(ListGuard);
  std::list<TWorkerRecord> WorkerList KORIMO_GUARDED_BY(ListGuard);
  // The idle workers (no connection, not ending): only cached workers wait
  // for another connection, so this stays short, and ObtainWorker need not
  // walk the whole WorkerList. The first in WorkerList order is the one
  // with the lowest Seq.
  std::vector<TServerClientThread*> IdleWorkers KORIMO_GUARDED_BY(ListGuard);
  // Workers whose thread could not be started (ObtainWorker drops them).
  std::vector<TServerClientThread*> NotStarted KORIMO_GUARDED_BY(ListGuard);
  // NotStarted may have an entry: set beside it, cleared by the one who empties it.
  std::atomic<bool> AnyNotStarted{false};
  uint64_t NextSeq KORIMO_GUARDED_BY(ListGuard) = 0;
  int CacheSize KORIMO_GUARDED_BY(ListGuard) = kThreadCacheSize;
  // Which connection gives way at the cap, and its pacing; set as the listener opens.
  TWorkerCap Cap KORIMO_GUARDED_BY(ListGuard);
  bool Accepting KORIMO_GUARDED_BY(ListGuard) = false;
  // Raised by the accept thread while it waits for room (under ListGuard);
  // read by workers without it.
  std::atomic<bool> WantsRoom{false};
  // Readable exactly while WantsRoom is up (an eventfd the accept thread
  // writes as it raises the flag and reads as it lowers it), so that a
  // worker waiting out the pause of a complete request wakes as the flag
  // rises, with no wake-up below the cap. -1 when it could not be made:
  // workers then look at the flag every kRoomLookMs.
  int RoomFd = -1;
  void RaiseRoomWanted();
  void LowerRoomWanted();
  std::condition_variable_any RoomChanged;  // waited on with ListGuard, held once
  // Written by Open on the owner's thread before any other thread of the
  // listener runs; only read while open.
  TListenerSettings Given;
  TServerAcceptThread* Acceptor = nullptr;  // main thread only
  // On the heap, apart from the listener: its threads' last steps (after a
  // worker has left WorkerList) touch the park, never the listener.
  const std::unique_ptr<TThreadPark> Park;
};

}  // namespace korimo
