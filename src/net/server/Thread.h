// Thread objects and the platform threads under them (their park:
// ThreadPark.h). Nothing here is process-wide; who owns what:
// docs/ARCHITECTURE.md (Threads, Who owns what).
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

#include "base/Sync.h"
#include "base/ThreadSafety.h"

namespace korimo {

class TThreadPark;

// Names the calling platform thread as tools show it (at most 15 bytes),
// with a system call only when the name changes. The calling thread.
void NameThread(const char* name);
// Creates a platform thread of kThreadStackBytes running main(arg); false
// when the platform refuses. Any thread.
bool CreateThread(void* (*main)(void*), void* arg, pthread_t* handle);

// A thread object. Start() runs RunThread on a platform thread: its park's
// (RunsOn), else one of its own, which WaitFor and the destructor join.
// Thread contract: Start, WaitFor and the destructor on the owner's thread;
// StopRequested set by any thread, polled by the body. DestroyWhenDone is
// read once by the body after FinishThread (under StateLock); once
// Finished() holds, the platform thread touches nothing of the object.
class TThread {
 public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // Waits for a running thread to end (asking it to stop first). This runs
  // after the derived destructors: a derived class whose body uses its own
  // members must stop and wait for the thread in its own destructor.
  virtual ~TThread();

  // Starts the thread. False when it needed a new platform thread and the
  // platform could not create one. A thread on a park that destroys itself
  // when done never waits for a platform thread to be created
  // (TThreadPark::Start).
  bool Start();
  // Owner's thread.
  bool Started() const { return Running; }
  // Waits until the thread has ended. On the main thread, the hand-offs of
  // its park's queue are served meanwhile.
  void WaitFor();
  // Any thread.
  bool Finished() const { return FinishedFlag.load(std::memory_order_acquire); }

  // Any thread; takes StateLock.
  void SetDestroyWhenDone(bool value);

  // Runs routine on the main thread, through the hand-off queue of this
  // thread's park, and returns when it has ended; an error it raised is
  // raised again here. Raises Exception when the thread has no queue.
  // The thread's own body.
  void RunOnMainThread(const std::function<void()>& routine);

  std::atomic<bool> StopRequested{false};

 protected:
  // The park whose platform threads run this object. Before Start only.
  void RunsOn(TThreadPark* park) { Park = park; }
  virtual void RunThread() = 0;
  // The thread's name as tools show it (at most 15 bytes).
  virtual const char* ThreadName() const { return "korimo"; }
  // Runs on the thread right after the body.
  virtual void FinishThread() {}
  // True for a thread that serves connections: it runs in the batch
  // scheduling class (docs/ARCHITECTURE.md, Threads). Where the platform
  // refuses the class, every thread runs in the normal one.
  virtual bool ServesInBatch() const { return false; }

 private:
  friend class TThreadPark;
  // The body and the end, on the calling platform thread. Nothing of the
  // object is touched after it (it may have destroyed itself); `home` is
  // told of the end.
  static void Run(TThread* self, TThreadPark* home);
  // A thread that could not be given a platform thread ends without its
  // body, as one asked to stop before it began: FinishThread, then the end.
  static void Abandon(TThread* self, TThreadPark* home);
  static void End(TThread* self, TThreadPark* home);
  static void* OwnThreadMain(void* self);

  TThreadPark* Park = nullptr;  // before Start only
  bool Running = false;         // owner's thread only
  bool Detached = false;        // set by the thread before it destroys itself
  bool OwnThread = false;       // runs on a platform thread of its own, joined once
  pthread_t OwnHandle{};
  std::atomic<bool> FinishedFlag{false};
  TMutex StateLock;
  bool DestroyWhenDone KORIMO_GUARDED_BY(StateLock) = false;
};

}  // namespace korimo
