// The worker: waits for a connection, serves it, and is cached or ends.
#include "net/server/ServerClientThread.h"

#include <unistd.h>

#include <cstdio>

#include "net/server/ServerWinSocket.h"

namespace korimo {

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
  } catch (...) {  // a worker's body lets nothing out: the error is reported, the worker ends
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
  } catch (...) {  // only EAbort is dropped: everything else is reported below
  }
  TWorkerErrorEvent hook = Server ? Server->Given.OnWorkerError : nullptr;
  if (hook) {
    hook(error);
    return;
  }
  std::string line = "korimo: worker error: " + ErrorMessage(error) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korimo
