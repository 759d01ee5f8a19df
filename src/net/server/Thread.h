// Thread objects, the platform threads under them, and the hand-off of
// work from a worker to the main thread. Nothing here is process-wide; who
// owns what: docs/ARCHITECTURE.md (Threads, Who owns what).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/Sync.h"
#include "base/ThreadSafety.h"

namespace korimo {

// The hand-offs to one main thread (docs/ARCHITECTURE.md, Threads): a
// worker's RunOnMainThread blocks until the main thread has run the routine;
// Post queues one without waiting (whoever posts bounds what it posts).
// A main loop watches WakeFd() and calls ServePending().
// Thread contract: ServePending and WaitServing on the registered main
// thread (checked); RunOnMainThread, Post and Notify on any thread. The
// owner destroys it on the main thread once nothing can hand off to it.
class THandOffQueue {
 public:
  // Raises Exception ("eventfd ...") when the wake-up descriptor cannot be
  // made: without it no main loop would ever see a hand-off. Main thread.
  THandOffQueue();
  ~THandOffQueue();
  THandOffQueue(const THandOffQueue&) = delete;
  THandOffQueue& operator=(const THandOffQueue&) = delete;

  // Readable while hand-offs are waiting. Watch it from the main loop. Any thread.
  int WakeFd() const { return Fd; }
  // Runs the hand-offs waiting now, in order of arrival; returns how many.
  // May be entered again from a routine's modal loop.
  int ServePending() KORIMO_EXCLUDES(Mutex);
  // Waits until done() holds, serving hand-offs meanwhile. done() is
  // checked again after every Notify() and every hand-off.
  void WaitServing(const std::function<bool()>& done) KORIMO_EXCLUDES(Mutex);
  // Wakes WaitServing to look at its condition again.
  void Notify() KORIMO_EXCLUDES(Mutex);
  // Runs routine on the main thread and returns when it has ended; an
  // error it raised is raised again here. On the main thread itself it
  // simply runs it.
  void RunOnMainThread(const std::function<void()>& routine) KORIMO_EXCLUDES(Mutex);
  // Queues `routine` for the main thread and returns at once, on any thread
  // (the main thread too: it runs with the next ServePending, never inside
  // this call). Routines still queued when the queue goes are not run.
  void Post(std::function<void()> routine) KORIMO_EXCLUDES(Mutex);

 private:
  struct THandOff;
  TMutex Mutex;
  std::condition_variable_any Activity;  // main thread: a hand-off or a Notify
  std::condition_variable_any DoneCond;  // workers: their hand-off has run
  std::deque<THandOff*> Queue KORIMO_GUARDED_BY(Mutex);
  std::deque<std::function<void()>> Posted KORIMO_GUARDED_BY(Mutex);
  const int Fd;
};

class TThreadPark;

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

// Platform threads that outlive their thread objects, at most MaxParked
// parked for IdleMs each; a spawner creates threads for self-owned objects
// when none is parked (docs/ARCHITECTURE.md, Threads). The park joins every
// platform thread it created; EndAll (and the destructor) leave none.
// Thread contract: any thread, except EndAll and the destructor: the
// owner's thread, once nothing starts on the park any more.
class TThreadPark {
 public:
  // `handOff`: the main thread's queue, served while the main thread waits
  // for one of the park's threads to end, and told when one does; null
  // when nothing hands off.
  explicit TThreadPark(THandOffQueue* handOff = nullptr);
  ~TThreadPark();
  TThreadPark(const TThreadPark&) = delete;
  TThreadPark& operator=(const TThreadPark&) = delete;

  // Any thread.
  THandOffQueue* HandOff() const { return Queue; }
  // While no thread runs on the park.
  void SetHandOff(THandOffQueue* handOff) { Queue = handOff; }

  // Any thread (TThread::Start); takes Mutex.
  bool Start(TThread* thread, bool selfOwned) KORIMO_EXCLUDES(Mutex);
  // Ends every parked thread and the spawner, waits until the busy ones
  // have finished their objects, and joins them all: afterwards no
  // platform thread of this park is left. Owner's thread; nothing may be
  // starting on the park meanwhile. On the main thread, hand-offs are
  // served while it waits.
  void EndAll() KORIMO_EXCLUDES(Mutex);
  // Tests lower these; the defaults are kMaxParkedThreads and kParkedIdleMs.
  // An idle time of 0 turns parking off. Any thread; takes Mutex.
  void SetLimits(int maxParked, int idleMs) KORIMO_EXCLUDES(Mutex);
  // Any thread; takes Mutex.
  int ParkedCount() KORIMO_EXCLUDES(Mutex);
  // Platform threads of this park, busy or parked. Any thread; takes Mutex.
  int CarrierCount() KORIMO_EXCLUDES(Mutex);
  // Platform threads created so far. Any thread; takes Mutex.
  uint64_t CreatedCount() KORIMO_EXCLUDES(Mutex);

 private:
  friend class TThread;
  struct TCarrier;
  struct TCarrierState;
  TCarrierState& StateOf(TCarrier* c) KORIMO_REQUIRES(Mutex);
  bool NewCarrier(TThread* t) KORIMO_EXCLUDES(Mutex);
  static void* CarrierMain(void* carrier);
  static void* SpawnerMain(void* park);
  // A platform thread of the park ended by itself: joined later.
  void Exited(pthread_t handle) KORIMO_REQUIRES(Mutex);
  // Joins the threads that ended by themselves.
  void JoinExited() KORIMO_EXCLUDES(Mutex);
  // A thread object on the park has ended.
  void ThreadEnded() KORIMO_EXCLUDES(Mutex);
  // Waits until `done` holds, serving the hand-offs when on the main
  // thread. `done` takes no lock: it reads what the park's threads change
  // before they tell of it (ThreadEnded, a carrier's end).
  void WaitUntil(const std::function<bool()>& done) KORIMO_EXCLUDES(Mutex);

  THandOffQueue* Queue;
  TMutex Mutex;
  std::condition_variable_any Changed;                     // a thread object ended, a carrier ended
  std::vector<TCarrier*> Parked KORIMO_GUARDED_BY(Mutex);  // the most recently parked last
  std::deque<TThread*> Pending KORIMO_GUARDED_BY(Mutex);   // self-owned objects waiting for a thread
  std::vector<pthread_t> Ended KORIMO_GUARDED_BY(Mutex);   // ended by themselves, not yet joined
  // Platform threads alive; changed under Mutex, read anywhere.
  std::atomic<int> Carriers{0};
  uint64_t Created KORIMO_GUARDED_BY(Mutex) = 0;
  // EndAll moves it on; a carrier that took its object before that does
  // not park afterwards.
  uint64_t Epoch KORIMO_GUARDED_BY(Mutex) = 0;
  // Set while EndAll runs: no platform thread parks meanwhile.
  bool Ending KORIMO_GUARDED_BY(Mutex) = false;
  int MaxParked KORIMO_GUARDED_BY(Mutex);
  int IdleMs KORIMO_GUARDED_BY(Mutex);
  // The spawner creates platform threads for Pending, off the threads that
  // start objects (the accept thread above all).
  bool SpawnerAlive KORIMO_GUARDED_BY(Mutex) = false;
  bool SpawnerEnd KORIMO_GUARDED_BY(Mutex) = false;  // asked to end by EndAll, which joins it
  pthread_t Spawner KORIMO_GUARDED_BY(Mutex){};
  std::condition_variable_any SpawnerWake;
  // Set once the platform has refused the batch class (a sandbox's
  // system-call filter): from then on no thread of the park asks again.
  std::atomic<bool> BatchRefused{false};
};

}  // namespace korimo
