// The hand-off of work from a worker to the main thread. Nothing here is
// process-wide; who owns what: docs/ARCHITECTURE.md (Threads, Who owns what).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>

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

}  // namespace korimo
