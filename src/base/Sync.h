// Locks, the one scoped holder for all of them, and events.
//
// Every lock may carry a rank (LockOrder.h): a ranked lock checks, as it
// is taken, that the thread holds none of a higher rank.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/LockOrder.h"
#include "base/ThreadSafety.h"

namespace korimo {

// Ends the process: `where` does not hold its lock exactly once.
[[noreturn]] void HeldOnceFailed(const char* where);

// A lock over a standard mutex, with its rank in the lock order. It knows
// its holder and how deep, so that a wait that must let it go wholly can
// check that it is held exactly once (RequireHeldOnce).
template <class TStdMutex>
class KORIMO_CAPABILITY("mutex") TLock {
 public:
  explicit TLock(TLockRank rank = TLockRank::None) : Rank(rank) {}
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

  void lock() KORIMO_ACQUIRE() {
    LockOrder::Acquiring(this, Rank, kReentrant);
    Mutex.lock();
    if (Depth++ == 0) Holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() KORIMO_RELEASE() {
    if (--Depth == 0) Holder.store(std::thread::id(), std::memory_order_relaxed);
    // Nothing of the lock is read once it is let go: whoever takes it next
    // may end its owner.
    const TLockRank rank = Rank;
    Mutex.unlock();
    LockOrder::Released(this, rank);
  }
  void Enter() KORIMO_ACQUIRE() { lock(); }
  void Leave() KORIMO_RELEASE() { unlock(); }
  // Ends the process, naming `where`, unless the calling thread holds the
  // lock exactly once: a condition wait lets go of one level only, and
  // with two the waiter would sleep holding the lock.
  void RequireHeldOnce(const char* where) const {
    // Depth is the holder's own: read only once the holder is known to be us.
    if (Holder.load(std::memory_order_relaxed) != std::this_thread::get_id() || Depth != 1) HeldOnceFailed(where);
  }

 private:
  static constexpr bool kReentrant = std::is_same_v<TStdMutex, std::recursive_mutex>;
  TStdMutex Mutex;
  const TLockRank Rank;
  std::atomic<std::thread::id> Holder{};
  int Depth = 0;  // written by the holder only
};

// A re-entrant lock: the same thread may take it again.
using TCriticalSection = TLock<std::recursive_mutex>;
// A plain lock: taking it again deadlocks.
using TMutex = TLock<std::mutex>;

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

// A manual-reset event with a timed wait, on a futex of its own: a set
// makes a system call only when somebody sleeps on it, and a waiter that
// wakes takes no lock.
class TSimpleEvent {
 public:
  void SetEvent();
  void ResetEvent();
  // Waits without a time limit.
  void WaitFor();
  // True when the event was set within `ms` milliseconds.
  bool WaitFor(int ms);
  bool IsSet() const { return Word.load(std::memory_order_acquire) == kSet; }

 private:
  bool WaitUntil(const std::chrono::steady_clock::time_point* deadline);
  static constexpr uint32_t kClear = 0, kSet = 1, kClearWithSleepers = 2;
  std::atomic<uint32_t> Word{kClear};
};

}  // namespace korimo
