#include "net/server/Thread.h"

#include <sched.h>

#include <cstring>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "net/server/ThreadPark.h"

namespace korimo {

namespace {

// The name the calling platform thread shows; renamed only when a thread
// object of another name comes to run on it.
thread_local const char* CurrentName = nullptr;

// The class this platform thread was last put in; -1 before the first
// object it runs (a new thread inherits its creator's class).
thread_local int CurrentClass = -1;

// Puts the calling platform thread in scheduling class `policy`, with one
// system call only when it changes: a parked thread that goes from worker
// to worker makes none. `refused`, when given, remembers that the platform
// refused the batch class, so that nobody asks again.
void EnterSchedulingClass(int policy, std::atomic<bool>* refused) {
  if (CurrentClass == policy) return;
  if (policy == SCHED_BATCH && refused && refused->load(std::memory_order_relaxed)) return;
  sched_param none{};
  if (sched_setscheduler(0, policy, &none) == 0) {
    CurrentClass = policy;
  } else if (policy == SCHED_BATCH && refused) {
    // Only a matter of speed: the thread goes on in the class it has.
    refused->store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void NameThread(const char* name) {
  if (CurrentName && strcmp(CurrentName, name) == 0) return;
  pthread_setname_np(pthread_self(), name);
  CurrentName = name;
}

bool CreateThread(void* (*main)(void*), void* arg, pthread_t* handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  int rc = pthread_create(handle, &attr, main, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

TThread::~TThread() {
  if (!Running || Detached) return;
  if (OwnThread) {
    // Its own platform thread is joined, finished or not.
    if (!Finished()) StopRequested = true;
    WaitFor();
    return;
  }
  // Once finished, the platform thread (parked or running another object)
  // no longer touches this one: there is nothing to join.
  if (!Finished()) {
    StopRequested = true;
    WaitFor();
  }
}

bool TThread::Start() {
  if (Running) return true;
  bool selfOwned;
  {
    TLockScope lock(StateLock);
    selfOwned = DestroyWhenDone;
  }
  // Marked before the body can run: a thread that destroys itself when
  // done may be gone before Start returns, so nothing of this object is
  // touched after it succeeds.
  Running = true;
  if (Park) {
    if (Park->Start(this, selfOwned)) return true;
    Running = false;
    return false;
  }
  OwnThread = !selfOwned;
  pthread_t handle;
  if (!CreateThread(&OwnThreadMain, this, &handle)) {
    Running = false;
    OwnThread = false;
    return false;
  }
  if (selfOwned) {
    pthread_detach(handle);  // nobody owns it to join it
  } else {
    OwnHandle = handle;
  }
  return true;
}

void* TThread::OwnThreadMain(void* self) {
  Run(static_cast<TThread*>(self), nullptr);
  return nullptr;
}

void TThread::WaitFor() {
  if (!Running) return;
  if (OwnThread) {
    pthread_join(OwnHandle, nullptr);
    OwnThread = false;
    return;
  }
  if (Park) Park->WaitUntil([this] { return Finished(); });
}

void TThread::SetDestroyWhenDone(bool value) {
  TLockScope lock(StateLock);
  DestroyWhenDone = value;
}

void TThread::RunOnMainThread(const std::function<void()>& routine) {
  THandOffQueue* queue = Park ? Park->HandOff() : nullptr;
  if (!queue) throw Exception("RunOnMainThread: no main thread");
  queue->RunOnMainThread(routine);
}

void TThread::Run(TThread* self, TThreadPark* home) {
  NameThread(self->ThreadName());
  EnterSchedulingClass(self->ServesInBatch() ? SCHED_BATCH : SCHED_OTHER, home ? &home->BatchRefused : nullptr);
  try {
    self->RunThread();
  } catch (...) {  // a thread lets nothing out of its body: it still ends cleanly
  }
  self->FinishThread();
  End(self, home);
}

void TThread::Abandon(TThread* self, TThreadPark* home) {
  self->StopRequested = true;
  self->FinishThread();
  End(self, home);
}

void TThread::End(TThread* self, TThreadPark* home) {
  bool destroy;
  {
    TLockScope lock(self->StateLock);
    destroy = self->DestroyWhenDone;
    if (destroy) self->Detached = true;
  }
  self->FinishedFlag.store(true, std::memory_order_release);
  // The owner may destroy the object from here on: nothing of it below.
  if (destroy) delete self;
  // The park outlives its platform threads: it joins them.
  if (home) home->ThreadEnded();
}

}  // namespace korimo
