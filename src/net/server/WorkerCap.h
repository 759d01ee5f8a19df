// The worker cap's policy: which connection gives way when every worker is
// busy, and when to look again. No sockets and no clock of its own: the
// listener gathers the facts of its connections under ListGuard, asks, and
// applies the cut; tests ask with facts and times of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/Limits.h"

namespace korimo {

// How far one listener lets its connections go.
struct TServerLimits {
  int MaxWorkers = kMaxWorkers;    // live workers at most; at the cap the listener waits for room
  int IdleGraceMs = kIdleGraceMs;  // a connection silent this long may be cut, oldest first
  // A connection still reading its request this long after its first byte may be cut, oldest first.
  int RequestGraceMs = kRequestGraceMs;
  // A stream (a file) that sent less than kDownloadProgressBytes in this long may be cut.
  int DownloadGraceMs = kDownloadGraceMs;
  int SendTimeoutMs = kSendStallLimitMs;  // a send without progress this long fails
  // A new connection waits this long at most for its first bytes before it
  // is let in (0: let in at once), and this many wait so at once.
  int ArrivalHoldMs = kArrivalHoldMs;
  int MaxHeldArrivals = kMaxHeldArrivals;
};

using TCapClock = std::chrono::steady_clock;
using TCapTime = TCapClock::time_point;

// What the policy knows of one connection that may still be cut (not cut
// yet, still open).
struct TCapCandidate {
  enum TStage { Other, Silent, Reading };
  TStage Stage = Other;
  TCapTime AcceptedAt{};                     // let in; counts while Silent
  TCapTime HeardAt{};                        // its first byte; counts while Reading
  std::optional<TCapTime> DrainingSince;     // the drain after its answer began
  bool Settled = false;                      // draining, and the peer has acknowledged all
  std::optional<TCapTime> StreamProgressAt;  // a stream began or last made progress
};

enum class TCutReason { SettledAnswer, Silent, Reading, StalledDownload, Drain };

struct TCutChoice {
  std::size_t Index;  // into the candidates given
  TCutReason Reason;
  bool operator==(const TCutChoice&) const = default;
};

// The order of the cuts, one at a time: a settled answer (it loses
// nothing); the oldest connection silent past the idle grace; the oldest
// one reading its request past the request grace, no faster than
// ReadingCutPace; the download stalled longest past the download grace;
// last the connection draining longest after an answer not yet
// acknowledged (a close may lose that answer to a reset).
//
// Thread contract: none of its own; the listener keeps it under ListGuard.
class TWorkerCap {
 public:
  explicit TWorkerCap(const TServerLimits& limits = {}) : Limits(limits) {}

  // Whether a cut may come at `now`: none is pending (a cut connection
  // whose worker has not made room yet), or CutRetry has passed since it.
  bool MayCut(TCapTime now) const;
  // The next cut at `now`, in the order above; none when none is due.
  std::optional<TCutChoice> Choose(const std::vector<TCapCandidate>& candidates, TCapTime now) const;
  // The listener cut `choice` at `now`.
  void Cutting(TCutReason reason, TCapTime now);
  // A worker made room: the pending cut has done its work.
  void RoomMade() { CutPending = false; }
  // When the next cut may come (TCapTime::max(): none in sight).
  TCapTime NextDue(const std::vector<TCapCandidate>& candidates) const;

  // After a cut that made no room, the next one waits this long.
  std::chrono::milliseconds CutRetry() const;
  // Requests being read are cut no faster than the cap turns over when
  // every worker is held for the request grace time. Faster admits no more
  // in the long run: it only bunches the connections let in, which then
  // come of age together.
  std::chrono::microseconds ReadingCutPace() const;

 private:
  TServerLimits Limits;
  bool CutPending = false;
  TCapTime LastCut{};
  TCapTime LastReadingCut{};
};

}  // namespace korimo
