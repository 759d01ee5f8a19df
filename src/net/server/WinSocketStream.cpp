#include "net/server/WinSocketStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "net/stream/SocketError.h"

namespace korimo {

bool TWinSocketStream::WaitReadable(int timeoutMs) {
  int fd = StreamSocket.SockHandle();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

namespace {

// Waits up to timeoutMs for `events`, then does one non-blocking transfer.
// Returns the count, 0 at the time limit, at the peer's close or on a
// connection error. Raises when the transfer cannot be started.
template <typename Op>
int TimedTransfer(TCustomWinSocket& s, int timeoutMs, short events, const char* word, Op op) {
  int fd = s.SockHandle();
  if (fd < 0 || !s.IsConnected()) {
    SocketCallFailed(word, EBADF, TSocketCallText::Transfer);
  }
  // Try at once: the wait below is only needed when the socket is not
  // ready.
  ssize_t n;
  do {
    n = op(fd);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{fd, events, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    do {
      n = op(fd);
    } while (n < 0 && errno == EINTR);
  }
  if (n >= 0) return static_cast<int>(n);
  int code = errno;
  if (code == EAGAIN || code == EWOULDBLOCK) return 0;  // ready, then taken back
  // A reset or any other failure: the connection is broken, which is not
  // the orderly end of what the peer sends.
  SocketCallFailed(word, code, TSocketCallText::Transfer);
}

}  // namespace

int TWinSocketStream::Read(void* buffer, int count) {
  // The read with its wait, IoTimeout long; at the limit it gives 0.
  const TReadResult r = Receive(buffer, count, Timeout);
  return r.Outcome == TReadOutcome::Data ? r.Bytes : 0;
}

TReadResult TWinSocketStream::Receive(void* buffer, int count, int timeoutMs, int wakeFd) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  bool waited = false;
  for (;;) {
    ssize_t n;
    int code = 0;
    int fd;
    {
      TLockScope g(StreamSocket.SocketLock);
      fd = StreamSocket.SockHandle();
      if (fd < 0 || !StreamSocket.IsConnected()) {
        SocketCallFailed("Read", EBADF, TSocketCallText::Transfer);
      }
      do {
        n = recv(fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) code = errno;
    }
    if (n > 0) {
      // Outside the socket's lock: the note takes the listener's, which the
      // close sequence holds while it closes connections.
      StreamSocket.NoteReceived();
      return {TReadOutcome::Data, static_cast<int>(n)};
    }
    if (n == 0) return {TReadOutcome::PeerClosed};
    if (code != EAGAIN && code != EWOULDBLOCK) {
      SocketCallFailed("Read", code, TSocketCallText::Transfer);
    }
    // Nothing there yet: wait, without the lock, as WaitReadable does.
    int left = timeoutMs;
    if (!waited) {
      waited = true;
      deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    } else {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return {TReadOutcome::TimedOut};
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(p, wakeFd >= 0 ? 2 : 1, left);
    if (r == 0) return {TReadOutcome::TimedOut};
    if (r < 0 && errno != EINTR) {
      SocketCallFailed("poll", errno);
    }
    // Woken, with nothing of the peer's: the caller looks why.
    if (r > 0 && wakeFd >= 0 && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      return {TReadOutcome::Woken};
    }
  }
}

int TWinSocketStream::Write(const void* buffer, int count) {
  TLockScope g(StreamSocket.SocketLock);
  return TimedTransfer(StreamSocket, Timeout, POLLOUT, "Write", [&](int fd) {
    return send(fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

}  // namespace korimo
