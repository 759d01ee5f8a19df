// The listener at its worker cap: whether there is room, and the cut the policy (WorkerCap.h) chooses.
#include "net/server/ServerWinSocket.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "net/server/Progress.h"

namespace korimo {

using namespace progress;

bool TServerWinSocket::HasRoom() {
  for (TServerClientThread* w : IdleWorkers) {
    if (!w->StopRequested.load(std::memory_order_acquire)) return true;
  }
  return static_cast<int>(WorkerList.size()) < Given.Limits.MaxWorkers;
}

bool TServerWinSocket::WaitForRoom() {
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
    const TCapTime now = TCapClock::now();
    const bool mayCut = Cap.MayCut(now);
    std::vector<TClientRecord*> records;
    std::vector<TCapCandidate> candidates = CapCandidates(records, mayCut);
    // One cut at a time: the cut connection's worker makes room as soon as
    // it sees the connection go. Should it not (it is busy elsewhere), the
    // next cut comes the shorter grace time later.
    if (mayCut) CutOne(candidates, records, now);
    // Wake when a worker ends or goes idle (RoomMade), the listener closes,
    // the next cut is due, or, at the latest, to look over the answers
    // again: workers answer and drain without telling the listener.
    auto wake = std::min(Cap.NextDue(candidates), now + std::chrono::milliseconds(kRoomLookMs));
    // The wait lets go of one level of the guard: it must be the only one.
    ListGuard.RequireHeldOnce("the wait for room");
    RoomChanged.wait_until(ListGuard, wake);
  }
}

TCapCandidate TServerWinSocket::CapFacts(const TClientRecord& r, bool withSettled) {
  TCapCandidate f;
  TServerClientWinSocket* c = r.Socket;
  if (!Cuttable(c)) return f;
  const int stage = c->Stage.load(std::memory_order_acquire);
  if (!r.NotSilent && stage == TServerClientWinSocket::stSilent) f.Stage = TCapCandidate::Silent;
  if (!r.NotSilent && stage == TServerClientWinSocket::stReading) f.Stage = TCapCandidate::Reading;
  f.AcceptedAt = AtTicks(c->AcceptedAt.load(std::memory_order_acquire));
  f.HeardAt = AtTicks(c->HeardAt.load(std::memory_order_acquire));
  if (int64_t at = c->DrainingSince.load(std::memory_order_acquire)) {
    f.DrainingSince = AtTicks(at);
    f.Settled = withSettled && c->Settled();
  }
  if (int64_t at = c->StreamProgressAt.load(std::memory_order_acquire)) f.StreamProgressAt = AtTicks(at);
  return f;
}

std::vector<TCapCandidate> TServerWinSocket::CapCandidates(std::vector<TClientRecord*>& records, bool withSettled) {
  std::vector<TCapCandidate> candidates;
  for (TClientRecord& r : ClientList) {
    if (!Cuttable(r.Socket)) continue;
    records.push_back(&r);
    candidates.push_back(CapFacts(r, withSettled));
  }
  return candidates;
}

bool TServerWinSocket::CutOne(std::vector<TCapCandidate>& candidates, const std::vector<TClientRecord*>& records,
                              TCapTime now) {
  // Each refused choice changes its candidate's facts, so this ends.
  while (std::optional<TCutChoice> choice = Cap.Choose(candidates, now)) {
    TClientRecord& r = *records[choice->Index];
    TServerClientWinSocket* c = r.Socket;
    bool cut = true;
    if (choice->Reason == TCutReason::Silent) {
      // Bytes that its worker has not read yet: not silent after all.
      int waiting = 0;
      int fd = c->SockHandle();
      if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        r.NotSilent = true;
        cut = false;
      } else {
        // Its first data may come meanwhile: then it is being read, not cut.
        cut = c->Advance(TServerClientWinSocket::stSilent, TServerClientWinSocket::stCutUnanswered);
      }
    } else if (choice->Reason == TCutReason::Reading) {
      // Read whole meanwhile: answered, not cut.
      cut = c->Advance(TServerClientWinSocket::stReading, TServerClientWinSocket::stCutUnanswered);
    }
    if (cut) {
      Cut(c);
      Cap.Cutting(choice->Reason, now);
    }
    // A cut one is no candidate any more: the next due time leaves it out.
    candidates[choice->Index] = CapFacts(r, false);
    if (cut) return true;
  }
  return false;
}

void TServerWinSocket::Cut(TServerClientWinSocket* c) {
  // Seen by the request path before the end of the read that the shutdown
  // brings, or, at the latest, once RequestRead has taken ListGuard.
  c->CutOff.store(true, std::memory_order_release);
  c->ShutdownConnection();  // its worker's read ends and it lets it go
}

void TServerWinSocket::RoomMade() {
  Cap.RoomMade();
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
