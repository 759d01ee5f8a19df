/*
 * Holds the operator command table and runs one command line over a TCommandContext.
 * FindOperatorCommand returns the first entry the line names. RunCommandLine clears the context's
 * output, runs that entry, moves what it appended into the result, and turns any exception into a
 * status and one error line. The table is a function-local static built once, shared by /help, the
 * name list and the lookup. Commands never write to a stream: they append to context.Out, and the
 * caller delivers it.
 */
#include "app/control/Commands.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "app/model/ErrorReport.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

// A line's id: decimal digits only.
bool ParseId(const std::string& text, std::uint64_t& id) {
  // Nineteen digits at most keeps the accumulation within 64 bits; any non-digit rejects the text.
  if (text.empty() || text.size() > 19) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Appends to c.Out rather than printing. JoinHosts is called once, and with no host only the
// address lines are added.
void ShowJoinCard(TCommandContext& c) {
  // The port the listener was opened on (Update's), not the field's text.
  const int port = c.Form.ServerSocket1().Port();
  std::vector<std::string> hosts = c.JoinHosts();
  std::string text = Utf8FromSjis(JoinAddressLines(hosts, port));
  // c.Terminal, set by the caller, chooses the QR form meant for a terminal.
  if (!hosts.empty()) text += QrTerminalText(TQrCode(JoinUrl(hosts.front(), port)), c.Terminal);
  c.Out += text;
}

}  // namespace

std::string TOperatorCommand::Synopsis() const {
  std::string s = Name;
  // A blank only when both name and arguments exist: "/add TEXT", "TEXT", "/clear".
  if (*Name && *Arguments) s += ' ';
  return s + Arguments;
}

const std::vector<TOperatorCommand>& OperatorCommands() {
  using C = TCommandContext;
  using A = const std::string&;
  // Posts through the form's edit field and Add handler. The unnamed entry and /add share it.
  auto add = [](C& c, A text) {
    c.Form.SetEdit1Text(Sjis(text));
    c.Form.ButtonAddClick();
  };
  // The fourth field marks owner-only entries: here /port, /refresh, /update and /quit. MayRun
  // refuses them to group members. Table order is lookup and /help order, with the unnamed entry
  // first.
  static const std::vector<TOperatorCommand> commands = {
      {"", "TEXT", "post TEXT as the operator (Add)", false, add},
      {"/add", "TEXT", "the same, for a text that starts with /", false, add},
      {"/clear", "", "empty the chat (Clear)", false, [](C& c, A) { c.Form.ButtonClrClick(); }},
      {"/show", "", "print the fields (PortNo, MaxLine, Refresh), whether the listener is active, then the chat", false,
       [](C& c, A) {
         // Field texts are masked as well as chat lines before conversion, so whatever they hold
         // cannot act on the reader's terminal.
         std::string s = "PortNo: " + Utf8FromSjis(MaskControlBytes(c.Form.PortNoText())) + "\n" +
                         "MaxLine: " + Utf8FromSjis(MaskControlBytes(c.Form.MaxLineText())) + "\n" +
                         "Refresh: " + Utf8FromSjis(MaskControlBytes(c.Form.RefreshFieldText())) + "\n" +
                         "Active: " + (c.Form.ServerSocket1().Active() ? "yes" : "no") + "\n";
         ChatLines lines = c.Form.ChatSnapshot();
         for (const std::string& l : *lines) s += Utf8FromSjis(MaskControlBytes(l)) + "\n";
         c.Out += s;
       }},
      {"/port", "TEXT", "set the port field's text (/update applies it)", true,
       [](C& c, A text) { c.Form.SetPortNoText(Sjis(text)); }},
      {"/maxlines", "TEXT", "set the line count field's text (/update applies it)", false,
       [](C& c, A text) { c.Form.SetMaxLineText(Sjis(text)); }},
      {"/refresh", "TEXT", "set the refresh field's text: every page that follows the room takes it at once", true,
       [](C& c, A text) { c.Form.SetRefreshText(Sjis(text)); }},
      {"/update", "", "close the listener, apply the fields and open it again (Update)", true,
       [](C& c, A) { c.Form.ButtonRestartClick(); }},
      {"/join", "", "print the addresses browsers can use, then the QR code of the first", false,
       [](C& c, A) { ShowJoinCard(c); }},
      {"/who", "", "print reading N (the live pages open), then each address, a tab, its pages (most first)", false,
       [](C& c, A) {
         RequireMainThread("/who");
         const TReaders readers = c.Form.Readers();
         std::string s = "reading " + std::to_string(readers.Reading) + "\n";
         for (const auto& [address, streams] : readers.ByAddress) {
           s += MaskControlBytes(address) + "\t" + std::to_string(streams) + "\n";
         }
         c.Out += s;
       }},
      {"/lines", "", "print every chat line as its id, a tab, its address (- for the operator's), a tab, its text",
       false,
       [](C& c, A) {
         RequireMainThread("/lines");
         std::string s;
         for (const TChatEntry& e : c.Form.Chat().Entries()) {
           s += std::to_string(e.Id) + "\t" + (e.Address.empty() ? "-" : e.Address) + "\t" +
                Utf8FromSjis(MaskControlBytes(e.Text)) + "\n";
         }
         c.Out += s;
       }},
      {"/delete", "ID", "delete the line with that id", false,
       [](C& c, A text) {
         std::uint64_t id = 0;
         // EUsageError makes RunCommandLine report Misused rather than Refused.
         if (!ParseId(text, id)) throw EUsageError(Sjis("'" + text + "' は行の番号ではありません"));
         c.Form.DeleteLine(id);
       }},
      {"/block", "ADDR", "block a dotted IPv4 address: its posts add no line", false,
       [](C& c, A text) { c.Form.BlockAddress(Sjis(text)); }},
      {"/unblock", "ADDR", "unblock an address", false, [](C& c, A text) { c.Form.UnblockAddress(Sjis(text)); }},
      {"/blocked", "", "print the blocked addresses, one a line", false,
       [](C& c, A) {
         RequireMainThread("/blocked");
         std::string s;
         for (const std::string& a : c.Form.RoomRules().Blocked()) s += a + "\n";
         c.Out += s;
       }},
      {"/slow", "SECONDS", "one line per address per SECONDS (0: off)", false,
       [](C& c, A text) {
         int seconds = 0;
         // A text TryStrToInt cannot read is a usage error. The value's range is left to
         // SetSlowSeconds.
         if (!TryStrToInt(text, seconds)) throw EUsageError(Sjis("'" + text + "' は秒数ではありません"));
         c.Form.SetSlowSeconds(seconds);
       }},
      {"/flood", "N/S|off", "at most N lines per address in any S seconds (off: no limit); alone: print it", false,
       [](C& c, A text) {
         RequireMainThread("/flood");
         if (text.empty()) {
           // An empty argument ("/flood" alone, or "/flood " with nothing after the blank) prints
           // the rule instead of setting it.
           c.Out += "flood " + FloodRuleText(c.Form.RoomRules().Flood()) + "\n";
           return;
         }
         const std::optional<TFloodRule> rule = FloodRuleFromText(text);
         if (!rule) {
           // The message names the accepted ranges from kMaxFloodLines and kMaxFloodSeconds.
           throw EUsageError(Sjis("/flood には N/S (N は 1 から " + std::to_string(kMaxFloodLines) + "、S は 1 から " +
                                  std::to_string(kMaxFloodSeconds) + ") か off を付けます"));
         }
         c.Form.SetFlood(*rule);
       }},
      {"/readonly", "on|off", "no browser's post adds a line (on), or they do again (off)", false,
       [](C& c, A text) {
         // Only the exact words on and off. The usage check comes before the thread check.
         if (text != "on" && text != "off") throw EUsageError(Sjis("/readonly には on か off を付けます"));
         RequireMainThread("/readonly");
         c.Form.RoomRules().SetReadOnly(text == "on");
       }},
      {"/markup", "simple|html|text", "new posts keep simple formatting only, their markup as typed, or none", false,
       [](C& c, A text) {
         const std::optional<TMarkup> markup = MarkupFromName(text);
         if (!markup) throw EUsageError(Sjis("/markup には simple か html か text を付けます"));
         RequireMainThread("/markup");
         c.Form.RoomRules().SetMarkup(*markup);
       }},
      {"/help", "", "print this list", false, [](C& c, A) { c.Out += OperatorCommandHelp(); }},
      {"/quit", "", "end the program (Exit)", true, [](C& c, A) { c.Form.ButtonExitClick(); }},
  };
  return commands;
}

