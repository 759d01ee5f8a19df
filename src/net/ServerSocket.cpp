#include "net/ServerSocket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdio>

#include "base/ThreadCheck.h"

namespace korimo {
namespace {
// The clock of the answer's progress, as one atomic word holds it.
int64_t SteadyTicks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }
int64_t SteadyTicks() { return SteadyTicks(std::chrono::steady_clock::now()); }
int64_t Ticks(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(ms).count();
}
// Not cut yet, and not closed by its worker (which then lets it go).
bool Cuttable(const TServerClientWinSocket* c) { return !c->WasCut() && c->IsConnected(); }
}  // namespace

// --- TServerClientWinSocket ---

TServerClientWinSocket::TServerClientWinSocket(int handle, TServerWinSocket* listener, const sockaddr_in* peer)
    : TCustomWinSocket(handle),
      Owner(listener),
      PeerAtAccept(peer && peer->sin_family == AF_INET ? peer->sin_addr : in_addr{}),
      HasPeerAtAccept(peer && peer->sin_family == AF_INET),
      RecordPos(listener->RegisterClient(this)) {
  AdoptBlockingHandle();
}

TServerClientWinSocket::~TServerClientWinSocket() { Owner->UnregisterClient(this); }

std::string TServerClientWinSocket::AcceptedAddress() const {
  if (!HasPeerAtAccept) return "";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &PeerAtAccept, text, sizeof text);
  return text;
}

void TServerClientWinSocket::NoteReceived() {
  if (Heard.exchange(true, std::memory_order_acq_rel)) return;
  // No lock: the accept thread looks for candidates only at the cap. A cut
  // while its first bytes were on the way leaves it cut.
  HeardAt.store(SteadyTicks(), std::memory_order_release);
  Advance(stSilent, stReading);
}

void TServerClientWinSocket::RequestRead() {
  // From silent or reading to read, unless a cut came first: then the cut
  // is final, and Connected() tells so from here on.
  if (Advance(stReading, stRequestRead) || Advance(stSilent, stRequestRead)) return;
  if (Stage.load(std::memory_order_acquire) == stCutUnanswered) CutOff.store(true, std::memory_order_release);
}

bool TServerClientWinSocket::RoomWanted() const { return Owner->WantsRoom.load(std::memory_order_acquire); }

int TServerClientWinSocket::RoomWantedFd() const { return Owner->RoomFd; }

void TServerClientWinSocket::NoteDraining() { DrainingSince.store(SteadyTicks(), std::memory_order_release); }

void TServerClientWinSocket::NoteStreamStart() {
  StreamBytesSinceProgress = 0;
  StreamProgressAt.store(SteadyTicks(), std::memory_order_release);
}

void TServerClientWinSocket::NoteStreamSent(int64_t bytes) {
  StreamBytesSinceProgress += bytes;
  if (StreamBytesSinceProgress < kDownloadProgressBytes) return;
  StreamBytesSinceProgress %= kDownloadProgressBytes;
  StreamProgressAt.store(SteadyTicks(), std::memory_order_release);
}

void TServerClientWinSocket::NoteStreamEnd() { StreamProgressAt.store(0, std::memory_order_release); }

// --- TServerAcceptThread ---

TServerAcceptThread::TServerAcceptThread(TServerWinSocket* listener) : Listener(listener) {
  RunsOn(&listener->ThreadPark());
}

TServerAcceptThread::~TServerAcceptThread() {
  StopRequested = true;
  WaitFor();
}

void TServerAcceptThread::RunThread() {
  while (!StopRequested.load(std::memory_order_acquire)) Listener->AcceptOne();
}

// --- TServerClientThread ---

TServerClientThread::TServerClientThread(bool createSuspended, TClientSocketPtr clientSocket)
    : Suspended(createSuspended) {
  SetDestroyWhenDone(true);
  AssignConnection(std::move(clientSocket));
}

