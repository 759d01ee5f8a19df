/*
 * Decides whether the helper may bind a port. It walks the allow file's absolute path down from /,
 * opening each folder relative to the one already checked and refusing links. Each folder, and
 * then the file, must be owned by root and not writable by group or others. Only after that is the
 * file read, up to kMaxFileBytes, and parsed line by line. A missing folder or file allows
 * kDefaultBindPort alone; every other failure allows nothing and sets why.
 */
#include "helper/BindPorts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace korimo {

namespace {

// A longer file is no list of ports an administrator wrote.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Takes errno itself, before anything else can change it.
std::string CallFailed(const char* call, const char* what) {
  int code = errno;
  return std::string(call) + " " + what + ": " + strerror(code) + " (" + std::to_string(code) + ")";
}

// Closes on every way out.
struct Fd {
  // -1 means no descriptor; the destructor and Reset close only non-negative values.
  int Value = -1;
  Fd() = default;
  explicit Fd(int value) : Value(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (Value >= 0) close(Value);
  }
  // Closes the folder already held before taking the next one, so the walk keeps one folder open
  // at a time.
  void Reset(int value) {
    if (Value >= 0) close(Value);
    Value = value;
  }
};

// Root's alone: owned by root, writable by nobody else.
bool RootsAlone(const struct stat& st, const std::string& name, const char* kind, std::string& why) {
  if (st.st_uid != 0) {
    why = std::string(kind) + " " + name + " is owned by uid " + std::to_string(st.st_uid) +
          ", not root: no port is allowed";
    return false;
  }
  // Only the group and others write bits matter; read and execute bits are allowed.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = std::string(kind) + " " + name + " is writable by group or others: no port is allowed";
    return false;
  }
  return true;
}

bool CheckFolder(int fd, const std::string& name, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = CallFailed("fstat", name.c_str());
    return false;
  }
  return RootsAlone(st, name, "folder", why);
}

std::string_view Trimmed(std::string_view s) {
  const char* blanks = " \t\r";
  // Example: " 80 \t" gives "80"; a line of blanks only gives an empty view, which the caller
  // skips.
  std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// 1 to 65535 in decimal digits, or 0.
long ReadPort(std::string_view text) {
  // More than five digits cannot be a port, which also keeps value from overflowing. "65536", "0",
  // "+80" and "8 0" give 0; "0080" gives 80.
  if (text.empty() || text.size() > 5) return 0;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

bool Missing(const char* path, uint16_t port, std::string& why) {
  // When the file or a folder on its path is missing, only the default port passes.
  if (port == kDefaultBindPort) return true;
  why = "port " + std::to_string(port) + " is not allowed: " + path + " is missing, which allows port " +
        std::to_string(kDefaultBindPort) + " only";
  return false;
}

}  // namespace

bool PortAllowed(const char* path, uint16_t port, std::string& why) {
  std::string_view rest(path);
  if (rest.empty() || rest.front() != '/') {
    why = std::string(path) + " is not an absolute path: no port is allowed";
    return false;
  }
  std::vector<std::string> names;
  // Splits on '/' and skips empty pieces: "/etc//korimo/ports" gives etc, korimo and ports.
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  for (const std::string& name : names) {
    // Dot entries are refused rather than resolved, because they would step outside the folders
    // being checked.
    if (name == "." || name == "..") {
      why = std::string(path) + " holds . or ..: no port is allowed";
      return false;
    }
  }
  // A path of slashes only, such as "/", leaves no name.
  if (names.empty()) {
    why = std::string(path) + " names no file: no port is allowed";
    return false;
  }

  // Down from /, each folder opened below the one checked before it.
  std::string walked = "/";
  Fd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Value < 0) {
    why = CallFailed("open", walked.c_str());
    return false;
  }
  if (!CheckFolder(folder.Value, walked, why)) return false;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // walked is used only in messages: "/", then "/etc", then "/etc/korimo".
    walked += (i == 0 ? "" : "/") + names[i];
    // Every name except the last is a folder. O_NOFOLLOW makes a symbolic link fail to open
    // instead of being followed.
    int next = openat(folder.Value, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // ENOENT falls back to the default port; any other error refuses.
      if (errno == ENOENT) return Missing(path, port, why);
      why = CallFailed("openat", walked.c_str());
      return false;
    }
    folder.Reset(next);
    if (!CheckFolder(folder.Value, walked, why)) return false;
  }

  // Not blocking: a FIFO put there must not hold the helper.
  Fd file(openat(folder.Value, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Value < 0) {
    if (errno == ENOENT) return Missing(path, port, why);
    why = CallFailed("openat", path);
    return false;
  }
  struct stat st;
  if (fstat(file.Value, &st) != 0) {
    why = CallFailed("fstat", path);
    return false;
  }
  // The mode is checked on the opened descriptor, so a directory, device or FIFO is refused even
  // though it opened.
  if (!S_ISREG(st.st_mode)) {
    why = std::string(path) + " is not a regular file: no port is allowed";
    return false;
  }
  if (!RootsAlone(st, path, "file", why)) return false;

  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(file.Value, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error refuses.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = CallFailed("read", path);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so at most one chunk past it is held before the
    // refusal.
    if (text.size() > kMaxFileBytes) {
      why = std::string(path) + " is longer than " + std::to_string(kMaxFileBytes) + " bytes: no port is allowed";
      return false;
    }
  }

  bool listed = false;
  std::string_view lines(text);
  for (int number = 1; !lines.empty(); ++number) {
    std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    // Everything from '#' on is dropped before trimming, so "8080 # web" reads as 8080.
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    long value = ReadPort(line);
    // One bad line refuses every port, including one listed on an earlier line.
    if (value == 0) {
      why = std::string(path) + " line " + std::to_string(number) + " is no port (1 to 65535): no port is allowed";
      return false;
    }
    if (value == port) listed = true;
  }
  // An empty file, or one holding only comments, allows no port.
  if (!listed) why = "port " + std::to_string(port) + " is not allowed in " + path;
  return listed;
}

}  // namespace korimo
