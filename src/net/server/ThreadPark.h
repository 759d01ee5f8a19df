// The park: platform threads that outlive the thread objects they run.
// Nothing here is process-wide; who owns what: docs/ARCHITECTURE.md
// (Threads, Who owns what).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/HandOff.h"
#include "base/Sync.h"
#include "base/ThreadSafety.h"
#include "net/server/Thread.h"

namespace korimo {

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
