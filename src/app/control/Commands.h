// The operator's commands: one table, which the console, the control
// socket (korimo ctl) and the window program share. The dispatcher, /help,
// the hint after an unknown command, --help and the README's list all come
// from it, and one runner carries out a command line for all of them: what
// it prints and its error come back as text, with its outcome.
//
// Thread contract: the table and the help texts may be read from any
// thread; a command runs on the main thread (RunCommandLine), over the
// model it is given.
#pragma once

#include <string>
#include <vector>

#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"
#include "base/SysUtils.h"

namespace korimo {

// A command line that is wrong as written (a bad argument: "/delete abc",
// "/slow x"), as opposed to one the room refuses (a line already gone, an
// address not blocked), which the model raises as Exception. The message
// is Shift-JIS, as every error's.
class EUsageError : public Exception {
 public:
  using Exception::Exception;
};

// What a command works on, and what it printed.
struct TCommandContext {
  TFormTest& Form;
  // Where /join takes its hosts from (tests give a table).
  TJoinHostSource JoinHosts = MachineJoinHosts;
  // The output is a terminal: /join sets its QR code black on white.
  bool Terminal = false;
  // What the command prints (UTF-8, control bytes of clients' texts shown
  // as '?').
  std::string Out;
};

// One command. A line that does not start with "/" is the command without
// a name (TEXT); a command with arguments also runs without them (an empty
// argument), one without runs only alone.
struct TOperatorCommand {
  const char* Name;       // "/add"; "" for a line that is no command
  const char* Arguments;  // "TEXT", "on|off"; "" for none
  const char* Help;       // what it does, one line of plain text
  // Through the control socket, for root and the program's own user only
  // (not for the members of --control-group).
  bool OwnerOnly;
  void (*Run)(TCommandContext& context, const std::string& argument);
  // "/add TEXT", "TEXT", "/clear": the command as it is typed.
  std::string Synopsis() const;
};

// The commands, in the order /help lists them.
const std::vector<TOperatorCommand>& OperatorCommands();
// What /help prints: each command with its help line.
std::string OperatorCommandHelp();
// "/add, /clear, ...": every command's name.
std::string OperatorCommandNames();
// The command `line` names, its argument in `argument`; nullptr when the
// line names none.
const TOperatorCommand* FindOperatorCommand(const std::string& line, std::string& argument);

// How a command line ended: done, refused by the room (its error), not a
// command as written (unknown, a bad argument, a line too long), or (only
// through the control socket) not for this peer.
enum class TCommandStatus : int { Done = 0, Refused = 1, Misused = 2, PeerRefused = 4 };

struct TCommandResult {
  TCommandStatus Status = TCommandStatus::Done;
  std::string Out;  // what it printed (UTF-8)
  std::string Err;  // its error, as lines (UTF-8, masked)
};

// Carries out one command line (UTF-8, without its line end) on the main
// thread. The error of a refused or misused command is one line as the
// console writes it: "TITLE: text" (ErrorLineText), or the unknown
// command's hint.
TCommandResult RunCommandLine(TCommandContext& context, const std::string& line) KORIMO_MAIN_THREAD_ONLY;

}  // namespace korimo
