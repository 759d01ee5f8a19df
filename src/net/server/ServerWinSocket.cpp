// The listener: opening, closing, accepting, and the lists of workers and connections.
#include "net/server/ServerWinSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/ScopeGuard.h"
#include "base/ThreadCheck.h"
#include "net/server/Progress.h"
#include "net/server/SocketMessages.h"

namespace korimo {

using namespace progress;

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
    } catch (...) {  // a destructor lets nothing out; a failed close has nobody to tell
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

void TServerWinSocket::Open(const TListenerSettings& settings) {
  RequireMainThread("TServerWinSocket::Open");
  if (IsConnected()) return;
  Given = settings;
  Park->SetHandOff(Given.HandOff);
  SetBindHelper(Given.BindHelper);
  StartListening("", "", Given.Service, Given.Port, kMaxBacklog);
  {
    // Closes again whatever failed: nothing runs on the listener yet, so
    // closing its handle is all of its close sequence.
    TScopeGuard closeAgain([this, handle = SockHandle()] { DropHandle(handle); });
    // Accepted connections inherit the listener's send limit and cork: set
    // once here, not with calls per connection.
    SetSendTimeout(Given.Limits.SendTimeoutMs);
    if (Given.CorkConnections) SetCork(true);
    closeAgain.Dismiss();
  }
  if (IsConnected() && Given.AcceptThread) {
    {
      TLockScope g(ListGuard);
      Cap = TWorkerCap(Given.Limits);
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
  // The cache size comes back whatever the close says.
  TScopeGuard restoreCache([this, oldCacheSize] { SetCacheSize(oldCacheSize); });
  TCustomWinSocket::CloseSocketHandle(handle);
}

bool TServerWinSocket::AcceptConnection(TClientSocketPtr& c) {
  c.reset();
  int listenFd = SockHandle();
  if (listenFd < 0) return false;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      poll(nullptr, 0, kAcceptRetryMs);
    }
    return false;
  }
  // The descriptor is the socket object's from its construction on (its
  // destructor closes it, a failed construction included): closed here
  // only when there is no room for the object at all.
  void* room = ::operator new(sizeof(TServerClientWinSocket), std::nothrow);
  if (!room) {
    close(fd);
    return true;
  }
  try {
    c.reset(new (room) TServerClientWinSocket(fd, this, &peer));
  } catch (...) {  // the accept thread lets nothing out: a connection it cannot make is dropped
    ::operator delete(room);
  }
  return true;
}

void TServerWinSocket::Admit(TClientSocketPtr c) {
  if (!c) return;
  // At the worker cap the new connection waits for room here, and those
  // behind it (held, or in the listen queue). Cuts happen only for a
  // connection that is really there.
  if (!WaitForRoom()) return;  // closing: c goes
  // Let in: silent from now on, a candidate at the cap once of age.
  c->AcceptedAt.store(SteadyTicks(), std::memory_order_release);
  c->Stage.store(TServerClientWinSocket::stSilent, std::memory_order_release);
  ObtainWorker(std::move(c));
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
    if (Given.OnGetThread) Given.OnGetThread(*this, c, w);
    if (!w && c) w = CreateDefaultWorker(std::move(c));
  } catch (...) {  // the owner's handler, on the accept thread, which must go on accepting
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

}  // namespace korimo
