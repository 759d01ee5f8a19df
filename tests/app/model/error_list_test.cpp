// The errors clients cause, as the operator window keeps them: newest
// first, bounded, masked, a flood summed on an injected clock; reported
// from any thread without waiting for the main thread, the queue to it
// bounded with the overflow counted.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

using Clock = TReportThrottle::Clock;
using std::chrono::milliseconds;
using Entries = std::vector<std::string>;

Entries Shown(const TErrorList& list) { return Entries(list.Entries().begin(), list.Entries().end()); }

TEST(ErrorList, NewestFirstMaskedAndAFloodSummedIntoOneEntry) {
  Clock::time_point now{};
  TErrorList list([&] { return now; });
  list.Add("'x\x1b[2J' bad");
  for (int i = 0; i < 5; ++i) list.Add("again");
  EXPECT_EQ(Shown(list), (Entries{"'x?[2J' bad."}));
  EXPECT_EQ(list.Unread(), 6);        // the counted ones too
  EXPECT_FALSE(list.TakeHeldBack());  // not due yet
  EXPECT_EQ(list.MsUntilDue(), kErrorReportWindowMs);
  now += milliseconds(kErrorReportWindowMs);
  EXPECT_TRUE(list.TakeHeldBack());
  EXPECT_EQ(Shown(list), (Entries{HeldBackErrorsText(5), "'x?[2J' bad."}));
  // An error arriving when a count is due: the count's entry first, and it
  // opens a window of its own, so this one is counted.
  list.AddCounted(3);
  now += milliseconds(kErrorReportWindowMs);
  list.Add("late");
  EXPECT_EQ(Shown(list).front(), HeldBackErrorsText(3));
  EXPECT_TRUE(list.TakeHeldBack(true));
  EXPECT_EQ(Shown(list).front(), HeldBackErrorsText(1));
  EXPECT_EQ(list.Unread(), 10);
  list.MarkRead();
  EXPECT_EQ(list.Unread(), 0);
  now += milliseconds(kErrorReportWindowMs);
  list.Add("shown again");
  EXPECT_EQ(Shown(list).front(), "shown again.");
  EXPECT_EQ(list.Unread(), 1);
}

TEST(ErrorList, KeepsTheNewestEntriesUpToItsBound) {
  Clock::time_point now{};
  TErrorList list([&] { return now; });
  constexpr int kMore = 7;
  for (int i = 0; i < kMaxErrorListEntries + kMore; ++i) {
    list.Add("e" + std::to_string(i));
    now += milliseconds(kErrorReportWindowMs);  // each in a window of its own
  }
  ASSERT_EQ(list.Entries().size(), static_cast<std::size_t>(kMaxErrorListEntries));
  EXPECT_EQ(list.Entries().front(), "e" + std::to_string(kMaxErrorListEntries + kMore - 1) + ".");
  EXPECT_EQ(list.Entries().back(), "e" + std::to_string(kMore) + ".");
  EXPECT_EQ(list.Unread(), kMaxErrorListEntries + kMore);
}

// Workers report while the main thread serves nothing: none of them waits.
// One hand-off at a time is queued for the main thread, whatever the
// flood; beyond the queue's bound reports are counted, and every report
// reaches the list's count once the main thread serves.
TEST(ErrorReports, WorkersNeverWaitAndAFloodIsBoundedButCounted) {
  RegisterMainThread();
  THandOffQueue queue;
  Clock::time_point now{};
  TErrorReports reports(queue, [&] { return now; });
  std::vector<std::string> told;
  int toldDropped = 0;
  reports.SetClientErrorListener([&](const std::vector<std::string>& messages, int dropped) {
    told.insert(told.end(), messages.begin(), messages.end());
    toldDropped += dropped;
  });
  constexpr int kThreads = 4;
  constexpr int kEach = kMaxPendingErrorReports / 2 + 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&reports, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          reports.ReportClientError("client " + std::to_string(t));
        } else {
          reports.ReportWorkerError(std::make_exception_ptr(Exception("worker " + std::to_string(t))));
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();  // nothing served meanwhile
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(queue.ServePending(), 1);  // one hand-off took them all
  EXPECT_EQ(static_cast<int>(told.size()), kMaxPendingErrorReports);
  EXPECT_EQ(toldDropped, kThreads * kEach - kMaxPendingErrorReports);
  TErrorList& list = reports.List();
  EXPECT_EQ(list.Unread(), kThreads * kEach);
  ASSERT_EQ(list.Entries().size(), 1u);  // all within one window
  EXPECT_TRUE(list.TakeHeldBack(true));
  EXPECT_EQ(list.Entries().front(), HeldBackErrorsText(kThreads * kEach - 1));
  // The next report queues a new hand-off.
  reports.ReportClientError("after");
  EXPECT_EQ(queue.ServePending(), 1);
  EXPECT_EQ(told.back(), "after");
  reports.SetClientErrorListener(nullptr);
}

}  // namespace
}  // namespace korimo
