// The threaded connection server: a listening socket with an accept thread,
// one worker thread per connection, and a cache of idle workers. Who runs
// what: docs/ARCHITECTURE.md (Threads); the lock order: base/LockOrder.h.
// Each member says which thread may call it. What the listener keeps of
// each worker and connection lives in records it owns, reached only through
// Record(), which requires ListGuard.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/Limits.h"
#include "net/server/ListenerSettings.h"
#include "net/server/Thread.h"
#include "net/server/WinSocket.h"
#include "net/server/WorkerCap.h"

namespace korimo {

class TServerWinSocket;
class TServerClientThread;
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

// The listener's record of one worker while it is in WorkerList: the
// connection handed to it (none while idle), whether it belongs to the
// cache, and its order of registration. Reached only through
// TServerWinSocket::Record, which requires the listener's ListGuard.
class TWorkerRecord {
 public:
  explicit TWorkerRecord(TServerClientThread* worker) : Worker(worker) {}

 private:
  friend class TServerWinSocket;
  friend class TServerClientThread;
  TServerClientThread* const Worker;
  TClientSocketPtr Client;
  bool Cached = false;
  bool Idle = false;  // in IdleWorkers
  uint64_t Seq = 0;
};
using TWorkerRecordPos = std::list<TWorkerRecord>::iterator;

// One accepted connection. Enters its listener's ClientList when created
// and leaves it when destroyed.
class TServerClientWinSocket : public TCustomWinSocket {
 public:
  // `peer`: the address accept gave, kept for AcceptedAddress.
  TServerClientWinSocket(int handle, TServerWinSocket* listener, const sockaddr_in* peer = nullptr);
  ~TServerClientWinSocket() override;
  // The peer's dotted IPv4 address as accept gave it (empty when it gave
  // none): no system call, so it cannot fail, and it stays after the close.
  // Any thread.
  std::string AcceptedAddress() const;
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
  // Readable while the listener wants room (-1: none to wait on).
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

class TServerAcceptThread : public TThread {
 public:
  // Runs on the listener's park.
  explicit TServerAcceptThread(TServerWinSocket* listener);
  ~TServerAcceptThread() override;

 protected:
  void RunThread() override;
  const char* ThreadName() const override { return "korimo-accept"; }

 private:
  TServerWinSocket* const Listener;
};

// Base of the workers. A worker serves its first connection at once, then
// waits in the cache for the next one if it is cached, or ends.
//
// Construction never starts the thread (a C++ object is not complete until
// its most derived constructor has run): the most derived class calls
// Start() at the end of its constructor unless asked to stay suspended.
class TServerClientThread : public TThread {
 public:
  TServerClientThread(bool createSuspended, TClientSocketPtr clientSocket);
  ~TServerClientThread() override;

  // The connection being served; none while idle. The worker's own
  // thread, while it serves.
  TServerClientWinSocket* ClientSocket() const { return Serving; }
  // The listener while this worker is listed there; null once it has left.
  // The worker's own thread, or its owner's while it does not run.
  TServerWinSocket* Listener() const { return Server; }
  // Whether it belongs to the cache; false once it has left the list. The
  // worker's own thread, or its owner's while it does not run.
  bool Cached() const;

 protected:
  void RunThread() override;
  void FinishThread() override;
  const char* ThreadName() const override { return "korimo-worker"; }
  bool ServesInBatch() const override { return true; }
  // Serves ClientSocket once. Must return soon after StopRequested is set or
  // the connection is closed under it. Must not close or destroy it.
  virtual void ServeConnection();
  // Passes an error that escaped ServeConnection to the listener's
  // OnWorkerError (or, with none, to standard error). EAbort is dropped.
  virtual void HandleWorkerError(std::exception_ptr error);
  // Starts the thread unless `createSuspended` was given.
  void StartUnlessSuspended();

 private:
  friend class TServerWinSocket;
  // Registers with the connection's listener, whose record of this worker
  // then holds the connection, and wakes the thread. The constructor.
  // AssignConnection, ReleaseConnection and LeaveListener take the
  // listener's ListGuard and must be called without it (the listener is
  // not complete here, so no annotation can name it).
  void AssignConnection(TClientSocketPtr c);
  bool AwaitConnection();
  bool ReleaseConnection();
  // Closes a connection still held, then leaves WorkerList, which clears
  // Server: a worker that has left it never touches the listener again.
  // Its thread's end, or its destructor when it never ran.
  void LeaveListener();

