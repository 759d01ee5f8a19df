#include "net/loop/StreamLoop.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

TStreamLoopLimits WithTimesAtLeastOneMs(TStreamLoopLimits limits) {
  limits.HeartbeatMs = std::max(1, limits.HeartbeatMs);
  limits.StallMs = std::max(1, limits.StallMs);
  return limits;
}

std::size_t PartBytes(const TStreamLoop::TPart& part) {
  std::size_t bytes = 0;
  for (std::size_t i = part.From; i < part.To; ++i) bytes += (*part.Run)[i]->size();
  return bytes;
}

}  // namespace

TStreamLoop::TPart TStreamLoop::Whole(TRun run) {
  const std::size_t size = run ? run->size() : 0;
  return TPart{std::move(run), 0, size};
}

TStreamLoop::TPart TStreamLoop::Own(std::string bytes) {
  return Whole(std::make_shared<const std::vector<TPiece>>(
      std::vector<TPiece>{std::make_shared<const std::string>(std::move(bytes))}));
}

// --- the loop thread's state ---

class TStreamLoop::TLoop {
 public:
  explicit TLoop(TStreamLoop& owner) : Owner(owner), HeartbeatPart(Own(owner.Heartbeat)) {
    TLockScope g(Owner.Lock);
    Base = End = Owner.IncomingBase;
  }
  ~TLoop() {
    // Normally EndAll has run; an error on the way leaves nothing open.
    while (!All.empty()) Forget(All.back().get(), false, false);
    ReleaseKeys();
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  void Run();
  // Ends every stream: what fits was written; one with bytes still queued
  // or due is reset, the others shut down for sending, the reader's bytes
  // read, closed.
  void EndAll();
  void Adopt(TAdded&& added, int64_t now);

 private:
  struct TEvent {
    TPiece Text;
    uint64_t Start;  // byte position of its first byte in the whole run of events
  };
  struct TStream {
    int Fd;
    uint32_t Serial;  // tells a stream from an earlier one on the same number
    // Bytes due before the next event (an opening, a resync, a heartbeat):
    // parts of shared runs, written from piece OwnPiece of part OwnPart,
    // OwnOffset bytes into it; OwnBytes of them unwritten.
    std::vector<TPart> Own;
    std::size_t OwnPart = 0;
    std::size_t OwnPiece = 0;
    std::size_t OwnOffset = 0;
    std::size_t OwnBytes = 0;
    std::size_t Fixed = 0;   // the first parts of Own (a head) are never replaced
    uint64_t Next;           // the next event to write
    std::size_t Offset = 0;  // bytes of event Next written (none while Own is due)
    // The last byte it took, or since when something waits for it.
    int64_t SinceMs;
    bool WaitsWritable = false;
    bool Waiting = false;     // in the list of those waiting for their reader, else of the idle
    uint64_t WrittenIn = 0;   // the pass of the last write
    std::size_t Index = 0;    // place in All
    TStream* Prev = nullptr;  // its list, oldest first
    TStream* After = nullptr;
    std::string Key;
  };
  struct TList {
    TStream* Head = nullptr;
    TStream* Tail = nullptr;
  };

  // Takes what other threads handed over; true when Close asked to end.
  bool TakeHandedOver(int64_t now) KORIMO_EXCLUDES(Owner.Lock);
  // One send of what is due. False when the stream must be dropped.
  bool Write(TStream& s, int64_t now);
  bool WatchWritable(TStream& s, bool on);
  // Writes to every stream not written in this pass, replaces what waits
  // for those past their budget, and drops the events every stream has
  // written.
  void WriteAll(int64_t now);
  void Trim();
  void Heartbeats(int64_t now);
  void CutStalled(int64_t now);
  int WaitMs(int64_t now) const;
  // What waits for `s` after the piece it is writing on is replaced by
  // the resync run.
  void ResyncStream(TStream& s);
  // Bytes waiting for `s` after its head and the piece it is writing on.
  std::size_t Replaceable(const TStream& s) const;
  // Unwritten bytes of Own's parts before `end`.
  static std::size_t OwnBytesBefore(const TStream& s, std::size_t end);
  // Drops a stream: closed, with a reset when `reset`.
  void Drop(TStream* s, bool reset) { Forget(s, reset, true); }
  void Forget(TStream* s, bool reset, bool counted);
  // Files `s` in its list after a write that took `took` bytes.
  void Relink(TStream& s, bool took, int64_t now);
  void LinkLast(TStream& s, bool waiting, int64_t now);
  void Unlink(TStream& s);
  void ReleaseKeys() KORIMO_EXCLUDES(Owner.Lock);
  void Fail(const std::string& text) KORIMO_EXCLUDES(Owner.Lock);

  uint64_t PositionOf(const TStream& s) const {
    const uint64_t start = s.Next == End ? EndBytes : Events[s.Next - Base].Start;
    return start + s.Offset;
  }
  static bool OwnDue(const TStream& s) { return s.OwnPart < s.Own.size(); }
  bool Due(const TStream& s) const { return OwnDue(s) || s.Next < End; }
  // Skips the pieces and parts that are spent, and lets Own go when all is.
  static void SettleOwn(TStream& s);
  std::size_t Budget() const { return std::max(ResyncBytes, kStreamBacklogBytes); }

  TStreamLoop& Owner;
  const TPart HeartbeatPart;
  std::deque<TEvent> Events;  // [Base, End)
  uint64_t Base = 0;
  uint64_t End = 0;
  uint64_t EndBytes = 0;
  TRun Resync;  // the newest handed over; null: none since the last event
  std::size_t ResyncBytes = 0;
  std::vector<std::unique_ptr<TStream>> All;
  std::vector<TStream*> ByFd;
  TList Idle;                          // nothing due, by the last byte taken
  TList Waiting;                       // something due, by the last byte taken or since it is due
  std::vector<std::string> EndedKeys;  // given back under the lock once a wake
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
    CutStalled(now);
    ReleaseKeys();
  }
}

