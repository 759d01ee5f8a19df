// The worker cap: whether there is room, and which connection gives way when there is none.
#include "net/server/ServerSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "base/ThreadCheck.h"
#include "net/server/Progress.h"

namespace korimo {

using namespace progress;

void TServerWinSocket::SetLimits(const TServerLimits& limits) { Bounds = limits; }

bool TServerWinSocket::HasRoom() {
  for (TServerClientThread* w : IdleWorkers) {
    if (!w->StopRequested.load(std::memory_order_acquire)) return true;
  }
  return static_cast<int>(WorkerList.size()) < Bounds.MaxWorkers;
}

namespace {
// After a cut that made no room, the next one waits this long.
std::chrono::milliseconds CutRetry(const TServerLimits& b) {
  return std::chrono::milliseconds(std::min(b.IdleGraceMs, b.RequestGraceMs));
}

// Requests being read are cut no faster than the cap turns over when every
// worker is held for the request grace time. Faster admits no more in the
// long run: it only bunches the connections let in, which then come of age
// together, and one arriving between two such waves waits for the next, up
// to a whole grace time.
std::chrono::microseconds ReadingCutPace(const TServerLimits& b) {
  return std::chrono::microseconds(static_cast<int64_t>(b.RequestGraceMs) * 1000 / std::max(b.MaxWorkers, 1));
}
}  // namespace

bool TServerWinSocket::WaitForRoom() {
  using std::chrono::steady_clock;
  const auto retry = CutRetry(Bounds);
  TLockScope lock(ListGuard);
  // The flag is down again whenever the accept thread is not waiting.
  struct TLowerFlag {
    TServerWinSocket& Listener;
    ~TLowerFlag() { Listener.LowerRoomWanted(); }
  } lower{*this};
  for (;;) {
    if (!Accepting) return false;
    if (HasRoom()) return true;
    // Workers whose request is complete answer it now.
    RaiseRoomWanted();
    auto now = steady_clock::now();
    // One cut at a time: the cut connection's worker makes room as soon as
    // it sees the connection go. Should it not (it is busy elsewhere), the
    // next cut comes the shorter grace time later.
    if ((!CutPending || now - LastCut >= retry) && CutOne(now)) {
      CutPending = true;
      LastCut = now;
    }
    // Wake when a worker ends or goes idle (RoomMade), the listener closes,
    // the next cut is due, or, at the latest, to look over the answers
    // again: workers answer and drain without telling the listener.
    auto wake = std::min(NextCutDue(), now + std::chrono::milliseconds(kRoomLookMs));
    // The wait lets go of one level of the guard: it must be the only one.
    ListGuard.RequireHeldOnce("the wait for room");
    RoomChanged.wait_until(ListGuard, wake);
  }
}

bool TServerWinSocket::CutOne(std::chrono::steady_clock::time_point now) {
  // An acknowledged answer loses nothing by the close; a silent connection
  // or a request being read is ended unanswered; a stalled download loses
  // its rest; a close before the acknowledgement may lose the answer to
  // a reset.
  return CutSettledAnswer() || CutOldestSilent(now) || CutOldestReading(now) || CutStalledDownload(now) ||
         CutOldestDrain();
}

bool TServerWinSocket::CutSettledAnswer() {
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    if (c->DrainingSince.load(std::memory_order_acquire) == 0 || !Cuttable(c)) continue;
    if (!c->Settled()) continue;
    Cut(c);
    return true;
  }
  return false;
}

bool TServerWinSocket::CutStalledDownload(std::chrono::steady_clock::time_point now) {
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.DownloadGraceMs));
  TServerClientWinSocket* stalled = nullptr;
  int64_t oldest = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    const int64_t at = c->StreamProgressAt.load(std::memory_order_acquire);
    if (at == 0 || at > latest || !Cuttable(c)) continue;
    if (!stalled || at < oldest) {
      stalled = c;
      oldest = at;
    }
  }
  if (!stalled) return false;
  Cut(stalled);
  return true;
}

bool TServerWinSocket::CutOldestDrain() {
  TServerClientWinSocket* longest = nullptr;
  int64_t oldest = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    const int64_t since = c->DrainingSince.load(std::memory_order_acquire);
    if (since == 0 || !Cuttable(c)) continue;
    if (!longest || since < oldest) {
      longest = c;
      oldest = since;
    }
  }
  if (!longest) return false;
  Cut(longest);
  return true;
}

