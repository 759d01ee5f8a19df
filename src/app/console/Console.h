// The console front end: the operator window as commands on standard input
// and lines on standard output. The terminal speaks UTF-8, the chat
// Shift-JIS; texts are converted at this edge, both ways. What came from a
// client (chat lines, error texts) is written with its control bytes shown
// as '?', so that no post moves the operator's cursor, retitles the
// terminal or breaks a line in two.
//
// The commands are one table (OperatorCommands, app/control/Commands.h),
// shared with the control socket: the dispatcher, /help, the hint after an
// unknown command, --help and the README's list all come from it, and one
// runner carries a line out (RunCommandLine); the console prints what it
// answers.
//
// Every new chat line is printed as it arrives, unless the view is quiet
// (a service's output goes to the system log, and the chat stays in memory). The loop serves the
// workers' hand-offs, and ends on /quit, SIGINT or SIGTERM; at the end of
// standard input it stops reading commands and goes on serving.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/control/Commands.h"
#include "app/model/ErrorReport.h"
#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"

namespace korimo {

// One console command: the operator's commands are the console's.
using TConsoleCommand = TOperatorCommand;

// Thread contract: a view and its commands belong to the main thread.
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

  // The commands, in the order /help lists them (OperatorCommands).
  static const std::vector<TConsoleCommand>& Commands() { return OperatorCommands(); }
  // What /help prints: each command with its help line.
  static std::string CommandHelp() { return OperatorCommandHelp(); }
  // "/add, /clear, ...": every command's name.
  static std::string CommandNames() { return OperatorCommandNames(); }

  // Where /join takes its hosts from (tests give a table).
  TJoinHostSource JoinHostSource = MachineJoinHosts;

 private:
  void Print(const std::string& utf8);
  void Flush();

  TFormTest& Form;
  FILE* const Out;
  FILE* const Err;
  const int SignalFd;
  bool Quit = false;
  TErrorLines Errors;  // on Err
};

}  // namespace korimo
