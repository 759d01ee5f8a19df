#include "base/HandOff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

// The counter only ever needs to be non-zero: a write that finds it at its
// maximum (EAGAIN) leaves it readable, which is all a wake-up is for.
void Wake(int fd) {
  uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

// EAGAIN: nothing was pending, which is fine.
void Drain(int fd) {
  uint64_t n;
  ssize_t r = read(fd, &n, sizeof n);
  (void)r;
}

int MakeWakeFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw Exception(CallFailedText("eventfd", errno));
  return fd;
}

}  // namespace

struct THandOffQueue::THandOff {
  const std::function<void()>* Routine;
  std::exception_ptr Error;
  bool Done = false;  // written under the queue's Mutex
};

THandOffQueue::THandOffQueue() : Fd(MakeWakeFd()) {}

THandOffQueue::~THandOffQueue() { close(Fd); }

int THandOffQueue::ServePending() {
  RequireMainThread("THandOffQueue::ServePending");
  Drain(Fd);
  int served = 0;
  for (;;) {
    THandOff* h = nullptr;
    std::function<void()> posted;
    {
      TLockScope lock(Mutex);
      if (!Posted.empty()) {
        posted = std::move(Posted.front());
        Posted.pop_front();
      } else if (!Queue.empty()) {
        h = Queue.front();
        Queue.pop_front();
      } else {
        break;
      }
    }
    if (!h) {
      try {
        posted();
      } catch (...) {  // a posted routine lets nothing out: nobody waits for its error
      }
      ++served;
      continue;
    }
    std::exception_ptr error;
    try {
      (*h->Routine)();
    } catch (...) {  // carried to the waiting thread, which raises it again
      error = std::current_exception();
    }
    {
      TLockScope lock(Mutex);
      // Moved, not copied: the worker holds the error's only reference and
      // frees it on its own thread, after it has read it.
      h->Error = std::move(error);
      h->Done = true;
    }
    DoneCond.notify_all();
    ++served;
  }
  return served;
}

void THandOffQueue::WaitServing(const std::function<bool()>& done) {
  RequireMainThread("THandOffQueue::WaitServing");
  for (;;) {
    ServePending();
    TLockScope lock(Mutex);
    if (done()) return;
    if (!Queue.empty() || !Posted.empty()) continue;
    Activity.wait(Mutex);
  }
}

void THandOffQueue::Notify() {
  { TLockScope lock(Mutex); }
  Activity.notify_all();
}

void THandOffQueue::RunOnMainThread(const std::function<void()>& routine) {
  if (!MainThreadRegistered()) throw Exception("RunOnMainThread: no main thread");
  if (IsMainThread()) {
    routine();
    return;
  }
  THandOff h{&routine, nullptr, false};
  {
    TLockScope lock(Mutex);
    Queue.push_back(&h);
  }
  Activity.notify_all();
  Wake(Fd);
  TLockScope lock(Mutex);
  while (!h.Done) DoneCond.wait(Mutex);
  if (h.Error) std::rethrow_exception(h.Error);
}

void THandOffQueue::Post(std::function<void()> routine) {
  {
    TLockScope lock(Mutex);
    Posted.push_back(std::move(routine));
  }
  Activity.notify_all();
  Wake(Fd);
}

}  // namespace korimo
