/*
 * Shows errors to the operator in two ways. TErrorReports lets one worker error at a time onto the
 * main thread and counts the ones that arrive meanwhile. TReportThrottle admits one stream report
 * per window and counts the ones that fall inside it. Either count is turned into a line by
 * HeldBackErrorsText.
 */
#include "app/ErrorReport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "net/Thread.h"

namespace korimo {
namespace {

const std::string& MoreErrorsText() {
  static const std::string k = Sjis("件のエラーが続けて起こりました (表示は省略しました)");
  return k;
}

}  // namespace

void TErrorReports::Show(const std::string& message) {
  if (Reporter) {
    Reporter(message);
  } else {
    std::string line = MaskControlBytes(ErrorReportText(message)) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
}

std::string HeldBackErrorsText(int count) { return std::to_string(count) + " " + MoreErrorsText(); }

void TErrorReports::ReportWorkerError(std::exception_ptr error) {
  // exchange returns the previous flag, so if a report is already up this error is only counted
  // and the worker goes on.
  if (ReportUp.exchange(true)) {
    ReportsHeldBack.fetch_add(1);
    return;
  }
  std::string text = ErrorMessage(error);
  for (;;) {
    try {
      // The worker blocks here until Show has run on the main thread; if that fails, the message
      // is simply lost.
      MainThread.RunOnMainThread([this, &text] { Show(text); });
    } catch (...) {
      // Nobody to show it to.
    }
    // Errors counted while the report was up are shown as a single count line, and the loop
    // repeats until none remain.
    int more = ReportsHeldBack.exchange(0);
    if (more == 0) {
      ReportUp.store(false);
      // An error counted just before the store would wait for the next
      // report: take it over now unless another worker already did.
      if (ReportsHeldBack.load() == 0 || ReportUp.exchange(true)) return;
      more = ReportsHeldBack.exchange(0);
      if (more == 0) {
        ReportUp.store(false);
        return;
      }
    }
    text = HeldBackErrorsText(more);
  }
}

}  // namespace korimo

namespace korimo {

TReportThrottle::TReportThrottle(NowFunction now) : NowFn(std::move(now)) {}

TReportThrottle::Clock::time_point TReportThrottle::Now() const { return NowFn ? NowFn() : Clock::now(); }

bool TReportThrottle::Admit() {
  const auto now = Now();
  // Inside the window a report is counted, not shown; the window is not extended, so a steady
  // flood still gets one line per window.
  if (now < WindowEnd) {
    ++Held;
    return false;
  }
  WindowEnd = now + std::chrono::milliseconds(kErrorReportWindowMs);
  return true;
}

int TReportThrottle::TakeHeldBack(bool all) {
  const auto now = Now();
  // Without all, nothing is taken before the window ends; the count then restarts the window, so
  // the next report waits another full window.
  if (Held == 0 || (!all && now < WindowEnd)) return 0;
  const int count = Held;
  Held = 0;
  WindowEnd = now + std::chrono::milliseconds(kErrorReportWindowMs);
  return count;
}

int TReportThrottle::MsUntilDue() {
  if (Held == 0) return -1;
  // Rounding up avoids waking just before the window ends; the clamp turns a past end into 0 and
  // caps the wait at one window.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(WindowEnd - Now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kErrorReportWindowMs));
}

}  // namespace korimo
