#include "app/control/ControlSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/FileLock.h"
#include "base/Limits.h"
#include "base/ScopeGuard.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

// "CALL PATH: text (n)".
std::string Failed(const char* call, const std::string& path, int code) {
  return CallFailedText(std::string(call) + " " + MaskControlBytes(path), code);
}

// The folder of `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the runtime folder (mode 0700) and checks that it is this user's
// and 0700 whoever made it; the reason when not.
std::optional<std::string> CheckRuntimeFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Failed("mkdir", folder, errno);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return Failed("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    return MaskControlBytes(folder) + " is not a folder of this user's with mode 0700";
  return std::nullopt;
}

}  // namespace

std::string DefaultControlPath(const std::string& runtimeDir) { return runtimeDir + "/korimo/control"; }

std::optional<int> SettleControlPlace(TControlSettings& control, const char* runtimeDir, FILE* err) {
  if (!control.Group.empty()) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    int rc;
    while ((rc = getgrnam_r(control.Group.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kMaxGroupEntryBytes)
      buffer.resize(buffer.size() * 2);
    if (rc != 0) {
      fprintf(err, "korimo: --control-group: %s\n", CallFailedText("getgrnam_r", rc).c_str());
      return 2;
    }
    if (!found) {
      fprintf(err, "korimo: --control-group: there is no group named '%s'\n", MaskControlBytes(control.Group).c_str());
      return 2;
    }
    control.GroupId = entry.gr_gid;
  }
  if (control.Off) {
    control.Path.clear();
    return std::nullopt;
  }
  if (!control.Path.empty() && control.Path[0] != '/') {
    // Taken from where the program was started: it may enter another
    // folder (--directory) before the socket is made.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) control.Path = std::string(cwd) + "/" + control.Path;
  }
  if (control.Path.empty()) {
    if (!runtimeDir || !*runtimeDir) {
      fputs("korimo runs without a control socket: XDG_RUNTIME_DIR is not set (--control PATH gives one)\n", err);
      return std::nullopt;
    }
    control.Path = DefaultControlPath(runtimeDir);
    control.InRuntimeFolder = true;
  }
  return std::nullopt;
}

std::unique_ptr<TControlSocket> TControlSocket::Open(const TControlSettings& control, std::string& why) {
  const std::string& path = control.Path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    why = "the path '" + MaskControlBytes(path) + "' does not fit a socket's address (at most " +
          std::to_string(sizeof address.sun_path - 1) + " bytes)";
    return nullptr;
  }
  memcpy(address.sun_path, path.data(), path.size());
  if (control.InRuntimeFolder) {
    if (std::optional<std::string> problem = CheckRuntimeFolder(FolderOf(path))) {
      why = *problem;
      return nullptr;
    }
  }
  // The lock decides whose the path is; held as long as the socket lives.
  std::unique_ptr<TFileLock> lock;
  try {
    lock = TFileLock::TryTake(path + ".lock");
  } catch (const Exception& e) {
    why = e.message();
    return nullptr;
  }
  if (!lock) {
    why = "another Korimo serves " + MaskControlBytes(path);
    return nullptr;
  }
  // The lock is ours: a socket file there was left by a program that ended
  // without removing it. Anything else there is left alone.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = MaskControlBytes(path) + " is there and is no socket; it is left as it is";
      return nullptr;
    }
    if (unlink(path.c_str()) != 0) {
      why = Failed("unlink", path, errno);
      return nullptr;
    }
  } else if (errno != ENOENT) {
    why = Failed("lstat", path, errno);
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = CallFailedText("socket", errno);
    return nullptr;
  }
  TScopeGuard closeSocket([fd] { close(fd); });
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = Failed("bind", path, errno);
    return nullptr;
  }
  TScopeGuard removeFile([&path] { unlink(path.c_str()); });
  // The file's modes are the first gate (the peer check is the second):
  // the group's members and the owner, or the owner alone. Neither follows
  // a link put in the socket's place meanwhile (fchmodat refuses a link).
  if (control.GroupId && lchown(path.c_str(), static_cast<uid_t>(-1), *control.GroupId) != 0) {
    why = Failed("lchown", path, errno);
    return nullptr;
  }
  if (fchmodat(AT_FDCWD, path.c_str(), control.GroupId ? 0660 : 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    why = Failed("fchmodat", path, errno);
    return nullptr;
  }
  if (listen(fd, kControlBacklog) != 0) {
    why = Failed("listen", path, errno);
    return nullptr;
  }
  removeFile.Dismiss();
  closeSocket.Dismiss();
  return std::unique_ptr<TControlSocket>(new TControlSocket(fd, std::move(lock), path));
}

TControlSocket::~TControlSocket() {
  // Removed while the lock is still held: no other program can have bound
  // the path in between.
  unlink(SocketPath.c_str());
  close(ListenFd);
  // The lock goes with its member, last.
}

}  // namespace korimo