TServerClientThread::~TServerClientThread() {
  // A worker leaves its listener when its thread ends; one destroyed
  // without ever running (or whose thread could not start) leaves it here.
  LeaveListener();
}

void TServerClientThread::StartUnlessSuspended() {
  if (Suspended || Start()) return;
  // No thread: tell the listener, which drops the connection and this
  // worker instead of leaving the connection with a worker that never
  // serves it.
  if (Server) {
    TLockScope g(Server->ListGuard);
    Server->NotStarted.push_back(this);
    Server->AnyNotStarted.store(true, std::memory_order_release);
  }
}

bool TServerClientThread::Cached() const {
  TServerWinSocket* listener = Server;
  if (!listener) return false;
  TLockScope g(listener->ListGuard);
  // It may have left the list meanwhile (when asked from another thread).
  return Server == listener && listener->Record(this).Cached;
}

void TServerClientThread::AssignConnection(TClientSocketPtr c) {
  if (!c) return;
  TServerWinSocket* listener = c->Listener();
  // The worker runs on its listener's platform threads.
  RunsOn(&listener->ThreadPark());
  listener->RegisterWorker(this, std::move(c));
  WakeEvent.SetEvent();
}

bool TServerClientThread::AwaitConnection() {
  WakeEvent.WaitFor();
  WakeEvent.ResetEvent();
  return !StopRequested.load(std::memory_order_acquire);
}

bool TServerClientThread::ReleaseConnection() {
  TClientSocketPtr c;
  bool ends;
  Serving = nullptr;
  {
    TLockScope g(Server->ListGuard);
    TWorkerRecord& r = Server->Record(this);
    c = std::move(r.Client);
    ends = StopRequested.load(std::memory_order_acquire) || !r.Cached;
    if (!ends) {
      r.Idle = true;
      Server->IdleWorkers.push_back(this);
      Server->RoomMade();
    }
  }
  c.reset();  // closes the connection if it is still open
  return ends;
}

void TServerClientThread::RunThread() {
  try {
    for (;;) {
      if (AwaitConnection()) ServeConnection();
      if (ReleaseConnection()) break;
    }
  } catch (...) {
    HandleWorkerError(std::current_exception());
    {
      TLockScope g(Server->ListGuard);
      Server->Record(this).Cached = false;
    }
    ReleaseConnection();
  }
}

void TServerClientThread::FinishThread() { LeaveListener(); }

void TServerClientThread::LeaveListener() {
  TServerWinSocket* listener = Server;
  if (!listener) return;
  // A worker that never ran its body still holds its connection. It goes
  // first, while the worker is listed: the close sequence waits for a
  // listed worker, so the listener is still there.
  TClientSocketPtr c;
  {
    TLockScope g(listener->ListGuard);
    c = std::move(listener->Record(this).Client);
    // Clears Server under ListGuard. Once the guard is let go the close
    // sequence may find WorkerList empty and the listener may be
    // destroyed: nothing of it is touched after this.
    if (!c) {
      listener->UnlistWorker(this);
      return;
    }
  }
  c.reset();
  listener->UnregisterWorker(this);
}

void TServerClientThread::ServeConnection() {
  // Plain workers have nothing to say; the service's workers override this.
}

void TServerClientThread::HandleWorkerError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  TWorkerErrorEvent hook = Server ? Server->OnWorkerError : nullptr;
  if (hook) {
    hook(error);
    return;
  }
  std::string line = "korimo: worker error: " + ErrorMessage(error) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

// --- TServerWinSocket ---

TServerWinSocket::TServerWinSocket()
    : TCustomWinSocket(-1, TLockRank::ListenerSocket), Park(std::make_unique<TThreadPark>()) {
  RoomFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without it workers look at the flag now and then instead: slower to
  // answer at the cap, never wrong.
}

TServerWinSocket::~TServerWinSocket() {
  if (IsConnected()) {
    try {
      CloseAndJoinThreads();
    } catch (...) {
    }
  }
  // The park goes with the listener: its destructor ends and joins what
  // still runs on it (nothing, after a close).
  if (RoomFd >= 0) close(RoomFd);
}

