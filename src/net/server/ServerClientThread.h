// The workers: one thread per connection, cached while idle, and the
// listener's record of each. The record holds the worker's connection, so
// this header needs the connection's whole type.
#pragma once

#include <cstdint>
#include <exception>
#include <list>

#include "base/Sync.h"
#include "net/server/ListenerSettings.h"
#include "net/server/ServerClientWinSocket.h"
#include "net/server/Thread.h"

namespace korimo {

class TServerWinSocket;
class TServerClientThread;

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

// Base of the workers. A worker serves its first connection at once, then
// waits in the cache for the next one if it is cached, or ends.
//
// Construction never starts the thread (a C++ object is not complete until
// its most derived constructor has run): the most derived class calls
// Start() at the end of its constructor unless asked to stay suspended.
class TServerClientThread : public TThread {
 public:
  // The thread that makes it (the accept thread); takes ListGuard.
  TServerClientThread(bool createSuspended, TClientSocketPtr clientSocket);
  // Its own thread when done, else its maker's or the close sequence; takes ListGuard.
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

}  // namespace korimo
