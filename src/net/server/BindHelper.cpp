/*
 * Runs the bind helper with posix_spawn, with one end of a socket pair as its standard input and a
 * pipe as its standard error. It then polls both until each is done, collecting the reply, the
 * socket passed with it and the helper's text, and reaps the child. BindListener turns to the
 * helper only when its own bind fails with EACCES.
 */
#include "net/server/BindHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Limits.h"
#include "base/SysUtils.h"

namespace korimo {

namespace {

// Closes on every way out; keeps errno as it was.
struct ScopedFd {
  int Fd;
  ~ScopedFd() {
    // -1 means already closed by hand, as the helper's ends are after the spawn.
    if (Fd < 0) return;
    int saved = errno;
    close(Fd);
    errno = saved;
  }
};

// Reads the reply and the descriptor it carries (or -1).
bool ReceiveReply(int fd, TBindReply& reply, int& passed) {
  passed = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{&reply, sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks the received socket close-on-exec as it arrives, so no later exec
    // inherits it.
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Control headers are read only when bytes came, and a descriptor is taken only from an
  // SCM_RIGHTS header holding exactly one int.
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      memcpy(&passed, CMSG_DATA(c), sizeof passed);
    }
  }
  // A descriptor may be set even when the reply is short or missing; the caller then closes it.
  return n == static_cast<ssize_t>(sizeof reply);
}

}  // namespace

std::string HelperText(std::string_view raw) {
  std::string text = Trim(raw);
  if (text.size() > kMaxErrorTextBytes) text.resize(kMaxErrorTextBytes);
  for (char& c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) c = '?';
  }
  return text;
}

int BindThroughHelper(const std::string& helper, const sockaddr_in& address, std::string* said) {
  if (said) said->clear();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  ScopedFd ours{pair[0]};
  ScopedFd theirs{pair[1]};
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  ScopedFd errRead{errPipe[0]};
  ScopedFd errWrite{errPipe[1]};

  char addressText[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address.sin_addr, addressText, sizeof addressText)) return -1;
  std::string portText = std::to_string(ntohs(address.sin_port));
  std::string program = helper;
  char* argv[] = {program.data(), addressText, portText.data(), nullptr};
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // The originals are close-on-exec, but the copies made on descriptors 0 and 2 are not, so only
  // those copies reach the helper.
  rc = posix_spawn_file_actions_adddup2(&actions, theirs.Fd, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errWrite.Fd, STDERR_FILENO);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // The helper's ends: the reads below end when the helper does.
  close(theirs.Fd);
  theirs.Fd = -1;
  close(errWrite.Fd);
  errWrite.Fd = -1;

  // The reply and the standard error together: a helper that writes much
  // before it answers must not stall on a full pipe. What it writes past
  // what is shown is read and dropped.
  TBindReply reply{0};
  int passed = -1;
  bool answered = false;
  bool replyDone = false;
  bool errDone = false;
  int failure = 0;
  std::string raw;
  while ((!replyDone || !errDone) && failure == 0) {
    // A negative fd makes poll skip the stream that is already done.
    pollfd fds[2] = {{replyDone ? -1 : ours.Fd, POLLIN, 0}, {errDone ? -1 : errRead.Fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    if (fds[0].revents) {
      // The reply is one message, so one receive settles it, answer or not.
      answered = ReceiveReply(ours.Fd, reply, passed);
      replyDone = true;
    }
    if (fds[1].revents) {
      char buffer[512];
      ssize_t n = read(errRead.Fd, buffer, sizeof buffer);
      // Past twice the shown size the text is no longer kept, but reading goes on so the helper
      // never blocks on the pipe.
      if (n > 0 && raw.size() < 2 * kMaxErrorTextBytes) raw.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) errDone = true;
    }
  }
  // Ends it whatever it is doing when the wait above failed.
  if (failure != 0) kill(pid, SIGKILL);
  int status = 0;
  // Reaps the helper so no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (said) *said = HelperText(raw);
  if (failure == 0 && answered && reply.Error == 0 && passed >= 0) return passed;
  if (passed >= 0) close(passed);
  // Takes the first cause in this order: a failed wait, then no full reply (EPROTO), then the
  // helper's own error, and last a reply of 0 that carried no socket (EPROTO).
  errno = failure != 0 ? failure : !answered ? EPROTO : reply.Error != 0 ? reply.Error : EPROTO;
  return -1;
}

int BindListener(int fd, const sockaddr_in& address, const std::string& helper, THelperRefusal* refusal) {
  if (refusal) *refusal = THelperRefusal{};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // Kept because the helper's calls overwrite errno.
  const int refused = errno;
  if (refused == EACCES && !helper.empty()) {
    std::string said;
    int bound = BindThroughHelper(helper, address, &said);
    if (bound >= 0) {
      // dup3 closes fd's unbound socket and puts the helper's socket at the same number; if dup3
      // fails, bind's error is returned and refusal stays empty.
      int replaced = dup3(bound, fd, O_CLOEXEC);
      close(bound);
      if (replaced == fd) return 0;
    } else if (refusal) {
      refusal->NotAllowed = errno == EPERM;
      refusal->Said = std::move(said);
    }
  }
  errno = refused;
  return -1;
}

}  // namespace korimo
