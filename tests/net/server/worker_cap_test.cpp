// The worker cap's policy on a clock of the test's own: which connection
// gives way, in which order, and when the listener should look again.
// No sockets, no threads, no waits.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/server/WorkerCap.h"

namespace korimo {
namespace {

using std::chrono::milliseconds;
using Ms = milliseconds;

// The test's clock: a time point it moves by hand, far from the epoch.
struct TFakeClock {
  TCapTime Now = TCapTime(std::chrono::hours(1));
  TCapTime At(int ms) const { return Now + Ms(ms); }
};

// Idle grace 2 s, request grace 4 s over 4 workers (a reading cut every
// second at most), download grace 10 s; the retry after a cut is 2 s.
TServerLimits Limits() {
  TServerLimits l;
  l.MaxWorkers = 4;
  l.IdleGraceMs = 2000;
  l.RequestGraceMs = 4000;
  l.DownloadGraceMs = 10000;
  return l;
}

const TFakeClock kClock;

TCapCandidate Silent(int acceptedMs) {
  TCapCandidate c;
  c.Stage = TCapCandidate::Silent;
  c.AcceptedAt = kClock.At(acceptedMs);
  return c;
}
TCapCandidate Reading(int heardMs) {
  TCapCandidate c;
  c.Stage = TCapCandidate::Reading;
  c.AcceptedAt = kClock.At(heardMs - 1);
  c.HeardAt = kClock.At(heardMs);
  return c;
}
TCapCandidate Draining(int sinceMs, bool settled) {
  TCapCandidate c;
  c.DrainingSince = kClock.At(sinceMs);
  c.Settled = settled;
  return c;
}
TCapCandidate Streaming(int progressMs) {
  TCapCandidate c;
  c.StreamProgressAt = kClock.At(progressMs);
  return c;
}
// Answered and busy: nothing to cut it for.
TCapCandidate Answering() { return TCapCandidate{}; }

constexpr int kNone = -1;
constexpr int kNever = -1;

TEST(WorkerCapTest, ChoosesInOrderAndTellsWhenToLookAgain) {
  struct Case {
    const char* Name;
    std::vector<TCapCandidate> Candidates;
    int NowMs;
    int Index;  // kNone: no cut
    TCutReason Reason;
    int DueMs;  // kNever: TCapTime::max()
  };
  using R = TCutReason;
  const Case cases[] = {
      {"nobody", {}, 0, kNone, R::Silent, kNever},
      {"only busy answers", {Answering(), Answering()}, 50000, kNone, R::Silent, kNever},
      {"silent, one tick young", {Silent(0)}, 1999, kNone, R::Silent, 2000},
      {"silent, just of age", {Silent(0)}, 2000, 0, R::Silent, 2000},
      {"oldest silent first", {Silent(500), Silent(100), Silent(300)}, 5000, 1, R::Silent, 2100},
      {"a tie goes to the first listed", {Silent(100), Silent(100)}, 5000, 0, R::Silent, 2100},
      {"a settled answer before an old silent one", {Silent(0), Draining(4000, true)}, 5000, 1, R::SettledAnswer, 2000},
      {"the first settled answer, not the oldest",
       {Draining(300, false), Draining(200, true), Draining(100, true)},
       5000,
       1,
       R::SettledAnswer,
       kNever},
      {"silent before a reader, both of age", {Reading(0), Silent(1000)}, 5000, 1, R::Silent, 3000},
      {"a reader when no silent one is of age", {Silent(4000), Reading(0)}, 5000, 1, R::Reading, 4000},
      {"a reader, one tick young", {Reading(1000)}, 4999, kNone, R::Reading, 5000},
      {"oldest reader first", {Reading(800), Reading(200)}, 9000, 1, R::Reading, 4200},
      {"a reader before a stalled download", {Streaming(0), Reading(100)}, 20000, 1, R::Reading, 4100},
      {"a stalled download when no reader is of age",
       {Reading(19000), Streaming(0)},
       20000,
       1,
       R::StalledDownload,
       23000},
      {"a download making progress stays", {Streaming(15000)}, 20000, kNone, R::StalledDownload, kNever},
      {"the longest stalled download first", {Streaming(2000), Streaming(1000)}, 20000, 1, R::StalledDownload, kNever},
      {"a stalled download before an unacknowledged drain",
       {Draining(0, false), Streaming(0)},
       10000,
       1,
       R::StalledDownload,
       kNever},
      {"last, the longest drain",
       {Streaming(9000), Draining(700, false), Draining(600, false)},
       10000,
       2,
       R::Drain,
       kNever},
      {"a young silent one does not spare a drain", {Silent(9000), Draining(0, false)}, 10000, 1, R::Drain, 11000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWorkerCap cap(Limits());
    const std::optional<TCutChoice> choice = cap.Choose(c.Candidates, kClock.At(c.NowMs));
    if (c.Index == kNone) {
      EXPECT_FALSE(choice.has_value());
    } else {
      ASSERT_TRUE(choice.has_value());
      EXPECT_EQ(choice->Index, static_cast<std::size_t>(c.Index));
      EXPECT_EQ(choice->Reason, c.Reason);
    }
    EXPECT_EQ(cap.NextDue(c.Candidates), c.DueMs == kNever ? TCapTime::max() : kClock.At(c.DueMs));
  }
}

// Readers of age are cut no faster than the pace (request grace over the
// cap: 1 s here), even when the cuts make room at once.
TEST(WorkerCapTest, PacesTheCutsOfReaders) {
  TWorkerCap cap(Limits());
  std::vector<TCapCandidate> readers = {Reading(0), Reading(100), Reading(200)};
  int now = 10000;
  for (std::size_t expected = 0; expected < readers.size(); ++expected) {
    SCOPED_TRACE(expected);
    auto choice = cap.Choose(readers, kClock.At(now));
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(*choice, (TCutChoice{expected, TCutReason::Reading}));
    cap.Cutting(choice->Reason, kClock.At(now));
    cap.RoomMade();
    readers[expected] = Answering();  // the cut one is gone
    if (expected + 1 == readers.size()) break;
    EXPECT_FALSE(cap.Choose(readers, kClock.At(now + 999)).has_value());
    EXPECT_EQ(cap.NextDue(readers), kClock.At(now + 1000));
    now += 1000;
  }
  // A silent one of age is not held back by the readers' pace.
  std::vector<TCapCandidate> mixed = {Reading(0), Silent(0)};
  EXPECT_EQ(cap.Choose(mixed, kClock.At(now)), (TCutChoice{1, TCutReason::Silent}));
}

// After a cut that has not made room yet, the next cut waits the retry
// time (the shorter grace, 2 s), and so does the next due time; room made
// lifts it at once.
TEST(WorkerCapTest, WaitsTheRetryTimeAfterACutThatMadeNoRoom) {
  TWorkerCap cap(Limits());
  const std::vector<TCapCandidate> silent = {Silent(0), Silent(10)};
  const TCapTime cutAt = kClock.At(3000);
  EXPECT_TRUE(cap.MayCut(cutAt));
  cap.Cutting(TCutReason::Silent, cutAt);
  EXPECT_FALSE(cap.MayCut(kClock.At(4999)));
  EXPECT_TRUE(cap.MayCut(kClock.At(5000)));
  EXPECT_EQ(cap.NextDue(silent), kClock.At(5000));  // due at 2000, held to the retry
  EXPECT_EQ(cap.NextDue({}), TCapTime::max());      // nothing in sight: no wake-up for the retry alone
  cap.RoomMade();
  EXPECT_TRUE(cap.MayCut(kClock.At(3001)));
  EXPECT_EQ(cap.NextDue(silent), kClock.At(2000));
}

}  // namespace
}  // namespace korimo
