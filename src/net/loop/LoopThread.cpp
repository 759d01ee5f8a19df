#include "net/loop/LoopThread.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/SysUtils.h"
#include "net/loop/StreamSocket.h"

namespace korimo {
namespace {

constexpr int kMaxPiecesPerSend = kStreamPiecesPerSend;
constexpr std::size_t kDiscardBytesPerWake = kStreamDiscardBytesPerWake;
constexpr int kReadyPerWait = kStreamReadyPerWait;
constexpr uint64_t kWakeKey = UINT64_MAX;  // the wake-up descriptor's key in the epoll set

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t EpollKey(int fd, uint32_t serial) { return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd); }

}  // namespace

TStreamLoop::TLoop::TLoop(TStreamLoop& owner)
    : Owner(owner), HeartbeatPart(OwnRun(owner.Heartbeat)), Timers(owner.Limits.HeartbeatMs, owner.Limits.StallMs) {
  TLockScope g(Owner.Lock);
  Window = TEventWindow(Owner.IncomingBase);
}

TStreamLoop::TLoop::~TLoop() {
  // Normally EndAll has run; an error on the way leaves nothing open.
  while (!All.empty()) Forget(All.back().get(), false, false);
  ReleaseKeys();
}

std::size_t TStreamLoop::TLoop::Budget() const { return std::max(ResyncBytes, kStreamBacklogBytes); }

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
    for (int i = 0; i < n; ++i) woken |= ready[i].data.u64 == kWakeKey;
    bool stop = false;
    bool everyStream = false;  // events came: every stream may have bytes due
    if (woken) {
      uint64_t count;
      // EAGAIN: woken already drained; nothing else can fail on it.
      if (read(Owner.WakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
        Fail(CallFailedText("read eventfd", errno));
        return;
      }
      stop = TakeHandedOver(now, everyStream);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = ready[i].data.u64;
      if (key == kWakeKey) continue;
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
    if (everyStream) {
      WriteAll(now);
    } else if (woken) {
      WriteAdopted(now);
    }
    Adopted.clear();
    if (stop) {
      EndAll();
      return;
    }
    if (TrimDue) Trim();
    Heartbeats(now);
    CutStalled(now);
    ReleaseKeys();
    TellCount(now);
  }
}

int64_t TStreamLoop::TLoop::CountIntervalMs(int held) const {
  return std::max<int64_t>(Owner.Limits.CountIntervalMs, held * Owner.Limits.CountUsPerStream / 1000);
}

int TStreamLoop::TLoop::WaitMs(int64_t now) const {
  const int wait = Timers.WaitMs(now);
  const int held = static_cast<int>(All.size());
  if (!Owner.CountEvent || held == CountTold) return wait;
  const int64_t due = std::clamp<int64_t>(CountToldAt + CountIntervalMs(held) - now, 0, INT_MAX);
  return static_cast<int>(wait < 0 ? due : std::min<int64_t>(wait, due));
}

void TStreamLoop::TLoop::TellCount(int64_t now) {
  if (!Owner.CountEvent) return;
  // The streams taken up: a stream is told the count after its opening
  // (which counted it as it was added), never before it.
  const int held = static_cast<int>(All.size());
  if (held == CountTold || now < CountToldAt + CountIntervalMs(held)) return;
  TRun run = Owner.CountRun(held);
  CountTold = held;
  CountToldAt = now;
  Owner.PublishKeepingResync(run->front());
}

bool TStreamLoop::TLoop::TakeHandedOver(int64_t now, bool& everyStream) {
  std::vector<TPiece> incoming;
  std::vector<TAdded> added;
  TRun resync;
  bool stop;
  {
    TLockScope g(Owner.Lock);
    incoming.swap(Owner.Incoming);
    added.swap(Owner.AddedQueue);
    resync = Owner.Resync;
    Owner.IncomingBase = Owner.Published;
    Owner.WakePending = false;
    stop = Owner.Stopping;
  }
  for (auto& text : incoming) Window.Append(std::move(text));
  if (!incoming.empty()) TrimDue = true;
  everyStream = !incoming.empty() || resync != Resync;
  if (resync != Resync) {
    Resync = std::move(resync);
    ResyncBytes = Resync ? PartBytes(WholeRun(Resync)) : 0;
  }
  for (auto& a : added) Adopt(std::move(a), now);
  return stop;
}

void TStreamLoop::TLoop::Adopt(TAdded&& added, int64_t now) {
  auto s = std::make_unique<TStream>(added.Fd, ++NextSerial,
                                     TStreamCursor(std::move(added.Start.Head), std::move(added.Start.Opening),
                                                   std::max(added.FirstEvent, Window.Base())),
                                     std::move(added.Start.Key));
  s->Index = All.size();
  const auto fd = static_cast<std::size_t>(added.Fd);
  if (ByFd.size() <= fd) ByFd.resize(fd + 1, nullptr);
  ByFd[fd] = s.get();
  TStream* raw = s.get();
  All.push_back(std::move(s));
  Timers.FileLast(*raw, Due(*raw), now);
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.u64 = EpollKey(raw->Fd, raw->Serial);
  if (epoll_ctl(Owner.EpollFd, EPOLL_CTL_ADD, raw->Fd, &e) != 0) {
    // Not watched, it could never be ended by its reader: dropped at once.
    Drop(raw, false);
    return;
  }
  Adopted.push_back(EpollKey(raw->Fd, raw->Serial));
}

bool TStreamLoop::TLoop::WatchWritable(TStream& s, bool on) {
  if (s.WaitsWritable == on) return true;
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  e.data.u64 = EpollKey(s.Fd, s.Serial);
  if (epoll_ctl(Owner.EpollFd, EPOLL_CTL_MOD, s.Fd, &e) != 0) return false;
  s.WaitsWritable = on;
  return true;
}