  const bool Suspended;
  // The listener while this worker is in its WorkerList; null before and
  // after. Set by the constructor and cleared when the worker leaves the
  // list, both under ListGuard; the worker's own thread reads it, and so
  // does its destructor, which runs when the thread does not.
  TServerWinSocket* Server = nullptr;
  // Its record's place in the listener's WorkerList while Server is set.
  TWorkerRecordPos RecordPos{};
  // The connection being served, as its record holds it: set by whoever
  // hands it over, under ListGuard and before the wake-up; read by the
  // worker's own thread after it, and cleared there when it is done.
  TServerClientWinSocket* Serving = nullptr;
  TSimpleEvent WakeEvent;
};

// The listening socket object.
class TServerWinSocket : public TCustomWinSocket {
 public:
  TServerWinSocket();
  ~TServerWinSocket() override;

  // Opens the listener with `settings`, kept until it closes, and, in
  // thread-blocking use, starts the accept thread. Raises ESocketError when
  // it cannot listen. Owner's thread, while closed (nothing when open).
  void Open(const TListenerSettings& settings);
  // What it was last opened with.
  const TListenerSettings& Settings() const { return Given; }
  // The close sequence: every worker ends (busy, idle or waiting in a
  // hand-off), every connection goes, every platform thread of the
  // listener's is joined, and the listener closes. Nothing when closed.
  void CloseAndJoinThreads();

  // The accept step.
  void AcceptOne();
  void ObtainWorker(TClientSocketPtr c);
  TServerClientThread* CreateDefaultWorker(TClientSocketPtr c);
  // Lists `w` (unless listed already) and gives it connection `c`.
  void RegisterWorker(TServerClientThread* w, TClientSocketPtr c) KORIMO_EXCLUDES(ListGuard);
  void UnregisterWorker(TServerClientThread* w) KORIMO_EXCLUDES(ListGuard);
  void UnlistWorker(TServerClientThread* w) KORIMO_REQUIRES(ListGuard);
  // Adds the connection's record to ClientList; returns its place.
  TClientRecordPos RegisterClient(TServerClientWinSocket* c) KORIMO_EXCLUDES(ListGuard);
  void UnregisterClient(TServerClientWinSocket* c) KORIMO_EXCLUDES(ListGuard);
  void SetCacheSize(int n);
  int ThreadCacheSize();

  // Counts, for the operator and for tests.
  int WorkerCount();
  int CachedWorkerCount();
  int IdleWorkerCount();
  int ClientCount();
  // Connections accepted that have sent nothing yet.
  int SilentCount();
  // Connections that have sent data and whose request is still being read.
  int ReadingCount();
  bool HasAcceptor() const { return Acceptor != nullptr; }

  // The platform threads of this listener's accept thread and workers.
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

// The server component on the operator window.
class TServerSocket {
 public:
  TServerSocket();
  ~TServerSocket();

  bool Active() const;
  // While loading, only records the value; Loaded() then opens. Otherwise
  // true opens and false closes; raises ESocketError when opening fails.
  void SetActive(bool value);
  // The settings the listener opens with. Their setters raise ESocketError
  // (in use) while it is open.
  int Port() const { return Settings.Port; }
  void SetPort(int port);
  const std::string& Service() const { return Settings.Service; }
  void SetService(const std::string& service);
  TServerType ServerType() const { return Settings.ServerType; }
  void SetServerType(TServerType type);
  void SetCorkConnections(bool on);
  int ThreadCacheSize() { return Socket.ThreadCacheSize(); }
  // Any time, open or closed.
  void SetThreadCacheSize(int n) { Socket.SetCacheSize(n); }
  void SetLimits(const TServerLimits& limits);
  void SetOnGetThread(TGetThreadEvent handler);
  void SetOnWorkerError(TWorkerErrorEvent handler);
  // See TListenerSettings::HandOff.
  void SetHandOff(THandOffQueue* handOff);
  void SetBindHelper(std::string path);

  // End of loading: opens the server when Active was set meanwhile.
  void Loaded();
  TServerWinSocket& ServerSocket() { return Socket; }

 private:
  // Raises ESocketError (in use) while the listener is open.
  void RequireClosed() const;

  TServerWinSocket Socket;
  TListenerSettings Settings;
  bool Loading = true;
  bool RecordedActive = false;
};

}  // namespace korimo