bool TStreamLoop::TLoop::TakeHandedOver(int64_t now) {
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
  for (auto& text : incoming) {
    const uint64_t size = text->size();
    Events.push_back(TEvent{std::move(text), EndBytes});
    EndBytes += size;
    ++End;
  }
  if (!incoming.empty()) TrimDue = true;
  if (resync != Resync) {
    Resync = std::move(resync);
    ResyncBytes = Resync ? PartBytes(Whole(Resync)) : 0;
  }
  for (auto& a : added) Adopt(std::move(a), now);
  return stop;
}

void TStreamLoop::TLoop::Adopt(TAdded&& added, int64_t now) {
  auto s = std::make_unique<TStream>();
  s->Fd = added.Fd;
  s->Serial = ++NextSerial;
  if (added.Start.Head.Run && added.Start.Head.From < added.Start.Head.To) {
    s->Own.push_back(std::move(added.Start.Head));
    s->Fixed = 1;
  }
  for (TPart& part : added.Start.Opening) s->Own.push_back(std::move(part));
  for (const TPart& part : s->Own) s->OwnBytes += PartBytes(part);
  if (!s->Own.empty()) s->OwnPiece = s->Own[0].From;
  SettleOwn(*s);
  s->Key = std::move(added.Start.Key);
  s->Next = std::max(added.FirstEvent, Base);
  s->Index = All.size();
  const auto fd = static_cast<std::size_t>(added.Fd);
  if (ByFd.size() <= fd) ByFd.resize(fd + 1, nullptr);
  ByFd[fd] = s.get();
  TStream* raw = s.get();
  All.push_back(std::move(s));
  LinkLast(*raw, Due(*raw), now);
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.u64 = (static_cast<uint64_t>(raw->Serial) << 32) | static_cast<uint32_t>(raw->Fd);
  if (epoll_ctl(Owner.EpollFd, EPOLL_CTL_ADD, raw->Fd, &e) != 0) {
    // Not watched, it could never be ended by its reader: dropped at once.
    Drop(raw, false);
  }
}