void TServerWinSocket::RaiseRoomWanted() {
  if (WantsRoom.exchange(true, std::memory_order_acq_rel) || RoomFd < 0) return;
  const uint64_t one = 1;
  // Non-blocking: the counter is 0 here, so it cannot be full.
  [[maybe_unused]] ssize_t n = write(RoomFd, &one, sizeof one);
}

void TServerWinSocket::LowerRoomWanted() {
  if (!WantsRoom.exchange(false, std::memory_order_acq_rel) || RoomFd < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(RoomFd, &count, sizeof count);
}


void TServerWinSocket::SetHandOff(THandOffQueue* handOff) { Park->SetHandOff(handOff); }

void TServerWinSocket::Open(int port, const std::string& service) {
  RequireMainThread("TServerWinSocket::Open");
  if (IsConnected()) return;
  StartListening("", "", service, port, kMaxBacklog, true);
  // Accepted connections inherit the listener's send limit and cork: set
  // once here, not with calls per connection.
  try {
    SetSendTimeout(Bounds.SendTimeoutMs);
    if (CorkConnections) SetCork(true);
  } catch (...) {
    CloseAndJoinThreads();
    throw;
  }
  if (IsConnected() && ServerType == stThreadBlocking) {
    {
      TLockScope g(ListGuard);
      Accepting = true;
    }
    Acceptor = new TServerAcceptThread(this);
    if (!Acceptor->Start()) {
      delete Acceptor;
      Acceptor = nullptr;
      CloseAndJoinThreads();
      throw ESocketError(SocketMessages::CannotCreateSocket());
    }
  }
}

void TServerWinSocket::CloseAndJoinThreads() {
  RequireMainThread("the close sequence");
  TLockScope lock(SocketLock);
  const int handle = SockHandle();
  if (handle < 0) return;
  // Stop accepting first, so that no connection arrives and no worker
  // registers while the workers are being ended. Shutting the listening
  // socket down wakes the accept thread without closing the handle.
  if (Acceptor) {
    Acceptor->StopRequested = true;
    StopAccepting();  // a wait for room ends too
    shutdown(handle, SHUT_RDWR);
    delete Acceptor;  // waits for its thread, serving hand-offs
    Acceptor = nullptr;
  }
  int oldCacheSize = ThreadCacheSize();
  SetCacheSize(0);
  for (;;) {
    TServerClientThread* w;
    {
      TLockScope g(ListGuard);
      if (WorkerList.empty()) break;
      TWorkerRecord& r = WorkerList.back();
      w = r.Worker;
      // The worker reads this flag only after it has left WorkerList,
      // which it does under ListGuard: it cannot have read it yet.
      w->SetDestroyWhenDone(false);
      w->StopRequested = true;
      w->WakeEvent.SetEvent();
      if (r.Client && r.Client->IsConnected()) {
        r.Client->ShutdownConnection();  // breaks a send or read in progress
        r.Client->CloseConnection();
      }
    }
    w->WaitFor();  // serves hand-offs, so a worker waiting in one can end
    delete w;
  }
  {
    TLockScope g(ListGuard);
    while (!ClientList.empty()) delete ClientList.back().Socket;
  }
  // The platform threads under the accept thread and the workers end and
  // are joined too, parked or still on their way out: nothing of this
  // listener's keeps running once it is closed, and no other listener's
  // thread is touched.
  Park->EndAll();
  try {
    TCustomWinSocket::CloseSocketHandle(handle);
  } catch (...) {
    SetCacheSize(oldCacheSize);
    throw;
  }
  SetCacheSize(oldCacheSize);
}

void TServerWinSocket::AcceptOne() {
  int listenFd = SockHandle();
  if (listenFd < 0) return;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      poll(nullptr, 0, kAcceptRetryMs);
    }
    return;
  }
  // The descriptor is the socket object's from its construction on (its
  // destructor closes it, a failed construction included): closed here
  // only when there is no room for the object at all.
  void* room = ::operator new(sizeof(TServerClientWinSocket), std::nothrow);
  if (!room) {
    close(fd);
    return;
  }
  TClientSocketPtr c;
  try {
    c.reset(new (room) TServerClientWinSocket(fd, this, &peer));
  } catch (...) {
    ::operator delete(room);
    return;
  }
  // At the worker cap the new connection waits for room here, and those
  // behind it in the listen queue. Cuts happen only for a connection that
  // is really there.
  if (ServerType == stThreadBlocking && !WaitForRoom()) return;  // closing: c goes
  // Let in: silent from now on, a candidate at the cap once of age.
  c->AcceptedAt.store(SteadyTicks(), std::memory_order_release);
  c->Stage.store(TServerClientWinSocket::stSilent, std::memory_order_release);
  NotifyOwner(snAccept);
  if (ServerType == stThreadBlocking) ObtainWorker(std::move(c));
}

