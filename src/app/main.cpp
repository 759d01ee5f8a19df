// korimo: the LAN chat server with its operator window.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/Console.h"
#include "app/FormTest.h"
#include "app/JoinCard.h"
#include "app/WorkingDirectory.h"
#include "base/ThreadCheck.h"
#include "net/BindHelper.h"
#include "net/Thread.h"
#include "web/HostNames.h"
#ifdef KORIMO_HAVE_WINDOW
#include <dlfcn.h>

#include "app/Window.h"
#endif

#ifndef KORIMO_VERSION
#define KORIMO_VERSION "0"
#endif

using namespace korimo;

namespace {

void Usage(FILE* f) {
  fprintf(f,
          "Usage: korimo [--console] [--quiet] [--port N] [--directory DIR | --user-data]\n"
          "              [--max-workers N] [--idle-grace-ms MS] [--request-grace-ms MS]\n"
          "              [--download-grace-ms MS] [--max-streams N]\n"
          "              [--max-text BYTES] [--slow SECONDS] [--read-only]\n"
          "              [--markup simple|html|text] [--host-name NAME]...\n"
          "A web chat for the local network, with an operator window.\n"
          "\n"
          "  --console           use the console instead of the window (the\n"
          "                      default when no display is available)\n"
          "  --quiet             the console prints no chat lines (start-up,\n"
          "                      errors and the end still go to stderr)\n"
          "  --directory DIR     work in DIR; a DIR without root/ gets a copy\n"
          "                      of the shipped start page as root/\n"
          "  --user-data         the same with the user's data folder\n"
          "                      ($XDG_DATA_HOME/korimo or ~/.local/share/korimo)\n"
          "  --port N            listen on port N (default 80, which needs\n"
          "                      privileges)\n"
          "  --max-workers N     serve at most N connections at once (default\n"
          "                      4096); more wait in the listen queue\n"
          "  --idle-grace-ms MS  at that cap, a connection that has sent\n"
          "                      nothing for MS milliseconds (default 2000)\n"
          "                      gives way to a new one\n"
          "  --request-grace-ms MS\n"
          "                      at that cap, when none is silent that long,\n"
          "                      a connection still sending its request MS\n"
          "                      milliseconds after its first byte (default\n"
          "                      5000) gives way to a new one\n"
          "  --download-grace-ms MS\n"
          "                      at that cap, after those, a download that has\n"
          "                      sent less than 16 KiB in its last MS\n"
          "                      milliseconds (default 30000) gives way\n"
          "  --max-streams N     hold at most N pages that follow the chat live\n"
          "                      (default 20000, and no more than the\n"
          "                      descriptors left beside the workers); more\n"
          "                      are refused and poll the chat view instead\n"
          "  --slow SECONDS      one line per browser address per SECONDS\n"
          "                      (default 0: off)\n"
          "  --read-only         no browser's post adds a line (the operator's\n"
          "                      still do)\n"
          "  --markup simple|html|text\n"
          "                      new posts keep only simple formatting (simple,\n"
          "                      the default: b, i, u, s, br, font color; any\n"
          "                      other tag is shown as text), their markup as\n"
          "                      typed (html), or none (text)\n"
          "  --max-text BYTES    cut a posted message to BYTES bytes (default\n"
          "                      1024, at most 16384); a handle is cut to 64\n"
          "  --host-name NAME    answer requests for NAME too (repeatable; up to\n"
          "                      253 letters, digits, '-' and '.'). Always\n"
          "                      answered: address literals, names without a\n"
          "                      dot, this machine's name alone or with .local;\n"
          "                      any other name gets 421 and nothing else\n"
          "  --help              show this help\n"
          "  --version           show the version\n"
          "\n"
          "Browsers open http://HOST:PORT/ ; the chat is /scripts/status.cgi and\n"
          "static files come from ./root/. Console commands: TEXT, /add TEXT,\n"
          "/clear, /show, /port N, /maxlines N, /refresh N, /update, /join, /quit.\n");
}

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
// leaves beside the workers and the rest, and say so when that is fewer
// than asked for.
void FitStreamsToDescriptors(TStartSettings& settings) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;  // said by RaiseDescriptorLimit already
  if (l.rlim_cur == RLIM_INFINITY) return;
  const long long room = static_cast<long long>(l.rlim_cur) - settings.Limits.MaxWorkers - kDescriptorsKeptBack;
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
  bool console = false;
  bool quiet = false;
  bool userData = false;
  std::string directory;
  TStartSettings settings;
  int maxText = static_cast<int>(settings.MaxTextBytes);
  // "--name N" or "--name=N"; false (with the message) on a bad value.
  auto numberOption = [&](int& i, const std::string& a, const char* name, int& value, int least) {
    std::string text;
    if (a == name && i + 1 < argc) {
      text = argv[++i];
    } else if (a.rfind(std::string(name) + "=", 0) == 0) {
      text = a.substr(strlen(name) + 1);
    } else {
      return 0;
    }
    if (!TryStrToInt(text, value) || value < least) {
      std::string floor = least == INT_MIN ? "" : " of at least " + std::to_string(least);
      fprintf(stderr, "korimo: %s takes a number%s, not '%s'\n", name, floor.c_str(), text.c_str());
      return -1;
    }
    return 1;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    int r = 0;
    if (a == "--console") {
      console = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--user-data") {
      userData = true;
    } else if (a == "--read-only") {
      settings.ReadOnly = true;
    } else if (a == "--markup" || a.rfind("--markup=", 0) == 0) {
      const std::string value = a == "--markup" ? (i + 1 < argc ? argv[++i] : "") : a.substr(strlen("--markup="));
      if (value != "simple" && value != "text" && value != "html") {
        fprintf(stderr, "korimo: --markup takes simple, html or text, not '%s'\n", value.c_str());
        return 2;
      }
      settings.Markup = value == "text" ? TMarkup::Text : value == "html" ? TMarkup::Html : TMarkup::Simple;
    } else if (a == "--host-name" || a.rfind("--host-name=", 0) == 0) {
      if (a == "--host-name" && i + 1 >= argc) {
        fprintf(stderr, "korimo: --host-name takes a name\n");
        return 2;
      }
      const std::string name = a == "--host-name" ? argv[++i] : a.substr(strlen("--host-name="));
      if (!IsHostNameOption(name)) {
        fprintf(stderr,
                "korimo: --host-name takes a name of 1 to %zu letters, digits, '-' and '.', not '%s'\n",
                kMaxHostNameBytes, MaskControlBytes(name).c_str());
        return 2;
      }
      settings.HostNames.push_back(name);
    } else if (a == "--directory" || a.rfind("--directory=", 0) == 0) {
      if (a == "--directory" && i + 1 >= argc) {
        fprintf(stderr, "korimo: --directory takes a folder\n");
        return 2;
      }
      directory = a == "--directory" ? argv[++i] : a.substr(strlen("--directory="));
      if (directory.empty()) {
        fprintf(stderr, "korimo: --directory takes a folder, not ''\n");
        return 2;
      }
    } else if ((r = numberOption(i, a, "--port", settings.Port, INT_MIN)) != 0 ||
               (r = numberOption(i, a, "--max-workers", settings.Limits.MaxWorkers, 1)) != 0 ||
               (r = numberOption(i, a, "--idle-grace-ms", settings.Limits.IdleGraceMs, 0)) != 0 ||
               (r = numberOption(i, a, "--request-grace-ms", settings.Limits.RequestGraceMs, 0)) != 0 ||
               (r = numberOption(i, a, "--download-grace-ms", settings.Limits.DownloadGraceMs, 0)) != 0 ||
               (r = numberOption(i, a, "--max-streams", settings.MaxStreams, 0)) != 0 ||
               (r = numberOption(i, a, "--max-text", maxText, 1)) != 0 ||
               (r = numberOption(i, a, "--slow", settings.SlowSeconds, 0)) != 0) {
      if (r < 0) return 2;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      printf("korimo %s\n", KORIMO_VERSION);
      return 0;
    } else {
      fprintf(stderr, "korimo: unknown option '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (maxText > static_cast<int>(kMaxTextBytesLimit)) {
    fprintf(stderr, "korimo: --max-text takes a number of at most %zu, not '%d'\n", kMaxTextBytesLimit, maxText);
    return 2;
  }
  settings.MaxTextBytes = static_cast<std::size_t>(maxText);
  if (settings.SlowSeconds > kMaxSlowSeconds) {
    fprintf(stderr, "korimo: --slow takes a number of at most %d, not '%d'\n", kMaxSlowSeconds, settings.SlowSeconds);
    return 2;
  }
  if (userData && !directory.empty()) {
    fprintf(stderr, "korimo: --directory and --user-data exclude each other\n");
    return 2;
  }
  settings.Title = ProgramTitle(argv[0]);
  std::string programDir;
  try {
    programDir = ProgramDirectory();
  } catch (const std::exception& e) {
    fprintf(stderr, "korimo: %s\n", e.what());  // nothing shipped is found; the rest works
  }
  if (!EnterDirectory(directory, userData, programDir)) return 1;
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
  if (!console && haveDisplay) return RunWindow(programDir, argc, argv, settings, signalFd);
#else
  (void)haveDisplay;
  (void)console;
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
    TConsoleView view(*form, stdout, stderr, signalFd, quiet);
    view.Run(STDIN_FILENO);
  }
  form.reset();  // the listener closes and every worker ends first
  fprintf(stderr, "korimo stopped\n");
  return 0;
}
