// How errors reach the operator. The operator's own mistakes (an action
// that fails) go to the front end's reporter one at a time (an error box,
// or a line on the console). The errors a client causes (a Content-Length
// that is no number, anything a worker reports) never wait for anyone:
// they are queued, bounded, for the main thread, which keeps them in the
// window's error list (TErrorList) and tells the front end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/Sync.h"
#include "base/ThreadSafety.h"

namespace korimo {

class THandOffQueue;

// The front end's error report for the operator's own errors (a failed
// action). Runs on the main thread.
using ErrorReporter = std::function<void(const std::string& message)>;

// Error reports written to a stream (the console, and so the system log
// under the service) are bounded as the error list is: one is shown, the
// ones that follow within kErrorReportWindowMs are counted, and the count
// is shown once that time has passed. A steady flood gives a line a
// window, not a line a request.
//
// Thread contract: one thread (the main thread).
class TReportThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;
  // `now` (default: the steady clock) is what tests move.
  explicit TReportThrottle(NowFunction now = nullptr);

  // True: show this report now. False: it was counted.
  bool Admit();
  // Counts `count` reports that were summed before they got here.
  void Hold(int count) { Held += count; }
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

// Error reports as lines on a stream (the console's error stream, the
// window's standard error): "TITLE: text", cut, masked (control bytes as
// '?') and in UTF-8. The errors clients cause are bounded by a
// TReportThrottle; the operator's own are each written.
//
// Thread contract: one thread (the main thread).
class TErrorLines {
 public:
  // `title` (the program's, TFormTest::Title) outlives the lines.
  TErrorLines(FILE* out, const std::string& title, TReportThrottle::NowFunction now = nullptr);
  // A client's error: the count held back first when it is due, then a
  // line, unless one was written within kErrorReportWindowMs (counted).
  void Show(const std::string& message);
  // Counts `count` errors summed before they got here.
  void Hold(int count) { Throttle.Hold(count); }
  // The count held back, once due (with `all`: whatever is held).
  void ShowHeldBack(bool all = false);
  // Milliseconds until a held-back count is due; -1 when none is held.
  int MsUntilDue() { return Throttle.MsUntilDue(); }
  // One line, never counted (the operator's own errors).
  void Write(const std::string& message);

 private:
  FILE* const Out;
  const std::string& Title;
  TReportThrottle Throttle;
};

// The errors clients caused, as the operator window lists them: newest
// first, at most kMaxErrorListEntries entries, each masked (control bytes
// as '?') and cut as every error report is, a flood summed as the console
// sums it (one entry shown; the rest within the window counted into one
// "N 件のエラーが続けて起こりました…" entry once the window has passed).
// The unread count is every error added since the operator last looked,
// counted ones included.
//
// Thread contract: main thread only.
class TErrorList {
 public:
  explicit TErrorList(TReportThrottle::NowFunction now = nullptr) : Throttle(std::move(now)) {}

  // One client's error (its report text, Shift-JIS): an entry, or counted.
  void Add(const std::string& message);
  // `count` errors summed before they reached the list: counted.
  void AddCounted(int count);
  // The count held back becomes an entry once it is due (with `all`: now).
  // True when an entry was added.
  bool TakeHeldBack(bool all = false);
  // Milliseconds until a held-back count is due; -1 when none is held.
  int MsUntilDue() { return Throttle.MsUntilDue(); }

  // Newest first, as shown (Shift-JIS, one line each).
  const std::deque<std::string>& Entries() const { return Items; }
  int Unread() const { return UnreadCount; }
  // The operator has looked at the list.
  void MarkRead() { UnreadCount = 0; }

 private:
  void Push(std::string text);
  TReportThrottle Throttle;
  std::deque<std::string> Items;
  int UnreadCount = 0;
};

// Told on the main thread after client errors were taken into the error
// list: their messages in order of arrival, and how many more arrived while
// the queue was full (counted, not kept).
using ClientErrorListener = std::function<void(const std::vector<std::string>& messages, int dropped)>;

// The error reports of one operator window, which owns them.
//
// Thread contract: SetReporter, Show, SetClientErrorListener and List run
// on the main thread; ReportClientError and ReportWorkerError on any
// thread, and never wait for the main thread: PendingLock guards the
// reports queued for it, held only to queue or take them.
class TErrorReports {
 public:
  explicit TErrorReports(THandOffQueue& mainThread, TReportThrottle::NowFunction now = nullptr)
      : MainThread(mainThread), Errors(std::move(now)) {}
  TErrorReports(const TErrorReports&) = delete;
  TErrorReports& operator=(const TErrorReports&) = delete;

  // The front end's reporter for the operator's own errors; none (the
  // default) writes one line to standard error.
  void SetReporter(ErrorReporter reporter) { Reporter = std::move(reporter); }
  // Shows the operator's own error `message` through the reporter.
  void Show(const std::string& message);

  // A client's error: queued for the main thread, which adds it to the
  // error list and tells the listener. Returns at once. At most
  // kMaxPendingErrorReports wait; beyond that they are only counted.
  void ReportClientError(const std::string& message) KORIMO_EXCLUDES(PendingLock);
  // A worker's escaped error, reported as a client's (any client can make
  // a worker fail); the worker goes on at once.
  void ReportWorkerError(std::exception_ptr error) KORIMO_EXCLUDES(PendingLock);
  // Takes the queued reports into the list now (main thread; the posted
  // hand-off does it otherwise).
  void TakePending() KORIMO_EXCLUDES(PendingLock);

  void SetClientErrorListener(ClientErrorListener listener) { Listener = std::move(listener); }
  TErrorList& List() { return Errors; }

 private:
  THandOffQueue& MainThread;
  ErrorReporter Reporter;        // main thread
  ClientErrorListener Listener;  // main thread
  TErrorList Errors;             // main thread
  TMutex PendingLock;
  std::vector<std::string> Pending KORIMO_GUARDED_BY(PendingLock);
  int Dropped KORIMO_GUARDED_BY(PendingLock) = 0;
  // A hand-off that takes the pending reports is queued: one at a time.
  bool TakePosted KORIMO_GUARDED_BY(PendingLock) = false;
};

// An error report as one line on a stream: "TITLE: text\n", the text cut
// as every report is, masked (control bytes as '?') and in UTF-8.
// `message` is Shift-JIS. TErrorLines writes these; the operator's
// commands answer with them (app/control).
std::string ErrorLineText(const std::string& title, const std::string& message);

// The report of `count` errors held back: "N 件のエラーが続けて起こりました
// (表示は省略しました)" (Shift-JIS).
std::string HeldBackErrorsText(int count);

}  // namespace korimo