std::string OperatorCommandHelp() {
  std::size_t width = 0;
  // Padded to the widest synopsis plus two blanks; "/markup simple|html|text" (24) sets the width,
  // so "/help" gets 21 blanks.
  for (const TOperatorCommand& c : OperatorCommands()) width = std::max(width, c.Synopsis().size());
  std::string s;
  for (const TOperatorCommand& c : OperatorCommands()) {
    std::string synopsis = c.Synopsis();
    s += "  " + synopsis + std::string(width - synopsis.size() + 2, ' ') + c.Help + "\n";
  }
  return s;
}

std::string OperatorCommandNames() {
  std::string s;
  for (const TOperatorCommand& c : OperatorCommands()) {
    // The unnamed entry has no name to list.
    if (!*c.Name) continue;
    if (!s.empty()) s += ", ";
    s += c.Name;
  }
  return s;
}

const TOperatorCommand* FindOperatorCommand(const std::string& line, std::string& argument) {
  // Cleared first, so an exact-name match, or no match, leaves an empty argument.
  argument.clear();
  for (const TOperatorCommand& c : OperatorCommands()) {
    const std::string name = c.Name;
    if (name.empty()) {
      // Any line not starting with '/', the empty line included, is text to post, and the whole
      // line is its argument.
      if (line.empty() || line[0] != '/') {
        argument = line;
        return &c;
      }
    } else if (line == name) {
      return &c;
    } else if (*c.Arguments && line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
               line[name.size()] == ' ') {
      argument = line.substr(name.size() + 1);
      return &c;
    }
  }
  return nullptr;
}

TCommandResult RunCommandLine(TCommandContext& context, const std::string& line) {
  TCommandResult result;
  std::string argument;
  const TOperatorCommand* command = FindOperatorCommand(line, argument);
  if (!command) {
    // An unknown line is masked in the hint because it may be anyone's text; it is not a refusal.
    result.Status = TCommandStatus::Misused;
    result.Err = "unknown command: " + MaskControlBytes(line) + " (try " + OperatorCommandNames() + ")\n";
    return result;
  }
  // Cleared before running, so the result holds only this command's output.
  context.Out.clear();
  try {
    command->Run(context, argument);
  } catch (const std::exception& e) {
    // An operator action that fails is reported, and the caller goes on.
    // A wrong argument is the caller's; anything else the room refused.
    result.Status = dynamic_cast<const EUsageError*>(&e) ? TCommandStatus::Misused : TCommandStatus::Refused;
    // One "TITLE: text" line, built with the form's title, as the console writes it.
    result.Err = ErrorLineText(context.Form.Title(), ErrorMessage(std::current_exception()));
  }
  result.Out = std::move(context.Out);
  // A moved-from string has an unspecified value, so it is cleared to leave the context empty for
  // the next line.
  context.Out.clear();
  return result;
}

}  // namespace korimo