bool TStreamLoop::TLoop::Write(TStream& s, int64_t now) {
  s.WrittenIn = Pass;
  iovec pieces[kMaxPiecesPerSend];
  const int count = s.Cursor.Gather(Window, pieces, kMaxPiecesPerSend);
  if (count == 0) {
    // Only empty pieces were due: passed over.
    s.Cursor.SkipToEnd(Window);
    Timers.Refile(s, false, Due(s), now);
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
  const uint64_t next = s.Cursor.Next();
  // Past an event byte of the window's first event: perhaps the last
  // stream that event waited for.
  if (s.Cursor.Advance(Window, static_cast<std::size_t>(sent)) > 0 && next == Window.Base()) TrimDue = true;
  Timers.Refile(s, sent > 0, Due(s), now);
  return WatchWritable(s, Due(s));
}

void TStreamLoop::TLoop::ResyncStream(TStream& s) {
  if (s.Cursor.Next() == Window.Base()) TrimDue = true;
  s.Cursor.Resync(Window, Resync, ResyncBytes);
  Owner.ResyncCount.fetch_add(1, std::memory_order_acq_rel);
}

void TStreamLoop::TLoop::Serve(TStream& s, int64_t now, std::size_t budget) {
  if (!s.WaitsWritable && s.WrittenIn != Pass && Due(s) && !Write(s, now)) {
    Drop(&s, false);
    return;
  }
  if (s.Cursor.Replaceable(Window) <= budget) return;
  if (!Resync) {
    Drop(&s, true);
    return;
  }
  ResyncStream(s);
  // What it is sent now may differ from what it waited on (a room
  // cleared to nothing): it is due or not as the new bytes say.
  Timers.Refile(s, false, Due(s), now);
  if (!WatchWritable(s, Due(s))) Drop(&s, false);
}

void TStreamLoop::TLoop::WriteAll(int64_t now) {
  const std::size_t budget = Budget();
  // Backwards: a dropped stream's place takes the last one, already seen.
  for (std::size_t i = All.size(); i-- > 0;) Serve(*All[i], now, budget);
  Trim();
}

void TStreamLoop::TLoop::WriteAdopted(int64_t now) {
  const std::size_t budget = Budget();
  for (const uint64_t key : Adopted) {
    // Perhaps gone since it was taken up, its number given to another.
    const auto fd = static_cast<std::size_t>(key & 0xFFFFFFFFu);
    TStream* s = fd < ByFd.size() ? ByFd[fd] : nullptr;
    if (s && s->Serial == static_cast<uint32_t>(key >> 32)) Serve(*s, now, budget);
  }
}

void TStreamLoop::TLoop::Trim() {
  TrimDue = false;
  uint64_t keepFrom = Window.End();
  for (const auto& s : All) keepFrom = std::min(keepFrom, s->Cursor.Next());
  const uint64_t dropped = Window.TrimTo(keepFrom);
  if (dropped > 0) Owner.EventCount.fetch_sub(dropped, std::memory_order_acq_rel);
}

void TStreamLoop::TLoop::Heartbeats(int64_t now) {
  while (TTimedEntry* e = Timers.HeartbeatDue(now)) {
    TStream* s = StreamOf(e);
    // Nothing is due: a heartbeat goes between two events. The write files
    // it again, as idle at the end or as waiting for its reader.
    s->Cursor.Insert(HeartbeatPart, Owner.Heartbeat.size());
    if (!Write(*s, now)) {
      Drop(s, false);
    } else if (Timers.FirstIdle(*s)) {
      Timers.FileLast(*s, Due(*s), now);  // an empty heartbeat: seen now all the same
    }
  }
}

void TStreamLoop::TLoop::CutStalled(int64_t now) {
  while (TTimedEntry* e = Timers.Stalled(now)) Drop(StreamOf(e), true);
}

void TStreamLoop::TLoop::EndAll() {
  while (!All.empty()) {
    TStream* s = All.back().get();
    // Bytes its reader did not take, in the system (sent and not yet
    // acknowledged, or not sent) or still due here: a reset lets them go
    // at once rather than keep the socket ending for a reader that may
    // never take them. A socket that cannot tell is reset too.
    if (Due(*s) || BytesQueued(s->Fd)) {
      Owner.ClosedWithReset.fetch_add(1, std::memory_order_acq_rel);
      Forget(s, true, false);
      continue;
    }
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
  ReleaseKeys();
}

void TStreamLoop::TLoop::Forget(TStream* s, bool reset, bool counted) {
  // Closing removes it from the epoll set (the descriptor is the loop's
  // alone).
  CloseStreamSocket(s->Fd, reset);
  ByFd[static_cast<std::size_t>(s->Fd)] = nullptr;
  Timers.Remove(*s);
  if (!s->Key.empty()) EndedKeys.push_back(std::move(s->Key));
  // Only the stream furthest behind holds events back, and only when the
  // window holds any: the others leave without a walk over every stream.
  if (s->Cursor.Next() == Window.Base() && Window.Base() != Window.End()) TrimDue = true;
  const std::size_t index = s->Index;
  if (index + 1 != All.size()) {
    All[index] = std::move(All.back());
    All[index]->Index = index;
  }
  All.pop_back();  // frees s
  Owner.Held.fetch_sub(1, std::memory_order_acq_rel);
  if (counted) Owner.Dropped.fetch_add(1, std::memory_order_acq_rel);
}

void TStreamLoop::TLoop::ReleaseKeys() {
  if (EndedKeys.empty()) return;
  TLockScope g(Owner.Lock);
  for (const std::string& key : EndedKeys) Owner.ReleaseKey(key);
  EndedKeys.clear();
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

}  // namespace korimo
