#include "net/loop/StreamLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/ScopeGuard.h"
#include "base/SysUtils.h"
#include "net/loop/LoopThread.h"
#include "net/loop/StreamSocket.h"
#include "net/stream/SocketError.h"

namespace korimo {
namespace {

TStreamLoopLimits WithTimesAtLeastOneMs(TStreamLoopLimits limits) {
  limits.HeartbeatMs = std::max(1, limits.HeartbeatMs);
  limits.StallMs = std::max(1, limits.StallMs);
  limits.CountIntervalMs = std::max(1, limits.CountIntervalMs);
  limits.CountUsPerStream = std::max<std::int64_t>(0, limits.CountUsPerStream);
  return limits;
}

[[noreturn]] void WaitSetFailed(const char* call, int code) { throw ESocketError(CallFailedText(call, code), code); }

}  // namespace

TStreamLoop::TStreamLoop(std::string heartbeat, TStreamLoopLimits limits, TCountEvent countEvent)
    : Heartbeat(std::move(heartbeat)), Limits(WithTimesAtLeastOneMs(limits)), CountEvent(std::move(countEvent)) {}
TStreamLoop::~TStreamLoop() { Close(); }

void TStreamLoop::CloseDescriptors() {
  // Nothing of them is left to act on: Linux frees a number even when its
  // close reports an error.
  if (EpollFd >= 0) close(EpollFd);
  if (WakeFd >= 0) close(WakeFd);
  EpollFd = WakeFd = -1;
}

void TStreamLoop::Open() {
  if (ThreadStarted) return;
  EpollFd = epoll_create1(EPOLL_CLOEXEC);
  if (EpollFd < 0) WaitSetFailed("epoll_create1", errno);
  WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (WakeFd < 0) {
    const int code = errno;
    CloseDescriptors();
    WaitSetFailed("eventfd", code);
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = UINT64_MAX;
  if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &e) != 0) {
    const int code = errno;
    CloseDescriptors();
    WaitSetFailed("epoll_ctl", code);
  }
  {
    TLockScope g(Lock);
    Running = true;
    Stopping = false;
    WakePending = false;
    Incoming.clear();
    IncomingBase = Published;
    Resync = nullptr;
    Failure.clear();
  }
  // Named before Open returns, so that whoever lists the threads then sees
  // it.
  const char* call = nullptr;
  const int rc = StartNamedThread(Thread, &ThreadMain, this, "korimo-streams", call);
  if (rc != 0) {
    {
      TLockScope g(Lock);
      Running = false;
    }
    CloseDescriptors();
    throw Exception(CallFailedText(call, rc));
  }
  ThreadStarted = true;
}

void* TStreamLoop::ThreadMain(void* self) {
  auto* owner = static_cast<TStreamLoop*>(self);
  try {
    TLoop loop(*owner);
    try {
      loop.Run();
    } catch (const std::exception&) {
      // Out of memory: the loop ends, closing its streams on the way out.
      TLockScope g(owner->Lock);
      owner->Failure = ErrorMessage(std::current_exception());
      owner->Running = false;
    }
  } catch (...) {  // the loop's thread lets nothing out: what ended it is kept for the owner
    TLockScope g(owner->Lock);
    if (owner->Failure.empty()) owner->Failure = ErrorMessage(std::current_exception());
    owner->Running = false;
  }
  return nullptr;
}

void TStreamLoop::Close() {
  if (!ThreadStarted) return;
  {
    TLockScope g(Lock);
    Running = false;
    Stopping = true;
    WakePending = false;
    Wake();
  }
  const int rc = pthread_join(Thread, nullptr);
  // Only a thread that was never started or already joined fails the
  // join, and neither happens here: nothing further to undo.
  (void)rc;
  ThreadStarted = false;
  CloseDescriptors();
  std::vector<TAdded> left;
  {
    TLockScope g(Lock);
    Incoming.clear();
    IncomingBase = Published;
    left.swap(AddedQueue);
  }
  // Streams the loop never took up (it ended early): closed unsent.
  for (const auto& a : left) {
    close(a.Fd);
    Held.fetch_sub(1, std::memory_order_acq_rel);
  }
  {
    TLockScope g(Lock);
    for (const auto& a : left) ReleaseKey(a.Start.Key);
    Resync = nullptr;
  }
  EventCount.store(0, std::memory_order_release);
}