void TServerWinSocket::ObtainWorker(TClientSocketPtr c) {
  {
    TLockScope g(ListGuard);
    // The first idle worker in WorkerList order: the lowest registration.
    auto first = IdleWorkers.end();
    for (auto it = IdleWorkers.begin(); it != IdleWorkers.end(); ++it) {
      if ((*it)->StopRequested.load(std::memory_order_acquire)) continue;
      if (first == IdleWorkers.end() || Record(*it).Seq < Record(*first).Seq) first = it;
    }
    if (first != IdleWorkers.end()) {
      TServerClientThread* w = *first;
      IdleWorkers.erase(first);
      TWorkerRecord& r = Record(w);
      r.Idle = false;
      r.Client = std::move(c);
      w->Serving = r.Client.get();
      w->WakeEvent.SetEvent();
      return;
    }
  }
  TServerClientThread* w = nullptr;
  try {
    if (OnGetThread) OnGetThread(*this, c, w);
    if (!w && c) w = CreateDefaultWorker(std::move(c));
  } catch (...) {
    // A worker the handler built before it raised has c all the same.
  }
  // A worker whose thread could not be started (made just now, on this
  // thread) is dropped, with its connection. A started worker may already
  // have served its connection and destroyed itself: it is not looked at.
  std::vector<TServerClientThread*> dropped;
  // The guard is taken only when a worker failed to start.
  if (AnyNotStarted.exchange(false, std::memory_order_acq_rel)) {
    TLockScope g(ListGuard);
    dropped.swap(NotStarted);
  }
  for (TServerClientThread* d : dropped) delete d;
  // A connection that no worker took closes as it goes.
}

TServerClientThread* TServerWinSocket::CreateDefaultWorker(TClientSocketPtr c) {
  auto* w = new TServerClientThread(false, std::move(c));
  w->StartUnlessSuspended();
  return w;
}

void TServerWinSocket::RegisterWorker(TServerClientThread* w, TClientSocketPtr c) {
  TLockScope g(ListGuard);
  if (!w->Server) {
    w->RecordPos = WorkerList.emplace(WorkerList.end(), w);
    w->Server = this;
    TWorkerRecord& r = *w->RecordPos;
    r.Seq = NextSeq++;
    r.Cached = CacheSize >= static_cast<int>(WorkerList.size());
  }
  TWorkerRecord& r = Record(w);
  r.Client = std::move(c);
  w->Serving = r.Client.get();
}

void TServerWinSocket::UnregisterWorker(TServerClientThread* w) {
  TLockScope g(ListGuard);
  UnlistWorker(w);
}

void TServerWinSocket::UnlistWorker(TServerClientThread* w) {
  if (w->Server != this) return;
  if (Record(w).Idle) IdleWorkers.erase(std::find(IdleWorkers.begin(), IdleWorkers.end(), w));
  WorkerList.erase(w->RecordPos);
  w->RecordPos = {};
  w->Server = nullptr;
  RoomMade();
}

