/*
 * Implements korimo ctl's client side. It parses the options and joins the remaining words into
 * one command, then tries each candidate socket path until one connects. Before any command it
 * sends a hello line and reads its answer. Each exchange sends a line, reads the answer's head,
 * and copies the output and error bytes the head counts to out and err. With a command given, only
 * that one runs. Otherwise every line of `in` is sent, and the exit status is the first status
 * other than 0, or 0.
 */
#include "app/control/ControlClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/control/ControlAccess.h"
#include "app/control/ControlSocket.h"
#include "base/Limits.h"
#include "base/ScopeGuard.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

// A connection to a program's control socket, read through a buffer.
// Thread contract: one thread.
class TControlConnection {
 public:
  // Owns fd and closes it on destruction. Copies are deleted so the descriptor is closed exactly
  // once.
  TControlConnection(int fd, int waitMs) : Fd(fd), WaitMs(waitMs) {}
  ~TControlConnection() { close(Fd); }
  TControlConnection(const TControlConnection&) = delete;
  TControlConnection& operator=(const TControlConnection&) = delete;

  bool SendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t at = 0;
    while (at < bytes.size()) {
      // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. The loop resends the
      // rest after a partial send.
      const ssize_t n = send(Fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer, copying its output to `out` and its error to `err`;
  // its status, or nothing when the connection ended or broke first (the
  // reason in `why`).
  std::optional<int> ReadAnswer(FILE* out, FILE* err, std::string& why) {
    std::string head;
    for (;;) {
      // The head is read byte by byte through the shared buffer, so bytes after its line feed stay
      // buffered for Copy.
      const int c = Byte(why);
      if (c < 0) return std::nullopt;
      if (c == '\n') break;
      head += static_cast<char>(c);
      if (head.size() >= kMaxControlHeadBytes) {
        why = "the program's answer is no answer of korimo's";
        return std::nullopt;
      }
    }
    int status = 0;
    unsigned long long outBytes = 0, errBytes = 0;
    char extra = 0;
    // Exactly three numbers and nothing after them. The %c catches any trailing byte: "0 5 0"
    // scans 3, while "0 5 0 " or "0 5 0x" scans 4 and is rejected.
    if (sscanf(head.c_str(), "%d %llu %llu%c", &status, &outBytes, &errBytes, &extra) != 3) {
      why = "the program's answer is no answer of korimo's";
      return std::nullopt;
    }
    // Output bytes come first, then error bytes, in the order the program sends them.
    if (!Copy(outBytes, out, why) || !Copy(errBytes, err, why)) return std::nullopt;
    fflush(out);
    fflush(err);
    return status;
  }

 private:
  int Byte(std::string& why) {
    if (At == Have && !Fill(why)) return -1;
    // Read as unsigned char, so a 0xFF byte is 255 and never mistaken for the -1 end marker.
    return static_cast<unsigned char>(Buffer[At++]);
  }
  bool Copy(unsigned long long bytes, FILE* to, std::string& why) {
    while (bytes > 0) {
      if (At == Have && !Fill(why)) return false;
      // Copies at most what the buffer holds, then refills. A count larger than the buffer spans
      // several receives.
      const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(bytes, Have - At));
      fwrite(Buffer + At, 1, n, to);
      At += n;
      bytes -= n;
    }
    return true;
  }
  bool Fill(std::string& why) {
    for (;;) {
      const ssize_t n = recv(Fd, Buffer, sizeof Buffer, 0);
      if (n > 0) {
        At = 0;
        Have = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        why = "the program ended the connection before it answered";
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        why = "no answer within " + std::to_string(WaitMs) + " ms";
      } else {
        why = CallFailedText("recv", errno);
      }
      return false;
    }
  }

  const int Fd;
  const int WaitMs;
  char Buffer[kControlReadBytes];
  std::size_t At = 0, Have = 0;
};

enum class TReach { Connected, Absent, Refused };

// A connection to `path`: made, nobody there (or nobody taking it within
// `waitMs`: the listen queue stays full), or refused by the file's modes.
// The socket waits at most `waitMs` for each send and receive, and so for
// its connect.
TReach Reach(const std::string& path, int waitMs, int& fd, std::string& why) {
  // Zero-initialized, and the length check leaves at least one zero byte, so sun_path stays
  // NUL-terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    why = "the path does not fit a socket's address";
    return TReach::Absent;
  }
  memcpy(address.sun_path, path.data(), path.size());
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = CallFailedText("socket", errno);
    return TReach::Absent;
  }
  // Set before the connect, which waits as a send does on a Unix socket.
  const timeval wait{.tv_sec = waitMs / 1000, .tv_usec = static_cast<suseconds_t>(waitMs % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    why = CallFailedText("setsockopt", errno);
    close(fd);
    fd = -1;
    return TReach::Absent;
  }
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return TReach::Connected;
  const int code = errno;
  close(fd);
  fd = -1;
  // EAGAIN from connect on a Unix socket means the send timeout ran out while the listen queue was
  // full.
  why = code == EAGAIN ? "nobody took the connection in " + std::to_string(waitMs) + " ms: its queue is full"
                       : CallFailedText("connect", code);
  // Only EACCES and EPERM count as refusal. ENOENT, ECONNREFUSED and the rest mean no program
  // there.
  return code == EACCES || code == EPERM ? TReach::Refused : TReach::Absent;
}