void TStreamLoop::TLoop::SettleOwn(TStream& s) {
  while (s.OwnPart < s.Own.size()) {
    const TPart& part = s.Own[s.OwnPart];
    if (s.OwnPiece < part.To && s.OwnOffset < (*part.Run)[s.OwnPiece]->size()) return;
    if (s.OwnPiece < part.To) {
      ++s.OwnPiece;  // spent (or empty)
      s.OwnOffset = 0;
      continue;
    }
    ++s.OwnPart;
    s.OwnOffset = 0;
    if (s.OwnPart < s.Own.size()) s.OwnPiece = s.Own[s.OwnPart].From;
  }
  // All written: the runs it held may go.
  std::vector<TPart>().swap(s.Own);
  s.OwnPart = s.OwnPiece = s.OwnOffset = s.OwnBytes = s.Fixed = 0;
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
  if (OwnDue(s)) {
    std::size_t piece = s.OwnPiece;
    std::size_t skip = s.OwnOffset;
    for (std::size_t p = s.OwnPart; p < s.Own.size() && count < kMaxPiecesPerSend; ++p) {
      const TPart& part = s.Own[p];
      for (std::size_t i = p == s.OwnPart ? piece : part.From; i < part.To && count < kMaxPiecesPerSend; ++i) {
        const std::string& text = *(*part.Run)[i];
        if (text.size() > skip) pieces[count++] = iovec{const_cast<char*>(text.data()) + skip, text.size() - skip};
        skip = 0;
      }
    }
  }
  for (uint64_t e = s.Next; e < End && count < kMaxPiecesPerSend; ++e) {
    const std::string& text = *Events[e - Base].Text;
    const std::size_t skip = e == s.Next ? s.Offset : 0;
    if (text.size() > skip) pieces[count++] = iovec{const_cast<char*>(text.data()) + skip, text.size() - skip};
  }
  if (count == 0) {
    // Only empty pieces were due: passed over.
    std::vector<TPart>().swap(s.Own);
    s.OwnPart = s.OwnPiece = s.OwnOffset = s.OwnBytes = s.Fixed = 0;
    s.Next = End;
    s.Offset = 0;
    Relink(s, false, now);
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
  const bool took = left > 0;
  while (left > 0 && OwnDue(s)) {
    const std::size_t rest = (*s.Own[s.OwnPart].Run)[s.OwnPiece]->size() - s.OwnOffset;
    const std::size_t take = std::min(left, rest);
    s.OwnOffset += take;
    s.OwnBytes -= take;
    left -= take;
    SettleOwn(s);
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
  Relink(s, took, now);
  return WatchWritable(s, Due(s));
}

std::size_t TStreamLoop::TLoop::OwnBytesBefore(const TStream& s, std::size_t end) {
  std::size_t bytes = 0;
  for (std::size_t p = s.OwnPart; p < end && p < s.Own.size(); ++p) {
    const TPart& part = s.Own[p];
    for (std::size_t i = p == s.OwnPart ? s.OwnPiece : part.From; i < part.To; ++i) bytes += (*part.Run)[i]->size();
    if (p == s.OwnPart) bytes -= s.OwnOffset;
  }
  return bytes;
}

std::size_t TStreamLoop::TLoop::Replaceable(const TStream& s) const {
  std::size_t waiting = s.OwnBytes + static_cast<std::size_t>(EndBytes - PositionOf(s));
  if (OwnDue(s)) {
    if (s.OwnPart < s.Fixed) {
      waiting -= OwnBytesBefore(s, s.Fixed);
    } else if (s.OwnOffset > 0) {
      waiting -= (*s.Own[s.OwnPart].Run)[s.OwnPiece]->size() - s.OwnOffset;
    }
  } else if (s.Offset > 0) {
    waiting -= Events[s.Next - Base].Text->size() - s.Offset;
  }
  return waiting;
}

void TStreamLoop::TLoop::ResyncStream(TStream& s) {
  // What is kept: the head not yet written, or else the piece begun, which
  // is finished first.
  std::vector<TPart> own;
  std::size_t piece = 0;
  std::size_t offset = 0;
  std::size_t bytes = 0;
  std::size_t fixed = 0;
  if (OwnDue(s) && s.OwnPart < s.Fixed) {
    bytes = OwnBytesBefore(s, s.Fixed);
    own.assign(s.Own.begin() + static_cast<std::ptrdiff_t>(s.OwnPart),
               s.Own.begin() + static_cast<std::ptrdiff_t>(s.Fixed));
    piece = s.OwnPiece;
    offset = s.OwnOffset;
    fixed = own.size();
  } else if (OwnDue(s) && s.OwnOffset > 0) {
    own.push_back(TPart{s.Own[s.OwnPart].Run, s.OwnPiece, s.OwnPiece + 1});
    piece = s.OwnPiece;
    offset = s.OwnOffset;
    bytes = (*own[0].Run)[piece]->size() - offset;
  } else if (!OwnDue(s) && s.Offset > 0) {
    own.push_back(Whole(std::make_shared<const std::vector<TPiece>>(std::vector<TPiece>{Events[s.Next - Base].Text})));
    offset = s.Offset;
    bytes = (*own[0].Run)[0]->size() - offset;
  }
  own.push_back(Whole(Resync));
  if (own.size() == 1) piece = own[0].From;
  bytes += ResyncBytes;
  if (s.Next == Base) TrimDue = true;
  s.Own = std::move(own);
  s.OwnPart = 0;
  s.OwnPiece = piece;
  s.OwnOffset = offset;
  s.OwnBytes = bytes;
  s.Fixed = fixed;
  s.Next = End;
  s.Offset = 0;
  SettleOwn(s);
  Owner.ResyncCount.fetch_add(1, std::memory_order_acq_rel);
}

void TStreamLoop::TLoop::WriteAll(int64_t now) {
  const std::size_t budget = Budget();
  // Backwards: a dropped stream's place takes the last one, already seen.
  for (std::size_t i = All.size(); i-- > 0;) {
    TStream* s = All[i].get();
    if (!s->WaitsWritable && s->WrittenIn != Pass && Due(*s) && !Write(*s, now)) {
      Drop(s, false);
      continue;
    }
    if (Replaceable(*s) <= budget) continue;
    if (!Resync) {
      Drop(s, true);
      continue;
    }
    ResyncStream(*s);
    // What it is sent now may differ from what it waited on (a room
    // cleared to nothing): it is due or not as the new bytes say.
    Relink(*s, false, now);
    if (!WatchWritable(*s, Due(*s))) Drop(s, false);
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
  while (Idle.Head && Idle.Head->SinceMs + Owner.Limits.HeartbeatMs <= now) {
    TStream* s = Idle.Head;
    // Nothing is due: a heartbeat goes between two events. The write files
    // it again, as idle at the end or as waiting for its reader.
    s->Own.push_back(HeartbeatPart);
    s->OwnPiece = HeartbeatPart.From;
    s->OwnBytes = Owner.Heartbeat.size();
    SettleOwn(*s);
    if (!Write(*s, now)) {
      Drop(s, false);
    } else if (Idle.Head == s) {
      LinkLast(*s, Due(*s), now);  // an empty heartbeat: seen now all the same
    }
  }
}

void TStreamLoop::TLoop::CutStalled(int64_t now) {
  while (Waiting.Head && Waiting.Head->SinceMs + Owner.Limits.StallMs <= now) Drop(Waiting.Head, true);
}

int TStreamLoop::TLoop::WaitMs(int64_t now) const {
  int64_t next = INT64_MAX;
  if (Idle.Head) next = Idle.Head->SinceMs + Owner.Limits.HeartbeatMs;
  if (Waiting.Head) next = std::min(next, Waiting.Head->SinceMs + Owner.Limits.StallMs);
  if (next == INT64_MAX) return -1;
  const int limit = std::max(Owner.Limits.HeartbeatMs, Owner.Limits.StallMs);
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, limit));
}

void TStreamLoop::TLoop::EndAll() {
  while (!All.empty()) {
    TStream* s = All.back().get();
    // Bytes its reader did not take, in the system (sent and not yet
    // acknowledged, or not sent) or still due here: a reset lets them go
    // at once rather than keep the socket ending for a reader that may
    // never take them. A socket that cannot tell is reset too.
    int queued = 0;
    if (Due(*s) || ioctl(s->Fd, SIOCOUTQ, &queued) != 0 || queued > 0) {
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
  if (!s->Key.empty() && Owner.Limits.MaxPerKey > 0) EndedKeys.push_back(std::move(s->Key));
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

void TStreamLoop::TLoop::Relink(TStream& s, bool took, int64_t now) {
  const bool due = Due(s);
  if (took || due != s.Waiting) LinkLast(s, due, now);
}

void TStreamLoop::TLoop::LinkLast(TStream& s, bool waiting, int64_t now) {
  Unlink(s);
  s.Waiting = waiting;
  s.SinceMs = now;
  TList& list = waiting ? Waiting : Idle;
  s.Prev = list.Tail;
  s.After = nullptr;
  if (list.Tail) list.Tail->After = &s;
  else list.Head = &s;
  list.Tail = &s;
}

void TStreamLoop::TLoop::Unlink(TStream& s) {
  TList& list = s.Waiting ? Waiting : Idle;
  if (s.Prev) s.Prev->After = s.After;
  else if (list.Head == &s) list.Head = s.After;
  if (s.After) s.After->Prev = s.Prev;
  else if (list.Tail == &s) list.Tail = s.Prev;
  s.Prev = s.After = nullptr;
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

// --- TStreamLoop ---

TStreamLoop::TStreamLoop(std::string heartbeat, TStreamLoopLimits limits)
    : Heartbeat(std::move(heartbeat)), Limits(WithTimesAtLeastOneMs(limits)) {}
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
    Resync = nullptr;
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
  if (key.empty() || Limits.MaxPerKey <= 0) return;
  auto it = ByKey.find(key);
  if (it != ByKey.end() && --it->second <= 0) ByKey.erase(it);
}

TStreamLoop::TAddResult TStreamLoop::Add(int fd, TStart start) {
  const bool keyed = !start.Key.empty() && Limits.MaxPerKey > 0;
  {
    TLockScope g(Lock);
    if (!Running || Held.load(std::memory_order_acquire) >= Limits.MaxStreams) return TAddResult::Refused;
    if (keyed) {
      int& count = ByKey[start.Key];
      if (count >= Limits.MaxPerKey) return TAddResult::KeyFull;
      ++count;  // kept, as the place, while the socket is set
    }
    Held.fetch_add(1, std::memory_order_acq_rel);
  }
  auto giveBack = [&] {
    Held.fetch_sub(1, std::memory_order_acq_rel);
    TLockScope g(Lock);
    ReleaseKey(start.Key);
  };
  int flags = -1;
  try {
    flags = fcntl(fd, F_GETFL);
    if (flags < 0) throw Exception(CallFailedText("fcntl F_GETFL", errno));
    SetSocketOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kStreamSendBufferBytes), "setsockopt SO_SNDBUF");
    SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY");
    SetSocketOption(fd, IPPROTO_TCP, TCP_CORK, 0, "setsockopt TCP_CORK");
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw Exception(CallFailedText("fcntl F_SETFL", errno));
  } catch (...) {  // undoes the count whatever failed, and lets it go on
    giveBack();
    throw;
  }
  {
    TLockScope g(Lock);
    if (Running) {
      if (start.Resync) Resync = start.Resync;
      AddedQueue.push_back(TAdded{fd, std::move(start), Published});
      Wake();
      return TAddResult::Taken;
    }
  }
  // Closed meanwhile: the socket goes back as it came, blocking.
  giveBack();
  if (fcntl(fd, F_SETFL, flags) != 0) throw Exception(CallFailedText("fcntl F_SETFL", errno));
  return TAddResult::Refused;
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