TClientRecordPos TServerWinSocket::RegisterClient(TServerClientWinSocket* c) {
  TLockScope g(ListGuard);
  return ClientList.emplace(ClientList.end(), c);
}

void TServerWinSocket::UnregisterClient(TServerClientWinSocket* c) {
  TLockScope g(ListGuard);
  ClientList.erase(c->RecordPos);
}

// --- the worker cap ---

void TServerWinSocket::SetLimits(const TServerLimits& limits) { Bounds = limits; }

bool TServerWinSocket::HasRoom() {
  for (TServerClientThread* w : IdleWorkers) {
    if (!w->StopRequested.load(std::memory_order_acquire)) return true;
  }
  return static_cast<int>(WorkerList.size()) < Bounds.MaxWorkers;
}

namespace {
// After a cut that made no room, the next one waits this long.
std::chrono::milliseconds CutRetry(const TServerLimits& b) {
  return std::chrono::milliseconds(std::min(b.IdleGraceMs, b.RequestGraceMs));
}

// Requests being read are cut no faster than the cap turns over when every
// worker is held for the request grace time. Faster admits no more in the
// long run: it only bunches the connections let in, which then come of age
// together, and one arriving between two such waves waits for the next, up
// to a whole grace time.
std::chrono::microseconds ReadingCutPace(const TServerLimits& b) {
  return std::chrono::microseconds(static_cast<int64_t>(b.RequestGraceMs) * 1000 / std::max(b.MaxWorkers, 1));
}
}  // namespace

bool TServerWinSocket::WaitForRoom() {
  using std::chrono::steady_clock;
  const auto retry = CutRetry(Bounds);
  TLockScope lock(ListGuard);
  // The flag is down again whenever the accept thread is not waiting.
  struct TLowerFlag {
    TServerWinSocket& Listener;
    ~TLowerFlag() { Listener.LowerRoomWanted(); }
  } lower{*this};
  for (;;) {
    if (!Accepting) return false;
    if (HasRoom()) return true;
    // Workers whose request is complete answer it now.
    RaiseRoomWanted();
    auto now = steady_clock::now();
    // One cut at a time: the cut connection's worker makes room as soon as
    // it sees the connection go. Should it not (it is busy elsewhere), the
    // next cut comes the shorter grace time later.
    if ((!CutPending || now - LastCut >= retry) && CutOne(now)) {
      CutPending = true;
      LastCut = now;
    }
    // Wake when a worker ends or goes idle (RoomMade), the listener closes,
    // the next cut is due, or, at the latest, to look over the answers
    // again: workers answer and drain without telling the listener.
    auto wake = std::min(NextCutDue(), now + std::chrono::milliseconds(kRoomLookMs));
    // The wait lets go of one level of the guard: it must be the only one.
    ListGuard.RequireHeldOnce("the wait for room");
    RoomChanged.wait_until(ListGuard, wake);
  }
}

bool TServerWinSocket::CutOne(std::chrono::steady_clock::time_point now) {
  // An acknowledged answer loses nothing by the close; a silent connection
  // or a request being read is ended unanswered; a stalled download loses
  // its rest; a close before the acknowledgement may lose the answer to
  // a reset.
  return CutSettledAnswer() || CutOldestSilent(now) || CutOldestReading(now) || CutStalledDownload(now) ||
         CutOldestDrain();
}

bool TServerWinSocket::CutSettledAnswer() {
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    if (c->DrainingSince.load(std::memory_order_acquire) == 0 || !Cuttable(c)) continue;
    if (!c->Settled()) continue;
    Cut(c);
    return true;
  }
  return false;
}

