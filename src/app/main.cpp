// korimo: the LAN chat server with its operator window.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/console/Console.h"
#include "app/control/ControlClient.h"
#include "app/control/ControlServer.h"
#include "app/control/ControlSocket.h"
#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"
#include "app/model/WorkingDirectory.h"
#include "app/options/Options.h"
#include "base/HandOff.h"
#include "base/ThreadCheck.h"
#include "net/server/BindHelper.h"
#ifdef KORIMO_HAVE_WINDOW
#include <dlfcn.h>

#include "app/model/Window.h"
#endif

#ifndef KORIMO_VERSION
#define KORIMO_VERSION "0"
#endif

using namespace korimo;

namespace {

// A call the program cannot run without failed: say which, then status 1.
int SystemCallFailed(const char* call) {
  int code = errno;
  fprintf(stderr, "korimo: %s\n", CallFailedText(call, code).c_str());
  return 1;
}

// Every connection needs a descriptor: take as many as the hard limit
// allows (the worker cap is useless if accept runs out at the default
// soft limit of 1024 first). A failure leaves the limit as it was.
void RaiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) {
    int code = errno;
    fprintf(stderr, "korimo: %s\n", CallFailedText("getrlimit", code).c_str());
    return;
  }
  if (l.rlim_cur == l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0) {
    int code = errno;
    fprintf(stderr, "korimo: %s\n", CallFailedText("setrlimit", code).c_str());
  }
}

// Each open stream holds a descriptor: the streams get what the limit
// leaves beside the workers (each holding its connection and perhaps a
// file), the connections the arrival hold keeps and the rest
// (kDescriptorsKeptBack), and say so when that is fewer than asked for.
void FitStreamsToDescriptors(TStartSettings& settings) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;  // said by RaiseDescriptorLimit already
  if (l.rlim_cur == RLIM_INFINITY) return;
  const long long workers = settings.Limits.MaxWorkers;
  const long long keptBack = workers + kMaxHeldArrivals + kDescriptorsKeptBack;
  const long long room = static_cast<long long>(l.rlim_cur) - workers - keptBack;
  if (settings.MaxStreams <= room) return;
  const int fit = static_cast<int>(std::max(0LL, room));
  // Said as the start-up is, not as an error: the streams still work.
  fprintf(stderr, "korimo holds at most %d live streams (not %d): the descriptor limit is %llu\n", fit,
          settings.MaxStreams, static_cast<unsigned long long>(l.rlim_cur));
  settings.MaxStreams = fit;
}

// The working directory asked for, entered and seeded; false (with the
// message) when it cannot be used.
bool EnterDirectory(const std::string& dir, bool userData, const std::string& programDir) {
  try {
    std::string target = dir;
    if (userData) {
      target = UserDataDirectory(getenv("XDG_DATA_HOME"), getenv("HOME"));
      MakeDirectories(target);
    }
    if (target.empty()) return true;
    if (EnterWorkingDirectory(target, FindShipped(programDir, "share/korimo/root"))) {
      fprintf(stderr, "korimo seeded %s/root with the shipped start page\n", target.c_str());
    }
    return true;
  } catch (const std::exception& e) {
    fprintf(stderr, "korimo: %s\n", e.what());
    return false;
  }
}

// The start-up failure: the application error, then exit status 1.
int StartupFailed(const std::exception& e) {
  std::string line = std::string(kApplicationErrorTitle) + ": " + StartupErrorText(e) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

#ifdef KORIMO_HAVE_WINDOW
// Loads the window's module and runs the window; the exit status. A module
// that is missing or does not load is a start-up failure, named with the
// failing call: the window never turns into the console unasked.
int RunWindow(const std::string& programDir, int argc, char** argv, const TStartSettings& settings, int signalFd) {
  std::string path = FindShipped(programDir, kWindowModule);
  if (path.empty()) {
    fprintf(stderr, "korimo: the window's module %s is missing (--console runs without it)\n", kWindowModule);
    return 1;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "korimo: dlopen failed: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<TWindowEntry>(dlsym(module, kWindowEntry));
  if (!entry) {
    std::string error = dlerror();
    dlclose(module);
    fprintf(stderr, "korimo: dlsym(%s) failed: %s\n", kWindowEntry, error.c_str());
    return 1;
  }
  // The module stays loaded to the end: the toolkit does not unload.
  return entry(argc, argv, &settings, signalFd);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // korimo ctl: a client of a running program; nothing of the server starts.
  if (argc >= 2 && std::string(argv[1]) == "ctl") {
    signal(SIGPIPE, SIG_IGN);  // a program gone mid-answer is an error, not the end
    return RunControlClient(argc - 2, argv + 2, stdin, stdout, stderr, getenv("XDG_RUNTIME_DIR"));
  }
  TCommandLine line;
  if (std::optional<int> status = ReadCommandLine(argc, argv, line, stdout, stderr, KORIMO_VERSION)) return *status;
  TStartSettings& settings = line.Settings;
  if (std::optional<int> status = SettleControlPlace(settings.Control, getenv("XDG_RUNTIME_DIR"), stderr))
    return *status;
  settings.Title = ProgramTitle(argv[0]);
  std::string programDir;
  try {
    programDir = ProgramDirectory();
  } catch (const std::exception& e) {
    fprintf(stderr, "korimo: %s\n", e.what());  // nothing shipped is found; the rest works
  }
  if (!EnterDirectory(line.Directory, line.UserData, programDir)) return 1;
  // The listener asks the helper when a privileged port is refused.
  settings.BindHelper = FindShipped(programDir, "lib/korimo/korimo-bind");
  RaiseDescriptorLimit();
  FitStreamsToDescriptors(settings);
  // A peer that goes away must never stop the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM arrive as a readable descriptor that the main loop
  // watches; block them before any thread starts so every thread inherits
  // the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return SystemCallFailed("signalfd");
  RegisterMainThread();

  bool haveDisplay = getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
#ifdef KORIMO_HAVE_WINDOW
  if (!line.Console && haveDisplay) return RunWindow(programDir, argc, argv, settings, signalFd);
#else
  (void)haveDisplay;
#endif

  std::unique_ptr<TFormTest> form;
  try {
    form = MakeFormTest(settings);
  } catch (const std::exception& e) {
    return StartupFailed(e);
  }
  {
    char cwd[PATH_MAX];
    fprintf(stderr, "korimo %s started on port %d, serving %s/root\n", KORIMO_VERSION, settings.Port,
            getcwd(cwd, sizeof cwd) ? cwd : ".");
    // Where browsers join: the host reads it here, or in the journal.
    fputs(Utf8FromSjis(JoinAddressLines(MachineJoinHosts(), form->ServerSocket1().Port())).c_str(), stderr);
  }
  {
    TConsoleView view(*form, stdout, stderr, signalFd, line.Quiet);
    // Made after the view and gone before it: no command through the
    // socket finds the console half made.
    std::unique_ptr<TControlServer> control = StartControlServer(*form, settings.Control, stderr);
    view.Run(STDIN_FILENO);
  }
  form.reset();  // the listener closes and every worker ends first
  fprintf(stderr, "korimo stopped\n");
  return 0;
}
