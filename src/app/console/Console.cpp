#include "app/console/Console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/ThreadCheck.h"

namespace korimo {

TConsoleView::TConsoleView(TFormTest& form, FILE* out, FILE* err, int signalFd, bool quiet,
                           TReportThrottle::NowFunction now)
    : Form(form), Out(out), Err(err), SignalFd(signalFd), Errors(err, form.Title(), std::move(now)) {
  if (!quiet) {
    Form.Chat().SetListener([this](const TChatChange& change) {
      if (change.What == TChatChange::Added) Print(Utf8FromSjis(MaskControlBytes(change.Entry->Text)) + "\n");
      Flush();
    });
  }
  Form.OnClose = [this] { Quit = true; };
  Form.Errors().SetReporter([this](const std::string& message) { ShowError(message); });
  // The errors clients cause: the same throttled line.
  Form.Errors().SetClientErrorListener([this](const std::vector<std::string>& messages, int dropped) {
    for (const std::string& message : messages) ShowError(message);
    if (dropped > 0) Errors.Hold(dropped);
  });
}

TConsoleView::~TConsoleView() {
  ShowHeldBackErrors(true);  // nothing counted goes unsaid
  Form.Errors().SetReporter(nullptr);
  Form.Errors().SetClientErrorListener(nullptr);
  Form.Chat().SetListener(nullptr);
  Form.OnClose = nullptr;
}

void TConsoleView::Print(const std::string& utf8) { fwrite(utf8.data(), 1, utf8.size(), Out); }

void TConsoleView::Flush() { fflush(Out); }

void TConsoleView::ShowError(const std::string& message) { Errors.Show(message); }

void TConsoleView::ShowHeldBackErrors(bool all) { Errors.ShowHeldBack(all); }

void TConsoleView::Execute(const std::string& line) {
  RequireMainThread("a console command");
  TCommandContext context{.Form = Form, .JoinHosts = JoinHostSource, .Terminal = isatty(fileno(Out)) == 1, .Out = {}};
  const TCommandResult result = RunCommandLine(context, line);
  Print(result.Out);
  if (!result.Err.empty()) {
    // The operator's own errors are each written: only the reports that
    // clients can cause are bounded.
    fwrite(result.Err.data(), 1, result.Err.size(), Err);
    fflush(Err);
  }
  Flush();
}

void TConsoleView::Run(int inputFd) {
  std::string pending;
  bool inputOpen = inputFd >= 0;
  while (!Quit && !Form.CloseRequested()) {
    pollfd fds[3] = {
        {Form.HandOff().WakeFd(), POLLIN, 0}, {SignalFd, POLLIN, 0}, {inputOpen ? inputFd : -1, POLLIN, 0}};
    int r = poll(fds, 3, Errors.MsUntilDue());
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ShowHeldBackErrors();
    if (fds[0].revents) Form.HandOff().ServePending();
    if (fds[1].revents) {
      Form.ButtonExitClick();  // asked to stop: as the Exit button
      break;
    }
    if (fds[2].revents) {
      char buf[4096];
      ssize_t n = read(inputFd, buf, sizeof buf);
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
      while ((nl = pending.find('\n')) != std::string::npos && !Quit) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Execute(line);
      }
    }
  }
}

}  // namespace korimo
