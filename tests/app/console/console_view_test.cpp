// The console's error reports on an injected clock: one shown, the rest of
// its second counted, the count shown when the second has passed or the
// console ends; control bytes of a report shown as '?'.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/model/ErrorReport.h"
#include "app/model/FormTest.h"
#include "form_support.h"

namespace korimo {
namespace {

using testing_support::MemoryFile;
using Clock = TReportThrottle::Clock;
using std::chrono::milliseconds;

TEST(ReportThrottle, ShowsOneAWindowAndCountsTheRest) {
  Clock::time_point now{};
  TReportThrottle t([&] { return now; });
  EXPECT_EQ(t.MsUntilDue(), -1);
  EXPECT_TRUE(t.Admit());
  EXPECT_FALSE(t.Admit());
  now += milliseconds(999);
  EXPECT_FALSE(t.Admit());
  EXPECT_EQ(t.MsUntilDue(), 1);
  EXPECT_EQ(t.TakeHeldBack(), 0);  // not due yet
  now += milliseconds(1);
  EXPECT_EQ(t.MsUntilDue(), 0);
  EXPECT_EQ(t.TakeHeldBack(), 2);
  // The count's line opens a window of its own: a flood gives a line a second.
  EXPECT_FALSE(t.Admit());
  EXPECT_EQ(t.TakeHeldBack(true), 1);
  now += milliseconds(1000);
  EXPECT_TRUE(t.Admit());
  EXPECT_EQ(t.MsUntilDue(), -1);
}

TEST(ConsoleErrors, RepeatsWithinASecondAreSummedUpAndMasked) {
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile out, err;
  Clock::time_point now{};
  const std::string held = "korimo: %d " + std::string("件のエラーが続けて起こりました (表示は省略しました)\n");
  char line[256];
  {
    TConsoleView view(form, out.F, err.F, -1, false, [&] { return now; });
    form.SetTitle("korimo");
    view.ShowError("one\x1b]0;x\x07\r\nend");
    for (int i = 0; i < 4; ++i) view.ShowError("again");
    EXPECT_EQ(err.Text(), "korimo: one?]0;x???end.\n");
    now += milliseconds(1000);
    view.ShowHeldBackErrors();
    snprintf(line, sizeof line, held.c_str(), 4);
    EXPECT_EQ(err.Text(), "korimo: one?]0;x???end.\n" + std::string(line));
    now += milliseconds(1000);
    view.ShowError("later");
    view.ShowError("held at the end");
  }
  snprintf(line, sizeof line, held.c_str(), 1);
  EXPECT_TRUE(err.Text().ends_with("korimo: later.\n" + std::string(line))) << err.Text();
}

}  // namespace
}  // namespace korimo
