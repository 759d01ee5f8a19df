// The worker cap's policy: which connection gives way, and when to look again.
#include "net/server/WorkerCap.h"

#include <algorithm>
#include <cstdint>

namespace korimo {

std::chrono::milliseconds TWorkerCap::CutRetry() const {
  return std::chrono::milliseconds(std::min(Limits.IdleGraceMs, Limits.RequestGraceMs));
}

std::chrono::microseconds TWorkerCap::ReadingCutPace() const {
  return std::chrono::microseconds(static_cast<int64_t>(Limits.RequestGraceMs) * 1000 / std::max(Limits.MaxWorkers, 1));
}

bool TWorkerCap::MayCut(TCapTime now) const { return !CutPending || now - LastCut >= CutRetry(); }

namespace {
// The candidate with the earliest time `at` gives it (none: not a
// candidate), in list order on a tie.
template <class TAt>
std::optional<std::size_t> EarliestBy(const std::vector<TCapCandidate>& candidates, TAt at) {
  std::optional<std::size_t> first;
  std::optional<TCapTime> firstAt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::optional<TCapTime> t = at(candidates[i]);
    if (t && (!first || *t < *firstAt)) {
      first = i;
      firstAt = t;
    }
  }
  return first;
}

// The oldest candidate at `stage`, by `since`.
std::optional<std::size_t> Oldest(const std::vector<TCapCandidate>& candidates, TCapCandidate::TStage stage,
                                  TCapTime TCapCandidate::*since) {
  return EarliestBy(candidates, [&](const TCapCandidate& c) {
    return c.Stage == stage ? std::optional<TCapTime>(c.*since) : std::nullopt;
  });
}

// The candidate whose `field` is set and earliest, no later than `latest`
// (none: any).
std::optional<std::size_t> Earliest(const std::vector<TCapCandidate>& candidates,
                                    std::optional<TCapTime> TCapCandidate::*field,
                                    std::optional<TCapTime> latest = std::nullopt) {
  return EarliestBy(candidates, [&](const TCapCandidate& c) {
    const std::optional<TCapTime>& at = c.*field;
    return at && (!latest || *at <= *latest) ? at : std::nullopt;
  });
}
}  // namespace

std::optional<TCutChoice> TWorkerCap::Choose(const std::vector<TCapCandidate>& candidates, TCapTime now) const {
  using std::chrono::milliseconds;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].DrainingSince && candidates[i].Settled) return TCutChoice{i, TCutReason::SettledAnswer};
  }
  if (auto i = Oldest(candidates, TCapCandidate::Silent, &TCapCandidate::AcceptedAt);
      i && candidates[*i].AcceptedAt <= now - milliseconds(Limits.IdleGraceMs)) {
    return TCutChoice{*i, TCutReason::Silent};
  }
  if (now - LastReadingCut >= ReadingCutPace()) {
    if (auto i = Oldest(candidates, TCapCandidate::Reading, &TCapCandidate::HeardAt);
        i && candidates[*i].HeardAt <= now - milliseconds(Limits.RequestGraceMs)) {
      return TCutChoice{*i, TCutReason::Reading};
    }
  }
  if (auto i = Earliest(candidates, &TCapCandidate::StreamProgressAt, now - milliseconds(Limits.DownloadGraceMs))) {
    return TCutChoice{*i, TCutReason::StalledDownload};
  }
  if (auto i = Earliest(candidates, &TCapCandidate::DrainingSince)) return TCutChoice{*i, TCutReason::Drain};
  return std::nullopt;
}

void TWorkerCap::Cutting(TCutReason reason, TCapTime now) {
  CutPending = true;
  LastCut = now;
  if (reason == TCutReason::Reading) LastReadingCut = now;
}

TCapTime TWorkerCap::NextDue(const std::vector<TCapCandidate>& candidates) const {
  // The oldest silent connection or the oldest request being read comes
  // of age, and the retry time has passed since a cut that made no room.
  using std::chrono::milliseconds;
  auto due = TCapTime::max();
  if (auto i = Oldest(candidates, TCapCandidate::Silent, &TCapCandidate::AcceptedAt)) {
    due = candidates[*i].AcceptedAt + milliseconds(Limits.IdleGraceMs);
  }
  if (auto i = Oldest(candidates, TCapCandidate::Reading, &TCapCandidate::HeardAt)) {
    due = std::min(
        due, std::max(candidates[*i].HeardAt + milliseconds(Limits.RequestGraceMs), LastReadingCut + ReadingCutPace()));
  }
  if (CutPending && due != TCapTime::max()) due = std::max(due, LastCut + CutRetry());
  return due;
}

}  // namespace korimo
