/*
 * Runs the operator's console. Run polls three descriptors: the main thread's hand-off queue, the
 * signal descriptor and the input. It also wakes when a held-back error count falls due, and
 * splits the input into lines that Execute turns into form actions. The constructor hooks the chat
 * listener, the close hook and both error reporters into this view, and the destructor unhooks
 * them after writing any count still held. Reports that clients can cause pass through the
 * throttle; failed operator commands are always written.
 */
#include "app/Console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/ErrorReport.h"
#include "net/Thread.h"

namespace korimo {
namespace {

// A line's id: decimal digits only.
bool ParseId(const std::string& text, std::uint64_t& id) {
  // At most 19 digits keeps the value below 10^19, under the 64-bit limit, so the accumulation
  // cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

TConsoleView::TConsoleView(TFormTest& form, FILE* out, FILE* err, int signalFd, bool quiet,
                           TReportThrottle::NowFunction now)
    : Form(form), Out(out), Err(err), SignalFd(signalFd), Throttle(std::move(now)) {
  // Quiet mode only stops chat lines from being echoed; errors are still reported.
  if (!quiet) {
    Form.Chat().SetListener([this](const TChatChange& change) {
      // Only added entries are printed; any other chat change just flushes the output.
      if (change.What == TChatChange::Added) Print(Utf8FromSjis(MaskControlBytes(change.Entry->Text)) + "\n");
      Flush();
    });
  }
  Form.OnClose = [this] { Quit = true; };
  Form.Errors().SetReporter([this](const std::string& message) { ShowError(message); });
  // The errors clients cause: the same throttled line.
  Form.Errors().SetClientErrorListener([this](const std::vector<std::string>& messages, int dropped) {
    // Each client error goes through ShowError and so through the throttle; the ones the form
    // already dropped are added to the held count directly.
    for (const std::string& message : messages) ShowError(message);
    if (dropped > 0) Throttle.Hold(dropped);
  });
}

TConsoleView::~TConsoleView() {
  // Passing true takes the held count even inside the current window, so it is written before the
  // view goes.
  ShowHeldBackErrors(true);  // nothing counted goes unsaid
  // The hooks are cleared so the form never calls back into a destroyed view.
  Form.Errors().SetReporter(nullptr);
  Form.Errors().SetClientErrorListener(nullptr);
  Form.Chat().SetListener(nullptr);
  Form.OnClose = nullptr;
}

void TConsoleView::Print(const std::string& utf8) { fwrite(utf8.data(), 1, utf8.size(), Out); }

void TConsoleView::Flush() { fflush(Out); }

void TConsoleView::ShowError(const std::string& message) {
  // The due count is written first, so it stands before the new message it preceded in time.
  ShowHeldBackErrors();
  // A refused message only raises the throttle's count, which ShowHeldBackErrors writes once its
  // window has passed.
  if (Throttle.Admit()) WriteErrorLine(message);
}

void TConsoleView::ShowHeldBackErrors(bool all) {
  if (int count = Throttle.TakeHeldBack(all)) WriteErrorLine(HeldBackErrorsText(count));
}

void TConsoleView::WriteErrorLine(const std::string& message) {
  // Each line carries the form's title, has its control bytes masked and is converted from
  // Shift-JIS to UTF-8.
  std::string line = Form.Title() + ": " + Utf8FromSjis(MaskControlBytes(ErrorReportText(message))) + "\n";
  fwrite(line.data(), 1, line.size(), Err);
  fflush(Err);
}

void TConsoleView::Execute(const std::string& line) {
  // Matches the exact command name, or the name followed by a space with the rest as the argument.
  // Commands given nullptr match only exactly. For example, "/port 8080" gives the argument
  // "8080", "/portx" matches nothing, and "/clear now" falls through to the unknown-command
  // message.
  auto command = [&line](const char* name, std::string* arg) {
    std::string n(name);
    if (line == n) {
      if (arg) arg->clear();
      return true;
    }
    if (arg && line.size() > n.size() && line.compare(0, n.size(), n) == 0 && line[n.size()] == ' ') {
      *arg = line.substr(n.size() + 1);
      return true;
    }
    return false;
  };
  std::string arg;
  try {
    // Any line not starting with '/', the empty line included, is posted as chat text just as /add
    // posts its argument.
    if (line.empty() || line[0] != '/') {
      Form.SetEdit1Text(Sjis(line));
      Form.ButtonAddClick();
    } else if (command("/add", &arg)) {
      Form.SetEdit1Text(Sjis(arg));
      Form.ButtonAddClick();
    } else if (command("/clear", nullptr)) {
      Form.ButtonClrClick();
    } else if (command("/show", nullptr)) {
      std::string s = "PortNo: " + Utf8FromSjis(Form.PortNoText()) + "\n" +
                      "MaxLine: " + Utf8FromSjis(Form.MaxLineText()) + "\n" +
                      "Refresh: " + Utf8FromSjis(Form.RefreshFieldText()) + "\n" +
                      "Active: " + (Form.ServerSocket1().Active() ? "yes" : "no") + "\n";
      // The snapshot is taken once, and the lines are printed from it.
      ChatLines lines = Form.ChatSnapshot();
      for (const std::string& l : *lines) s += Utf8FromSjis(MaskControlBytes(l)) + "\n";
      Print(s);
    } else if (command("/port", &arg)) {
      Form.SetPortNoText(Sjis(arg));
    } else if (command("/maxlines", &arg)) {
      Form.SetMaxLineText(Sjis(arg));
    } else if (command("/refresh", &arg)) {
      Form.SetRefreshText(Sjis(arg));
    } else if (command("/lines", nullptr)) {
      std::string s;
      for (const TChatEntry& e : Form.Chat().Entries()) {
        s += std::to_string(e.Id) + "\t" + (e.Address.empty() ? "-" : e.Address) + "\t" +
             Utf8FromSjis(MaskControlBytes(e.Text)) + "\n";
      }
      Print(s);
    } else if (command("/delete", &arg)) {
      std::uint64_t id = 0;
      // The id must be plain decimal digits; a sign, a space or more than 19 digits is rejected
      // before the form is asked.
      if (!ParseId(arg, id)) throw Exception(Sjis("'" + arg + "' は行の番号ではありません"));
      Form.DeleteLine(id);
    } else if (command("/block", &arg)) {
      Form.BlockAddress(Sjis(arg));
    } else if (command("/unblock", &arg)) {
      Form.UnblockAddress(Sjis(arg));
    } else if (command("/blocked", nullptr)) {
      std::string s;
      for (const std::string& a : Form.RoomRules().Blocked()) s += a + "\n";
      Print(s);
    } else if (command("/slow", &arg)) {
      int seconds = 0;
      // Only the conversion is checked here; the allowed range is enforced by SetSlowSeconds.
      if (!TryStrToInt(arg, seconds)) throw EConvertError(Sjis("'" + arg + "' は秒数ではありません"));
      Form.SetSlowSeconds(seconds);
    } else if (command("/readonly", &arg)) {
      if (arg != "on" && arg != "off") throw Exception(Sjis("/readonly には on か off を付けます"));
      Form.RoomRules().SetReadOnly(arg == "on");
    } else if (command("/markup", &arg)) {
      if (arg != "simple" && arg != "text" && arg != "html")
        throw Exception(Sjis("/markup には simple か html か text を付けます"));
      // The argument is checked above, so anything that is neither text nor html here is simple.
      Form.RoomRules().SetMarkup(arg == "text" ? TMarkup::Text : arg == "html" ? TMarkup::Html : TMarkup::Simple);
    } else if (command("/update", nullptr)) {
      Form.ButtonRestartClick();
    } else if (command("/join", nullptr)) {
      ShowJoinCard();
    } else if (command("/quit", nullptr)) {
      Form.ButtonExitClick();
    } else {
      fprintf(Err,
              "unknown command: %s (try /show, /add, /clear, /port, /maxlines, /refresh, /update, /quit, /lines, "
              "/delete, /block, /unblock, /blocked, /slow, /readonly, /markup, /join)\n",
              line.c_str());
      fflush(Err);
    }
  } catch (const std::exception&) {
    // An operator action that fails is reported, and the console goes on.
    // Each of the operator's own errors is written: only the reports that
    // clients can cause are bounded.
    WriteErrorLine(ErrorMessage(std::current_exception()));
  }
  // The output is flushed after every command, whether it succeeded, failed or was unknown.
  Flush();
}

void TConsoleView::ShowJoinCard() {
  // The port the listener was opened on (Update's), not the field's text.
  int port = Form.ServerSocket1().Port();
  std::vector<std::string> hosts = JoinHostSource();
  std::string text = Utf8FromSjis(JoinAddressLines(hosts, port));
  // The QR code is added only when there is at least one host, and it encodes the first one; the
  // isatty result tells the renderer whether Out is a terminal.
  if (!hosts.empty()) text += QrTerminalText(TQrCode(JoinUrl(hosts.front(), port)), isatty(fileno(Out)) == 1);
  Print(text);
}

void TConsoleView::Run(int inputFd) {
  std::string pending;
  bool inputOpen = inputFd >= 0;
  while (!Quit && !Form.CloseRequested()) {
    // Once the input has closed, its entry gets descriptor -1, which poll ignores, so the loop
    // keeps serving the queue and signals.
    pollfd fds[3] = {{Form.HandOff().WakeFd(), POLLIN, 0}, {SignalFd, POLLIN, 0}, {inputOpen ? inputFd : -1, POLLIN, 0}};
    // The timeout is -1 (block) when nothing is held; otherwise poll wakes when the held count
    // falls due.
    int r = poll(fds, 3, Throttle.MsUntilDue());
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Runs on every wake, including a timeout, which is what writes a due count when no new error
    // comes.
    ShowHeldBackErrors();
    if (fds[0].revents) Form.HandOff().ServePending();
    if (fds[1].revents) {
      Form.ButtonExitClick();  // asked to stop: as the Exit button
      break;
    }
    if (fds[2].revents) {
      char buf[4096];
      ssize_t n = read(inputFd, buf, sizeof buf);
      // Interrupted or not-ready reads are retried on the next poll rather than treated as end of
      // input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // End of input: no more commands, but the server goes on.
        if (!pending.empty()) Execute(pending);
        pending.clear();
        inputOpen = false;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Stops after a command sets Quit, so lines buffered after /quit are not executed.
      while ((nl = pending.find('\n')) != std::string::npos && !Quit) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // A carriage return before the newline is dropped, so CRLF input gives the same commands.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Execute(line);
      }
    }
  }
}

}  // namespace korimo