bool TServerWinSocket::CutStalledDownload(std::chrono::steady_clock::time_point now) {
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.DownloadGraceMs));
  TServerClientWinSocket* stalled = nullptr;
  int64_t oldest = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    const int64_t at = c->StreamProgressAt.load(std::memory_order_acquire);
    if (at == 0 || at > latest || !Cuttable(c)) continue;
    if (!stalled || at < oldest) {
      stalled = c;
      oldest = at;
    }
  }
  if (!stalled) return false;
  Cut(stalled);
  return true;
}

bool TServerWinSocket::CutOldestDrain() {
  TServerClientWinSocket* longest = nullptr;
  int64_t oldest = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    const int64_t since = c->DrainingSince.load(std::memory_order_acquire);
    if (since == 0 || !Cuttable(c)) continue;
    if (!longest || since < oldest) {
      longest = c;
      oldest = since;
    }
  }
  if (!longest) return false;
  Cut(longest);
  return true;
}

TClientRecord* TServerWinSocket::Oldest(TServerClientWinSocket::TStage stage,
                                        std::atomic<int64_t> TServerClientWinSocket::*since) {
  TClientRecord* oldest = nullptr;
  int64_t first = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    if (c->Stage.load(std::memory_order_acquire) != stage || r.NotSilent || !Cuttable(c)) continue;
    const int64_t at = (c->*since).load(std::memory_order_acquire);
    if (!oldest || at < first) {
      oldest = &r;
      first = at;
    }
  }
  return oldest;
}

std::chrono::steady_clock::time_point TServerWinSocket::NextCutDue() {
  // The oldest silent connection or the oldest request being read comes
  // of age, and the retry time has passed since a cut that made no room.
  using std::chrono::steady_clock;
  auto due = steady_clock::time_point::max();
  if (TClientRecord* r = Oldest(TServerClientWinSocket::stSilent, &TServerClientWinSocket::AcceptedAt)) {
    due = steady_clock::time_point(steady_clock::duration(r->Socket->AcceptedAt.load(std::memory_order_acquire))) +
          std::chrono::milliseconds(Bounds.IdleGraceMs);
  }
  if (TClientRecord* r = Oldest(TServerClientWinSocket::stReading, &TServerClientWinSocket::HeardAt)) {
    const auto heard = steady_clock::time_point(steady_clock::duration(r->Socket->HeardAt.load(std::memory_order_acquire)));
    due = std::min(due, std::max(heard + std::chrono::milliseconds(Bounds.RequestGraceMs),
                                 LastReadingCut + ReadingCutPace(Bounds)));
  }
  if (CutPending && due != steady_clock::time_point::max()) due = std::max(due, LastCut + CutRetry(Bounds));
  return due;
}

bool TServerWinSocket::CutOldestSilent(std::chrono::steady_clock::time_point now) {
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.IdleGraceMs));
  for (;;) {
    TClientRecord* r = Oldest(TServerClientWinSocket::stSilent, &TServerClientWinSocket::AcceptedAt);
    if (!r || r->Socket->AcceptedAt.load(std::memory_order_acquire) > latest) return false;  // still young
    // Bytes that its worker has not read yet: not silent after all.
    int waiting = 0;
    int fd = r->Socket->SockHandle();
    if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
      r->NotSilent = true;
      continue;
    }
    // Its first data may come meanwhile: then it is being read, not cut.
    if (!r->Socket->Advance(TServerClientWinSocket::stSilent, TServerClientWinSocket::stCutUnanswered)) continue;
    Cut(r->Socket);
    return true;
  }
}

bool TServerWinSocket::CutOldestReading(std::chrono::steady_clock::time_point now) {
  if (now - LastReadingCut < ReadingCutPace(Bounds)) return false;
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.RequestGraceMs));
  for (;;) {
    TClientRecord* r = Oldest(TServerClientWinSocket::stReading, &TServerClientWinSocket::HeardAt);
    if (!r || r->Socket->HeardAt.load(std::memory_order_acquire) > latest) return false;
    // Read whole meanwhile: answered, not cut.
    if (!r->Socket->Advance(TServerClientWinSocket::stReading, TServerClientWinSocket::stCutUnanswered)) continue;
    Cut(r->Socket);
    LastReadingCut = now;
    return true;
  }
}

