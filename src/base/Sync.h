// Locks, the one scoped holder for all of them, and events.
//
// Every lock may carry a rank (LockOrder.h): a ranked lock checks, as it
// is taken, that the thread holds none of a higher rank.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/LockOrder.h"
#include "base/ThreadSafety.h"

namespace korimo {

// A re-entrant lock: the same thread may take it again. It knows its
// holder and how deep, so that a wait that must let it go wholly can check
// that it is held exactly once (RequireHeldOnce).
class KORIMO_CAPABILITY("mutex") TCriticalSection {
 public:
  explicit TCriticalSection(TLockRank rank = TLockRank::None) : Rank(rank) {}
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void lock() KORIMO_ACQUIRE() {
    LockOrder::Acquiring(this, Rank);
    Mutex.lock();
    if (Depth++ == 0) Holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() KORIMO_RELEASE() {
    if (--Depth == 0) Holder.store(std::thread::id(), std::memory_order_relaxed);
    Mutex.unlock();
    LockOrder::Released(this, Rank);
  }
  void Enter() KORIMO_ACQUIRE() { lock(); }
  void Leave() KORIMO_RELEASE() { unlock(); }
  // Ends the process, naming `where`, unless the calling thread holds the
  // lock exactly once: a condition wait lets go of one level only, and
  // with two the waiter would sleep holding the lock.
  void RequireHeldOnce(const char* where) const;
  TLockRank LockRank() const { return Rank; }

 private:
  std::recursive_mutex Mutex;
  const TLockRank Rank;
  std::atomic<std::thread::id> Holder{};
  int Depth = 0;  // written by the holder only
};

// A plain (non-re-entrant) lock.
class KORIMO_CAPABILITY("mutex") TMutex {
 public:
  explicit TMutex(TLockRank rank = TLockRank::None) : Rank(rank) {}
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() KORIMO_ACQUIRE() {
    LockOrder::Acquiring(this, Rank);
    Mutex.lock();
  }
  void unlock() KORIMO_RELEASE() {
    Mutex.unlock();
    LockOrder::Released(this, Rank);
  }

 private:
  std::mutex Mutex;
  const TLockRank Rank;
};

// Holds a lock for a scope: the one scoped holder of every lock here.
template <class TLock>
class KORIMO_TSA(scoped_lockable) TLockScope {
 public:
  explicit TLockScope(TLock& lock) KORIMO_ACQUIRE(lock) : Lock(lock) { Lock.lock(); }
  ~TLockScope() KORIMO_RELEASE() { Lock.unlock(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

 private:
  TLock& Lock;
};

// A manual-reset event with a timed wait.
class TSimpleEvent {
 public:
  void SetEvent() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Signaled = true;
    }
    Cond.notify_all();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> lock(Mutex);
    Signaled = false;
  }
  // Waits without a time limit.
  void WaitFor() {
    std::unique_lock<std::mutex> lock(Mutex);
    Cond.wait(lock, [this] { return Signaled; });
  }
  // True when the event was set within `ms` milliseconds.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Signaled; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Signaled;
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Signaled = false;
};

}  // namespace korimo
