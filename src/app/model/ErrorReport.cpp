/*
 * Carries client errors from any thread to the main thread and keeps a flood of them to one shown
 * report per window. ReportClientError queues a message under PendingLock and posts at most one
 * TakePending hand-off at a time. TakePending empties the queue into TErrorList, whose
 * TReportThrottle admits one entry per window and counts the rest. TErrorLines puts the same
 * throttle on lines written to a stream.
 */
#include "app/model/ErrorReport.h"

#include <algorithm>
#include <cstdio>

#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

const std::string& MoreErrorsText() {
  static const std::string k = Sjis("件のエラーが続けて起こりました (表示は省略しました)");
  return k;
}

}  // namespace

std::string HeldBackErrorsText(int count) { return std::to_string(count) + " " + MoreErrorsText(); }

// --- TErrorReports ---

void TErrorReports::Show(const std::string& message) {
  if (Reporter) {
    Reporter(message);
  } else {
    std::string line = MaskControlBytes(ErrorReportText(message)) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
}

void TErrorReports::ReportClientError(const std::string& message) {
  {
    TLockScope lock(PendingLock);
    // Past kMaxPendingErrorReports only Dropped grows, and TakePending turns it into one counted
    // entry.
    if (Pending.size() < static_cast<std::size_t>(kMaxPendingErrorReports)) {
      Pending.push_back(message);
    } else {
      ++Dropped;
    }
    // A hand-off already queued will take this message too, so only the first report since the
    // last take posts one.
    if (TakePosted) return;
    TakePosted = true;
  }
  // Outside the lock: the queue's own lock is taken last.
  MainThread.Post([this] { TakePending(); });
}

void TErrorReports::ReportWorkerError(std::exception_ptr error) { ReportClientError(ErrorMessage(error)); }

void TErrorReports::TakePending() {
  std::vector<std::string> taken;
  int dropped = 0;
  {
    TLockScope lock(PendingLock);
    // The swap leaves Pending empty and keeps the lock short; clearing TakePosted here lets the
    // next report post again.
    taken.swap(Pending);
    dropped = Dropped;
    Dropped = 0;
    TakePosted = false;
  }
  if (taken.empty() && dropped == 0) return;
  for (const std::string& message : taken) Errors.Add(message);
  if (dropped > 0) Errors.AddCounted(dropped);
  if (Listener) Listener(taken, dropped);
}

// --- TErrorList ---

TErrorLines::TErrorLines(FILE* out, const std::string& title, TReportThrottle::NowFunction now)
    : Out(out), Title(title), Throttle(std::move(now)) {}

// A held-back count that is due is written before the new line, so the lines keep their order of
// arrival.
void TErrorLines::Show(const std::string& message) {
  ShowHeldBack();
  if (Throttle.Admit()) Write(message);
}

void TErrorLines::ShowHeldBack(bool all) {
  if (const int count = Throttle.TakeHeldBack(all)) Write(HeldBackErrorsText(count));
}

std::string ErrorLineText(const std::string& title, const std::string& message) {
  return title + ": " + Utf8FromSjis(MaskControlBytes(ErrorReportText(message))) + "\n";
}

void TErrorLines::Write(const std::string& message) {
  const std::string line = ErrorLineText(Title, message);
  fwrite(line.data(), 1, line.size(), Out);
  fflush(Out);
}

void TErrorList::Push(std::string text) {
  Items.push_front(std::move(text));
  while (Items.size() > static_cast<std::size_t>(kMaxErrorListEntries)) Items.pop_back();
}

void TErrorList::Add(const std::string& message) {
  // A due count is pushed before this error so the list keeps arrival order; the unread count
  // grows even when the error is only counted.
  TakeHeldBack();
  ++UnreadCount;
  if (Throttle.Admit()) Push(MaskControlBytes(ErrorReportText(message)));
}

void TErrorList::AddCounted(int count) {
  if (count <= 0) return;
  TakeHeldBack();
  UnreadCount += count;
  Throttle.Hold(count);
}

bool TErrorList::TakeHeldBack(bool all) {
  const int count = Throttle.TakeHeldBack(all);
  if (count == 0) return false;
  Push(HeldBackErrorsText(count));
  return true;
}

// --- TReportThrottle ---

TReportThrottle::TReportThrottle(NowFunction now) : NowFn(std::move(now)) {}

TReportThrottle::Clock::time_point TReportThrottle::Now() const { return NowFn ? NowFn() : Clock::now(); }

bool TReportThrottle::Admit() {
  const auto now = Now();
  if (now < WindowEnd) {
    ++Held;
    return false;
  }
  WindowEnd = now + std::chrono::milliseconds(kErrorReportWindowMs);
  return true;
}

int TReportThrottle::TakeHeldBack(bool all) {
  const auto now = Now();
  // Without `all`, a count waits until its window has passed; taking it starts a new window, so
  // the next error within it is counted, not shown.
  if (Held == 0 || (!all && now < WindowEnd)) return 0;
  const int count = Held;
  Held = 0;
  WindowEnd = now + std::chrono::milliseconds(kErrorReportWindowMs);
  return count;
}

int TReportThrottle::MsUntilDue() {
  if (Held == 0) return -1;
  // Rounded up so that a caller waiting this long finds the count due: 0.3 ms left gives 1. Time
  // already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(WindowEnd - Now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kErrorReportWindowMs));
}

}  // namespace korimo