void TServerWinSocket::Cut(TServerClientWinSocket* c) {
  // Seen by the request path before the end of the read that the shutdown
  // brings, or, at the latest, once RequestRead has taken ListGuard.
  c->CutOff.store(true, std::memory_order_release);
  c->ShutdownConnection();  // its worker's read ends and it lets it go
}

void TServerWinSocket::RoomMade() {
  CutPending = false;
  RoomChanged.notify_all();
}

void TServerWinSocket::StopAccepting() {
  TLockScope g(ListGuard);
  Accepting = false;
  RoomChanged.notify_all();
}

int TServerWinSocket::CountAt(TServerClientWinSocket::TStage stage) {
  TLockScope g(ListGuard);
  int n = 0;
  for (TClientRecord& r : ClientList) {
    if (r.Socket->Stage.load(std::memory_order_acquire) == stage && !r.NotSilent && Cuttable(r.Socket)) ++n;
  }
  return n;
}

int TServerWinSocket::SilentCount() { return CountAt(TServerClientWinSocket::stSilent); }

int TServerWinSocket::ReadingCount() { return CountAt(TServerClientWinSocket::stReading); }

void TServerWinSocket::SetCacheSize(int n) {
  TLockScope g(ListGuard);
  if (n == CacheSize) return;
  int old = CacheSize;
  CacheSize = n;
  int keep = std::min(old, n);
  int i = 0;
  for (TWorkerRecord& r : WorkerList) r.Cached = i++ < keep;
}

int TServerWinSocket::ThreadCacheSize() {
  TLockScope g(ListGuard);
  return CacheSize;
}

int TServerWinSocket::WorkerCount() {
  TLockScope g(ListGuard);
  return static_cast<int>(WorkerList.size());
}

int TServerWinSocket::CachedWorkerCount() {
  TLockScope g(ListGuard);
  return static_cast<int>(
      std::count_if(WorkerList.begin(), WorkerList.end(), [](const TWorkerRecord& r) { return r.Cached; }));
}

int TServerWinSocket::IdleWorkerCount() {
  TLockScope g(ListGuard);
  return static_cast<int>(IdleWorkers.size());
}

int TServerWinSocket::ClientCount() {
  TLockScope g(ListGuard);
  return static_cast<int>(ClientList.size());
}

// --- TServerSocket ---

TServerSocket::TServerSocket() { Socket.SetCacheSize(kThreadCacheSize); }

TServerSocket::~TServerSocket() = default;

bool TServerSocket::Active() const { return Loading ? RecordedActive : Socket.IsConnected(); }

void TServerSocket::SetActive(bool value) {
  if (Loading) {
    RecordedActive = value;
    return;
  }
  if (value == Socket.IsConnected()) return;
  if (value) {
    Socket.Open(PortValue, ServiceName);
  } else {
    Socket.CloseAndJoinThreads();
  }
}

namespace {
const std::string& InUseMessage() {
  static const std::string k = Sjis("使用中のソケットは値を変更できません");
  return k;
}
}  // namespace

void TServerSocket::SetPort(int port) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  PortValue = port;
}

void TServerSocket::SetService(const std::string& service) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  ServiceName = service;
}

void TServerSocket::SetLimits(const TServerLimits& limits) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetLimits(limits);
}

void TServerSocket::SetServerType(TServerType type) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.ServerType = type;
}

void TServerSocket::SetHandOff(THandOffQueue* handOff) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetHandOff(handOff);
}

void TServerSocket::SetBindHelper(std::string path) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetBindHelper(std::move(path));
}

void TServerSocket::SetCorkConnections(bool on) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.CorkConnections = on;
}

void TServerSocket::Loaded() {
  Loading = false;
  if (RecordedActive) Socket.Open(PortValue, ServiceName);
}

}  // namespace korimo
