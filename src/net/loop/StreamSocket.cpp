/*
 * Socket chores for a stream besides its writes: its settings and flags, draining its reader's
 * input, and choosing between an orderly close and a reset; failing settings raise ESocketError
 * naming the call.
 */
#include "net/loop/StreamSocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "net/stream/SocketError.h"

namespace korimo {
namespace {

constexpr std::size_t kDiscardPiece = 4096;  // one read's buffer, on the loop's stack

[[noreturn]] void Fail(const char* call, int code) { throw ESocketError(CallFailedText(call, code), code); }

void SetSocketOption(int fd, int level, int name, int value, const char* call) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) Fail(call, errno);
}

}  // namespace

int PrepareStreamSocket(int fd) {
  // Flags are read before any change, so the caller can restore the blocking mode as it came.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) Fail("fcntl F_GETFL", errno);
  SetSocketOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kStreamSendBufferBytes), "setsockopt SO_SNDBUF");
  SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY");
  SetSocketOption(fd, IPPROTO_TCP, TCP_CORK, 0, "setsockopt TCP_CORK");
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl F_SETFL", errno);
  return flags;
}

void RestoreStreamFlags(int fd, int flags) {
  if (fcntl(fd, F_SETFL, flags) != 0) Fail("fcntl F_SETFL", errno);
}

bool DiscardInput(int fd, std::size_t limit) {
  char buffer[kDiscardPiece];
  // The limit is checked before each read, so up to one buffer more may be taken; limit 10000
  // allows three reads (12288 bytes). False means end of input or an error.
  for (std::size_t taken = 0; taken < limit;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool BytesQueued(int fd) {
  int queued = 0;
  // A failing ioctl counts as queued, so the caller resets.
  return ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > 0;
}

void CloseStreamSocket(int fd, bool reset) {
  if (reset) {
    // Linger on with zero time makes close drop queued bytes and send a reset.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);  // failing, it closes as usual
  }
  // Linux frees the number even when close reports an error, and the
  // stream is gone either way.
  close(fd);
}

}  // namespace korimo
