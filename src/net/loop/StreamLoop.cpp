#include "net/loop/StreamLoop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>

#include "base/SysUtils.h"

namespace korimo {
namespace {

constexpr int kMaxPiecesPerSend = kStreamPiecesPerSend;
constexpr std::size_t kDiscardBytesPerWake = kStreamDiscardBytesPerWake;
constexpr std::size_t kDiscardPiece = 4096;  // one read's buffer, on the loop's stack
constexpr int kReadyPerWait = kStreamReadyPerWait;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetSocketOption(int fd, int level, int name, int value, const char* call) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) throw Exception(CallFailedText(call, errno));
}

// Reads and throws away what the reader sent, up to `limit` bytes. False
// when the reader has closed or the socket failed.
bool DiscardInput(int fd, std::size_t limit) {
  char buffer[kDiscardPiece];
  for (std::size_t taken = 0; taken < limit;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

}  // namespace

// --- the loop thread's state ---

class TStreamLoop::TLoop {
 public:
  explicit TLoop(TStreamLoop& owner) : Owner(owner) {
    TLockScope g(Owner.Lock);
    Base = End = Owner.IncomingBase;
  }
  ~TLoop() {
    // Normally EndAll has run; an error on the way leaves nothing open.
    while (!All.empty()) Forget(All.back().get(), false, true);
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  void Run();

 private:
  struct TEvent {
    std::shared_ptr<const std::string> Text;
    uint64_t Start;  // byte position of its first byte in the whole run of events
  };
  struct TStream {
    int Fd;
    uint32_t Serial;  // tells a stream from an earlier one on the same number
    std::string Own;  // snapshot or heartbeat bytes due before the next event
    std::size_t OwnSent = 0;
    uint64_t Next;           // the next event to write
    std::size_t Offset = 0;  // bytes of event Next written
    int64_t LastWriteMs;
    bool WaitsWritable = false;
    uint64_t WrittenIn = 0;       // the pass of the last write
    std::size_t Index = 0;        // place in All
    TStream* IdlePrev = nullptr;  // the list by last write, oldest first
    TStream* IdleNext = nullptr;
  };

  // Takes what other threads handed over; true when Close asked to end.
  bool TakeHandedOver(int64_t now) KORIMO_EXCLUDES(Owner.Lock);
  void Adopt(TAdded&& added, int64_t now);
  // One send of what is due. False when the stream must be dropped.
  bool Write(TStream& s, int64_t now);
  bool WatchWritable(TStream& s, bool on);
  // Writes to every stream not written in this pass, drops those past the
  // backlog, and drops the events every stream has written.
  void WriteAll(int64_t now);
  void Trim();
  void Heartbeats(int64_t now);
  int WaitMs(int64_t now) const;
  // Ends every stream cleanly: what fits was written; shutdown for
  // sending, the reader's bytes read, close.
  void EndAll();
  // Drops a stream: closed, with a reset when `reset`.
  void Drop(TStream* s, bool reset) { Forget(s, reset, true); }
  void Forget(TStream* s, bool reset, bool counted);
  void Touch(TStream& s, int64_t now);
  void Unlink(TStream& s);
  void Fail(const std::string& text) KORIMO_EXCLUDES(Owner.Lock);

  uint64_t PositionOf(const TStream& s) const {
    const uint64_t start = s.Next == End ? EndBytes : Events[s.Next - Base].Start;
    return start + s.Offset;
  }
  bool Due(const TStream& s) const { return s.OwnSent < s.Own.size() || s.Next < End; }

  TStreamLoop& Owner;
  std::deque<TEvent> Events;  // [Base, End)
  uint64_t Base = 0;
  uint64_t End = 0;
  uint64_t EndBytes = 0;
  std::vector<std::unique_ptr<TStream>> All;
  std::vector<TStream*> ByFd;
  TStream* IdleHead = nullptr;
  TStream* IdleTail = nullptr;
  uint64_t Pass = 0;
  uint32_t NextSerial = 0;
  bool TrimDue = false;
};

void TStreamLoop::TLoop::Run() {
  std::vector<epoll_event> ready(kReadyPerWait);
  for (;;) {
    int n = epoll_wait(Owner.EpollFd, ready.data(), kReadyPerWait, WaitMs(NowMs()));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(CallFailedText("epoll_wait", errno));
      return;
    }
    ++Pass;
    int64_t now = NowMs();
    bool woken = false;
    for (int i = 0; i < n; ++i) woken |= ready[i].data.u64 == UINT64_MAX;
    bool stop = false;
    if (woken) {
      uint64_t count;
      // EAGAIN: woken already drained; nothing else can fail on it.
      if (read(Owner.WakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
        Fail(CallFailedText("read eventfd", errno));
        return;
      }
      stop = TakeHandedOver(now);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = ready[i].data.u64;
      if (key == UINT64_MAX) continue;
      const int fd = static_cast<int>(key & 0xFFFFFFFFu);
      if (fd < 0 || static_cast<std::size_t>(fd) >= ByFd.size()) continue;
      TStream* s = ByFd[static_cast<std::size_t>(fd)];
      if (!s || s->Serial != static_cast<uint32_t>(key >> 32)) continue;
      const uint32_t events = ready[i].events;
      if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
        Drop(s, false);
        continue;
      }
      if ((events & EPOLLIN) && !DiscardInput(s->Fd, kDiscardBytesPerWake)) {
        Drop(s, false);
        continue;
      }
      if ((events & EPOLLOUT) && s->WrittenIn != Pass && !Write(*s, now)) Drop(s, false);
    }
    if (woken) WriteAll(now);
    if (stop) {
      EndAll();
      return;
    }
    if (TrimDue) Trim();
    Heartbeats(now);
  }
}

bool TStreamLoop::TLoop::TakeHandedOver(int64_t now) {
  std::vector<std::shared_ptr<const std::string>> incoming;
  std::vector<TAdded> added;
  bool stop;
  {
    TLockScope g(Owner.Lock);
    incoming.swap(Owner.Incoming);
    added.swap(Owner.AddedQueue);
    Owner.IncomingBase = Owner.Published;
    Owner.WakePending = false;
    stop = Owner.Stopping;
  }
  for (auto& text : incoming) {
    const uint64_t size = text->size();
    Events.push_back(TEvent{std::move(text), EndBytes});
    EndBytes += size;
    ++End;
  }
  if (!incoming.empty()) TrimDue = true;
  for (auto& a : added) Adopt(std::move(a), now);
  return stop;
}

void TStreamLoop::TLoop::Adopt(TAdded&& added, int64_t now) {
  auto s = std::make_unique<TStream>();
  s->Fd = added.Fd;
  s->Serial = ++NextSerial;
  s->Own = std::move(added.Snapshot);
  s->Next = std::max(added.FirstEvent, Base);
  s->LastWriteMs = now;
  s->Index = All.size();
  const auto fd = static_cast<std::size_t>(added.Fd);
  if (ByFd.size() <= fd) ByFd.resize(fd + 1, nullptr);
  ByFd[fd] = s.get();
  TStream* raw = s.get();
  All.push_back(std::move(s));
  Touch(*raw, now);
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.u64 = (static_cast<uint64_t>(raw->Serial) << 32) | static_cast<uint32_t>(raw->Fd);
  if (epoll_ctl(Owner.EpollFd, EPOLL_CTL_ADD, raw->Fd, &e) != 0) {
    // Not watched, it could never be ended by its reader: dropped at once.
    Drop(raw, false);
  }
}

bool TStreamLoop::TLoop::WatchWritable(TStream& s, bool on) {
  if (s.WaitsWritable == on) return true;
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  e.data.u64 = (static_cast<uint64_t>(s.Serial) << 32) | static_cast<uint32_t>(s.Fd);
  if (epoll_ctl(Owner.EpollFd, EPOLL_CTL_MOD, s.Fd, &e) != 0) return false;
  s.WaitsWritable = on;
  return true;
}

bool TStreamLoop::TLoop::Write(TStream& s, int64_t now) {
  s.WrittenIn = Pass;
  iovec pieces[kMaxPiecesPerSend];
  int count = 0;
  if (s.OwnSent < s.Own.size()) {
    pieces[count++] = iovec{s.Own.data() + s.OwnSent, s.Own.size() - s.OwnSent};
  }
  for (uint64_t e = s.Next; e < End && count < kMaxPiecesPerSend; ++e) {
    const std::string& text = *Events[e - Base].Text;
    const std::size_t skip = e == s.Next ? s.Offset : 0;
    if (text.size() > skip) pieces[count++] = iovec{const_cast<char*>(text.data()) + skip, text.size() - skip};
  }
  if (count == 0) {
    // Only empty events were due: passed over.
    s.Next = End;
    s.Offset = 0;
    return WatchWritable(s, false);
  }
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t sent;
  do {
    sent = sendmsg(s.Fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;  // the reader is gone
    sent = 0;
  }
  auto left = static_cast<std::size_t>(sent);
  if (left > 0) Touch(s, now);
  if (s.OwnSent < s.Own.size()) {
    const std::size_t take = std::min(left, s.Own.size() - s.OwnSent);
    s.OwnSent += take;
    left -= take;
    if (s.OwnSent == s.Own.size()) {
      std::string().swap(s.Own);  // a snapshot's memory goes once it is sent
      s.OwnSent = 0;
    }
  }
  if (left > 0 && s.Next == Base) TrimDue = true;  // perhaps the last one an event waited for
  while (left > 0 && s.Next < End) {
    const std::size_t rest = Events[s.Next - Base].Text->size() - s.Offset;
    if (left < rest) {
      s.Offset += left;
      left = 0;
    } else {
      left -= rest;
      ++s.Next;
      s.Offset = 0;
    }
  }
  return WatchWritable(s, Due(s));
}

void TStreamLoop::TLoop::WriteAll(int64_t now) {
  // Backwards: a dropped stream's place takes the last one, already seen.
  for (std::size_t i = All.size(); i-- > 0;) {
    TStream* s = All[i].get();
    if (!s->WaitsWritable && s->WrittenIn != Pass && Due(*s) && !Write(*s, now)) {
      Drop(s, false);
      continue;
    }
    if (EndBytes - PositionOf(*s) > kStreamBacklogBytes) Drop(s, true);
  }
  Trim();
}

void TStreamLoop::TLoop::Trim() {
  TrimDue = false;
  uint64_t keepFrom = End;
  for (const auto& s : All) keepFrom = std::min(keepFrom, s->Next);
  const uint64_t dropped = keepFrom - Base;
  if (dropped == 0) return;
  Events.erase(Events.begin(), Events.begin() + static_cast<std::ptrdiff_t>(dropped));
  Base = keepFrom;
  Owner.EventCount.fetch_sub(dropped, std::memory_order_acq_rel);
}

void TStreamLoop::TLoop::Heartbeats(int64_t now) {
  while (IdleHead && IdleHead->LastWriteMs + Owner.HeartbeatMs <= now) {
    TStream* s = IdleHead;
    // Seen now, whether it can take a heartbeat or not: the next look at
    // it is an interval away.
    Touch(*s, now);
    // A stream with bytes due is stalled (its due bytes wait for room):
    // nothing goes in between them.
    if (Due(*s)) continue;
    s->Own = Owner.Heartbeat;
    s->OwnSent = 0;
    if (!Write(*s, now)) Drop(s, false);
  }
}

int TStreamLoop::TLoop::WaitMs(int64_t now) const {
  if (!IdleHead) return -1;
  const int64_t left = IdleHead->LastWriteMs + Owner.HeartbeatMs - now;
  return static_cast<int>(std::clamp<int64_t>(left, 0, Owner.HeartbeatMs));
}

void TStreamLoop::TLoop::EndAll() {
  while (!All.empty()) {
    TStream* s = All.back().get();
    // Not connected any more is as good as shut down.
    if (shutdown(s->Fd, SHUT_WR) != 0 && errno != ENOTCONN) {
      Forget(s, false, false);
      continue;
    }
    // What the reader sent, unread, would turn the close into a reset.
    DiscardInput(s->Fd, kDiscardBytesPerWake);
    Forget(s, false, false);
  }
  Trim();
}

void TStreamLoop::TLoop::Forget(TStream* s, bool reset, bool counted) {
  if (reset) {
    // A linger of zero: the close resets, and the unsent bytes leave the
    // system at once instead of waiting for a reader that does not read.
    linger off{1, 0};
    setsockopt(s->Fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);  // failing, it closes as usual
  }
  // Closing removes it from the epoll set (the descriptor is the loop's
  // alone); Linux frees the number even when close reports an error, and
  // the stream is gone either way.
  close(s->Fd);
  ByFd[static_cast<std::size_t>(s->Fd)] = nullptr;
  Unlink(*s);
  const std::size_t index = s->Index;
  if (index + 1 != All.size()) {
    All[index] = std::move(All.back());
    All[index]->Index = index;
  }
  All.pop_back();  // frees s
  Owner.Held.fetch_sub(1, std::memory_order_acq_rel);
  if (counted) Owner.Dropped.fetch_add(1, std::memory_order_acq_rel);
  TrimDue = true;
}

void TStreamLoop::TLoop::Touch(TStream& s, int64_t now) {
  s.LastWriteMs = now;
  if (IdleTail == &s) return;
  Unlink(s);
  s.IdlePrev = IdleTail;
  s.IdleNext = nullptr;
  if (IdleTail) IdleTail->IdleNext = &s;
  else IdleHead = &s;
  IdleTail = &s;
}

void TStreamLoop::TLoop::Unlink(TStream& s) {
  if (s.IdlePrev) s.IdlePrev->IdleNext = s.IdleNext;
  else if (IdleHead == &s) IdleHead = s.IdleNext;
  if (s.IdleNext) s.IdleNext->IdlePrev = s.IdlePrev;
  else if (IdleTail == &s) IdleTail = s.IdlePrev;
  s.IdlePrev = s.IdleNext = nullptr;
}

void TStreamLoop::TLoop::Fail(const std::string& text) {
  std::vector<TAdded> added;
  {
    TLockScope g(Owner.Lock);
    Owner.Failure = text;
    Owner.Running = false;
    added.swap(Owner.AddedQueue);
  }
  const int64_t now = NowMs();
  for (auto& a : added) Adopt(std::move(a), now);
  EndAll();
}

// --- TStreamLoop ---

TStreamLoop::TStreamLoop(std::string heartbeat, int maxStreams, int heartbeatMs)
    : Heartbeat(std::move(heartbeat)), MaxStreams(maxStreams), HeartbeatMs(std::max(1, heartbeatMs)) {}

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
  if (EpollFd < 0) throw Exception(CallFailedText("epoll_create1", errno));
  WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (WakeFd < 0) {
    const int code = errno;
    CloseDescriptors();
    throw Exception(CallFailedText("eventfd", code));
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = UINT64_MAX;
  if (epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &e) != 0) {
    const int code = errno;
    CloseDescriptors();
    throw Exception(CallFailedText("epoll_ctl", code));
  }
  {
    TLockScope g(Lock);
    Running = true;
    Stopping = false;
    WakePending = false;
    Incoming.clear();
    IncomingBase = Published;
    Failure.clear();
  }
  pthread_attr_t attr;
  const char* call = "pthread_attr_init";
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    call = "pthread_attr_setstacksize";
    rc = pthread_attr_setstacksize(&attr, kThreadStackBytes);
    if (rc == 0) {
      call = "pthread_create";
      rc = pthread_create(&Thread, &attr, &ThreadMain, this);
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    {
      TLockScope g(Lock);
      Running = false;
    }
    CloseDescriptors();
    throw Exception(CallFailedText(call, rc));
  }
  ThreadStarted = true;
  // Named before Open returns, so that whoever lists the threads then sees
  // it; only how tools show it, a refusal changes nothing else.
  pthread_setname_np(Thread, "korimo-streams");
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

bool TStreamLoop::Add(int fd, std::string snapshot) {
  {
    TLockScope g(Lock);
    if (!Running || Held.load(std::memory_order_acquire) >= MaxStreams) return false;
    Held.fetch_add(1, std::memory_order_acq_rel);  // the place is kept while the socket is set
  }
  int flags = -1;
  try {
    flags = fcntl(fd, F_GETFL);
    if (flags < 0) throw Exception(CallFailedText("fcntl F_GETFL", errno));
    SetSocketOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kStreamSendBufferBytes), "setsockopt SO_SNDBUF");
    SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY");
    SetSocketOption(fd, IPPROTO_TCP, TCP_CORK, 0, "setsockopt TCP_CORK");
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw Exception(CallFailedText("fcntl F_SETFL", errno));
  } catch (...) {  // undoes the count whatever failed, and lets it go on
    Held.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
  {
    TLockScope g(Lock);
    if (Running) {
      AddedQueue.push_back(TAdded{fd, std::move(snapshot), Published});
      Wake();
      return true;
    }
  }
  // Closed meanwhile: the socket goes back as it came, blocking.
  Held.fetch_sub(1, std::memory_order_acq_rel);
  if (fcntl(fd, F_SETFL, flags) != 0) throw Exception(CallFailedText("fcntl F_SETFL", errno));
  return false;
}

void TStreamLoop::Publish(std::string event) {
  auto shared = std::make_shared<const std::string>(std::move(event));
  TLockScope g(Lock);
  if (!Running) return;
  Incoming.push_back(std::move(shared));
  ++Published;
  EventCount.fetch_add(1, std::memory_order_acq_rel);
  Wake();
}

}  // namespace korimo