bool TStreamLoop::IsOpen() {
  TLockScope g(Lock);
  return Running;
}

std::string TStreamLoop::LoopError() {
  TLockScope g(Lock);
  return Failure;
}

void TStreamLoop::Wake() {
  if (WakePending) return;
  WakePending = true;
  const uint64_t one = 1;
  // Fails only with the counter at its maximum, which leaves it readable:
  // the loop wakes all the same.
  ssize_t r = write(WakeFd, &one, sizeof one);
  (void)r;
}

void TStreamLoop::ReleaseKey(const std::string& key) {
  if (key.empty()) return;
  auto it = ByKey.find(key);
  if (it != ByKey.end() && --it->second <= 0) ByKey.erase(it);
}

TStreamLoop::TAddResult TStreamLoop::Add(int fd, TStart start) {
  int count = 0;
  TRun countRun;  // the count event, when the last one made tells this count
  {
    TLockScope g(Lock);
    if (!Running || Held.load(std::memory_order_acquire) >= Limits.MaxStreams) return TAddResult::Refused;
    if (!start.Key.empty()) {
      int& held = ByKey[start.Key];
      if (Limits.MaxPerKey > 0 && held >= Limits.MaxPerKey) return TAddResult::KeyFull;
      ++held;  // kept, as the place, while the socket is set
    }
    count = Held.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count == LastCount) countRun = LastCountRun;
  }
  auto giveBack = [&] {
    Held.fetch_sub(1, std::memory_order_acq_rel);
    TLockScope g(Lock);
    ReleaseKey(start.Key);
  };
  // The count and the key's place go back whatever the socket refused.
  TScopeGuard undo(giveBack);
  // After the opening: the count with this stream.
  const bool made = CountEvent && !countRun;
  if (made)
    countRun = std::make_shared<const std::vector<TPiece>>(1, std::make_shared<const std::string>(CountEvent(count)));
  if (countRun) start.Opening.push_back(WholeRun(countRun));
  const int flags = PrepareStreamSocket(fd);
  undo.Dismiss();
  {
    TLockScope g(Lock);
    if (Running) {
      if (made) {
        LastCount = count;
        LastCountRun = countRun;
      }
      if (start.Resync) Resync = start.Resync;
      AddedQueue.push_back(TAdded{fd, std::move(start), Published});
      Wake();
      return TAddResult::Taken;
    }
  }
  // Closed meanwhile: the socket goes back as it came, blocking.
  giveBack();
  RestoreStreamFlags(fd, flags);
  return TAddResult::Refused;
}

std::vector<TStreamLoop::TKeyCount> TStreamLoop::StreamsByKey() const {
  TLockScope g(Lock);
  return std::vector<TKeyCount>(ByKey.begin(), ByKey.end());
}

TStreamLoop::TRun TStreamLoop::CountRun(int count) {
  {
    TLockScope g(Lock);
    if (count == LastCount) return LastCountRun;
  }
  TRun run = std::make_shared<const std::vector<TPiece>>(1, std::make_shared<const std::string>(CountEvent(count)));
  TLockScope g(Lock);
  LastCount = count;
  LastCountRun = run;
  return run;
}

void TStreamLoop::PublishKeepingResync(TPiece event) {
  TLockScope g(Lock);
  if (!Running) return;
  Incoming.push_back(std::move(event));
  ++Published;
  EventCount.fetch_add(1, std::memory_order_acq_rel);
  Wake();
}

void TStreamLoop::Publish(std::vector<TPiece> events, TRun resync) {
  TLockScope g(Lock);
  if (!Running) return;
  for (TPiece& event : events) Incoming.push_back(std::move(event));
  Published += events.size();
  EventCount.fetch_add(events.size(), std::memory_order_acq_rel);
  Resync = std::move(resync);
  Wake();
}

void TStreamLoop::Publish(std::string event) {
  Publish(std::vector<TPiece>{std::make_shared<const std::string>(std::move(event))}, nullptr);
}

}  // namespace korimo