int Misused(FILE* err, const std::string& message) {
  fprintf(err, "korimo ctl: %s\n", message.c_str());
  return kControlMisused;
}

}  // namespace

std::string ControlUsageText() {
  // The exit statuses listed match the kControl constants 0 to 4.
  return "Usage: korimo ctl [--control PATH] [COMMAND [ARG...]]\n"
         "Runs one of the console's commands (its words joined by one blank) in a running korimo, or with no\n"
         "command each line of standard input, and prints the answer as the console would.\n"
         "Without --control it tries $XDG_RUNTIME_DIR/korimo/control, then " +
         std::string(kServiceControlPath) +
         ".\n"
         "Exit status: 0 done, 1 refused by the room, 2 unknown command or bad arguments, 3 no korimo at the\n"
         "socket, 4 this user is refused.\n";
}

int RunControlClient(int argc, char** argv, FILE* in, FILE* out, FILE* err, const char* runtimeDir, int waitMs) {
  std::optional<std::string> path;
  int at = 0;
  // "--" ends the options, and so does the first word that does not start with "--". Everything
  // from there on is the command.
  for (; at < argc; ++at) {
    const std::string word = argv[at];
    if (word == "--") {
      ++at;
      break;
    }
    if (word == "--help" || word == "-h") {
      fputs(ControlUsageText().c_str(), out);
      return kControlDone;
    }
    // Accepts "--control PATH" and "--control=PATH". When given twice, the later one wins.
    if (word == "--control" || word.rfind("--control=", 0) == 0) {
      if (word == "--control") {
        if (at + 1 >= argc) return Misused(err, "--control takes a path");
        path = argv[++at];
      } else {
        path = word.substr(strlen("--control="));
      }
      if (path->empty()) return Misused(err, "--control takes a path, not ''");
      continue;
    }
    if (word.rfind("--", 0) == 0) return Misused(err, "unknown option '" + MaskControlBytes(word) + "' (try --help)");
    break;
  }
  std::optional<std::string> command;
  for (; at < argc; ++at) {
    const std::string word = argv[at];
    // Words are joined by one blank: "korimo ctl /add hello world" sends "/add hello world". A
    // word holding a line end would split into two commands on the wire.
    if (word.find_first_of("\r\n") != std::string::npos) return Misused(err, "a command is one line");
    command = command ? *command + " " + word : word;
  }

  std::vector<std::string> places;
  if (path) {
    places.push_back(*path);
  } else {
    // Without --control, the runtime directory's path is tried first when set, then the service
    // path.
    if (runtimeDir && *runtimeDir) places.push_back(DefaultControlPath(runtimeDir));
    places.push_back(kServiceControlPath);
  }
  int fd = -1;
  std::string tried, why;
  bool refused = false;
  for (const std::string& place : places) {
    std::string reason;
    const TReach reach = Reach(place, waitMs, fd, reason);
    // Stops at the first connection. Each failed place adds its masked path and reason to `tried`.
    if (reach == TReach::Connected) break;
    refused |= reach == TReach::Refused;
    tried += (tried.empty() ? "" : ", ") + MaskControlBytes(place) + " (" + reason + ")";
  }
  if (fd < 0) {
    // One refused place makes the result a peer refusal, even if other places were absent.
    if (refused) {
      fprintf(err, "korimo ctl: refused: %s\n", tried.c_str());
      return kControlPeerRefused;
    }
    fprintf(err, "korimo ctl: no Korimo at %s\n", tried.c_str());
    return kControlNoProgram;
  }
  TControlConnection connection(fd, waitMs);

  // One line sent and answered; its status, or kControlNoProgram when the
  // program is gone.
  auto exchange = [&](const std::string& line) {
    std::string problem;
    // A program that refused this peer answered and closed at once: its
    // answer is read even when the line could not be sent.
    const bool sent = connection.SendLine(line);
    // Saved at once, because ReadAnswer's calls may change errno before it is reported.
    const int sendError = errno;
    std::optional<int> status = connection.ReadAnswer(out, err, problem);
    if (status) return *status;
    fprintf(err, "korimo ctl: %s\n", (sent ? problem : CallFailedText("send", sendError)).c_str());
    return kControlNoProgram;
  };
  // Tells the program whether out is a terminal, which chooses /join's QR form.
  const int greeted = exchange(std::string(kControlHello) + (isatty(fileno(out)) == 1 ? " tty" : " pipe"));
  // A non-zero hello status ends the run with that status: a refused peer gives 4.
  if (greeted != kControlDone) return greeted;
  if (command) return exchange(*command);

  int first = kControlDone;
  char* text = nullptr;
  size_t capacity = 0;
  // Frees getline's buffer on every return path.
  TScopeGuard freeText([&text] { free(text); });
  for (ssize_t n; (n = getline(&text, &capacity, in)) >= 0;) {
    std::string line(text, static_cast<std::size_t>(n));
    // The LF is removed first, then a CR, so "x\r\n" sends "x".
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const int status = exchange(line);
    // Keeps the first status other than Done, and later lines still run.
    if (first == kControlDone) first = status;
    // With the program gone there is nothing to answer the remaining lines.
    if (status == kControlNoProgram) break;  // nothing left to run the rest
  }
  return first;
}

}  // namespace korimo