TClientRecord* TServerWinSocket::Oldest(TServerClientWinSocket::TStage stage,
                                        std::atomic<int64_t> TServerClientWinSocket::*since) {
  TClientRecord* oldest = nullptr;
  int64_t first = 0;
  for (TClientRecord& r : ClientList) {
    TServerClientWinSocket* c = r.Socket;
    if (c->Stage.load(std::memory_order_acquire) != stage || r.NotSilent || !Cuttable(c)) continue;
    const int64_t at = (c->*since).load(std::memory_order_acquire);
    if (!oldest || at < first) {
      oldest = &r;
      first = at;
    }
  }
  return oldest;
}

std::chrono::steady_clock::time_point TServerWinSocket::NextCutDue() {
  // The oldest silent connection or the oldest request being read comes
  // of age, and the retry time has passed since a cut that made no room.
  using std::chrono::steady_clock;
  auto due = steady_clock::time_point::max();
  if (TClientRecord* r = Oldest(TServerClientWinSocket::stSilent, &TServerClientWinSocket::AcceptedAt)) {
    due = steady_clock::time_point(steady_clock::duration(r->Socket->AcceptedAt.load(std::memory_order_acquire))) +
          std::chrono::milliseconds(Bounds.IdleGraceMs);
  }
  if (TClientRecord* r = Oldest(TServerClientWinSocket::stReading, &TServerClientWinSocket::HeardAt)) {
    const auto heard = steady_clock::time_point(steady_clock::duration(r->Socket->HeardAt.load(std::memory_order_acquire)));
    due = std::min(due, std::max(heard + std::chrono::milliseconds(Bounds.RequestGraceMs),
                                 LastReadingCut + ReadingCutPace(Bounds)));
  }
  if (CutPending && due != steady_clock::time_point::max()) due = std::max(due, LastCut + CutRetry(Bounds));
  return due;
}

bool TServerWinSocket::CutOldestSilent(std::chrono::steady_clock::time_point now) {
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.IdleGraceMs));
  for (;;) {
    TClientRecord* r = Oldest(TServerClientWinSocket::stSilent, &TServerClientWinSocket::AcceptedAt);
    if (!r || r->Socket->AcceptedAt.load(std::memory_order_acquire) > latest) return false;  // still young
    // Bytes that its worker has not read yet: not silent after all.
    int waiting = 0;
    int fd = r->Socket->SockHandle();
    if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
      r->NotSilent = true;
      continue;
    }
    // Its first data may come meanwhile: then it is being read, not cut.
    if (!r->Socket->Advance(TServerClientWinSocket::stSilent, TServerClientWinSocket::stCutUnanswered)) continue;
    Cut(r->Socket);
    return true;
  }
}

bool TServerWinSocket::CutOldestReading(std::chrono::steady_clock::time_point now) {
  if (now - LastReadingCut < ReadingCutPace(Bounds)) return false;
  const int64_t latest = SteadyTicks(now) - Ticks(std::chrono::milliseconds(Bounds.RequestGraceMs));
  for (;;) {
    TClientRecord* r = Oldest(TServerClientWinSocket::stReading, &TServerClientWinSocket::HeardAt);
    if (!r || r->Socket->HeardAt.load(std::memory_order_acquire) > latest) return false;
    // Read whole meanwhile: answered, not cut.
    if (!r->Socket->Advance(TServerClientWinSocket::stReading, TServerClientWinSocket::stCutUnanswered)) continue;
    Cut(r->Socket);
    LastReadingCut = now;
    return true;
  }
}

void TServerWinSocket::Cut(TServerClientWinSocket* c) {
  // Seen by the request path before the end of the read that the shutdown
  // brings, or, at the latest, once RequestRead has taken ListGuard.
  c->CutOff.store(true, std::memory_order_release);
  c->ShutdownConnection();  // its worker's read ends and it lets it go
}

void TServerWinSocket::RoomMade() {
  CutPending = false;
  RoomChanged.notify_all();
}

void TServerWinSocket::StopAccepting() {
  TLockScope g(ListGuard);
  Accepting = false;
  RoomChanged.notify_all();
}

int TServerWinSocket::CountAt(TServerClientWinSocket::TStage stage) {
  TLockScope g(ListGuard);
  int n = 0;
  for (TClientRecord& r : ClientList) {
    if (r.Socket->Stage.load(std::memory_order_acquire) == stage && !r.NotSilent && Cuttable(r.Socket)) ++n;
  }
  return n;
}

int TServerWinSocket::SilentCount() { return CountAt(TServerClientWinSocket::stSilent); }

int TServerWinSocket::ReadingCount() { return CountAt(TServerClientWinSocket::stReading); }

}  // namespace korimo
