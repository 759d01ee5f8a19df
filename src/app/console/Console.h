// The console front end: the operator window as commands on standard input
// and lines on standard output. The terminal speaks UTF-8, the chat
// Shift-JIS; texts are converted at this edge, both ways. What came from a
// client (chat lines, error texts) is written with its control bytes shown
// as '?', so that no post moves the operator's cursor, retitles the
// terminal or breaks a line in two.
//
//   TEXT             type TEXT into the input line and press Add
//   /add TEXT        the same, for a text that starts with "/"
//   /clear           Clear
//   /show            the fields, whether the listener is active, the chat
//   /port TEXT       set a field's text (Update applies it)
//   /maxlines TEXT
//   /refresh TEXT
//   /update          Update
//   /join            the addresses browsers can use, one a line, then the
//                    QR code of the first (JoinCard.h)
//   /quit            Exit
//   /lines           each chat line as ID<TAB>ADDRESS<TAB>TEXT (ADDRESS "-"
//                    for the operator's lines)
//   /delete ID       delete a line
//   /block ADDR, /unblock ADDR, /blocked
//                    posts from a blocked IPv4 address add no line
//   /slow SECONDS    one line per address per SECONDS (0: off)
//   /readonly on|off no browser's post adds a line
//   /markup simple|html|text
//                    new posts keep simple formatting only, their markup
//                    as typed, or none (served as text)
//
// Every new chat line is printed as it arrives, unless the view is quiet
// (a service's output goes to the system log, and the chat stays in memory). The loop serves the
// workers' hand-offs, and ends on /quit, SIGINT or SIGTERM; at the end of
// standard input it stops reading commands and goes on serving.
#pragma once

#include <cstdio>
#include <string>

#include "app/model/ErrorReport.h"
#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"

namespace korimo {

class TConsoleView {
 public:
  // Output to `out`, error reports to `err`. `signalFd` (or -1) is a
  // descriptor that becomes readable when the program is asked to stop.
  // A quiet view prints no chat line as it arrives (/show still answers).
  // `now` is the clock of the error reports' bound (tests move it).
  TConsoleView(TFormTest& form, FILE* out, FILE* err, int signalFd = -1, bool quiet = false,
               TReportThrottle::NowFunction now = nullptr);
  ~TConsoleView();

  // Runs until Exit; reads commands from `inputFd`.
  void Run(int inputFd);
  // One command line (UTF-8, without its line end).
  void Execute(const std::string& line);
  // An error report: one line on the error stream, unless one was shown
  // within kErrorReportWindowMs; then it is counted (TReportThrottle).
  void ShowError(const std::string& message);
  // Writes the count of reports held back once it is due (or, with `all`,
  // whatever is held). Run calls it as the count comes due and at the end.
  void ShowHeldBackErrors(bool all = false);

  // Where /join takes its hosts from (tests give a table).
  TJoinHostSource JoinHostSource = MachineJoinHosts;

 private:
  void ShowJoinCard();
  void Print(const std::string& utf8);
  void Flush();
  void WriteErrorLine(const std::string& message);

  TFormTest& Form;
  FILE* const Out;
  FILE* const Err;
  const int SignalFd;
  bool Quit = false;
  TReportThrottle Throttle;
};

}  // namespace korimo
