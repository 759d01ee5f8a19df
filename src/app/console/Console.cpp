/*
 * Runs the operator's console. The constructor hooks the form's chat listener, close hook and both
 * error callbacks to this view, and the destructor clears all four. Run polls the hand-off wake
 * descriptor, the stop signal and the input, and gathers input bytes until a line feed. Each line
 * goes to Execute, which finds the first table entry that names it, runs it, and sends any
 * exception through the throttled error lines. Output is written with Print and flushed once per
 * chat change or command.
 */
#include "app/console/Console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

// A line's id: decimal digits only.
bool ParseId(const std::string& text, std::uint64_t& id) {
  // Up to 19 digits: nineteen nines is below 2^64 (about 1.8e19), so the accumulation below cannot
  // wrap, while 20 digits could.
  if (text.empty() || text.size() > 19) return false;
  id = 0;
  for (char c : text) {
    // A sign, a blank or any other non-digit makes the whole text no id, and the caller must not
    // use `id` then.
    if (c < '0' || c > '9') return false;
    // Example: "42" gives 0*10+4 = 4, then 4*10+2 = 42.
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// Errors receives the error stream, the form's title and the clock, which is moved in. An empty
// clock is passed on as it is.
TConsoleView::TConsoleView(TFormTest& form, FILE* out, FILE* err, int signalFd, bool quiet,
                           TReportThrottle::NowFunction now)
    : Form(form), Out(out), Err(err), SignalFd(signalFd), Errors(err, form.Title(), std::move(now)) {
  if (!quiet) {
    Form.Chat().SetListener([this](const TChatChange& change) {
      // Only additions are printed. The entry's Shift-JIS text has its control bytes masked before
      // it is converted to UTF-8, so a client's post cannot act on the terminal.
      if (change.What == TChatChange::Added) Print(Utf8FromSjis(MaskControlBytes(change.Entry->Text)) + "\n");
      // Runs for every change, not only additions, so anything printed earlier is flushed too.
      Flush();
    });
  }
  // Quit is checked by Run's loop before each poll and between the lines of one read, so a close
  // stops the lines still buffered.
  Form.OnClose = [this] { Quit = true; };
  // The operator's own error reports go through ShowError and so through the throttle.
  Form.Errors().SetReporter([this](const std::string& message) { ShowError(message); });
  // The errors clients cause: the same throttled line.
  Form.Errors().SetClientErrorListener([this](const std::vector<std::string>& messages, int dropped) {
    // Each message the form hands over passes the throttle in turn.
    for (const std::string& message : messages) ShowError(message);
    // `dropped` counts reports the form did not hand over. They go straight to the held-back count
    // without a line of their own.
    if (dropped > 0) Errors.Hold(dropped);
  });
}

TConsoleView::~TConsoleView() {
  ShowHeldBackErrors(true);  // nothing counted goes unsaid
  // Each of these callbacks captures `this`. Clearing them keeps the form from calling into a
  // destroyed view.
  Form.Errors().SetReporter(nullptr);
  Form.Errors().SetClientErrorListener(nullptr);
  Form.Chat().SetListener(nullptr);
  Form.OnClose = nullptr;
}

// No flush here: callers batch a whole answer and flush once.
void TConsoleView::Print(const std::string& utf8) { fwrite(utf8.data(), 1, utf8.size(), Out); }

void TConsoleView::Flush() { fflush(Out); }

void TConsoleView::ShowError(const std::string& message) { Errors.Show(message); }

void TConsoleView::ShowHeldBackErrors(bool all) { Errors.ShowHeldBack(all); }

std::string TConsoleCommand::Synopsis() const {
  std::string s = Name;
  // A blank only when both parts exist: "/add TEXT", "TEXT" for the unnamed entry, "/clear" alone.
  if (*Name && *Arguments) s += ' ';
  return s + Arguments;
}

const std::vector<TConsoleCommand>& TConsoleView::Commands() {
  using V = TConsoleView;
  using A = const std::string&;
  // Posting goes through the form's edit field and its Add handler, as a click in the window
  // would. The unnamed entry and /add share this lambda.
  auto add = [](V& v, A text) {
    v.Form.SetEdit1Text(Sjis(text));
    v.Form.ButtonAddClick();
  };
  // Built once on first call. The order is both the lookup order in Execute and the /help order.
  // The unnamed entry comes first, which is safe only because it matches no line that starts with
  // '/'.
  static const std::vector<TConsoleCommand> commands = {
      {"", "TEXT", "post TEXT as the operator (Add)", add},
      {"/add", "TEXT", "the same, for a text that starts with /", add},
      {"/clear", "", "empty the chat (Clear)", [](V& v, A) { v.Form.ButtonClrClick(); }},
      {"/show", "", "print the fields (PortNo, MaxLine, Refresh), whether the listener is active, then the chat",
       [](V& v, A) {
         // Each field text is converted from Shift-JIS, and the listener's state is read live. The
         // chat lines follow from a snapshot.
         std::string s = "PortNo: " + Utf8FromSjis(v.Form.PortNoText()) + "\n" +
                         "MaxLine: " + Utf8FromSjis(v.Form.MaxLineText()) + "\n" +
                         "Refresh: " + Utf8FromSjis(v.Form.RefreshFieldText()) + "\n" +
                         "Active: " + (v.Form.ServerSocket1().Active() ? "yes" : "no") + "\n";
         ChatLines lines = v.Form.ChatSnapshot();
         for (const std::string& l : *lines) s += Utf8FromSjis(MaskControlBytes(l)) + "\n";
         v.Print(s);
       }},
      {"/port", "TEXT", "set the port field's text (/update applies it)",
       [](V& v, A text) { v.Form.SetPortNoText(Sjis(text)); }},
      {"/maxlines", "TEXT", "set the line count field's text (/update applies it)",
       [](V& v, A text) { v.Form.SetMaxLineText(Sjis(text)); }},
      {"/refresh", "TEXT", "set the refresh field's text (/update applies it)",
       [](V& v, A text) { v.Form.SetRefreshText(Sjis(text)); }},
      {"/update", "", "close the listener, apply the fields and open it again (Update)",
       [](V& v, A) { v.Form.ButtonRestartClick(); }},
      {"/join", "", "print the addresses browsers can use, then the QR code of the first",
       [](V& v, A) { v.ShowJoinCard(); }},
      {"/who", "", "print reading N (the live pages open), then each address, a tab, its pages (most first)",
       [](V& v, A) {
         // Aborts or reports, as RequireMainThread does, when run off the main thread; the command
         // name labels it.
         RequireMainThread("/who");
         const TReaders readers = v.Form.Readers();
         std::string s = "reading " + std::to_string(readers.Reading) + "\n";
         for (const auto& [address, streams] : readers.ByAddress) {
           s += MaskControlBytes(address) + "\t" + std::to_string(streams) + "\n";
         }
         v.Print(s);
       }},
      {"/lines", "", "print every chat line as its id, a tab, its address (- for the operator's), a tab, its text",
       [](V& v, A) {
         RequireMainThread("/lines");
         std::string s;
         for (const TChatEntry& e : v.Form.Chat().Entries()) {
           // An empty address marks an operator's line and is printed as "-".
           s += std::to_string(e.Id) + "\t" + (e.Address.empty() ? "-" : e.Address) + "\t" +
                Utf8FromSjis(MaskControlBytes(e.Text)) + "\n";
         }
         v.Print(s);
       }},
      {"/delete", "ID", "delete the line with that id",
       [](V& v, A text) {
         std::uint64_t id = 0;
         // The thrown exception carries a Shift-JIS message. Execute catches it and writes it as
         // one error line, and the console goes on.
         if (!ParseId(text, id)) throw Exception(Sjis("'" + text + "' は行の番号ではありません"));
         v.Form.DeleteLine(id);
       }},
      {"/block", "ADDR", "block a dotted IPv4 address: its posts add no line",
       [](V& v, A text) { v.Form.BlockAddress(Sjis(text)); }},
      {"/unblock", "ADDR", "unblock an address", [](V& v, A text) { v.Form.UnblockAddress(Sjis(text)); }},
      {"/blocked", "", "print the blocked addresses, one a line",
       [](V& v, A) {
         RequireMainThread("/blocked");
         std::string s;
         for (const std::string& a : v.Form.RoomRules().Blocked()) s += a + "\n";
         v.Print(s);
       }},
      {"/slow", "SECONDS", "one line per address per SECONDS (0: off)",
       [](V& v, A text) {
         int seconds = 0;
         // A text TryStrToInt cannot read raises EConvertError. Whether a negative value is
         // accepted is left to SetSlowSeconds.
         if (!TryStrToInt(text, seconds)) throw EConvertError(Sjis("'" + text + "' は秒数ではありません"));
         v.Form.SetSlowSeconds(seconds);
       }},
      {"/flood", "N/S|off", "at most N lines per address in any S seconds (off: no limit); alone: print it",
       [](V& v, A text) {
         RequireMainThread("/flood");
         // Execute passes an empty argument when "/flood" is typed alone, so this branch prints
         // the current rule instead of changing it.
         if (text.empty()) {
           v.Print("flood " + FloodRuleText(v.Form.RoomRules().Flood()) + "\n");
           return;
         }
         const std::optional<TFloodRule> rule = FloodRuleFromText(text);
         if (!rule) {
           throw Exception(Sjis("/flood には N/S (N は 1 から " + std::to_string(kMaxFloodLines) + "、S は 1 から " +
                                std::to_string(kMaxFloodSeconds) + ") か off を付けます"));
         }
         v.Form.SetFlood(*rule);
       }},
      {"/readonly", "on|off", "no browser's post adds a line (on), or they do again (off)",
       [](V& v, A text) {
         // Only the exact words on and off are accepted. "ON" or "on " is refused.
         if (text != "on" && text != "off") throw Exception(Sjis("/readonly には on か off を付けます"));
         RequireMainThread("/readonly");
         v.Form.RoomRules().SetReadOnly(text == "on");
       }},
      {"/markup", "simple|html|text", "new posts keep simple formatting only, their markup as typed, or none",
       [](V& v, A text) {
         const std::optional<TMarkup> markup = MarkupFromName(text);
         if (!markup) throw Exception(Sjis("/markup には simple か html か text を付けます"));
         RequireMainThread("/markup");
         v.Form.RoomRules().SetMarkup(*markup);
       }},
      {"/help", "", "print this list", [](V& v, A) { v.Print(CommandHelp()); }},
      {"/quit", "", "end the program (Exit)", [](V& v, A) { v.Form.ButtonExitClick(); }},
  };
  return commands;
}

// Every synopsis is padded to the widest one plus two blanks, so help texts start in one column.
// The widest here is "/markup simple|html|text" at 24 characters, so "/clear" (6) gets 24-6+2 = 20
// blanks.
std::string TConsoleView::CommandHelp() {
  std::size_t width = 0;
  for (const TConsoleCommand& c : Commands()) width = std::max(width, c.Synopsis().size());
  std::string s;
  for (const TConsoleCommand& c : Commands()) {
    std::string synopsis = c.Synopsis();
    s += "  " + synopsis + std::string(width - synopsis.size() + 2, ' ') + c.Help + "\n";
  }
  return s;
}

std::string TConsoleView::CommandNames() {
  std::string s;
  for (const TConsoleCommand& c : Commands()) {
    // The unnamed entry has no name to list.
    if (!*c.Name) continue;
    if (!s.empty()) s += ", ";
    s += c.Name;
  }
  return s;
}

// Lines are matched in table order, and the first match wins. A line without a leading '/' (the
// empty line too) is the unnamed entry with the whole line as its argument. An exact name runs
// with an empty argument. A name followed by a blank works only for entries with arguments.
// "/clear now" and a lone "/" match nothing.
void TConsoleView::Execute(const std::string& line) {
  // The command the line names, and its argument.
  const TConsoleCommand* command = nullptr;
  std::string arg;
  for (const TConsoleCommand& c : Commands()) {
    const std::string name = c.Name;
    if (name.empty()) {
      if (line.empty() || line[0] != '/') command = &c, arg = line;
    } else if (line == name) {
      command = &c;
    } else if (*c.Arguments && line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
               line[name.size()] == ' ') {
      // Everything after the first blank is the argument: "/slow 5" gives "5", "/slow  5" gives "
      // 5".
      command = &c, arg = line.substr(name.size() + 1);
    }
    if (command) break;
  }
  if (!command) {
    // Flushed at once so the hint is not held behind buffered output.
    fprintf(Err, "unknown command: %s (try %s)\n", line.c_str(), CommandNames().c_str());
    fflush(Err);
    return;
  }
  try {
    command->Run(*this, arg);
  } catch (const std::exception&) {
    // An operator action that fails is reported, and the console goes on.
    // Each of the operator's own errors is written: only the reports that
    // clients can cause are bounded.
    Errors.Write(ErrorMessage(std::current_exception()));
  }
  // Runs after success and failure alike, so a reader of a pipe sees each answer before the next
  // line is processed.
  Flush();
}

void TConsoleView::ShowJoinCard() {
  // The port the listener was opened on (Update's), not the field's text.
  int port = Form.ServerSocket1().Port();
  std::vector<std::string> hosts = JoinHostSource();
  std::string text = Utf8FromSjis(JoinAddressLines(hosts, port));
  // The QR code is for the first host only, and only when there is one. isatty on Out chooses the
  // terminal form.
  if (!hosts.empty()) text += QrTerminalText(TQrCode(JoinUrl(hosts.front(), port)), isatty(fileno(Out)) == 1);
  Print(text);
}

void TConsoleView::Run(int inputFd) {
  std::string pending;
  // A negative descriptor means there is no input. Only the wake and signal descriptors can fire.
  bool inputOpen = inputFd >= 0;
  while (!Quit && !Form.CloseRequested()) {
    // poll ignores entries with a negative fd, so closed input, or a SignalFd of -1, never reports
    // readiness.
    pollfd fds[3] = {
        {Form.HandOff().WakeFd(), POLLIN, 0}, {SignalFd, POLLIN, 0}, {inputOpen ? inputFd : -1, POLLIN, 0}};
    // The timeout is the throttle's time until its held-back count falls due, so the loop wakes to
    // print it even when no descriptor is ready.
    int r = poll(fds, 3, Errors.MsUntilDue());
    if (r < 0) {
      // A signal interrupting poll is not a stop request by itself. The loop retries, and the
      // signal descriptor reports the request.
      if (errno == EINTR) continue;
      break;
    }
    // Called on every wake, from a timeout or a descriptor. It writes only what has fallen due.
    ShowHeldBackErrors();
    // Workers' hand-offs run here, on this thread, which is the main thread that the view and its
    // commands belong to.
    if (fds[0].revents) Form.HandOff().ServePending();
    if (fds[1].revents) {
      // Any unread or partial input is dropped: the loop ends before reading it.
      Form.ButtonExitClick();  // asked to stop: as the Exit button
      break;
    }
    if (fds[2].revents) {
      char buf[4096];
      ssize_t n = read(inputFd, buf, sizeof buf);
      // An interrupted or not-ready read goes back to poll without losing the pending text.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes (end of file) and any other read error are both treated as the end of input.
      if (n <= 0) {
        // End of input: no more commands, but the server goes on.
        if (!pending.empty()) Execute(pending);
        pending.clear();
        inputOpen = false;
        continue;
      }
      // A partial line stays in pending until its line feed arrives in a later read.
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Stops as soon as a command sets Quit, so lines after /quit in the same read are not run.
      while ((nl = pending.find('\n')) != std::string::npos && !Quit) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // "abc\r\n" becomes "abc": lines from a CRLF source match command names exactly.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Execute(line);
      }
    }
  }
}

}  // namespace korimo
