// How errors reach the operator: one report at a time through the front
// end's reporter (an error box, or a line on the console).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace korimo {

class THandOffQueue;

// The front end's error report for errors shown to the operator (worker
// errors, failed operator actions). Runs on the main thread.
using ErrorReporter = std::function<void(const std::string& message)>;

// The error reports of one operator window, which owns them.
//
// Thread contract: SetReporter and Show run on the main thread;
// ReportWorkerError runs on a worker and waits while its report is shown
// there, through the main thread's hand-off queue.
class TErrorReports {
 public:
  explicit TErrorReports(THandOffQueue& mainThread) : MainThread(mainThread) {}
  TErrorReports(const TErrorReports&) = delete;
  TErrorReports& operator=(const TErrorReports&) = delete;

  // The front end's reporter; none (the default) writes one line to
  // standard error.
  void SetReporter(ErrorReporter reporter) { Reporter = std::move(reporter); }
  // Shows `message` through the reporter.
  void Show(const std::string& message);
  // A worker's escaped error, shown on the main thread; the worker waits
  // until the operator has seen it. Any client can make a worker fail (a
  // Content-Length that is no number does), so while one report is up
  // later ones are only counted, their workers go on, and the count is
  // reported when the operator has closed the report.
  void ReportWorkerError(std::exception_ptr error);
  // Worker errors counted but not shown while another report was up; the
  // count is shown (and reset) when that report closes.
  int HeldBack() const { return ReportsHeldBack.load(); }

 private:
  THandOffQueue& MainThread;
  ErrorReporter Reporter;  // main thread
  // One worker error on the operator's screen at a time.
  std::atomic<bool> ReportUp{false};
  std::atomic<int> ReportsHeldBack{0};
};
// The report of `count` errors held back: "N 件のエラーが続けて起こりました
// (表示は省略しました)" (Shift-JIS).
std::string HeldBackErrorsText(int count);

// Error reports written to a stream (the console, and so the system log
// under the service) are bounded as the error boxes are: one is shown, the
// ones that follow within kErrorReportWindowMs are counted, and the count
// is shown once that time has passed. A steady flood gives a line a
// window, not a line a request.
//
// Thread contract: one thread (the console's main thread).
class TReportThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;
  // `now` (default: the steady clock) is what tests move.
  explicit TReportThrottle(NowFunction now = nullptr);

  // True: show this report now. False: it was counted.
  bool Admit();
  // The count held back once its window has passed (and then a new window
  // starts), or with `all` whatever is held; 0 when there is nothing due.
  int TakeHeldBack(bool all = false);
  // Milliseconds until a held-back count is due; -1 when none is held.
  int MsUntilDue();

 private:
  Clock::time_point Now() const;
  NowFunction NowFn;
  Clock::time_point WindowEnd{};
  int Held = 0;
};

}  // namespace korimo
